#include "widevine-session.h"

struct _WidevineSession {
    gint refcount;

    /* Held across each call on the client handle and the reading of its error. */
    GMutex lock;
    widevine_client* client;
    gboolean started;
    /* The first start's failure, given again to every later caller. */
    GError* start_error;
    gconstpointer video_owner;
    /* Key ids (GBytes) whose keys are usable. */
    GHashTable* keys;
    /* Key ids (GBytes) whose license could not be had, and why. */
    GHashTable* refusals;
    gint64 messages_polled;
    gchar* renewal_problem;

    /* Held while one key id is licensed; never while waiting for lock. */
    GMutex licensing;

    /* Guards answers and interrupts; answered is signalled on every new
     * answer and every interrupt. */
    GMutex answers_lock;
    GCond answered;
    GHashTable* answers;
    guint interrupts;
};

G_DEFINE_BOXED_TYPE(WidevineSession, widevine_session, widevine_session_ref, widevine_session_unref)

WidevineSession* widevine_session_new(void) {
    WidevineSession* session = g_new0(WidevineSession, 1);
    session->refcount = 1;
    g_mutex_init(&session->lock);
    g_mutex_init(&session->licensing);
    g_mutex_init(&session->answers_lock);
    g_cond_init(&session->answered);
    session->keys =
        g_hash_table_new_full(g_bytes_hash, g_bytes_equal, (GDestroyNotify)g_bytes_unref, NULL);
    session->refusals =
        g_hash_table_new_full(g_bytes_hash, g_bytes_equal, (GDestroyNotify)g_bytes_unref, g_free);
    session->answers = g_hash_table_new_full(
        g_bytes_hash, g_bytes_equal, (GDestroyNotify)g_bytes_unref, (GDestroyNotify)g_bytes_unref);
    return session;
}

WidevineSession* widevine_session_ref(WidevineSession* session) {
    g_atomic_int_inc(&session->refcount);
    return session;
}

void widevine_session_unref(WidevineSession* session) {
    if (!g_atomic_int_dec_and_test(&session->refcount)) {
        return;
    }
    /* Closing the socket ends the daemon: it serves one client. */
    if (session->client != NULL) {
        widevine_client_destroy(session->client);
    }
    g_clear_error(&session->start_error);
    g_free(session->renewal_problem);
    g_hash_table_unref(session->keys);
    g_hash_table_unref(session->refusals);
    g_hash_table_unref(session->answers);
    g_cond_clear(&session->answered);
    g_mutex_clear(&session->answers_lock);
    g_mutex_clear(&session->licensing);
    g_mutex_clear(&session->lock);
    g_free(session);
}

void widevine_session_set_error(widevine_client* client,
                                int rc,
                                GError** error,
                                GQuark domain,
                                gint code,
                                const gchar* what) {
    const gchar* why = widevine_client_error(client);
    switch (rc) {
        case WIDEVINE_ERR_DISCONNECTED:
            g_set_error(error, domain, code, "%s: widevined went away (%s)", what, why);
            break;
        case WIDEVINE_ERR_TIMEOUT:
            g_set_error(error, domain, code, "%s: no answer from widevined (%s)", what, why);
            break;
        default:
            g_set_error(error, domain, code, "%s: %s", what, why);
            break;
    }
}

static gboolean start_locked(WidevineSession* session, GError** error) {
    widevine_client* client = widevine_client_create();
    if (client == NULL) {
        g_set_error(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT, "out of memory");
        return FALSE;
    }
    int rc = widevine_client_connect(client, NULL);
    if (rc != WIDEVINE_OK) {
        widevine_session_set_error(client, rc, error, GST_RESOURCE_ERROR,
                                   GST_RESOURCE_ERROR_OPEN_READ_WRITE,
                                   "cannot reach widevined (is it running?)");
        widevine_client_destroy(client);
        return FALSE;
    }
    /* Hello makes the daemon say when the CDM refuses a license, a decoder
     * configuration or a key; a daemon that predates it just stays silent. */
    int supported = 0;
    rc = widevine_client_hello(client, &supported);
    if (rc == WIDEVINE_OK) {
        rc = widevine_client_init_cdm(client);
    }
    if (rc != WIDEVINE_OK) {
        widevine_session_set_error(client, rc, error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED,
                                   "the CDM could not be brought up (is libwidevinecdm.so on "
                                   "widevined's library path?)");
        widevine_client_destroy(client);
        return FALSE;
    }
    session->client = client;
    return TRUE;
}

