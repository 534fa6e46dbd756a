/**
 * SECTION:element-widevinedecrypt
 * @title: widevinedecrypt
 *
 * Decrypts 'cenc' and 'cbcs' samples in place through widevined: audio
 * above all, or video that a decoder elsewhere decodes. The sample must fit
 * the daemon's audio buffer region. decodebin and playbin pick it for
 * protected streams that widevineh264dec does not take.
 *
 * 'cbcs' takes the pattern and the IV (per sample or the track's constant
 * one) from each sample's protection meta: video is usually 1:9, audio 0:0,
 * every whole block. Each sample is decrypted under its own key id, licensed
 * the first time it comes, so audio and video may have keys of their own.
 * 'cbcs' needs widevined of protocol revision 2 and a CDM of interface 10
 * or later; else the stream ends with an error that says so.
 *
 * Encrypted audio that ends well before the segment starts, as after a
 * seek that lands between key frames, is dropped undecrypted: the sink
 * would clip it, and each sample costs a round trip to the daemon. The
 * last 100 ms before the start still go, for the decoder to prime on.
 *
 * A clear lead passes as it came, before any license: samples without
 * encryption data, or marked encrypted=FALSE, and 'cbcs' video samples
 * without subsamples, which qtdemux gives the track's defaults when their
 * fragment has no encryption data. GStreamer 1.22's qtdemux reads no 'seig'
 * sample groups: a 'cbcs' audio clear lead reaches the element marked
 * encrypted, and in-track key rotation as every sample under the track's
 * default key id, so neither plays. A stream none of whose samples carried
 * encryption data (an unfragmented file: qtdemux reads the data only from
 * fragments) ends with a warning.
 *
 * Licenses come from the keys property, else from the license server at
 * license-url, else from the application, which gets a
 * `widevine-license-request` element message and answers through the
 * "license" action signal.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 filesrc location=clip-cenc.mp4 ! qtdemux name=d d.audio_0 ! \
 *     widevinedecrypt license-url=http://localhost:8080 ! aacparse ! avdec_aac ! \
 *     audioconvert ! autoaudiosink
 * ]|
 */
#include <gst/base/gstbasetransform.h>

#include "gstwidevineelements.h"
#include "widevine-core.h"
#include "widevine-error.h"
#include "widevine-protection.h"
#include "widevine-sample.h"

GST_DEBUG_CATEGORY_STATIC(widevine_decrypt_debug);
#define GST_CAT_DEFAULT widevine_decrypt_debug

/* Audio kept before the segment's start: decoders prime on what precedes
 * it (AAC on one frame, Opus on 80 ms). */
#define PRIMING (100 * GST_MSECOND)

/* Decrypts 'cenc' and 'cbcs' samples (audio, or video that is decoded
 * elsewhere) in place through widevined. */
#define GST_TYPE_WIDEVINE_DECRYPT (gst_widevine_decrypt_get_type())
G_DECLARE_FINAL_TYPE(GstWidevineDecrypt,
                     gst_widevine_decrypt,
                     GST,
                     WIDEVINE_DECRYPT,
                     GstBaseTransform)

struct _GstWidevineDecrypt {
    GstBaseTransform parent;
    WidevineCore core;
    /* The streaming thread's, since the start: samples passed on clear, and
     * whether one came encrypted. */
    guint64 clear_samples;
    gboolean encrypted_seen;
    /* The streaming thread's: the caps are audio; a dropped sample was the
     * discontinuity, which the next one passed on carries. */
    gboolean audio;
    gboolean discont_dropped;
};

G_DEFINE_TYPE(GstWidevineDecrypt, gst_widevine_decrypt, GST_TYPE_BASE_TRANSFORM)

/* Below widevineh264dec, which decodes protected H.264 in the daemon: this
 * takes every other protected stream decodebin and playbin meet. */
