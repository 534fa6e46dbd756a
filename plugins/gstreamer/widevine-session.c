/*
 * Shares one connection to widevined among the elements of a pipeline. A reference-counted session
 * makes the client on its first start and gives that start's error to every later caller. Each
 * request goes through acquire and release, which hold the session lock across the call; sample
 * and frame requests instead hold it only while taking the client and while building the error.
 * The session also records usable key ids, refusals, cached InitDecrypter challenges, the element
 * owning the video decoder and the last renewal problem. Licenses pass from the thread that
 * fetches them to a waiting one through the answers table and its condition.
 */
#include "widevine-session.h"

#include <string.h>

#include "widevine-error.h"
#include "widevine-hex.h"

#define GST_CAT_DEFAULT widevine_debug

/* Challenges and licenses travel as bytes16 on the wire. */
#define MAX_LICENSE_MESSAGE 65535
/* Key ids are 16 bytes in 'cenc'; room to spare. */
#define MAX_KEY_ID 64

struct _WidevineSession {
    /* Changed atomically; the last widevine_session_unref frees the session. */
    gint refcount;

    /* Guards everything up to the licensing lock. Each request runs under it
     * from the call to the reading of its error, so that requests never
     * interleave with the start that makes the client; but sample and frame
     * requests only take the client under it (acquire_media). */
    GMutex lock;
    /* NULL until a start succeeds. Once set, it is neither replaced nor cleared before the last
       unref, which acquire_media relies on when it uses the client without the lock. */
    widevine_client* client;
    /* Set by the first start whether or not it succeeds, so a failed start is never tried again. */
    gboolean started;
    /* The client counts where its time goes (WIDEVINE_CLIENT_STATS): the
     * wait for this lock is then told to it. Read without the lock. */
    gint timed;
    /* The first start's failure, given again to every later caller. */
    GError* start_error;
    /* An opaque pointer of the element that claimed the video decoder; it is only compared, never
       dereferenced. */
    gconstpointer video_owner;
    gchar* video_owner_kind; /* named to a decoder refused the video */
    /* Key ids (GBytes) whose keys are usable. */
    GHashTable* keys;
    /* Key ids (GBytes) whose license could not be had, and why. */
    GHashTable* refusals;
    /* Key ids (GBytes) with a decrypter, and its challenge: the daemon
     * answers InitDecrypter once per key id. */
    GHashTable* decrypters;
    /* Monotonic microseconds of the last time widevine_session_messages_due answered TRUE. It
       starts at 0, so the first call is due unless the interval exceeds the current monotonic
       time. */
    gint64 messages_polled;
    /* The last renewal failure; release appends it to a no-key error, and NULL means none. */
    gchar* renewal_problem;

    /* Where recoveries are told, and how they get licenses: set once,
     * under source_lock, which is taken inside a request's lock. */
    GWeakRef reporter;
    GMutex source_lock;
    /* The first function registered; NULL until an element calls widevine_session_set_relicense,
       and then never replaced. */
    WidevineRelicenseFunc relicense;
    gpointer relicense_data;
    GDestroyNotify relicense_destroy;
    /* 1 only while recovery_license waits on the relicense function; widevine_session_recovering
       reads it atomically. */
    gint recovering;

    /* Held while one key id is licensed; never while waiting for lock. */
    GMutex licensing;

    /* Guards answers and interrupts; answered is signalled on every new
     * answer and every interrupt. */
    GMutex answers_lock;
    /* Broadcast, not signalled: waiters for different key ids share it, and each one rechecks its
       own kid. */
    GCond answered;
    GHashTable* answers;
    /* A counter rather than a flag, so each waiter compares it against the value it saw on entry. */
    guint interrupts;
};

/* Copying the boxed type takes a reference, so GValues and properties share the one session. */
G_DEFINE_BOXED_TYPE(WidevineSession, widevine_session, widevine_session_ref, widevine_session_unref)

WidevineSession* widevine_session_new(void) {
    /* Zero-filled: no client, not started, no owner, no relicense function, and messages_polled at
       0. */
    WidevineSession* session = g_new0(WidevineSession, 1);
    session->refcount = 1;
    g_mutex_init(&session->lock);
    g_mutex_init(&session->licensing);
    g_mutex_init(&session->source_lock);
    g_weak_ref_init(&session->reporter, NULL);
    g_mutex_init(&session->answers_lock);
    g_cond_init(&session->answered);
    /* All tables key on GBytes by content, so two GBytes holding the same key id bytes match. keys
       is a set and stores no values. */
    session->keys =
        g_hash_table_new_full(g_bytes_hash, g_bytes_equal, (GDestroyNotify)g_bytes_unref, NULL);
    session->refusals =
        g_hash_table_new_full(g_bytes_hash, g_bytes_equal, (GDestroyNotify)g_bytes_unref, g_free);
    session->decrypters = g_hash_table_new_full(
        g_bytes_hash, g_bytes_equal, (GDestroyNotify)g_bytes_unref, (GDestroyNotify)g_bytes_unref);
    session->answers = g_hash_table_new_full(
        g_bytes_hash, g_bytes_equal, (GDestroyNotify)g_bytes_unref, (GDestroyNotify)g_bytes_unref);
    return session;
}

