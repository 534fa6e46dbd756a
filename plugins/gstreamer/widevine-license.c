/*
 * Gets Widevine keys into a session's CDM and keeps them renewed. Ensure_key takes the session's
 * licensing lock, returns at once for keys already added, and replays remembered refusals.
 * Otherwise it opens a decrypter to get a challenge and obtains the license from the key list or a
 * license server through a scratch client, or else from the application through an element message
 * and a wait on the session. It then gives the license to the CDM and checks that the key is
 * usable. Renew polls the CDM's queued messages and answers renewals the same way, and answer
 * routes the application's signal reply either to a waiting thread or straight to the CDM.
 */
#include "widevine-license.h"

#include "widevine-error.h"
#include "widevine-hex.h"

#define GST_CAT_DEFAULT widevine_debug

/* Challenges and licenses travel as bytes16 on the wire. */
#define MAX_LICENSE_MESSAGE 65535
/* The Widevine PSSH data naming one 16-byte key id is 18 bytes; room to spare. */
#define MAX_BUILT_PSSH 64
/* Renewals are asked for seconds before the keys expire: looking twice a
 * second is soon enough, and keeps NextMessage off the per-sample path. */
#define MESSAGE_POLL_US (500 * G_TIME_SPAN_MILLISECOND)

/* NextMessage's message types (cdm::MessageType). */
enum { MESSAGE_LICENSE_REQUEST = 0, MESSAGE_LICENSE_RENEWAL = 1 };

void widevine_license_source_clear(WidevineLicenseSource* source) {
    g_clear_pointer(&source->keys, g_free);
    g_clear_pointer(&source->url, g_free);
}

/* Each string counts only when it is non-NULL and has at least one character; either one being set
   keeps the application out of the loop. */
static gboolean configured(const WidevineLicenseSource* source) {
    return (source->keys != NULL && source->keys[0] != '\0') ||
           (source->url != NULL && source->url[0] != '\0');
}

/* The challenge of a new decrypter for kid, with the file's PSSH or else one
 * naming kid. */
static GBytes* open_decrypter(WidevineSession* session, GBytes* kid, GBytes* pssh, GError** error) {
    /* Takes a reference to the file's PSSH when there is one; otherwise the init data is built
       from kid in a stack buffer. */
    g_autoptr(GBytes) init_data = pssh != NULL ? g_bytes_ref(pssh) : NULL;
    if (init_data == NULL) {
        gsize kid_size = 0, size = 0;
        const guint8* kid_data = g_bytes_get_data(kid, &kid_size);
        guint8 built[MAX_BUILT_PSSH];
        /* A kid that does not fit a PSSH in MAX_BUILT_PSSH bytes fails here with a stream error. */
        if (widevine_pssh_data_for_key_id(kid_data, kid_size, built, sizeof built, &size) !=
            WIDEVINE_OK) {
            g_autofree gchar* hex = widevine_hex(kid);
            g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT,
                        "no decrypter for key id %s: too long for a PSSH", hex);
            return NULL;
        }
        init_data = g_bytes_new(built, size);
    }
    GBytes* challenge = NULL;
    /* The result is judged by challenge alone, which was NULL before the call. */
    widevine_session_open_decrypter(session, kid, init_data, &challenge, error);
    return challenge;
}

gboolean widevine_license_open(WidevineSession* session,
                               GBytes* kid,
                               GBytes* pssh,
                               GError** error) {
    /* The challenge is dropped at once: only the open decrypter matters here, and the license
       comes later through ensure_key. */
    g_autoptr(GBytes) challenge = open_decrypter(session, kid, pssh, error);
    return challenge != NULL;
}

/* The license from the key list or the server. Neither needs the daemon, so
 * an unconnected handle of its own keeps the session free meanwhile. */
static GBytes* license_from_source(const WidevineLicenseSource* source,
                                   GBytes* kid,
                                   GBytes* challenge,
                                   GError** error) {
    /* A fresh client per call, destroyed on both paths below. */
    widevine_client* scratch = widevine_client_create();
    if (scratch == NULL) {
        g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT_NOKEY, "out of memory");
        return NULL;
    }
    gsize challenge_size = 0;
    const guint8* challenge_data = g_bytes_get_data(challenge, &challenge_size);
    /* Licenses are bytes16 on the wire, so MAX_LICENSE_MESSAGE bytes always suffice. */
    guint8* license = g_malloc(MAX_LICENSE_MESSAGE);
    gsize license_size = 0;
    int rc;
    /* keys wins over url when both are set. */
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
        /* The error text reads scratch's last failure, so this must come before scratch is
           destroyed. */
        widevine_set_client_error(scratch, rc, error, GST_STREAM_ERROR,
                                  GST_STREAM_ERROR_DECRYPT_NOKEY, what);
        widevine_client_destroy(scratch);
        g_free(license);
        return NULL;
    }
    widevine_client_destroy(scratch);
    /* Shrinks the buffer to what was used, e.g. a 1200-byte license keeps 1200 of its 65535 bytes;
       the GBytes takes ownership. */
    return g_bytes_new_take(g_realloc(license, license_size), license_size);
}

