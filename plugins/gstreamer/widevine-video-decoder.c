#include "widevine-video-decoder.h"

#include <string.h>

#include "widevine-core.h"
#include "widevine-error.h"
#include "widevine-protection.h"
#include "widevine-sample.h"

/* A decoder's lines go to its element's own category (widevineh264dec), so
 * that each element's decisions show under its name: every function here
 * calls its decoder self. */
#define GST_CAT_DEFAULT (GST_WIDEVINE_VIDEO_DECODER_GET_CLASS(self)->debug_category)

/* A wrong key, or video the CDM cannot decode, fails frame after frame: the
 * tenth failure in a row (GstVideoDecoder counts them, and a picture starts
 * the count again) ends the stream instead of playing on. */
#define DEFAULT_MAX_ERRORS 9
#define CANNOT_DECODE "the CDM could not decode a frame: a wrong key, or video it cannot decode"

typedef struct {
    WidevineCore core;

    /* The streaming thread's. */
    GstVideoCodecState* input_state;
    GBytes* extra_data;
    GBytes* kid; /* the decoder's key id, once it is configured */
    gboolean configured;
    gint out_width, out_height;
    /* Since the stream started or was flushed: whether a picture came out,
     * and why the CDM last could not decode a frame, until an error says so. */
    gboolean decoded;
    gchar* refused;
} GstWidevineVideoDecoderPrivate;

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(GstWidevineVideoDecoder,
                                    gst_widevine_video_decoder,
                                    GST_TYPE_VIDEO_DECODER)

/* The daemon's pictures are I420 whatever the codec. */
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src",
                            GST_PAD_SRC,
                            GST_PAD_ALWAYS,
                            GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("I420")));

static GstWidevineVideoDecoderPrivate* priv_of(GstWidevineVideoDecoder* self) {
    return gst_widevine_video_decoder_get_instance_private(self);
}

static void gst_widevine_video_decoder_init(GstWidevineVideoDecoder* self) {
    GstVideoDecoder* decoder = GST_VIDEO_DECODER(self);
    gst_video_decoder_set_packetized(decoder, TRUE);
    gst_video_decoder_set_needs_format(decoder, TRUE);
    gst_video_decoder_set_max_errors(decoder, DEFAULT_MAX_ERRORS);
    widevine_core_init(&priv_of(self)->core, GST_ELEMENT(self));
}

static void reset_stream(GstWidevineVideoDecoderPrivate* priv) {
    g_clear_pointer(&priv->input_state, gst_video_codec_state_unref);
    g_clear_pointer(&priv->extra_data, g_bytes_unref);
    g_clear_pointer(&priv->kid, g_bytes_unref);
    priv->configured = FALSE;
    priv->out_width = priv->out_height = 0;
    priv->decoded = FALSE;
    g_clear_pointer(&priv->refused, g_free);
}

static void gst_widevine_video_decoder_finalize(GObject* object) {
    GstWidevineVideoDecoderPrivate* priv = priv_of(GST_WIDEVINE_VIDEO_DECODER(object));
    reset_stream(priv);
    widevine_core_finalize(&priv->core);
    G_OBJECT_CLASS(gst_widevine_video_decoder_parent_class)->finalize(object);
}

/* decodebin and decodebin3 try decoders by rank and pass over one that
 * cannot reach READY: a CDM that does not decode this codec (a decrypt-only
 * one) says so here, and the stream goes to widevinedecrypt and a decoder
 * of its own instead. */