WidevineSession* widevine_session_ref(WidevineSession* session) {
    g_atomic_int_inc(&session->refcount);
    return session;
}

void widevine_session_unref(WidevineSession* session) {
    /* Only the last reference tears down; every other unref just drops the count. */
    if (!g_atomic_int_dec_and_test(&session->refcount)) {
        return;
    }
    /* Closing the socket ends the daemon: it serves one client. */
    if (session->client != NULL) {
        widevine_client_destroy(session->client);
    }
    g_clear_error(&session->start_error);
    g_weak_ref_clear(&session->reporter);
    if (session->relicense_destroy != NULL) {
        /* The relicense data is released here only when this session kept the function, since
           later registrations destroyed theirs at once. */
        session->relicense_destroy(session->relicense_data);
    }
    g_mutex_clear(&session->source_lock);
    g_free(session->renewal_problem);
    g_free(session->video_owner_kind);
    g_hash_table_unref(session->keys);
    g_hash_table_unref(session->refusals);
    g_hash_table_unref(session->decrypters);
    g_hash_table_unref(session->answers);
    g_cond_clear(&session->answered);
    g_mutex_clear(&session->answers_lock);
    g_mutex_clear(&session->licensing);
    g_mutex_clear(&session->lock);
    g_free(session);
}

/* The recovery's license source: the new daemon's challenge for kid, the
 * license through the function the elements set. */
static int recovery_license(widevine_client* client,
                            void* user,
                            const uint8_t* kid,
                            size_t kid_size,
                            const uint8_t* challenge,
                            size_t challenge_size,
                            uint8_t* license,
                            size_t capacity,
                            size_t* license_size) {
    (void)client;
    /* The function and its data are copied under source_lock, and the call is made without it, so
       a slow relicense does not block widevine_session_set_relicense or other recoveries that read
       the source. */
    WidevineSession* session = user;
    g_mutex_lock(&session->source_lock);
    const WidevineRelicenseFunc relicense = session->relicense;
    const gpointer data = session->relicense_data;
    g_mutex_unlock(&session->source_lock);
    if (relicense == NULL) {
        GST_WARNING("a recovery needs a license, and no element has licensed yet");
        return WIDEVINE_ERR_REFUSED;
    }
    g_autoptr(GBytes) kid_bytes = g_bytes_new(kid, kid_size);
    g_autoptr(GBytes) challenge_bytes = g_bytes_new(challenge, challenge_size);
    /* Raised around the relicense call only, so widevine_session_recovering is TRUE just while a
       recovery waits on a license. */
    g_atomic_int_set(&session->recovering, 1);
    g_autoptr(GBytes) answer = relicense(session, kid_bytes, challenge_bytes, data);
    g_atomic_int_set(&session->recovering, 0);
    if (answer == NULL) {
        return WIDEVINE_ERR_REFUSED;
    }
    gsize size = 0;
    const guint8* bytes = g_bytes_get_data(answer, &size);
    *license_size = size;
    if (size > capacity) {
        return WIDEVINE_ERR_TOO_LARGE;
    }
    /* An empty answer copies nothing and reports a zero-size license. */
    if (size != 0) {
        memcpy(license, bytes, size);
    }
    return WIDEVINE_OK;
}

/* Microseconds to milliseconds for the report: 1500 µs gives 1.5 ms. */
static gdouble ms(uint64_t us) {
    return (gdouble)us / 1000.0;
}

/* Tells a finished recovery to the reporter element. The weak reference keeps the session from
   holding the element alive; once the element is gone, the recovery is only logged. */
static void recovered(widevine_client* client, void* user, const widevine_recovery_report* report) {
    (void)client;
    WidevineSession* session = user;
    GstElement* element = g_weak_ref_get(&session->reporter);
    GST_INFO("widevined failed (%s) and a new one took over after %.1f ms", report->cause,
             ms(report->stall_us));
    if (element == NULL) {
        return;
    }
    /* The element message carries every timing in milliseconds and the frame counts, for
       applications. The warning below summarises the same report for the bus. */
    GstStructure* details = gst_structure_new(
        WIDEVINE_RECOVERED, "cause", G_TYPE_STRING, report->cause, "stall-ms", G_TYPE_DOUBLE,
        ms(report->stall_us), "new-daemon-ms", G_TYPE_DOUBLE, ms(report->reconnect_us),
        "bring-up-ms", G_TYPE_DOUBLE, ms(report->bring_up_us), "licenses-ms", G_TYPE_DOUBLE,
        ms(report->licenses_us), "decoder-ms", G_TYPE_DOUBLE, ms(report->decoder_us), "replay-ms",
        G_TYPE_DOUBLE, ms(report->replay_us), "replayed-frames", G_TYPE_UINT,
        (guint)report->replayed_frames, "dropped-pictures", G_TYPE_UINT,
        (guint)report->dropped_pictures, "lost-pictures", G_TYPE_UINT, (guint)report->lost_pictures,
        "attempts", G_TYPE_UINT, report->attempts, NULL);
    gst_element_post_message(element, gst_message_new_element(GST_OBJECT(element), details));
    GST_ELEMENT_WARNING(
        element, RESOURCE, FAILED,
        ("widevined failed and was replaced; playback stalled %.0f ms", ms(report->stall_us)),
        ("%s; %u new daemon(s), %zu frames decoded again%s", report->cause, report->attempts,
         report->replayed_frames,
         report->replay_complete ? "" : "; frames since the key frame were not all kept"));
    gst_object_unref(element);
}