static void post_request(GstElement* element, GBytes* kid, GBytes* challenge, const gchar* type) {
    g_autofree gchar* hex = widevine_hex(kid);
    GST_DEBUG_OBJECT(element, "asking the application for a %s for key id %s", type, hex);
    GstBuffer* buffer = gst_buffer_new_wrapped_bytes(challenge);
    GstStructure* request =
        gst_structure_new(WIDEVINE_LICENSE_REQUEST, "key-id", G_TYPE_STRING, hex, "challenge",
                          GST_TYPE_BUFFER, buffer, "type", G_TYPE_STRING, type, NULL);
    /* The structure holds its own reference to the buffer, so this one is released. */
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
    /* The request is posted before the wait, so the application can answer at any time during it. */
    post_request(element, kid, challenge, "license");
    gboolean interrupted = FALSE;
    GBytes* license = widevine_session_take_answer(
        session, kid, (gint64)source->timeout_ms * G_TIME_SPAN_MILLISECOND, &interrupted);
    if (interrupted) {
        /* An interrupted wait gets its own domain so that ensure_key does not remember it as a
           refusal. */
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

GBytes* widevine_license_fetch(WidevineSession* session,
                               GstElement* element,
                               const WidevineLicenseSource* source,
                               GBytes* kid,
                               GBytes* challenge,
                               GError** error) {
    /* Chooses the source just as license_key does, for a recovery that already has the challenge. */
    if (configured(source)) {
        return license_from_source(source, kid, challenge, error);
    }
    return license_from_application(session, element, source, kid, challenge, error);
}

static gboolean check_key(WidevineSession* session, GBytes* kid, GError** error) {
    gboolean usable = FALSE;
    /* A failed query returns FALSE, leaving the error to the session call. */
    if (widevine_session_key_usable(session, kid, &usable, error) != WIDEVINE_OK) {
        return FALSE;
    }
    if (!usable) {
        g_autofree gchar* hex = widevine_hex(kid);
        g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT_NOKEY,
                    "key %s is not usable after the license", hex);
    }
    return usable;
}

/* Opens a decrypter for kid, gets its license and checks the key. */
static gboolean license_key(WidevineSession* session,
                            GstElement* element,
                            const WidevineLicenseSource* source,
                            GBytes* kid,
                            GBytes* pssh,
                            GError** error) {
    g_autofree gchar* hex = widevine_hex(kid);
    GST_DEBUG_OBJECT(element, "licensing key id %s with %s", hex,
                     pssh != NULL ? "the file's PSSH" : "a PSSH naming it");
    g_autoptr(GBytes) challenge = open_decrypter(session, kid, pssh, error);
    if (challenge == NULL) {
        return FALSE;
    }
    g_autoptr(GBytes) license = NULL;
    if (configured(source)) {
        GST_DEBUG_OBJECT(
            element, "license from %s",
            source->keys != NULL && source->keys[0] != '\0' ? "the keys property" : source->url);
        license = license_from_source(source, kid, challenge, error);
    } else {
        license = license_from_application(session, element, source, kid, challenge, error);
    }
    /* Short-circuit order: the CDM only gets a license that arrived, and the key is only checked
       after the CDM took it; the first failing step's error is the one returned. */
    return license != NULL &&
           widevine_session_give_license(session, kid, license, error) == WIDEVINE_OK &&
           check_key(session, kid, error);
}

gboolean widevine_license_ensure_key(WidevineSession* session,
                                     GstElement* element,
                                     const WidevineLicenseSource* source,
                                     GBytes* kid,
                                     GBytes* pssh,
                                     GError** error) {
    /* Fast path without the licensing lock, for keys already added. */
    if (widevine_session_has_key(session, kid)) {
        return TRUE;
    }
    /* The decryptor and the decoder may meet the same key id at once. */
    widevine_session_lock_licensing(session);
    /* Checked again under the lock, because another thread may have licensed kid while this one
       waited for the lock. */
    gboolean ok = widevine_session_has_key(session, kid);
    /* A remembered refusal makes a key id that failed once fail again at once, with the same
       message and no new license round. */
    g_autofree gchar* refused = ok ? NULL : widevine_session_refusal(session, kid);
    if (refused != NULL) {
        GST_DEBUG_OBJECT(element, "refused before: %s", refused);
        g_set_error_literal(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT_NOKEY, refused);
        ok = FALSE;
    } else if (!ok) {
        ok = license_key(session, element, source, kid, pssh, error);
        if (ok) {
            GST_DEBUG_OBJECT(element, "the key is usable");
            /* Recorded only once the key is usable, so the fast path above skips all of this next
               time. */
            widevine_session_add_key(session, kid);
        } else if (error != NULL && *error != NULL &&
                   !g_error_matches(*error, WIDEVINE_LICENSE_INTERRUPTED, 0)) {
            /* Interrupted waits are not remembered, so a later attempt can try again; when the
               caller passes no error, nothing is remembered either. */
            widevine_session_add_refusal(session, kid, (*error)->message);
        }
    }
    /* The lock was held across the whole round, including the application's wait, so any other
       ensure_key on this session waits for it. */
    widevine_session_unlock_licensing(session);
    return ok;
}

/* The oldest session message the CDM queued, when it is one to answer. */
static gboolean next_message(WidevineSession* session, GBytes** kid, GBytes** message) {
    guint8 type = 0;
    /* Messages of other types are dropped and the loop takes the next one; FALSE once none is
       left. */
    while (widevine_session_next_message(session, &type, kid, message)) {
        /* Releases and individualization have no place in a playback session. */
        if (type == MESSAGE_LICENSE_RENEWAL || type == MESSAGE_LICENSE_REQUEST) {
            return TRUE;
        }
        g_clear_pointer(kid, g_bytes_unref);
        g_clear_pointer(message, g_bytes_unref);
    }
    return FALSE;
}

void widevine_license_renew(WidevineSession* session,
                            GstElement* element,
                            const WidevineLicenseSource* source) {
    /* Returns at once unless MESSAGE_POLL_US, 500 ms, has passed, so the daemon is asked at most
       twice a second. */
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
            GST_DEBUG_OBJECT(element, "renewing the license");
            g_autoptr(GError) error = NULL;
            /* Each renewal gets a new scratch client and goes through the same keys-then-url
               choice as the first license. */
            g_autoptr(GBytes) answer = license_from_source(source, kid, message, &error);
            if (answer == NULL ||
                widevine_session_give_license(session, kid, answer, &error) != WIDEVINE_OK) {
                /* The problem is stored for the error when the keys expire; for now only a warning
                   is posted and playback goes on. */
                widevine_session_set_renewal_problem(session, error->message);
                GST_ELEMENT_WARNING(element, STREAM, DECRYPT_NOKEY,
                                    ("license renewal failed: %s", error->message), (NULL));
            }
        }
        /* Freed each round so that next_message starts with NULL outputs. */
        g_clear_pointer(&kid, g_bytes_unref);
        g_clear_pointer(&message, g_bytes_unref);
    }
}

