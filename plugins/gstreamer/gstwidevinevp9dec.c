/**
 * SECTION:element-widevinevp9dec
 * @title: widevinevp9dec
 *
 * Hands protected VP9 ('cenc' or 'cbcs' samples of 'vp09' MP4, a superframe
 * a sample) to widevined, whose CDM decrypts and decodes it, and pushes
 * I420 pictures; as widevineh264dec does for H.264, with the same clear
 * frames, key ids, licensing and errors. The daemon takes the stream's VP9
 * profile from a 'vpcC' record, built here from the caps when the demuxer
 * gives none.
 *
 * A CDM that does not decode VP9 says so when the element goes to READY,
 * which then fails: playbin passes over it, and widevinedecrypt and a
 * software decoder play the stream.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 filesrc location=clip-vp9.mp4 ! qtdemux ! widevinevp9dec \
 *     license-url=http://localhost:8080 ! videoconvert ! autovideosink
 * ]|
 */
#include "gstwidevineelements.h"
#include "widevine-video-decoder.h"
#include "widevine_client.h"

GST_DEBUG_CATEGORY_STATIC(widevine_vp9_debug);
#define GST_CAT_DEFAULT widevine_vp9_debug

/* Hands protected VP9 frames to widevined, which decrypts and decodes them
 * with the CDM, and pushes the I420 pictures. */
#define GST_TYPE_WIDEVINE_VP9_DEC (gst_widevine_vp9_dec_get_type())
G_DECLARE_FINAL_TYPE(GstWidevineVp9Dec,
                     gst_widevine_vp9_dec,
                     GST,
                     WIDEVINE_VP9_DEC,
                     GstWidevineVideoDecoder)

struct _GstWidevineVp9Dec {
    GstWidevineVideoDecoder parent;
};

G_DEFINE_TYPE(GstWidevineVp9Dec, gst_widevine_vp9_dec, GST_TYPE_WIDEVINE_VIDEO_DECODER)

/* Above the software VP9 decoders and widevinedecrypt, as widevineh264dec. */
GST_ELEMENT_REGISTER_DEFINE(widevinevp9dec,
                            "widevinevp9dec",
                            GST_RANK_PRIMARY + 10,
                            GST_TYPE_WIDEVINE_VP9_DEC)

/* Only protected VP9: clear VP9 keeps its own decoder. */
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink",
                            GST_PAD_SINK,
                            GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("application/x-cenc, "
                                            "original-media-type = (string) video/x-vp9"));

static void gst_widevine_vp9_dec_init(G_GNUC_UNUSED GstWidevineVp9Dec* self) {}

/* The 'vpcC' record of what the caps say: profile, bit depth and chroma
 * subsampling; the colour fields unspecified (2). */
static GBytes* vpcc_from_caps(const GstStructure* caps) {
    guint profile = 0;
    const gchar* text = gst_structure_get_string(caps, "profile");
    if (text != NULL && text[0] >= '0' && text[0] <= '3' && text[1] == '\0') {
        profile = (guint)(text[0] - '0');
    }
    guint depth = 8;
    gst_structure_get_uint(caps, "bit-depth-luma", &depth);
    const gchar* chroma = gst_structure_get_string(caps, "chroma-format");
    guint subsampling = 1; /* 4:2:0 */
    if (g_strcmp0(chroma, "4:2:2") == 0) {
        subsampling = 2;
    } else if (g_strcmp0(chroma, "4:4:4") == 0) {
        subsampling = 3;
    }
    const guint8 record[12] = {
        1, 0, 0, 0, (guint8)profile, 0, (guint8)((depth & 0x0f) << 4 | subsampling << 1), 2,
        2, 2, 0, 0};
    return g_bytes_new(record, sizeof(record));
}

static GBytes* gst_widevine_vp9_dec_extra_data(GstWidevineVideoDecoder* decoder,
                                               GstVideoCodecState* state) {
    if (state->codec_data != NULL) {
        return GST_WIDEVINE_VIDEO_DECODER_CLASS(gst_widevine_vp9_dec_parent_class)
            ->extra_data(decoder, state);
    }
    GBytes* record = vpcc_from_caps(gst_caps_get_structure(state->caps, 0));
    GST_DEBUG_OBJECT(decoder, "a vpcC record from the caps: profile %u",
                     ((const guint8*)g_bytes_get_data(record, NULL))[4]);
    return record;
}

static void gst_widevine_vp9_dec_class_init(GstWidevineVp9DecClass* klass) {
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstWidevineVideoDecoderClass* decoder_class = GST_WIDEVINE_VIDEO_DECODER_CLASS(klass);

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_set_static_metadata(
        element_class, "Widevine VP9 decoder", "Codec/Decoder/Video",
        "Decrypts and decodes 'cenc' and 'cbcs' VP9 through widevined", "widevined developers");

    GST_DEBUG_CATEGORY_INIT(widevine_vp9_debug, "widevinevp9dec", 0, "Widevine VP9 decoder");
    decoder_class->codec = WIDEVINE_CODEC_VP9;
    decoder_class->codec_name = "VP9";
    decoder_class->debug_category = widevine_vp9_debug;
    decoder_class->extra_data = gst_widevine_vp9_dec_extra_data;
}