static gboolean gst_widevine_video_decoder_open(GstVideoDecoder* decoder) {
    GstWidevineVideoDecoder* self = GST_WIDEVINE_VIDEO_DECODER(decoder);
    WidevineCore* core = &priv_of(self)->core;
    if (!widevine_core_start(core)) {
        return FALSE;
    }
    const GstWidevineVideoDecoderClass* klass = GST_WIDEVINE_VIDEO_DECODER_GET_CLASS(self);
    g_autoptr(WidevineSession) session = widevine_core_session(core);
    g_autoptr(GError) error = NULL;
    if (!widevine_session_decodes(session, klass->codec, klass->codec_name, &error)) {
        widevine_post_error(GST_ELEMENT(self), error);
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_widevine_video_decoder_start(GstVideoDecoder* decoder) {
    WidevineCore* core = &priv_of(GST_WIDEVINE_VIDEO_DECODER(decoder))->core;
    return widevine_core_start(core) && widevine_core_claim_video(core);
}

static gboolean gst_widevine_video_decoder_stop(GstVideoDecoder* decoder) {
    GstWidevineVideoDecoderPrivate* priv = priv_of(GST_WIDEVINE_VIDEO_DECODER(decoder));
    reset_stream(priv);
    widevine_core_stop(&priv->core);
    return TRUE;
}

/* GstVideoDecoder reads its input state from video caps: it gets the
 * original media type's caps, and the protection is kept here. */
static gboolean gst_widevine_video_decoder_sink_event(GstVideoDecoder* decoder, GstEvent* event) {
    WidevineCore* core = &priv_of(GST_WIDEVINE_VIDEO_DECODER(decoder))->core;
    if (widevine_core_sink_event(core, event)) {
        return TRUE;
    }
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps = NULL;
        gst_event_parse_caps(event, &caps);
        if (!widevine_core_check_caps(core, caps)) {
            gst_event_unref(event);
            return FALSE;
        }
        GstCaps* clear = widevine_caps_clear(caps);
        GstEvent* renamed = gst_event_new_caps(clear);
        gst_caps_unref(clear);
        gst_event_unref(event);
        event = renamed;
    }
    return GST_VIDEO_DECODER_CLASS(gst_widevine_video_decoder_parent_class)
        ->sink_event(decoder, event);
}

static gboolean gst_widevine_video_decoder_src_query(GstVideoDecoder* decoder, GstQuery* query) {
    return widevine_core_query(&priv_of(GST_WIDEVINE_VIDEO_DECODER(decoder))->core, query) ||
           GST_VIDEO_DECODER_CLASS(gst_widevine_video_decoder_parent_class)
               ->src_query(decoder, query);
}

/* The default extra_data. */
static GBytes* gst_widevine_video_decoder_extra_data(GstWidevineVideoDecoder* self,
                                                     GstVideoCodecState* state) {
    if (state->codec_data == NULL) {
        return g_bytes_new(NULL, 0);
    }
    GstMapInfo map;
    if (!gst_buffer_map(state->codec_data, &map, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("cannot map the codec data"), (NULL));
        return NULL;
    }
    GBytes* extra = g_bytes_new(map.data, map.size);
    gst_buffer_unmap(state->codec_data, &map);
    return extra;
}

static GstFlowReturn drain(GstWidevineVideoDecoder* self);

static gboolean gst_widevine_video_decoder_set_format(GstVideoDecoder* decoder,
                                                      GstVideoCodecState* state) {
    GstWidevineVideoDecoder* self = GST_WIDEVINE_VIDEO_DECODER(decoder);
    GstWidevineVideoDecoderPrivate* priv = priv_of(self);
    GBytes* extra = GST_WIDEVINE_VIDEO_DECODER_GET_CLASS(self)->extra_data(self, state);
    if (extra == NULL) {
        return FALSE;
    }
    if (state->info.width <= 0 || state->info.height <= 0 || state->info.width > G_MAXUINT16 ||
        state->info.height > G_MAXUINT16) {
        g_bytes_unref(extra);
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("no usable picture size in the caps"), (NULL));
        return FALSE;
    }
    /* New extra data needs a new decoder: the CDM takes it at InitVideoDecoder. */
    const gboolean changed = priv->extra_data == NULL || !g_bytes_equal(extra, priv->extra_data);
    GST_DEBUG_OBJECT(self, "%dx%d, extra data of %" G_GSIZE_FORMAT " bytes%s", state->info.width,
                     state->info.height, g_bytes_get_size(extra),
                     changed && priv->configured ? ": a new decoder" : "");
    g_clear_pointer(&priv->extra_data, g_bytes_unref);
    priv->extra_data = extra;
    if (changed && priv->configured) {
        /* InitVideoDecoder replaces the daemon's decoder with whatever it holds. */
        drain(self);
        priv->configured = FALSE;
    }
    g_clear_pointer(&priv->input_state, gst_video_codec_state_unref);
    priv->input_state = gst_video_codec_state_ref(state);
    return TRUE;
}