gboolean widevine_license_answer(WidevineSession* session,
                                 const gchar* key_id,
                                 GstBuffer* license) {
    /* A key id that is not even-length hex gives NULL, and the answer is refused. */
    g_autoptr(GBytes) kid = widevine_unhex(key_id);
    if (session == NULL || kid == NULL || license == NULL) {
        return FALSE;
    }
    GstMapInfo map;
    if (!gst_buffer_map(license, &map, GST_MAP_READ)) {
        return FALSE;
    }
    /* Copied out so the buffer can be unmapped before the session keeps the bytes. */
    g_autoptr(GBytes) bytes = g_bytes_new(map.data, map.size);
    gst_buffer_unmap(license, &map);
    /* A recovery holds the session's lock that has_key takes. */
    if (widevine_session_recovering(session) || !widevine_session_has_key(session, kid)) {
        /* A first license, or one for a new daemon: the thread that asked
         * waits for it. */
        widevine_session_put_answer(session, kid, bytes);
        return TRUE;
    }
    /* A renewal's answer: nobody waits, it goes to the CDM now. */
    g_autoptr(GError) error = NULL;
    /* A failure is kept as the renewal problem, and the signal returns FALSE to the application. */
    if (widevine_session_give_license(session, kid, bytes, &error) != WIDEVINE_OK) {
        widevine_session_set_renewal_problem(session, error->message);
        return FALSE;
    }
    return TRUE;
}
