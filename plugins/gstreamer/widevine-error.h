#ifndef WIDEVINE_ERROR_H
#define WIDEVINE_ERROR_H

#include <gst/gst.h>

#include "widevine_client.h"

G_BEGIN_DECLS

/* A GError in domain/code for client's last failure, rc a WIDEVINE_ERR_
 * code: what, then the library's reason. */
void widevine_set_client_error(widevine_client* client,
                               int rc,
                               GError** error,
                               GQuark domain,
                               gint code,
                               const gchar* what);

/* Posts error (a GError in a GStreamer error domain) as element's error
 * message, with the caller's place as the debug location. */
#define widevine_post_error(element, error)                                                    \
    G_STMT_START {                                                                             \
        gst_element_message_full((element), GST_MESSAGE_ERROR, (error)->domain, (error)->code, \
                                 g_strdup((error)->message), NULL, __FILE__, GST_FUNCTION,     \
                                 __LINE__);                                                    \
    }                                                                                          \
    G_STMT_END

G_END_DECLS

#endif /* WIDEVINE_ERROR_H */