/* Makes sure the frame's key is licensed (and renewals answered), and brings
 * up the daemon's decoder with the key of the first encrypted frame, or
 * for a clear lead the first key id of the file's PSSH, unlicensed: the
 * daemon's decoder needs a decrypter, and clear frames no key. */
static GstFlowReturn configure(GstWidevineVideoDecoder* self,
                               WidevineSession* session,
                               const WidevineSample* sample) {
    GstWidevineVideoDecoderPrivate* priv = priv_of(self);
    if (sample->encrypted) {
        const GstFlowReturn flow = widevine_core_license(&priv->core, session, sample->kid);
        if (flow != GST_FLOW_OK) {
            return flow;
        }
        /* The decoder keeps the key id it was configured with: frames under
         * others name theirs. */
        if (priv->kid == NULL) {
            priv->kid = g_bytes_ref(sample->kid);
        }
    }
    if (priv->configured) {
        return GST_FLOW_OK;
    }
    if (priv->kid == NULL) {
        const GstFlowReturn flow = widevine_core_open_file_key(&priv->core, session, &priv->kid);
        if (flow != GST_FLOW_OK) {
            return flow;
        }
    }
    if (priv->kid == NULL) {
        GST_ELEMENT_ERROR(
            self, STREAM, DECRYPT,
            ("the stream starts with samples without encryption data, and the file names no key "
             "id for widevined's decoder: a clear lead needs a Widevine PSSH; a file encrypted "
             "throughout is not fragmented: GStreamer 1.22's qtdemux reads encryption data only "
             "from fragmented MP4"),
            (NULL));
        return GST_FLOW_ERROR;
    }
    const GstWidevineVideoDecoderClass* klass = GST_WIDEVINE_VIDEO_DECODER_GET_CLASS(self);
    const GstVideoInfo* info = &priv->input_state->info;
    g_autoptr(GError) error = NULL;
    if (widevine_session_init_video(session, klass->codec, klass->codec_name, (guint16)info->width,
                                    (guint16)info->height, priv->extra_data, priv->kid,
                                    &error) != WIDEVINE_OK) {
        widevine_post_error(GST_ELEMENT(self), error);
        return GST_FLOW_ERROR;
    }
    GST_DEBUG_OBJECT(self, "the daemon's decoder is up for %dx%d", info->width, info->height);
    priv->configured = TRUE;
    return GST_FLOW_OK;
}

/* Marks a frame whose picture will not be shown (ends_before_segment). */
#define HIDDEN GINT_TO_POINTER(1)

/* Whether a frame's picture ends before the segment starts, so that
 * GstVideoDecoder drops it: after a seek between key frames, the frames
 * before the target are decoded only for the later ones to refer to. Decided
 * as the frame comes in, under the segment it belongs to; forward play only,
 * where every such frame comes before the first one shown. */
static gboolean ends_before_segment(GstVideoDecoder* decoder, const GstVideoCodecFrame* frame) {
    const GstSegment* segment = &decoder->input_segment;
    return segment->format == GST_FORMAT_TIME && segment->rate > 0 &&
           GST_CLOCK_TIME_IS_VALID(frame->pts) && GST_CLOCK_TIME_IS_VALID(frame->duration) &&
           frame->pts + frame->duration <= segment->start;
}

/* The daemon's microseconds for a frame sent with ticks: 100 × ticks / 9,
 * truncated, as it reports them back. */
static gint64 microseconds_of(uint64_t ticks) {
    return (gint64)(ticks / 9 * 100 + ticks % 9 * 100 / 9);
}

/* The pending frame whose picture this is: pictures come out in display
 * order, so frames shown before it that are still pending never will be
 * (the CDM dropped them) and are released. */
