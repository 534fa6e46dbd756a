#ifndef WIDEVINE_ERROR_H
#define WIDEVINE_ERROR_H

#include <gst/gst.h>

/* Posts error (a GError in a GStreamer error domain) as element's error
 * message, with the caller's place as the debug location. */
#define widevine_post_error(element, error)                                                \
    gst_element_message_full((element), GST_MESSAGE_ERROR, (error)->domain, (error)->code, \
                             g_strdup((error)->message), NULL, __FILE__, GST_FUNCTION, __LINE__)

#endif /* WIDEVINE_ERROR_H */
