#ifndef WIDEVINE_ERROR_H
#define WIDEVINE_ERROR_H

#include <gst/gst.h>

#include "widevine_client.h"

G_BEGIN_DECLS

/* The category of what the elements share (core, session, licensing,
 * context); each element logs under its own. */
GST_DEBUG_CATEGORY_EXTERN(widevine_debug);

/* A GError in domain/code for client's last failure, rc a WIDEVINE_ERR_
 * code: what, then the library's reason. */
void widevine_set_client_error(widevine_client* client,
                               int rc,
                               GError** error,
                               GQuark domain,
                               gint code,
                               const gchar* what);

/* Posts error (a GError in a GStreamer error domain) as element's error
 * message, logged in the caller's category as GST_ELEMENT_ERROR does, with
 * the caller's place as the debug location. */
#define widevine_post_error(element, error)                                                    \
    G_STMT_START {                                                                             \
        GST_WARNING_OBJECT((element), "error: %s", (error)->message);                          \
        gst_element_message_full((element), GST_MESSAGE_ERROR, (error)->domain, (error)->code, \
                                 g_strdup((error)->message), NULL, __FILE__, GST_FUNCTION,     \
                                 __LINE__);                                                    \
    }                                                                                          \
    G_STMT_END

G_END_DECLS

#endif /* WIDEVINE_ERROR_H */