static GstVideoCodecFrame* frame_of_picture(GstVideoDecoder* decoder, gint64 timestamp_us) {
    GList* frames = gst_video_decoder_get_frames(decoder);
    GstVideoCodecFrame* found = NULL;
    for (GList* l = frames; l != NULL && found == NULL; l = l->next) {
        GstVideoCodecFrame* frame = l->data;
        if (microseconds_of(widevine_ticks(frame->pts)) == timestamp_us) {
            found = gst_video_codec_frame_ref(frame);
        }
    }
    for (GList* l = frames; found != NULL && l != NULL; l = l->next) {
        GstVideoCodecFrame* frame = l->data;
        if (frame != found && GST_CLOCK_TIME_IS_VALID(frame->pts) && frame->pts < found->pts) {
            gst_video_decoder_release_frame(decoder, gst_video_codec_frame_ref(frame));
        }
    }
    g_list_free_full(frames, (GDestroyNotify)gst_video_codec_frame_unref);
    return found;
}

static gboolean copy_picture(GstVideoCodecState* state,
                             GstBuffer* buffer,
                             const widevine_picture* picture) {
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &state->info, buffer, GST_MAP_WRITE)) {
        return FALSE;
    }
    for (guint plane = 0; plane < 3; ++plane) {
        guint8* to = GST_VIDEO_FRAME_PLANE_DATA(&frame, plane);
        const gint to_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        const gsize row = (gsize)GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane);
        const gint rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
        const guint8* from = picture->planes[plane];
        for (gint y = 0; y < rows; ++y) {
            memcpy(to + (gsize)y * to_stride, from + (gsize)y * picture->strides[plane], row);
        }
    }
    gst_video_frame_unmap(&frame);
    return TRUE;
}

/* Pushes the picture the daemon reported. The region keeps it until this
 * element's next video request, so the copy happens outside the lock, and
 * pushing downstream never blocks the decryptor's requests. */
static GstFlowReturn push_picture(GstWidevineVideoDecoder* self, const widevine_picture* picture) {
    GstVideoDecoder* decoder = GST_VIDEO_DECODER(self);
    GstWidevineVideoDecoderPrivate* priv = priv_of(self);
    GstVideoCodecFrame* frame = frame_of_picture(decoder, picture->timestamp_us);
    if (frame == NULL) {
        GST_WARNING_OBJECT(self, "a picture at %" G_GINT64_FORMAT " us belongs to no frame",
                           picture->timestamp_us);
        return GST_FLOW_OK;
    }
    if (gst_video_codec_frame_get_user_data(frame) == HIDDEN) {
        /* GstVideoDecoder would drop it: not worth a copy of the picture. */
        gst_video_decoder_release_frame(decoder, frame);
        return GST_FLOW_OK;
    }
    if (picture->width != priv->out_width || picture->height != priv->out_height) {
        GST_DEBUG_OBJECT(self, "pictures of %dx%d", picture->width, picture->height);
        GstVideoCodecState* out = gst_video_decoder_set_output_state(
            decoder, GST_VIDEO_FORMAT_I420, (guint)picture->width, (guint)picture->height,
            priv->input_state);
        gst_video_codec_state_unref(out);
        priv->out_width = picture->width;
        priv->out_height = picture->height;
        if (!gst_video_decoder_negotiate(decoder)) {
            gst_video_decoder_drop_frame(decoder, frame);
            return GST_FLOW_NOT_NEGOTIATED;
        }
    }
    GstFlowReturn flow = gst_video_decoder_allocate_output_frame(decoder, frame);
    if (flow != GST_FLOW_OK) {
        gst_video_decoder_drop_frame(decoder, frame);
        return flow;
    }
    GstVideoCodecState* state = gst_video_decoder_get_output_state(decoder);
    const gboolean copied = copy_picture(state, frame->output_buffer, picture);
    gst_video_codec_state_unref(state);
    if (!copied) {
        gst_video_decoder_drop_frame(decoder, frame);
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("cannot map an output picture"), (NULL));
        return GST_FLOW_ERROR;
    }
    return gst_video_decoder_finish_frame(decoder, frame);
}

/* After DecodeVideo or DrainVideo: pushes the picture that came out, if any. */
static GstFlowReturn push_result(GstWidevineVideoDecoder* self,
                                 int rc,
                                 const GError* error,
                                 gboolean has_picture,
                                 const widevine_picture* picture) {
    if (rc != WIDEVINE_OK) {
        widevine_post_error(GST_ELEMENT(self), error);
        return GST_FLOW_ERROR;
    }
    if (!has_picture) {
        return GST_FLOW_OK;
    }
    priv_of(self)->decoded = TRUE;
    return push_picture(self, picture);
}

