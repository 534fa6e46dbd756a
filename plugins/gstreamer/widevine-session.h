#ifndef WIDEVINE_SESSION_H
#define WIDEVINE_SESSION_H

#include <gst/gst.h>

#include "widevine_client.h"

G_BEGIN_DECLS

/* The one connection to widevined that every Widevine element of a pipeline
 * uses: the daemon serves exactly one client, so the decryptor and the
 * decoder must share it. Reference counted; handed between elements in a
 * GstContext (widevine-context.h). */
typedef struct _WidevineSession WidevineSession;

#define WIDEVINE_TYPE_SESSION (widevine_session_get_type())
GType widevine_session_get_type(void);

WidevineSession* widevine_session_new(void);
WidevineSession* widevine_session_ref(WidevineSession* session);
void widevine_session_unref(WidevineSession* session);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(WidevineSession, widevine_session_unref)

/* Connects, says Hello and brings up the CDM, the first time it is called;
 * later calls give the first call's outcome. Errors are in GStreamer's
 * resource domain. */
gboolean widevine_session_start(WidevineSession* session, GError** error);

/* Every call on the client handle, and the reading of its error text, goes
 * between these two: the elements stream from their own threads, and while
 * the library serialises requests, a handle's error text belongs to
 * whichever call came last. Returns NULL (and holds nothing) before a
 * successful widevine_session_start. */
widevine_client* widevine_session_lock(WidevineSession* session);
void widevine_session_unlock(WidevineSession* session);

/* A GError in domain/code from the client's last failure, rc a WIDEVINE_ERR_
 * code; called with the session locked. */
void widevine_session_set_error(widevine_client* client,
                                int rc,
                                GError** error,
                                GQuark domain,
                                gint code,
                                const gchar* what);

/* The daemon decodes one video stream at a time: the decoder that holds it. */
gboolean widevine_session_claim_video(WidevineSession* session, gconstpointer owner);
void widevine_session_release_video(WidevineSession* session, gconstpointer owner);

/* Key ids whose license the CDM took and whose key is usable. */
gboolean widevine_session_has_key(WidevineSession* session, GBytes* kid);
void widevine_session_add_key(WidevineSession* session, GBytes* kid);

/* TRUE at most once per interval_us: when the CDM's queued session
 * messages (renewals) are due to be asked for again. */
gboolean widevine_session_messages_due(WidevineSession* session, gint64 interval_us);
/* Why the last renewal failed (NULL: none did); a copy. */
gchar* widevine_session_renewal_problem(WidevineSession* session);
void widevine_session_set_renewal_problem(WidevineSession* session, const gchar* problem);

/* Licensing runs one key id at a time, outside the client lock, so that
 * samples of keys already licensed keep flowing while a license is fetched. */
void widevine_session_lock_licensing(WidevineSession* session);
void widevine_session_unlock_licensing(WidevineSession* session);

/* Key ids whose license could not be had, with why: asked again, the same
 * answer comes at once instead of a second wait. */
gchar* widevine_session_refusal(WidevineSession* session, GBytes* kid);
void widevine_session_add_refusal(WidevineSession* session, GBytes* kid, const gchar* why);

/* The application's answers to license request messages, by key id. */
void widevine_session_put_answer(WidevineSession* session, GBytes* kid, GBytes* license);
/* Waits until an answer for kid arrives, timeout_us passes or the wait is
 * interrupted (*interrupted TRUE then); NULL but for an answer. */
GBytes* widevine_session_take_answer(WidevineSession* session,
                                     GBytes* kid,
                                     gint64 timeout_us,
                                     gboolean* interrupted);
/* Ends every wait for an answer: the pipeline is flushing or stopping, and
 * the waiting streaming thread must let go. */
void widevine_session_interrupt(WidevineSession* session);

G_END_DECLS

#endif /* WIDEVINE_SESSION_H */