/* Builds and brings up a client; only on full success does it become session->client. Every
   failure destroys the half-made client, so session->client stays NULL and acquire keeps refusing
   requests. */
static gboolean start_locked(WidevineSession* session, gboolean recover, GError** error) {
    widevine_client* client = widevine_client_create();
    if (client == NULL) {
        g_set_error(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT, "out of memory");
        return FALSE;
    }
    if (recover) {
        /* Recovery callbacks get the session as their user pointer; the trailing fields are zero. */
        const widevine_recovery recovery = {recovery_license, recovered, session, 0, 0, 0};
        widevine_client_set_recovery(client, &recovery);
    }
    int rc = widevine_client_connect(client, NULL);
    if (rc != WIDEVINE_OK) {
        widevine_set_client_error(client, rc, error, GST_RESOURCE_ERROR,
                                  GST_RESOURCE_ERROR_OPEN_READ_WRITE,
                                  "cannot reach widevined (is it running?)");
        widevine_client_destroy(client);
        return FALSE;
    }
    /* Hello makes the daemon say when the CDM refuses a license, a decoder
     * configuration or a key; a daemon that predates it just stays silent. */
    int supported = 0;
    /* supported stays 0 when the daemon does not know Hello, which still counts as success and
       lets the CDM be initialised. */
    rc = widevine_client_hello(client, &supported);
    if (rc == WIDEVINE_OK) {
        rc = widevine_client_init_cdm(client);
    }
    if (rc != WIDEVINE_OK) {
        widevine_set_client_error(client, rc, error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED,
                                  "the CDM could not be brought up (is libwidevinecdm.so on "
                                  "widevined's library path?)");
        widevine_client_destroy(client);
        return FALSE;
    }
    GST_DEBUG("connected to widevined (Hello %s), the CDM is up",
              supported ? "answered" : "not supported");
    session->client = client;
    /* Published atomically because acquire reads timed before it takes the lock. */
    g_atomic_int_set(&session->timed, widevine_client_stats_enabled(client));
    return TRUE;
}

gboolean widevine_session_start(WidevineSession* session,
                                GstElement* element,
                                gboolean recover,
                                GError** error) {
    /* Set on every call, so recovery reports go to the element that started most recently, even
       when the start itself is skipped below. */
    g_weak_ref_set(&session->reporter, element);
    g_mutex_lock(&session->lock);
    /* Only the first caller starts, and its recover flag decides whether recovery is set up. Later
       callers get a copy of the stored error, or TRUE. */
    if (!session->started) {
        session->started = TRUE;
        if (!start_locked(session, recover, &session->start_error)) {
            GST_WARNING("%s", session->start_error->message);
        }
    }
    const gboolean ok = session->start_error == NULL;
    if (!ok) {
        g_propagate_error(error, g_error_copy(session->start_error));
    }
    g_mutex_unlock(&session->lock);
    return ok;
}

void widevine_session_set_relicense(WidevineSession* session,
                                    WidevineRelicenseFunc func,
                                    gpointer data,
                                    GDestroyNotify destroy) {
    g_mutex_lock(&session->source_lock);
    /* Only the first function is kept. A later caller's data is destroyed at once, outside the
       lock, so its destroy function cannot deadlock on source_lock. */
    const gboolean first = session->relicense == NULL;
    if (first) {
        session->relicense = func;
        session->relicense_data = data;
        session->relicense_destroy = destroy;
    }
    g_mutex_unlock(&session->source_lock);
    if (!first && destroy != NULL) {
        destroy(data);
    }
}

gboolean widevine_session_recovering(WidevineSession* session) {
    return g_atomic_int_get(&session->recovering) != 0;
}

guint64 widevine_ticks(GstClockTime time) {
    /* Nanoseconds to 90 kHz ticks: 1 s, which is 1,000,000,000 ns, scales by 9/100000 to 90000. An
       invalid time gives 0. */
    return GST_CLOCK_TIME_IS_VALID(time) ? gst_util_uint64_scale(time, 9, 100000) : 0;
}

