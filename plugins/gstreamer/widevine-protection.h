#ifndef WIDEVINE_PROTECTION_H
#define WIDEVINE_PROTECTION_H

#include <gst/gst.h>

#include "widevine_client.h"

G_BEGIN_DECLS

#define WIDEVINE_SYSTEM_ID "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"

/* How a demuxer marks protected streams: "application/x-cenc" caps that name
 * the original-media-type, and protection events with the file's PSSH boxes. */

/* The clear caps of protected ones: each application/x-cenc structure renamed
 * to its original-media-type, without the protection fields. */
GstCaps* widevine_caps_clear(GstCaps* caps);
/* The reverse: the application/x-cenc caps that decrypt to caps. */
GstCaps* widevine_caps_protected(GstCaps* caps);
/* The cipher mode the caps name when it is neither 'cenc' nor 'cbcs';
 * NULL for those two, or none. */
const gchar* widevine_caps_unsupported_cipher(const GstCaps* caps);
/* The scheme of the caps' samples: WIDEVINE_SCHEME_CBCS for cipher-mode
 * 'cbcs', else WIDEVINE_SCHEME_CENC, also when the caps name none. */
guint8 widevine_caps_scheme(const GstCaps* caps);
/* Whether the caps protect video (original-media-type video/...). */
gboolean widevine_caps_video(const GstCaps* caps);

/* The PSSH box of a protection event for the Widevine system; NULL for other
 * systems and other events. */
GBytes* widevine_protection_pssh(GstEvent* event);
/* The first key id a Widevine PSSH (box or data) names; NULL when it names
 * none. */
GBytes* widevine_pssh_first_key_id(GBytes* pssh);

G_END_DECLS

#endif /* WIDEVINE_PROTECTION_H */
