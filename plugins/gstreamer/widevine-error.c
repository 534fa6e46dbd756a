/*
 * Turns a failed widevine client call into a GError whose message is the caller's what, a phrase
 * for the disconnect and timeout codes, and the client's own reason text.
 */
#include "widevine-error.h"

void widevine_set_client_error(widevine_client* client,
                               int rc,
                               GError** error,
                               GQuark domain,
                               gint code,
                               const gchar* what) {
    /* The reason comes from client, not from rc, so it describes whatever call last failed on that
       client. */
    const gchar* why = widevine_client_error(client);
    switch (rc) {
        case WIDEVINE_ERR_DISCONNECTED:
            g_set_error(error, domain, code, "%s: widevined went away (%s)", what, why);
            break;
        case WIDEVINE_ERR_TIMEOUT:
            g_set_error(error, domain, code, "%s: no answer from widevined (%s)", what, why);
            break;
        /* Any other rc gets only what and the reason. */
        default:
            g_set_error(error, domain, code, "%s: %s", what, why);
            break;
    }
}