gboolean widevine_session_start(WidevineSession* session, GError** error) {
    g_mutex_lock(&session->lock);
    if (!session->started) {
        session->started = TRUE;
        start_locked(session, &session->start_error);
    }
    const gboolean ok = session->start_error == NULL;
    if (!ok) {
        g_propagate_error(error, g_error_copy(session->start_error));
    }
    g_mutex_unlock(&session->lock);
    return ok;
}

widevine_client* widevine_session_lock(WidevineSession* session) {
    g_mutex_lock(&session->lock);
    if (session->client == NULL) {
        g_mutex_unlock(&session->lock);
        return NULL;
    }
    return session->client;
}

void widevine_session_unlock(WidevineSession* session) {
    g_mutex_unlock(&session->lock);
}

gboolean widevine_session_claim_video(WidevineSession* session, gconstpointer owner) {
    g_mutex_lock(&session->lock);
    const gboolean ok = session->video_owner == NULL || session->video_owner == owner;
    if (ok) {
        session->video_owner = owner;
    }
    g_mutex_unlock(&session->lock);
    return ok;
}

void widevine_session_release_video(WidevineSession* session, gconstpointer owner) {
    g_mutex_lock(&session->lock);
    if (session->video_owner == owner) {
        session->video_owner = NULL;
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
    g_hash_table_add(session->keys, g_bytes_ref(kid));
    g_mutex_unlock(&session->lock);
}

gboolean widevine_session_messages_due(WidevineSession* session, gint64 interval_us) {
    const gint64 now = g_get_monotonic_time();
    g_mutex_lock(&session->lock);
    const gboolean due = now - session->messages_polled >= interval_us;
    if (due) {
        session->messages_polled = now;
    }
    g_mutex_unlock(&session->lock);
    return due;
}

gchar* widevine_session_renewal_problem(WidevineSession* session) {
    g_mutex_lock(&session->lock);
    gchar* problem = g_strdup(session->renewal_problem);
    g_mutex_unlock(&session->lock);
    return problem;
}

void widevine_session_set_renewal_problem(WidevineSession* session, const gchar* problem) {
    g_mutex_lock(&session->lock);
    g_free(session->renewal_problem);
    session->renewal_problem = g_strdup(problem);
    g_mutex_unlock(&session->lock);
}

void widevine_session_lock_licensing(WidevineSession* session) {
    g_mutex_lock(&session->licensing);
}

void widevine_session_unlock_licensing(WidevineSession* session) {
    g_mutex_unlock(&session->licensing);
}

void widevine_session_put_answer(WidevineSession* session, GBytes* kid, GBytes* license) {
    g_mutex_lock(&session->answers_lock);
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
    const guint interrupts = session->interrupts;
    *interrupted = FALSE;
    for (;;) {
        if (session->interrupts != interrupts) {
            *interrupted = TRUE;
            break;
        }
        gpointer stored_kid = NULL;
        if (g_hash_table_steal_extended(session->answers, kid, &stored_kid, (gpointer*)&license)) {
            g_bytes_unref(stored_kid);
            break;
        }
        if (!g_cond_wait_until(&session->answered, &session->answers_lock, deadline)) {
            break;
        }
    }
    g_mutex_unlock(&session->answers_lock);
    return license;
}

void widevine_session_interrupt(WidevineSession* session) {
    g_mutex_lock(&session->answers_lock);
    ++session->interrupts;
    g_cond_broadcast(&session->answered);
    g_mutex_unlock(&session->answers_lock);
}

gchar* widevine_session_refusal(WidevineSession* session, GBytes* kid) {
    g_mutex_lock(&session->lock);
    gchar* why = g_strdup(g_hash_table_lookup(session->refusals, kid));
    g_mutex_unlock(&session->lock);
    return why;
}

void widevine_session_add_refusal(WidevineSession* session, GBytes* kid, const gchar* why) {
    g_mutex_lock(&session->lock);
    g_hash_table_replace(session->refusals, g_bytes_ref(kid), g_strdup(why));
    g_mutex_unlock(&session->lock);
}