GST_ELEMENT_REGISTER_DEFINE(widevinedecrypt,
                            "widevinedecrypt",
                            GST_RANK_PRIMARY,
                            GST_TYPE_WIDEVINE_DECRYPT)

/* Files without a PSSH box carry no protection-system field; the entry with
 * the Widevine system id lets demuxers that choose a system find us. */
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-cenc, protection-system = (string) " WIDEVINE_SYSTEM_ID "; "
                    "application/x-cenc"));

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void gst_widevine_decrypt_init(GstWidevineDecrypt* self) {
    GstBaseTransform* base = GST_BASE_TRANSFORM(self);
    gst_base_transform_set_in_place(base, TRUE);
    gst_base_transform_set_passthrough(base, FALSE);
    gst_base_transform_set_gap_aware(base, FALSE);
    widevine_core_init(&self->core, GST_ELEMENT(self));
}

static void gst_widevine_decrypt_finalize(GObject* object) {
    widevine_core_finalize(&GST_WIDEVINE_DECRYPT(object)->core);
    G_OBJECT_CLASS(gst_widevine_decrypt_parent_class)->finalize(object);
}

static gboolean gst_widevine_decrypt_start(GstBaseTransform* base) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(base);
    self->clear_samples = 0;
    self->encrypted_seen = FALSE;
    self->discont_dropped = FALSE;
    return widevine_core_start(&self->core);
}

static gboolean gst_widevine_decrypt_stop(GstBaseTransform* base) {
    widevine_core_stop(&GST_WIDEVINE_DECRYPT(base)->core);
    return TRUE;
}

static GstCaps* gst_widevine_decrypt_transform_caps(GstBaseTransform* base,
                                                    GstPadDirection direction,
                                                    GstCaps* caps,
                                                    GstCaps* filter) {
    (void)base;
    GstCaps* result =
        direction == GST_PAD_SINK ? widevine_caps_clear(caps) : widevine_caps_protected(caps);
    if (filter != NULL) {
        GstCaps* filtered = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(result);
        result = filtered;
    }
    return result;
}

static gboolean gst_widevine_decrypt_set_caps(GstBaseTransform* base,
                                              GstCaps* incaps,
                                              GstCaps* outcaps) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(base);
    GST_DEBUG_OBJECT(base, "decrypting to %" GST_PTR_FORMAT, outcaps);
    const gchar* media =
        gst_structure_get_string(gst_caps_get_structure(incaps, 0), "original-media-type");
    self->audio = media != NULL && g_str_has_prefix(media, "audio/");
    return widevine_core_check_caps(&self->core, incaps);
}

static gboolean gst_widevine_decrypt_sink_event(GstBaseTransform* base, GstEvent* event) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(base);
    /* A clear lead is followed by encrypted samples; a stream with none at
     * all most likely had its encryption data unread, and went out as it
     * was stored. */
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && self->clear_samples > 0 &&
        !self->encrypted_seen) {
        GST_ELEMENT_WARNING(self, STREAM, DECRYPT,
                            ("no sample of the protected stream carried encryption data: they "
                             "went out as they came; GStreamer 1.22's qtdemux reads it only from "
                             "fragmented MP4"),
                            (NULL));
    }
    return widevine_core_sink_event(&self->core, event) ||
           GST_BASE_TRANSFORM_CLASS(gst_widevine_decrypt_parent_class)->sink_event(base, event);
}

static gboolean gst_widevine_decrypt_query(GstBaseTransform* base,
                                           GstPadDirection direction,
                                           GstQuery* query) {
    return widevine_core_query(&GST_WIDEVINE_DECRYPT(base)->core, query) ||
           GST_BASE_TRANSFORM_CLASS(gst_widevine_decrypt_parent_class)
               ->query(base, direction, query);
}

