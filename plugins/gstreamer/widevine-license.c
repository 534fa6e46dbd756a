#include "widevine-license.h"

#include "widevine-hex.h"

/* Challenges and licenses travel as bytes16 on the wire. */
#define MAX_LICENSE_MESSAGE 65535
/* The Widevine PSSH data naming one 16-byte key id is 18 bytes; room to spare. */
#define MAX_BUILT_PSSH 64
/* Key ids are 16 bytes in 'cenc'; room to spare. */
#define MAX_KEY_ID 64
/* Renewals are asked for seconds before the keys expire: looking twice a
 * second is soon enough, and keeps NextMessage off the per-sample path. */
#define MESSAGE_POLL_US (500 * G_TIME_SPAN_MILLISECOND)

/* NextMessage's message types (cdm::MessageType). */
enum { MESSAGE_LICENSE_REQUEST = 0, MESSAGE_LICENSE_RENEWAL = 1 };

static gboolean configured(const WidevineLicenseSource* source) {
    return (source->keys != NULL && source->keys[0] != '\0') ||
           (source->url != NULL && source->url[0] != '\0');
}

static GBytes* open_decrypter(WidevineSession* session, GBytes* kid, GBytes* pssh, GError** error) {
    g_autofree gchar* hex = widevine_hex(kid);
    gsize kid_size = 0;
    const guint8* kid_data = g_bytes_get_data(kid, &kid_size);
    widevine_client* client = widevine_session_lock(session);
    if (client == NULL) {
        g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT,
                    "not connected to widevined");
        return NULL;
    }
    guint8 built[MAX_BUILT_PSSH];
    const guint8* init_data = NULL;
    gsize init_size = 0;
    int rc = WIDEVINE_OK;
    if (pssh != NULL) {
        init_data = g_bytes_get_data(pssh, &init_size);
    } else {
        rc = widevine_pssh_data_for_key_id(kid_data, kid_size, built, sizeof built, &init_size);
        init_data = built;
    }
    guint8* challenge = g_malloc(MAX_LICENSE_MESSAGE);
    gsize challenge_size = 0;
    if (rc == WIDEVINE_OK) {
        rc = widevine_client_init_decrypter(client, kid_data, kid_size, init_data, init_size,
                                            challenge, MAX_LICENSE_MESSAGE, &challenge_size);
    }
    if (rc != WIDEVINE_OK) {
        g_autofree gchar* what = g_strdup_printf("no decrypter for key id %s", hex);
        widevine_session_set_error(client, rc, error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT,
                                   what);
        widevine_session_unlock(session);
        g_free(challenge);
        return NULL;
    }
    widevine_session_unlock(session);
    return g_bytes_new_take(g_realloc(challenge, challenge_size), challenge_size);
}

/* The license from the key list or the server. Neither needs the daemon, so
 * an unconnected handle of its own keeps the session free meanwhile. */
static GBytes* license_from_source(const WidevineLicenseSource* source,
                                   GBytes* kid,
                                   GBytes* challenge,
                                   GError** error) {
    widevine_client* scratch = widevine_client_create();
    if (scratch == NULL) {
        g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT_NOKEY, "out of memory");
        return NULL;
    }
    gsize challenge_size = 0;
    const guint8* challenge_data = g_bytes_get_data(challenge, &challenge_size);
    guint8* license = g_malloc(MAX_LICENSE_MESSAGE);
    gsize license_size = 0;
    int rc;
    if (source->keys != NULL && source->keys[0] != '\0') {
        rc =
            widevine_client_clear_key_license(scratch, source->keys, challenge_data, challenge_size,
                                              license, MAX_LICENSE_MESSAGE, &license_size);
    } else {
        rc = widevine_client_fetch_license(scratch, source->url, challenge_data, challenge_size,
                                           license, MAX_LICENSE_MESSAGE, &license_size);
    }
    if (rc != WIDEVINE_OK) {
        g_autofree gchar* hex = widevine_hex(kid);
        g_autofree gchar* what = g_strdup_printf("no license for key id %s", hex);
        widevine_session_set_error(scratch, rc, error, GST_STREAM_ERROR,
                                   GST_STREAM_ERROR_DECRYPT_NOKEY, what);
        widevine_client_destroy(scratch);
        g_free(license);
        return NULL;
    }
    widevine_client_destroy(scratch);
    return g_bytes_new_take(g_realloc(license, license_size), license_size);
}