/* The client, with the lock held; NULL, with nothing held and error set,
 * before a successful start. */
static widevine_client* acquire(WidevineSession* session, gint code, GError** error) {
    /* Requests wait here, not in the client, behind another element's. */
    const gint64 asked = g_atomic_int_get(&session->timed) ? g_get_monotonic_time() : 0;
    /* Taken before the lock, when stats are on, so the time spent queued behind another element's
       request is counted. */
    g_mutex_lock(&session->lock);
    if (session->client == NULL) {
        g_mutex_unlock(&session->lock);
        g_set_error(error, GST_STREAM_ERROR, code, "not connected to widevined");
        return NULL;
    }
    if (asked != 0) {
        /* The monotonic microseconds are scaled by 1000 for the client's stats. */
        widevine_client_stats_wait_began(session->client, (uint64_t)asked * 1000);
    }
    return session->client;
}

/* Ends a request made under acquire: sets error from rc, still under the
 * lock, and lets go. */
static int release(WidevineSession* session, int rc, gint code, const gchar* what, GError** error) {
    if (rc == WIDEVINE_OK) {
        g_mutex_unlock(&session->lock);
        return rc;
    }
    /* A missing key always reports DECRYPT_NOKEY, whatever code the caller passed. Example: with a
       stored renewal problem, the message becomes the client's text followed by "; the license
       expired: the last renewal failed: " and the problem. */
    if (rc == WIDEVINE_ERR_NO_KEY) {
        code = GST_STREAM_ERROR_DECRYPT_NOKEY;
    }
    g_autoptr(GError) failure = NULL;
    widevine_set_client_error(session->client, rc, &failure, GST_STREAM_ERROR, code, what);
    if (rc == WIDEVINE_ERR_NO_KEY && session->renewal_problem != NULL) {
        gchar* message = g_strdup_printf("%s; the license expired: the last renewal failed: %s",
                                         failure->message, session->renewal_problem);
        g_free(failure->message);
        failure->message = message;
    }
    g_mutex_unlock(&session->lock);
    GST_DEBUG("%s", failure->message);
    g_propagate_error(error, g_steal_pointer(&failure));
    return rc;
}

/* As acquire, for a sample or frame request, but with nothing held: it waits
 * in the client, which lets a video request go before the waiting audio
 * ones. The client, once made, stays for the session's life. */
static widevine_client* acquire_media(WidevineSession* session, gint code, GError** error) {
    /* The lock is held only to check that a client exists and to record the wait. The request then
       runs unlocked, relying on the client staying in place for the session's life. */
    widevine_client* client = acquire(session, code, error);
    if (client != NULL) {
        g_mutex_unlock(&session->lock);
    }
    return client;
}

/* Ends a request made under acquire_media, as release does. */
static int release_media(WidevineSession* session,
                         int rc,
                         gint code,
                         const gchar* what,
                         GError** error) {
    /* Retakes the lock so the error reads client and renewal state as release expects. */
    g_mutex_lock(&session->lock);
    return release(session, rc, code, what, error);
}

/* Any scheme other than 'cbcs' is named 'cenc'. */
static const gchar* scheme_name(guint8 scheme) {
    return scheme == WIDEVINE_SCHEME_CBCS ? "cbcs" : "cenc";
}

/* What a failed sample request names: the sample's scheme and key id, and
 * the decoder's when the frame is under another. */
static gchar* sample_failure(const gchar* request,
                             const WidevineSample* sample,
                             GBytes* decoder_kid) {
    /* A clear frame has no key id to name, so it only says which request failed. */
    if (!sample->encrypted) {
        return g_strdup_printf("%s failed for a clear frame", request);
    }
    g_autofree gchar* hex = widevine_hex(sample->kid);
    /* The decoder's key id is named only when a frame under another key fails; sample requests
       pass NULL. */
    if (decoder_kid == NULL || g_bytes_equal(sample->kid, decoder_kid)) {
        return g_strdup_printf("%s failed for a '%s' sample under key id %s", request,
                               scheme_name(sample->scheme), hex);
    }
    g_autofree gchar* decoder_hex = widevine_hex(decoder_kid);
    return g_strdup_printf("%s failed for a '%s' frame under key id %s, not the decoder's %s",
                           request, scheme_name(sample->scheme), hex, decoder_hex);
}