static GstFlowReturn decode(GstWidevineVideoDecoder* self,
                            WidevineSession* session,
                            const WidevineSample* sample,
                            GstBuffer* input,
                            guint64 ticks) {
    GstWidevineVideoDecoderPrivate* priv = priv_of(self);
    GstMapInfo map;
    if (!gst_buffer_map(input, &map, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, ("cannot map an input frame"), (NULL));
        return GST_FLOW_ERROR;
    }
    g_autoptr(GError) error = NULL;
    gboolean has_picture = FALSE;
    widevine_picture picture;
    const int rc = widevine_session_decode_video(session, sample, priv->kid, map.data, map.size,
                                                 ticks, &has_picture, &picture, &error);
    gst_buffer_unmap(input, &map);
    if (rc == WIDEVINE_ERR_REFUSED) {
        /* Skipped, as a player does, unless max-errors of them come in a row. */
        g_free(priv->refused);
        priv->refused = g_strdup(error->message);
        GST_DEBUG_OBJECT(self, "skipped: %s", error->message);
        GstFlowReturn flow = GST_FLOW_OK;
        GST_VIDEO_DECODER_ERROR(self, 1, STREAM, DECODE, (CANNOT_DECODE), ("%s", error->message),
                                flow);
        if (flow != GST_FLOW_OK) {
            /* Said on the bus: the EOS that follows needs no second error. */
            g_clear_pointer(&priv->refused, g_free);
        }
        return flow;
    }
    return push_result(self, rc, error, has_picture, &picture);
}

/* Whether no later frame can refer to this one (the client library reads
 * its clear headers). */
static gboolean disposable(GstWidevineVideoDecoder* self,
                           GstBuffer* input,
                           const WidevineSample* sample) {
    GstMapInfo map;
    if (!gst_buffer_map(input, &map, GST_MAP_READ)) {
        return FALSE;
    }
    const int answer =
        widevine_frame_is_disposable(GST_WIDEVINE_VIDEO_DECODER_GET_CLASS(self)->codec, map.data,
                                     map.size, sample->subsamples, sample->subsample_count);
    gst_buffer_unmap(input, &map);
    return answer == 1;
}

static GstFlowReturn gst_widevine_video_decoder_handle_frame(GstVideoDecoder* decoder,
                                                             GstVideoCodecFrame* frame) {
    GstWidevineVideoDecoder* self = GST_WIDEVINE_VIDEO_DECODER(decoder);
    GstWidevineVideoDecoderPrivate* priv = priv_of(self);
    WidevineSample sample;
    if (!widevine_core_read_sample(&priv->core, frame->input_buffer, &sample)) {
        gst_video_decoder_drop_frame(decoder, frame);
        return GST_FLOW_ERROR;
    }
    if (ends_before_segment(decoder, frame)) {
        gst_video_codec_frame_set_user_data(frame, HIDDEN, NULL);
        if (disposable(self, frame->input_buffer, &sample)) {
            GST_LOG_OBJECT(self, "left out: a frame before the segment that none refers to");
            gst_video_decoder_release_frame(decoder, frame);
            widevine_sample_clear(&sample);
            return GST_FLOW_OK;
        }
    }
    g_autoptr(WidevineSession) session = widevine_core_session(&priv->core);
    GstFlowReturn flow = configure(self, session, &sample);
    if (flow == GST_FLOW_OK) {
        const guint64 ticks = widevine_ticks(frame->pts);
        GstBuffer* input = gst_buffer_ref(frame->input_buffer);
        /* The frame stays pending until its picture comes out, maybe later. */
        gst_video_codec_frame_unref(frame);
        flow = decode(self, session, &sample, input, ticks);
        gst_buffer_unref(input);
    } else {
        gst_video_decoder_drop_frame(decoder, frame);
    }
    widevine_sample_clear(&sample);
    return flow;
}