static void post_request(GstElement* element, GBytes* kid, GBytes* challenge, const gchar* type) {
    g_autofree gchar* hex = widevine_hex(kid);
    GstBuffer* buffer = gst_buffer_new_wrapped_bytes(challenge);
    GstStructure* request =
        gst_structure_new(WIDEVINE_LICENSE_REQUEST, "key-id", G_TYPE_STRING, hex, "challenge",
                          GST_TYPE_BUFFER, buffer, "type", G_TYPE_STRING, type, NULL);
    gst_buffer_unref(buffer);
    gst_element_post_message(element, gst_message_new_element(GST_OBJECT(element), request));
}

/* The license from the application, which sees the challenge in an element
 * message and answers through the "license" action signal. */
static GBytes* license_from_application(WidevineSession* session,
                                        GstElement* element,
                                        const WidevineLicenseSource* source,
                                        GBytes* kid,
                                        GBytes* challenge,
                                        GError** error) {
    g_autofree gchar* hex = widevine_hex(kid);
    post_request(element, kid, challenge, "license");
    gboolean interrupted = FALSE;
    GBytes* license = widevine_session_take_answer(
        session, kid, (gint64)source->timeout_ms * G_TIME_SPAN_MILLISECOND, &interrupted);
    if (interrupted) {
        g_set_error(error, WIDEVINE_LICENSE_INTERRUPTED, 0,
                    "stopped waiting for the license for key id %s", hex);
    } else if (license == NULL) {
        g_set_error(
            error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT_NOKEY,
            "no license for key id %s within %u ms: set the license-url or keys property "
            "(or WIDEVINE_LICENSE_URL / WIDEVINE_KEYS), or answer the " WIDEVINE_LICENSE_REQUEST
            " message with the license action signal",
            hex, source->timeout_ms);
    }
    return license;
}

/* Hands license (or a renewal's answer) for kid to the CDM. */
static gboolean give(WidevineSession* session, GBytes* kid, GBytes* license, GError** error) {
    g_autofree gchar* hex = widevine_hex(kid);
    gsize kid_size = 0, license_size = 0;
    const guint8* kid_data = g_bytes_get_data(kid, &kid_size);
    const guint8* license_data = g_bytes_get_data(license, &license_size);
    widevine_client* client = widevine_session_lock(session);
    if (client == NULL) {
        g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT,
                    "not connected to widevined");
        return FALSE;
    }
    const int rc = widevine_client_license(client, kid_data, kid_size, license_data, license_size);
    if (rc != WIDEVINE_OK) {
        g_autofree gchar* what = g_strdup_printf("the CDM refused the license for key id %s", hex);
        widevine_session_set_error(client, rc, error, GST_STREAM_ERROR,
                                   GST_STREAM_ERROR_DECRYPT_NOKEY, what);
    }
    widevine_session_unlock(session);
    return rc == WIDEVINE_OK;
}

static gboolean check_key(WidevineSession* session, GBytes* kid, GError** error) {
    g_autofree gchar* hex = widevine_hex(kid);
    gsize kid_size = 0;
    const guint8* kids[1] = {g_bytes_get_data(kid, &kid_size)};
    widevine_client* client = widevine_session_lock(session);
    if (client == NULL) {
        g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT,
                    "not connected to widevined");
        return FALSE;
    }
    uint8_t usable = 0;
    const int rc = widevine_client_check_keys(client, kids, &kid_size, 1, &usable);
    if (rc != WIDEVINE_OK) {
        widevine_session_set_error(client, rc, error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT,
                                   "CheckKeys failed");
    } else if (!usable) {
        g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT_NOKEY,
                    "key %s is not usable after the license", hex);
    }
    widevine_session_unlock(session);
    return rc == WIDEVINE_OK && usable;
}