int widevine_session_open_decrypter(WidevineSession* session,
                                    GBytes* kid,
                                    GBytes* init_data,
                                    GBytes** challenge,
                                    GError** error) {
    widevine_client* client = acquire(session, GST_STREAM_ERROR_DECRYPT, error);
    if (client == NULL) {
        return WIDEVINE_ERR_NOT_CONNECTED;
    }
    /* A cached challenge is handed out without a call, since the daemon answers InitDecrypter only
       once per key id. */
    GBytes* opened = g_hash_table_lookup(session->decrypters, kid);
    if (opened != NULL) {
        *challenge = g_bytes_ref(opened);
        return release(session, WIDEVINE_OK, GST_STREAM_ERROR_DECRYPT, NULL, error);
    }
    gsize kid_size = 0, init_size = 0, size = 0;
    const guint8* kid_data = g_bytes_get_data(kid, &kid_size);
    const guint8* init = g_bytes_get_data(init_data, &init_size);
    /* Sized for the largest bytes16 message; shrunk to the challenge's real size once the daemon
       has answered. */
    guint8* data = g_malloc(MAX_LICENSE_MESSAGE);
    const int rc = widevine_client_init_decrypter(client, kid_data, kid_size, init, init_size, data,
                                                  MAX_LICENSE_MESSAGE, &size);
    g_autofree gchar* hex = widevine_hex(kid);
    g_autofree gchar* what = g_strdup_printf("no decrypter for key id %s", hex);
    if (rc != WIDEVINE_OK) {
        g_free(data);
        return release(session, rc, GST_STREAM_ERROR_DECRYPT, what, error);
    }
    *challenge = g_bytes_new_take(g_realloc(data, size), size);
    /* Cached only after success, so a failed InitDecrypter is asked again on the next call. */
    g_hash_table_insert(session->decrypters, g_bytes_ref(kid), g_bytes_ref(*challenge));
    return release(session, rc, GST_STREAM_ERROR_DECRYPT, what, error);
}

int widevine_session_give_license(WidevineSession* session,
                                  GBytes* kid,
                                  GBytes* license,
                                  GError** error) {
    widevine_client* client = acquire(session, GST_STREAM_ERROR_DECRYPT, error);
    if (client == NULL) {
        return WIDEVINE_ERR_NOT_CONNECTED;
    }
    gsize kid_size = 0, license_size = 0;
    const guint8* kid_data = g_bytes_get_data(kid, &kid_size);
    const guint8* license_data = g_bytes_get_data(license, &license_size);
    const int rc = widevine_client_license(client, kid_data, kid_size, license_data, license_size);
    g_autofree gchar* hex = widevine_hex(kid);
    g_autofree gchar* what = g_strdup_printf("the CDM refused the license for key id %s", hex);
    /* A refused license is reported as DECRYPT_NOKEY, since the key it carries stays unusable. */
    return release(session, rc, GST_STREAM_ERROR_DECRYPT_NOKEY, what, error);
}

int widevine_session_key_usable(WidevineSession* session,
                                GBytes* kid,
                                gboolean* usable,
                                GError** error) {
    widevine_client* client = acquire(session, GST_STREAM_ERROR_DECRYPT, error);
    if (client == NULL) {
        return WIDEVINE_ERR_NOT_CONNECTED;
    }
    gsize kid_size = 0;
    /* A one-entry array with its size, for a call that checks many key ids at once. */
    const guint8* kids[1] = {g_bytes_get_data(kid, &kid_size)};
    /* Starts at 0, so *usable is FALSE unless the client set the flag. */
    uint8_t usable_flag = 0;
    const int rc = widevine_client_check_keys(client, kids, &kid_size, 1, &usable_flag);
    *usable = usable_flag != 0;
    return release(session, rc, GST_STREAM_ERROR_DECRYPT, "CheckKeys failed", error);
}

gboolean widevine_session_next_message(WidevineSession* session,
                                       guint8* type,
                                       GBytes** kid,
                                       GBytes** message) {
    /* No error is passed in: a failure reaches only the debug log through release, and the caller
       sees FALSE, just as when nothing is waiting. */
    widevine_client* client = acquire(session, GST_STREAM_ERROR_DECRYPT, NULL);
    if (client == NULL) {
        return FALSE;
    }
    int has_message = 0;
    /* Key ids above 64 bytes do not fit in this buffer. */
    guint8 kid_data[MAX_KEY_ID];
    gsize kid_size = 0, size = 0;
    guint8* data = g_malloc(MAX_LICENSE_MESSAGE);
    const int rc =
        widevine_client_next_message(client, &has_message, type, kid_data, sizeof kid_data,
                                     &kid_size, data, MAX_LICENSE_MESSAGE, &size);
    release(session, rc, GST_STREAM_ERROR_DECRYPT, "NextMessage failed", NULL);
    if (rc != WIDEVINE_OK || !has_message) {
        g_free(data);
        return FALSE;
    }
    *kid = g_bytes_new(kid_data, kid_size);
    *message = g_bytes_new_take(g_realloc(data, size), size);
    return TRUE;
}