static GstFlowReturn decrypt(GstWidevineDecrypt* self,
                             GstBuffer* buffer,
                             const WidevineSample* sample) {
    g_autoptr(WidevineSession) session = widevine_core_session(&self->core);
    const GstFlowReturn flow = widevine_core_license(&self->core, session, sample->kid);
    if (flow != GST_FLOW_OK) {
        return flow;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
        GST_ELEMENT_ERROR(self, STREAM, DECRYPT, ("cannot map the sample"), (NULL));
        return GST_FLOW_ERROR;
    }
    g_autoptr(GError) error = NULL;
    const int rc = widevine_session_decrypt(session, sample, map.data, map.size,
                                            widevine_ticks(GST_BUFFER_PTS(buffer)), &error);
    gst_buffer_unmap(buffer, &map);
    if (rc != WIDEVINE_OK) {
        widevine_post_error(GST_ELEMENT(self), error);
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

/* Audio the sink would clip, too early to prime the decoder: forward
 * playback only, and only samples that say when they end. */
static gboolean before_priming(GstWidevineDecrypt* self, GstBuffer* buffer) {
    const GstSegment* segment = &GST_BASE_TRANSFORM(self)->segment;
    if (!self->audio || segment->format != GST_FORMAT_TIME || segment->rate < 0 ||
        segment->start < PRIMING || !GST_BUFFER_PTS_IS_VALID(buffer) ||
        !GST_BUFFER_DURATION_IS_VALID(buffer)) {
        return FALSE;
    }
    return GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer) <= segment->start - PRIMING;
}

static GstFlowReturn gst_widevine_decrypt_transform_ip(GstBaseTransform* base, GstBuffer* buffer) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(base);
    WidevineSample sample;
    if (!widevine_core_read_sample(&self->core, buffer, &sample)) {
        return GST_FLOW_ERROR;
    }
    if (!sample.encrypted && self->clear_samples++ == 0) {
        GST_DEBUG_OBJECT(self, "clear samples: passed on as they are");
    }
    self->encrypted_seen |= sample.encrypted;
    if (sample.encrypted && before_priming(self, buffer)) {
        GST_LOG_OBJECT(self, "dropped, before the segment: %" GST_PTR_FORMAT, buffer);
        self->discont_dropped |= GST_BUFFER_IS_DISCONT(buffer);
        widevine_sample_clear(&sample);
        return GST_BASE_TRANSFORM_FLOW_DROPPED;
    }
    if (self->discont_dropped) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        self->discont_dropped = FALSE;
    }
    const GstFlowReturn flow = sample.encrypted ? decrypt(self, buffer, &sample) : GST_FLOW_OK;
    widevine_sample_clear(&sample);
    GstMeta* meta = (GstMeta*)gst_buffer_get_protection_meta(buffer);
    if (flow == GST_FLOW_OK && meta != NULL) {
        gst_buffer_remove_meta(buffer, meta);
    }
    return flow;
}

static void gst_widevine_decrypt_class_init(GstWidevineDecryptClass* klass) {
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* base_class = GST_BASE_TRANSFORM_CLASS(klass);

    G_OBJECT_CLASS(klass)->finalize = gst_widevine_decrypt_finalize;
    widevine_core_class_init(element_class, G_STRUCT_OFFSET(GstWidevineDecrypt, core));
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(
        element_class, "Widevine decryptor", "Decryptor",
        "Decrypts 'cenc' and 'cbcs' samples in place through widevined", "widevined developers");

    base_class->start = gst_widevine_decrypt_start;
    base_class->stop = gst_widevine_decrypt_stop;
    base_class->transform_caps = gst_widevine_decrypt_transform_caps;
    base_class->set_caps = gst_widevine_decrypt_set_caps;
    base_class->sink_event = gst_widevine_decrypt_sink_event;
    base_class->query = gst_widevine_decrypt_query;
    base_class->transform_ip = gst_widevine_decrypt_transform_ip;
    base_class->transform_ip_on_passthrough = FALSE;
    base_class->passthrough_on_same_caps = FALSE;

    GST_DEBUG_CATEGORY_INIT(widevine_decrypt_debug, "widevinedecrypt", 0, "Widevine decryptor");
}
