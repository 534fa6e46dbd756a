/**
 * SECTION:element-widevineh264dec
 * @title: widevineh264dec
 *
 * Hands protected H.264 ('cenc' or 'cbcs' samples of 'avc' H.264 in whole
 * access units) to widevined, whose CDM decrypts and decodes it, and pushes
 * I420 pictures. It takes only protected caps, so clear H.264 keeps its own
 * decoder; the daemon decodes one video stream at a time.
 *
 * Clear frames of a protected stream (a clear lead: no encryption data, or
 * 'cbcs' frames without subsamples, which qtdemux gives the track's
 * defaults) go through the same daemon decoder, needing no key, so no
 * picture is lost or reordered where encryption starts. A stream that
 * starts clear brings the daemon's decoder up under the first key id of the
 * file's Widevine PSSH, before any license; else it comes up under the
 * first encrypted frame's. A frame under another key id names it to the
 * daemon, licensed the first time it comes. GStreamer 1.22's qtdemux reads
 * no 'seig' sample groups, so in-track key rotation never reaches the
 * element: every frame comes under the track's default key id. 'cbcs',
 * clear frames before a license and frames under a key id of their own
 * need widevined of protocol revision 2 ('cbcs' also a CDM of interface 10
 * or later); else the stream ends with an error that names the key id and
 * what the daemon lacks.
 *
 * A frame the CDM cannot decode is skipped, as a player does; more than
 * max-errors of them in a row (9 by default) end the stream with an error,
 * as does a stream that ends without a single picture. Licenses come from where
 * widevinedecrypt gets them: the keys property, license-url, else the
 * application through the `widevine-license-request` message and the
 * "license" action signal.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 filesrc location=clip-cenc.mp4 ! qtdemux ! widevineh264dec \
 *     license-url=http://localhost:8080 ! videoconvert ! autovideosink
 * ]|
 */
#include "gstwidevineelements.h"
#include "widevine-video-decoder.h"
#include "widevine_client.h"

GST_DEBUG_CATEGORY_STATIC(widevine_h264_debug);
#define GST_CAT_DEFAULT widevine_h264_debug

/* Hands protected H.264 frames to widevined, which decrypts and decodes them
 * with the CDM, and pushes the I420 pictures. */
#define GST_TYPE_WIDEVINE_H264_DEC (gst_widevine_h264_dec_get_type())
G_DECLARE_FINAL_TYPE(GstWidevineH264Dec,
                     gst_widevine_h264_dec,
                     GST,
                     WIDEVINE_H264_DEC,
                     GstWidevineVideoDecoder)

struct _GstWidevineH264Dec {
    GstWidevineVideoDecoder parent;
};

G_DEFINE_TYPE(GstWidevineH264Dec, gst_widevine_h264_dec, GST_TYPE_WIDEVINE_VIDEO_DECODER)

/* decodebin and playbin try factories by rank: above the software H.264
 * decoders (primary) and widevinedecrypt, so that protected H.264 is
 * decrypted and decoded inside the daemon. */
GST_ELEMENT_REGISTER_DEFINE(widevineh264dec,
                            "widevineh264dec",
                            GST_RANK_PRIMARY + 10,
                            GST_TYPE_WIDEVINE_H264_DEC)

/* Only protected H.264: the daemon decodes through a decrypter, so a stream
 * needs a key id, and a rank above the software decoders' must not take
 * clear H.264 from them. Clear samples of a protected stream are decoded. */
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-cenc, original-media-type = (string) video/x-h264, "
                    "stream-format = (string) avc, alignment = (string) au"));

static void gst_widevine_h264_dec_init(G_GNUC_UNUSED GstWidevineH264Dec* self) {}

/* 'avc' needs its avcC record, which goes as it is: the client library
 * turns it into the Annex B parameter sets the daemon puts in front of key
 * frames. */
static GBytes* gst_widevine_h264_dec_extra_data(GstWidevineVideoDecoder* decoder,
                                                GstVideoCodecState* state) {
    if (state->codec_data == NULL) {
        GST_ELEMENT_ERROR(decoder, STREAM, FORMAT, ("H.264 in 'avc' form without codec_data"),
                          (NULL));
        return NULL;
    }
    GST_DEBUG_OBJECT(decoder, "avcC record of %" G_GSIZE_FORMAT " bytes",
                     gst_buffer_get_size(state->codec_data));
    return GST_WIDEVINE_VIDEO_DECODER_CLASS(gst_widevine_h264_dec_parent_class)
        ->extra_data(decoder, state);
}

static void gst_widevine_h264_dec_class_init(GstWidevineH264DecClass* klass) {
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstWidevineVideoDecoderClass* decoder_class = GST_WIDEVINE_VIDEO_DECODER_CLASS(klass);

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_set_static_metadata(
        element_class, "Widevine H.264 decoder", "Codec/Decoder/Video",
        "Decrypts and decodes 'cenc' and 'cbcs' H.264 through widevined", "widevined developers");

    GST_DEBUG_CATEGORY_INIT(widevine_h264_debug, "widevineh264dec", 0, "Widevine H.264 decoder");
    decoder_class->codec = WIDEVINE_CODEC_H264;
    decoder_class->codec_name = "H.264";
    decoder_class->debug_category = widevine_h264_debug;
    decoder_class->extra_data = gst_widevine_h264_dec_extra_data;
}
