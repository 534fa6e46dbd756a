#ifndef GST_WIDEVINE_H264_DEC_H
#define GST_WIDEVINE_H264_DEC_H

#include <gst/video/video.h>

G_BEGIN_DECLS

/* widevineh264dec: hands protected H.264 frames to widevined, which decrypts
 * and decodes them with the CDM, and pushes the I420 pictures. */
#define GST_TYPE_WIDEVINE_H264_DEC (gst_widevine_h264_dec_get_type())
G_DECLARE_FINAL_TYPE(GstWidevineH264Dec,
                     gst_widevine_h264_dec,
                     GST,
                     WIDEVINE_H264_DEC,
                     GstVideoDecoder)

GST_ELEMENT_REGISTER_DECLARE(widevineh264dec);

G_END_DECLS

#endif /* GST_WIDEVINE_H264_DEC_H */