int widevine_session_decrypt(WidevineSession* session,
                             const WidevineSample* sample,
                             guint8* data,
                             gsize size,
                             guint64 ticks,
                             GError** error) {
    /* Sample requests run without the session lock, so the client can let a video request go ahead
       of waiting audio ones. */
    widevine_client* client = acquire_media(session, GST_STREAM_ERROR_DECRYPT, error);
    if (client == NULL) {
        return WIDEVINE_ERR_NOT_CONNECTED;
    }
    gsize kid_size = 0;
    const guint8* kid = g_bytes_get_data(sample->kid, &kid_size);
    /* Under the call's key id: 'cenc' goes as the call without an encryption did. */
    const widevine_encryption encryption = {sample->scheme, sample->crypt_blocks,
                                            sample->skip_blocks, NULL, 0};
    /* Decrypts data in place. The key id is the call's own argument, so the encryption block
       carries none. */
    const int rc = widevine_client_decrypt_sample_ex(
        client, kid, kid_size, data, size, ticks, sample->iv, sample->iv_size, sample->subsamples,
        sample->subsample_count, &encryption);
    /* The failure text is built only on failure; release ignores what on success. */
    g_autofree gchar* what =
        rc != WIDEVINE_OK ? sample_failure("DecryptSample", sample, NULL) : NULL;
    return release_media(session, rc, GST_STREAM_ERROR_DECRYPT, what, error);
}

int widevine_session_init_video(WidevineSession* session,
                                guint8 codec,
                                const gchar* codec_name,
                                guint16 width,
                                guint16 height,
                                GBytes* extra_data,
                                GBytes* kid,
                                GError** error) {
    widevine_client* client = acquire(session, GST_STREAM_ERROR_DECODE, error);
    if (client == NULL) {
        return WIDEVINE_ERR_NOT_CONNECTED;
    }
    gsize kid_size = 0, extra_size = 0;
    const guint8* kid_data = g_bytes_get_data(kid, &kid_size);
    const guint8* extra = g_bytes_get_data(extra_data, &extra_size);
    /* The decoder is configured under kid, which widevine_session_decode_video later compares
       against each sample's key id. */
    const int rc = widevine_client_init_video_decoder(client, codec, width, height, extra,
                                                      extra_size, kid_data, kid_size);
    g_autofree gchar* what =
        g_strdup_printf("the CDM did not take the %s configuration", codec_name);
    return release(session, rc, GST_STREAM_ERROR_DECODE, what, error);
}

gboolean widevine_session_decodes(WidevineSession* session,
                                  guint8 codec,
                                  const gchar* codec_name,
                                  GError** error) {
    g_mutex_lock(&session->lock);
    /* TRUE when nothing could be asked: no client, a daemon older than revision 2, or a decoder
       already owned by an element. Only an explicit refusal from the CDM gives FALSE; any other
       error logs "no answer" and still counts as decoding. */
    gboolean decodes = TRUE;
    /* Only a daemon of revision 2 takes a decoder with no key id; and a
     * configuration would replace the decoder another element is using. */
    if (session->client != NULL && widevine_client_revision(session->client) >= 2 &&
        session->video_owner == NULL) {
        /* A throwaway 64x64 configuration with no extra data and no key id, used only as a probe. */
        const int rc =
            widevine_client_init_video_decoder(session->client, codec, 64, 64, NULL, 0, NULL, 0);
        if (rc == WIDEVINE_ERR_REFUSED) {
            g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_CODEC_NOT_FOUND,
                        "the CDM does not decode %s", codec_name);
            decodes = FALSE;
        }
        GST_DEBUG("asked whether the CDM decodes %s: %s", codec_name,
                  rc == WIDEVINE_OK ? "yes"
                  : decodes         ? "no answer"
                                    : "no");
    }
    g_mutex_unlock(&session->lock);
    return decodes;
}

/* After a decode or drain: locates the picture the report describes. */
static int take_picture(widevine_client* client,
                        int rc,
                        int has_frame,
                        const widevine_frame_report* report,
                        gboolean* has_picture,
                        widevine_picture* picture) {
    /* The picture is fetched only when the call succeeded and produced a frame. If fetching it
       fails, *has_picture is FALSE and that error is returned. */
    if (rc == WIDEVINE_OK && has_frame) {
        rc = widevine_client_picture(client, report, picture);
    }
    *has_picture = rc == WIDEVINE_OK && has_frame;
    return rc;
}

/* DecodeVideo of a clear frame: it needs no key from a daemon of revision 2.
 * An older one takes it as 'cenc' with no encrypted bytes, under the
 * decoder's key, as before. */
