#ifndef WIDEVINE_LICENSE_H
#define WIDEVINE_LICENSE_H

#include <gst/gst.h>

#include "widevine-session.h"

G_BEGIN_DECLS

/* The structure name of the element message that asks the application for a
 * license: fields key-id (string, hex), challenge (GstBuffer) and type
 * ("license" or "renewal"). The answer goes back through the element's
 * "license" action signal. */
#define WIDEVINE_LICENSE_REQUEST "widevine-license-request"

/* Where licenses come from, in this order: the development CDM's key list,
 * a license server, else the application. */
typedef struct {
    gchar* keys;      /* "KID:KEY[,KID:KEY...]" in hex, or NULL */
    gchar* url;       /* POST the challenge here, or NULL */
    guint timeout_ms; /* how long the application may take to answer */
} WidevineLicenseSource;

void widevine_license_source_clear(WidevineLicenseSource* source);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(WidevineLicenseSource, widevine_license_source_clear)

/* The error domain of a license wait that widevine_session_interrupt ended:
 * the pipeline is flushing or stopping, which is no error to post. */
#define WIDEVINE_LICENSE_INTERRUPTED (g_quark_from_static_string("widevine-license-interrupted"))

/* Makes sure the CDM holds a usable key for kid, once per key id and session:
 * opens a decrypter with pssh (the file's Widevine PSSH box; NULL builds one
 * from kid), gets the license from source, hands it to the CDM and checks the
 * key. element posts the request message when the application must answer.
 * Errors are in GStreamer's stream domain (a key id that failed once fails
 * again at once), or WIDEVINE_LICENSE_INTERRUPTED. */
gboolean widevine_license_ensure_key(WidevineSession* session,
                                     GstElement* element,
                                     const WidevineLicenseSource* source,
                                     GBytes* kid,
                                     GBytes* pssh,
                                     GError** error);

/* Opens the decrypter for kid, with pssh as above, and gets no license: a
 * video decoder comes up under a key id with its clear lead, which needs no
 * key. widevine_license_ensure_key licenses it later. */
gboolean widevine_license_open(WidevineSession* session, GBytes* kid, GBytes* pssh, GError** error);

/* A license for kid from source, or the application when neither keys nor
 * url is set (element posts the request): for a recovery, which has the
 * new daemon's challenge already. NULL with error set when none came. */
GBytes* widevine_license_fetch(WidevineSession* session,
                               GstElement* element,
                               const WidevineLicenseSource* source,
                               GBytes* kid,
                               GBytes* challenge,
                               GError** error);
/* Answers the renewals the CDM has asked for since the last call, from the
 * same source as the licenses (the application's answers go straight to the
 * CDM, see widevine_license_answer). Asks the daemon at most twice a second;
 * called between samples. A failed renewal is remembered, for the error
 * when the keys expire. */
void widevine_license_renew(WidevineSession* session,
                            GstElement* element,
                            const WidevineLicenseSource* source);

/* The "license" action signal's work: the application's answer for key_id
 * (hex), a first license for the thread waiting for it or a renewal's
 * answer for the CDM. FALSE when it cannot be taken. */
gboolean widevine_license_answer(WidevineSession* session, const gchar* key_id, GstBuffer* license);

G_END_DECLS

#endif /* WIDEVINE_LICENSE_H */
