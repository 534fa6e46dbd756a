#ifndef WIDEVINE_VIDEO_DECODER_H
#define WIDEVINE_VIDEO_DECODER_H

#include <gst/video/video.h>

G_BEGIN_DECLS

/* What every Widevine video decoder is, whatever its codec: protected frames
 * go to widevined, whose CDM decrypts and decodes them, and the I420
 * pictures it gives come out. The base embeds the core (widevine-core.h) and
 * holds the daemon's decoder: the claim on the daemon's one video stream,
 * bringing the decoder up with the first key id, matching pictures to
 * frames, draining, flushing, and skipping frames the CDM cannot decode
 * until max-errors of them come in a row.
 *
 * A codec's element derives from it, adds its sink pad template (protected
 * caps: application/x-cenc with the codec's original-media-type) and its
 * metadata, and sets the class fields below in its class_init. */
#define GST_TYPE_WIDEVINE_VIDEO_DECODER (gst_widevine_video_decoder_get_type())
G_DECLARE_DERIVABLE_TYPE(GstWidevineVideoDecoder,
                         gst_widevine_video_decoder,
                         GST,
                         WIDEVINE_VIDEO_DECODER,
                         GstVideoDecoder)

struct _GstWidevineVideoDecoderClass {
    GstVideoDecoderClass parent_class;

    /* The client library's codec value for init_video_decoder
     * (WIDEVINE_CODEC_...), and the codec's name in errors ("H.264"). */
    guint8 codec;
    const gchar* codec_name;
    /* The element's debug category: the base's lines about its streams go
     * there too. */
    GstDebugCategory* debug_category;

    /* The extra data InitVideoDecoder takes for a stream of these caps (the
     * decoder is brought up again when it changes); NULL, with an error
     * posted, when the caps lack what the codec needs. The default: the
     * caps' codec_data as it is, or nothing. */
    GBytes* (*extra_data)(GstWidevineVideoDecoder* decoder, GstVideoCodecState* state);
};

G_END_DECLS

#endif /* WIDEVINE_VIDEO_DECODER_H */