static int decode_clear(WidevineSession* session,
                        widevine_client* client,
                        GBytes* decoder_kid,
                        const guint8* frame,
                        gsize size,
                        guint64 ticks,
                        int* has_frame,
                        widevine_frame_report* report) {
    /* Zero-filled: the IV for the 'cenc' fallback, whose single range has no encrypted bytes. */
    static const guint8 zero_iv[16];
    /* One range that leaves the whole frame clear, used only by the fallback call below. */
    const widevine_subsample clear_range = {(uint32_t)size, 0};
    const widevine_encryption clear = {WIDEVINE_SCHEME_CLEAR, 0, 0, NULL, 0};
    int rc = widevine_client_decode_video_ex(client, frame, size, ticks, NULL, 0, NULL, 0, &clear,
                                             has_frame, report);
    /* The fallback needs the decoder's key loaded; without it, UNSUPPORTED is returned unchanged.
       widevine_session_has_key takes the session lock, which acquire_media has already released. */
    if (rc == WIDEVINE_ERR_UNSUPPORTED && widevine_session_has_key(session, decoder_kid)) {
        rc = widevine_client_decode_video(client, frame, size, ticks, zero_iv, sizeof zero_iv,
                                          &clear_range, 1, has_frame, report);
    }
    return rc;
}

int widevine_session_decode_video(WidevineSession* session,
                                  const WidevineSample* sample,
                                  GBytes* decoder_kid,
                                  const guint8* frame,
                                  gsize size,
                                  guint64 ticks,
                                  gboolean* has_picture,
                                  widevine_picture* picture,
                                  GError** error) {
    *has_picture = FALSE;
    /* *has_picture was cleared above, so every early return reports no picture. */
    widevine_client* client = acquire_media(session, GST_STREAM_ERROR_DECODE, error);
    if (client == NULL) {
        return WIDEVINE_ERR_NOT_CONNECTED;
    }
    widevine_frame_report report;
    int has_frame = 0;
    int rc;
    if (!sample->encrypted) {
        rc = decode_clear(session, client, decoder_kid, frame, size, ticks, &has_frame, &report);
    } else {
        /* The key id goes along only when it is not the decoder's: 'cenc'
         * under the decoder's key goes as the call without one did. */
        widevine_encryption encryption = {sample->scheme, sample->crypt_blocks, sample->skip_blocks,
                                          NULL, 0};
        /* Example: a sample under the decoder's own key id sends no key id; one under a different
           key id sends its bytes, and the daemon decrypts it with that key. */
        if (!g_bytes_equal(sample->kid, decoder_kid)) {
            encryption.key_id = g_bytes_get_data(sample->kid, &encryption.key_id_size);
        }
        rc = widevine_client_decode_video_ex(
            client, frame, size, ticks, sample->iv, sample->iv_size, sample->subsamples,
            sample->subsample_count, &encryption, &has_frame, &report);
    }
    /* Even a successful decode may yield no picture while the decoder holds frames back; has_frame
       says whether one came out. */
    rc = take_picture(client, rc, has_frame, &report, has_picture, picture);
    g_autofree gchar* what =
        rc != WIDEVINE_OK ? sample_failure("DecodeVideo", sample, decoder_kid) : NULL;
    return release_media(session, rc, GST_STREAM_ERROR_DECODE, what, error);
}

int widevine_session_drain_video(WidevineSession* session,
                                 gboolean* has_picture,
                                 widevine_picture* picture,
                                 GError** error) {
    *has_picture = FALSE;
    widevine_client* client = acquire_media(session, GST_STREAM_ERROR_DECODE, error);
    if (client == NULL) {
        return WIDEVINE_ERR_NOT_CONNECTED;
    }
    widevine_frame_report report;
    int has_frame = 0;
    /* Asks the decoder for one held-back frame per call; callers repeat until *has_picture comes
       back FALSE. */
    int rc = widevine_client_drain_video(client, &has_frame, &report);
    rc = take_picture(client, rc, has_frame, &report, has_picture, picture);
    return release_media(session, rc, GST_STREAM_ERROR_DECODE, "DrainVideo failed", error);
}

int widevine_session_reset_video(WidevineSession* session, GError** error) {
    widevine_client* client = acquire_media(session, GST_STREAM_ERROR_DECODE, error);
    if (client == NULL) {
        return WIDEVINE_ERR_NOT_CONNECTED;
    }
    const int rc = widevine_client_reset_video_decoder(client);
    return release_media(session, rc, GST_STREAM_ERROR_DECODE, "ResetVideoDecoder failed", error);
}

gboolean widevine_session_claim_video(WidevineSession* session,
                                      gconstpointer owner,
                                      const gchar* kind,
                                      gchar** holder) {
    g_mutex_lock(&session->lock);
    /* The current owner may claim again, which refreshes the stored kind. On refusal, *holder gets
       a copy of the owner's kind for the caller to free; on success it is left untouched. */
    const gboolean ok = session->video_owner == NULL || session->video_owner == owner;
    if (ok) {
        session->video_owner = owner;
        g_free(session->video_owner_kind);
        session->video_owner_kind = g_strdup(kind);
    } else {
        *holder = g_strdup(session->video_owner_kind);
    }
    g_mutex_unlock(&session->lock);
    return ok;
}

void widevine_session_release_video(WidevineSession* session, gconstpointer owner) {
    g_mutex_lock(&session->lock);
    /* Only the owner releases; a call from any other element changes nothing. */
    if (session->video_owner == owner) {
        session->video_owner = NULL;
        g_clear_pointer(&session->video_owner_kind, g_free);
    }
    g_mutex_unlock(&session->lock);
}