gboolean widevine_license_ensure_key(WidevineSession* session,
                                     GstElement* element,
                                     const WidevineLicenseSource* source,
                                     GBytes* kid,
                                     GBytes* pssh,
                                     GError** error) {
    if (widevine_session_has_key(session, kid)) {
        return TRUE;
    }
    /* The decryptor and the decoder may meet the same key id at once. */
    widevine_session_lock_licensing(session);
    gboolean ok = widevine_session_has_key(session, kid);
    g_autofree gchar* refused = ok ? NULL : widevine_session_refusal(session, kid);
    if (refused != NULL) {
        g_set_error_literal(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT_NOKEY, refused);
        ok = FALSE;
    } else if (!ok) {
        g_autoptr(GBytes) challenge = open_decrypter(session, kid, pssh, error);
        g_autoptr(GBytes) license = NULL;
        if (challenge != NULL) {
            license = configured(source) ? license_from_source(source, kid, challenge, error)
                                         : license_from_application(session, element, source, kid,
                                                                    challenge, error);
        }
        ok =
            license != NULL && give(session, kid, license, error) && check_key(session, kid, error);
        if (ok) {
            widevine_session_add_key(session, kid);
        } else if (error != NULL && *error != NULL &&
                   !g_error_matches(*error, WIDEVINE_LICENSE_INTERRUPTED, 0)) {
            widevine_session_add_refusal(session, kid, (*error)->message);
        }
    }
    widevine_session_unlock_licensing(session);
    return ok;
}

/* The oldest session message the CDM queued, when it is one to answer. */
static gboolean next_message(WidevineSession* session, GBytes** kid, GBytes** message) {
    for (;;) {
        int has_message = 0;
        uint8_t type = 0;
        guint8 kid_data[MAX_KEY_ID];
        gsize kid_size = 0, message_size = 0;
        guint8* data = g_malloc(MAX_LICENSE_MESSAGE);
        widevine_client* client = widevine_session_lock(session);
        if (client == NULL) {
            g_free(data);
            return FALSE;
        }
        const int rc =
            widevine_client_next_message(client, &has_message, &type, kid_data, sizeof kid_data,
                                         &kid_size, data, MAX_LICENSE_MESSAGE, &message_size);
        widevine_session_unlock(session);
        if (rc != WIDEVINE_OK || !has_message) {
            g_free(data);
            return FALSE;
        }
        /* Releases and individualization have no place in a playback session. */
        if (type == MESSAGE_LICENSE_RENEWAL || type == MESSAGE_LICENSE_REQUEST) {
            *kid = g_bytes_new(kid_data, kid_size);
            *message = g_bytes_new_take(g_realloc(data, message_size), message_size);
            return TRUE;
        }
        g_free(data);
    }
}

void widevine_license_renew(WidevineSession* session,
                            GstElement* element,
                            const WidevineLicenseSource* source) {
    if (!widevine_session_messages_due(session, MESSAGE_POLL_US)) {
        return;
    }
    GBytes* kid = NULL;
    GBytes* message = NULL;
    while (next_message(session, &kid, &message)) {
        if (!configured(source)) {
            /* The application's answer goes to the CDM from the signal. */
            post_request(element, kid, message, "renewal");
        } else {
            g_autoptr(GError) error = NULL;
            g_autoptr(GBytes) answer = license_from_source(source, kid, message, &error);
            if (answer == NULL || !give(session, kid, answer, &error)) {
                widevine_session_set_renewal_problem(session, error->message);
                GST_ELEMENT_WARNING(element, STREAM, DECRYPT_NOKEY,
                                    ("license renewal failed: %s", error->message), (NULL));
            }
        }
        g_clear_pointer(&kid, g_bytes_unref);
        g_clear_pointer(&message, g_bytes_unref);
    }
}

gboolean widevine_license_answer(WidevineSession* session,
                                 const gchar* key_id,
                                 GstBuffer* license) {
    g_autoptr(GBytes) kid = widevine_unhex(key_id);
    if (session == NULL || kid == NULL || license == NULL) {
        return FALSE;
    }
    GstMapInfo map;
    if (!gst_buffer_map(license, &map, GST_MAP_READ)) {
        return FALSE;
    }
    g_autoptr(GBytes) bytes = g_bytes_new(map.data, map.size);
    gst_buffer_unmap(license, &map);
    if (!widevine_session_has_key(session, kid)) {
        /* A first license: the streaming thread that asked waits for it. */
        widevine_session_put_answer(session, kid, bytes);
        return TRUE;
    }
    /* A renewal's answer: nobody waits, it goes to the CDM now. */
    g_autoptr(GError) error = NULL;
    if (!give(session, kid, bytes, &error)) {
        widevine_session_set_renewal_problem(session, error->message);
        return FALSE;
    }
    return TRUE;
}

void widevine_license_explain_expiry(WidevineSession* session, GError* error) {
    g_autofree gchar* problem = widevine_session_renewal_problem(session);
    if (error == NULL || problem == NULL) {
        return;
    }
    gchar* message = g_strdup_printf("%s; the license expired: the last renewal failed: %s",
                                     error->message, problem);
    g_free(error->message);
    error->message = message;
}