/* Takes every picture the CDM still holds. */
static GstFlowReturn drain(GstWidevineVideoDecoder* self) {
    GstWidevineVideoDecoderPrivate* priv = priv_of(self);
    if (!priv->configured) {
        return GST_FLOW_OK;
    }
    GST_DEBUG_OBJECT(self, "draining");
    g_autoptr(WidevineSession) session = widevine_core_session(&priv->core);
    GstFlowReturn flow = GST_FLOW_OK;
    gboolean has_picture = TRUE;
    while (flow == GST_FLOW_OK && has_picture) {
        g_autoptr(GError) error = NULL;
        widevine_picture picture;
        const int rc = widevine_session_drain_video(session, &has_picture, &picture, &error);
        if (rc == WIDEVINE_ERR_REFUSED) {
            /* What the CDM still held cannot be decoded: nothing more comes. */
            GST_WARNING_OBJECT(self, "%s", error->message);
            return GST_FLOW_OK;
        }
        flow = push_result(self, rc, error, has_picture, &picture);
    }
    return flow;
}

static GstFlowReturn gst_widevine_video_decoder_finish(GstVideoDecoder* decoder) {
    GstWidevineVideoDecoder* self = GST_WIDEVINE_VIDEO_DECODER(decoder);
    GstWidevineVideoDecoderPrivate* priv = priv_of(self);
    const GstFlowReturn flow = drain(self);
    /* A stream over before max-errors that gave not one picture failed as
     * surely; GstVideoDecoder would end it with an error that names no
     * cause. */
    if (flow == GST_FLOW_OK && !priv->decoded && priv->refused != NULL) {
        GST_ELEMENT_ERROR(self, STREAM, DECODE, (CANNOT_DECODE), ("%s", priv->refused));
        return GST_FLOW_ERROR;
    }
    return flow;
}

static GstFlowReturn gst_widevine_video_decoder_drain(GstVideoDecoder* decoder) {
    return drain(GST_WIDEVINE_VIDEO_DECODER(decoder));
}

static gboolean gst_widevine_video_decoder_flush(GstVideoDecoder* decoder) {
    GstWidevineVideoDecoder* self = GST_WIDEVINE_VIDEO_DECODER(decoder);
    GstWidevineVideoDecoderPrivate* priv = priv_of(self);
    priv->decoded = FALSE;
    g_clear_pointer(&priv->refused, g_free);
    if (!priv->configured) {
        return TRUE;
    }
    GST_DEBUG_OBJECT(self, "resetting the daemon's decoder");
    g_autoptr(WidevineSession) session = widevine_core_session(&priv->core);
    g_autoptr(GError) error = NULL;
    if (widevine_session_reset_video(session, &error) != WIDEVINE_OK) {
        widevine_post_error(GST_ELEMENT(self), error);
        return FALSE;
    }
    return TRUE;
}

static void gst_widevine_video_decoder_class_init(GstWidevineVideoDecoderClass* klass) {
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstVideoDecoderClass* decoder_class = GST_VIDEO_DECODER_CLASS(klass);

    G_OBJECT_CLASS(klass)->finalize = gst_widevine_video_decoder_finalize;
    widevine_core_class_init(element_class, G_PRIVATE_OFFSET(GstWidevineVideoDecoder, core));
    gst_element_class_add_static_pad_template(element_class, &src_template);

    decoder_class->open = gst_widevine_video_decoder_open;
    decoder_class->start = gst_widevine_video_decoder_start;
    decoder_class->stop = gst_widevine_video_decoder_stop;
    decoder_class->sink_event = gst_widevine_video_decoder_sink_event;
    decoder_class->src_query = gst_widevine_video_decoder_src_query;
    decoder_class->set_format = gst_widevine_video_decoder_set_format;
    decoder_class->handle_frame = gst_widevine_video_decoder_handle_frame;
    decoder_class->finish = gst_widevine_video_decoder_finish;
    decoder_class->drain = gst_widevine_video_decoder_drain;
    decoder_class->flush = gst_widevine_video_decoder_flush;

    klass->extra_data = gst_widevine_video_decoder_extra_data;
    /* Until the element sets its own. */
    klass->debug_category = widevine_debug;
    /* Documented with the plugin, as GStreamer's plugins do their base classes. */
    gst_type_mark_as_plugin_api(G_TYPE_FROM_CLASS(klass), 0);
}