gboolean widevine_session_has_key(WidevineSession* session, GBytes* kid) {
    g_mutex_lock(&session->lock);
    const gboolean known = g_hash_table_contains(session->keys, kid);
    g_mutex_unlock(&session->lock);
    return known;
}

void widevine_session_add_key(WidevineSession* session, GBytes* kid) {
    g_mutex_lock(&session->lock);
    /* Adding a known key id again replaces the stored key with the new reference and unrefs the
       old one, so the counts stay balanced. */
    g_hash_table_add(session->keys, g_bytes_ref(kid));
    g_mutex_unlock(&session->lock);
}

gboolean widevine_session_messages_due(WidevineSession* session, gint64 interval_us) {
    const gint64 now = g_get_monotonic_time();
    g_mutex_lock(&session->lock);
    /* Rate-limits polling across elements: with a 1 s interval, calls at t and at t + 0.5 s give
       TRUE and then FALSE, and one at t + 1 s gives TRUE again. */
    const gboolean due = now - session->messages_polled >= interval_us;
    if (due) {
        session->messages_polled = now;
    }
    g_mutex_unlock(&session->lock);
    return due;
}

void widevine_session_set_renewal_problem(WidevineSession* session, const gchar* problem) {
    g_mutex_lock(&session->lock);
    g_free(session->renewal_problem);
    /* g_strdup of NULL is NULL, so passing NULL clears the problem. */
    session->renewal_problem = g_strdup(problem);
    g_mutex_unlock(&session->lock);
}

/* Serialises licensing of one key id at a time. It must not be held while waiting for the session
   lock; the reverse order is the one the code uses. */
void widevine_session_lock_licensing(WidevineSession* session) {
    g_mutex_lock(&session->licensing);
}

void widevine_session_unlock_licensing(WidevineSession* session) {
    g_mutex_unlock(&session->licensing);
}

void widevine_session_put_answer(WidevineSession* session, GBytes* kid, GBytes* license) {
    g_mutex_lock(&session->answers_lock);
    /* A newer answer for the same key id replaces an unclaimed older one; the broadcast wakes
       every waiter, and each looks only for its own kid. */
    g_hash_table_replace(session->answers, g_bytes_ref(kid), g_bytes_ref(license));
    g_cond_broadcast(&session->answered);
    g_mutex_unlock(&session->answers_lock);
}

GBytes* widevine_session_take_answer(WidevineSession* session,
                                     GBytes* kid,
                                     gint64 timeout_us,
                                     gboolean* interrupted) {
    const gint64 deadline = g_get_monotonic_time() + timeout_us;
    GBytes* license = NULL;
    g_mutex_lock(&session->answers_lock);
    /* Only interrupts made after entry end this wait; earlier ones are already counted in this
       snapshot. */
    const guint interrupts = session->interrupts;
    *interrupted = FALSE;
    for (;;) {
        /* An interrupt is checked before the table, so it ends the wait even when an answer is
           already waiting. */
        if (session->interrupts != interrupts) {
            *interrupted = TRUE;
            break;
        }
        gpointer stored_kid = NULL;
        /* Stealing passes the license reference to the caller and removes the entry, so each
           answer is taken once; the stored key reference is dropped here. */
        if (g_hash_table_steal_extended(session->answers, kid, &stored_kid, (gpointer*)&license)) {
            g_bytes_unref(stored_kid);
            break;
        }
        /* FALSE means the deadline passed, so NULL is returned. A wakeup for another kid, or a
           spurious one, loops back to check again. */
        if (!g_cond_wait_until(&session->answered, &session->answers_lock, deadline)) {
            break;
        }
    }
    g_mutex_unlock(&session->answers_lock);
    return license;
}

void widevine_session_interrupt(WidevineSession* session) {
    g_mutex_lock(&session->answers_lock);
    /* Ends every current take_answer wait, with *interrupted set; waits that start later are
       unaffected. */
    ++session->interrupts;
    g_cond_broadcast(&session->answered);
    g_mutex_unlock(&session->answers_lock);
}

gchar* widevine_session_refusal(WidevineSession* session, GBytes* kid) {
    g_mutex_lock(&session->lock);
    /* Returns a copy for the caller to free, or NULL when the key id has no refusal. */
    gchar* why = g_strdup(g_hash_table_lookup(session->refusals, kid));
    g_mutex_unlock(&session->lock);
    return why;
}

void widevine_session_add_refusal(WidevineSession* session, GBytes* kid, const gchar* why) {
    g_mutex_lock(&session->lock);
    /* A later refusal for the same key id replaces the earlier reason. */
    g_hash_table_replace(session->refusals, g_bytes_ref(kid), g_strdup(why));
    g_mutex_unlock(&session->lock);
}
