#ifndef GST_WIDEVINE_DECRYPT_H
#define GST_WIDEVINE_DECRYPT_H

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

/* widevinedecrypt: decrypts 'cenc' samples (audio, or video that is decoded
 * elsewhere) in place through widevined. */
#define GST_TYPE_WIDEVINE_DECRYPT (gst_widevine_decrypt_get_type())
G_DECLARE_FINAL_TYPE(GstWidevineDecrypt,
                     gst_widevine_decrypt,
                     GST,
                     WIDEVINE_DECRYPT,
                     GstBaseTransform)

GST_ELEMENT_REGISTER_DECLARE(widevinedecrypt);

G_END_DECLS

#endif /* GST_WIDEVINE_DECRYPT_H */
