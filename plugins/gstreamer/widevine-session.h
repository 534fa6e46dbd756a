#ifndef WIDEVINE_SESSION_H
#define WIDEVINE_SESSION_H

#include <gst/gst.h>

#include "widevine-sample.h"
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

/* The structure name of the element message a recovery posts (see
 * widevine_session_start): fields cause (string), stall-ms (double, from the
 * request that found the daemon gone to its answer from the new one),
 * new-daemon-ms, bring-up-ms, licenses-ms, decoder-ms, replay-ms (doubles),
 * replayed-frames, dropped-pictures, lost-pictures (guint) and attempts
 * (guint). */
#define WIDEVINE_RECOVERED "widevine-recovered"

/* Connects, says Hello and brings up the CDM, the first time it is called;
 * later calls give the first call's outcome. Errors are in GStreamer's
 * resource domain. With recover (the first call's), a daemon that crashes
 * or hangs is replaced and playback goes on where it was: the client
 * library's recovery, licensing the new daemon's sessions through the
 * function widevine_session_set_relicense gave. Each recovery is posted on
 * element, or the latest live element that started the session: a
 * WIDEVINE_RECOVERED element message and a warning. */
gboolean widevine_session_start(WidevineSession* session,
                                GstElement* element,
                                gboolean recover,
                                GError** error);
/* How a recovery licenses the new daemon's session for kid from its
 * challenge: the license, or NULL to fail the recovery. Called inside the
 * request that found the daemon gone, with the session's lock held. */
typedef GBytes* (*WidevineRelicenseFunc)(WidevineSession* session,
                                         GBytes* kid,
                                         GBytes* challenge,
                                         gpointer data);
/* The first call sets it (the first element to license); later calls free
 * their data with destroy. */
void widevine_session_set_relicense(WidevineSession* session,
                                    WidevineRelicenseFunc func,
                                    gpointer data,
                                    GDestroyNotify destroy);
/* While a recovery waits for a license: an application's answer then goes
 * to it, not to the CDM as a renewal's would. */
gboolean widevine_session_recovering(WidevineSession* session);

/* The daemon's 90 kHz ticks for a buffer time (0 when it has none). */
guint64 widevine_ticks(GstClockTime time);

/* The requests. Each takes the session's lock, makes its one call on the
 * client and reads why it failed, then lets go: no caller holds the lock.
 * Each returns the library's WIDEVINE_ code (WIDEVINE_ERR_NOT_CONNECTED
 * before a successful widevine_session_start) and, on failure, sets error in
 * GStreamer's stream domain: GST_STREAM_ERROR_DECRYPT_NOKEY for a key that is
 * missing or expired (saying why, when a renewal failed), else the code
 * named at each. */

/* InitDecrypter with init_data (a PSSH box or its data): the license
 * challenge. The daemon opens one decrypter per key id: asked again, this
 * gives the first challenge. DECRYPT. */
int widevine_session_open_decrypter(WidevineSession* session,
                                    GBytes* kid,
                                    GBytes* init_data,
                                    GBytes** challenge,
                                    GError** error);
/* A license, or a renewal's answer, for the CDM. DECRYPT_NOKEY. */
int widevine_session_give_license(WidevineSession* session,
                                  GBytes* kid,
                                  GBytes* license,
                                  GError** error);
/* CheckKeys for one key id. DECRYPT. */
int widevine_session_key_usable(WidevineSession* session,
                                GBytes* kid,
                                gboolean* usable,
                                GError** error);
/* The oldest session message the CDM queued: FALSE when there is none or
 * it cannot be had. */
gboolean widevine_session_next_message(WidevineSession* session,
                                       guint8* type,
                                       GBytes** kid,
                                       GBytes** message);
/* Decrypts sample's data in place, under the sample's key id. DECRYPT. */
int widevine_session_decrypt(WidevineSession* session,
                             const WidevineSample* sample,
                             guint8* data,
                             gsize size,
                             guint64 ticks,
                             GError** error);
/* InitVideoDecoder; codec_name for the error. DECODE. */
int widevine_session_init_video(WidevineSession* session,
                                guint8 codec,
                                const gchar* codec_name,
                                guint16 width,
                                guint16 height,
                                GBytes* extra_data,
                                GBytes* kid,
                                GError** error);
/* Whether the CDM decodes this codec, asked before any license by
 * configuring a decoder with no key id: FALSE, with error set (STREAM
 * CODEC_NOT_FOUND), only when the CDM refused; TRUE when it took it or when
 * it cannot be asked (a daemon before revision 2, or while another element
 * holds the daemon's video). */
gboolean widevine_session_decodes(WidevineSession* session,
                                  guint8 codec,
                                  const gchar* codec_name,
                                  GError** error);
/* DecodeVideo of one frame and DrainVideo. A frame under another key id
 * than decoder_kid, the one the decoder was brought up with, names its own;
 * a clear one needs no key (but from a daemon of revision 1 it needs
 * decoder_kid's). *picture is set when *has_picture: it is in the video
 * output region until the session's next video request. DECODE. */
int widevine_session_decode_video(WidevineSession* session,
                                  const WidevineSample* sample,
                                  GBytes* decoder_kid,
                                  const guint8* frame,
                                  gsize size,
                                  guint64 ticks,
                                  gboolean* has_picture,
                                  widevine_picture* picture,
                                  GError** error);
int widevine_session_drain_video(WidevineSession* session,
                                 gboolean* has_picture,
                                 widevine_picture* picture,
                                 GError** error);
/* ResetVideoDecoder. DECODE. */
int widevine_session_reset_video(WidevineSession* session, GError** error);

/* The daemon decodes one video stream at a time: the decoder that holds it.
 * kind names the owner (its factory's name); a refused claim gets the
 * holder's in *holder, to free. */
gboolean widevine_session_claim_video(WidevineSession* session,
                                      gconstpointer owner,
                                      const gchar* kind,
                                      gchar** holder);
void widevine_session_release_video(WidevineSession* session, gconstpointer owner);

/* Key ids whose license the CDM took and whose key is usable. */
gboolean widevine_session_has_key(WidevineSession* session, GBytes* kid);
void widevine_session_add_key(WidevineSession* session, GBytes* kid);

/* TRUE at most once per interval_us: when the CDM's queued session
 * messages (renewals) are due to be asked for again. */
gboolean widevine_session_messages_due(WidevineSession* session, gint64 interval_us);
/* Why the last renewal failed: added to later no-key errors. */
void widevine_session_set_renewal_problem(WidevineSession* session, const gchar* problem);

/* Licensing runs one key id at a time, outside the session's lock, so that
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
