#include "gstwidevinedecrypt.h"

#include <gst/base/gstbasetransform.h>

#include "widevine-context.h"
#include "widevine-error.h"
#include "widevine-license-settings.h"
#include "widevine-protection.h"
#include "widevine-sample.h"

GST_DEBUG_CATEGORY_STATIC(widevine_decrypt_debug);
#define GST_CAT_DEFAULT widevine_decrypt_debug

struct _GstWidevineDecrypt {
    GstBaseTransform parent;

    WidevineLicenseSettings settings; /* under the object lock */
    WidevineSession* session;         /* under the object lock */
    GBytes* pssh;                     /* streaming thread only */
};

enum { PROP_0, PROP_LICENSE_FIRST };

G_DEFINE_TYPE(GstWidevineDecrypt, gst_widevine_decrypt, GST_TYPE_BASE_TRANSFORM)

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
    widevine_license_settings_init(&self->settings);
}

static void gst_widevine_decrypt_finalize(GObject* object) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(object);
    widevine_license_settings_finalize(&self->settings);
    g_clear_pointer(&self->session, widevine_session_unref);
    g_clear_pointer(&self->pssh, g_bytes_unref);
    G_OBJECT_CLASS(gst_widevine_decrypt_parent_class)->finalize(object);
}

static void gst_widevine_decrypt_set_property(GObject* object,
                                              guint id,
                                              const GValue* value,
                                              GParamSpec* pspec) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(object);
    GST_OBJECT_LOCK(self);
    const gboolean known =
        widevine_license_settings_set(&self->settings, id - PROP_LICENSE_FIRST, value);
    GST_OBJECT_UNLOCK(self);
    if (!known) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void gst_widevine_decrypt_get_property(GObject* object,
                                              guint id,
                                              GValue* value,
                                              GParamSpec* pspec) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(object);
    GST_OBJECT_LOCK(self);
    const gboolean known =
        widevine_license_settings_get(&self->settings, id - PROP_LICENSE_FIRST, value);
    GST_OBJECT_UNLOCK(self);
    if (!known) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void gst_widevine_decrypt_set_context(GstElement* element, GstContext* context) {
    widevine_context_take(element, context, &GST_WIDEVINE_DECRYPT(element)->session);
    GST_ELEMENT_CLASS(gst_widevine_decrypt_parent_class)->set_context(element, context);
}

static gboolean gst_widevine_decrypt_license(GstElement* element,
                                             const gchar* key_id,
                                             GstBuffer* license) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(element);
    GST_OBJECT_LOCK(self);
    WidevineSession* session = self->session ? widevine_session_ref(self->session) : NULL;
    GST_OBJECT_UNLOCK(self);
    const gboolean taken = widevine_license_answer(session, key_id, license);
    if (session != NULL) {
        widevine_session_unref(session);
    }
    return taken;
}

static GstStateChangeReturn gst_widevine_decrypt_change_state(GstElement* element,
                                                              GstStateChange transition) {
    /* A streaming thread waiting for a license would hold the stop up. */
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        widevine_context_interrupt(element, &GST_WIDEVINE_DECRYPT(element)->session);
    }
    return GST_ELEMENT_CLASS(gst_widevine_decrypt_parent_class)->change_state(element, transition);
}

static gboolean gst_widevine_decrypt_start(GstBaseTransform* base) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(base);
    g_autoptr(WidevineSession) session =
        widevine_context_session(GST_ELEMENT(self), &self->session);
    g_autoptr(GError) error = NULL;
    if (!widevine_session_start(session, &error)) {
        widevine_post_error(GST_ELEMENT(self), error);
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_widevine_decrypt_stop(GstBaseTransform* base) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(base);
    g_clear_pointer(&self->pssh, g_bytes_unref);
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
    (void)outcaps;
    const gchar* cipher = widevine_caps_unsupported_cipher(incaps);
    if (cipher != NULL) {
        GST_ELEMENT_ERROR(base, STREAM, DECRYPT,
                          ("cipher mode '%s' is not supported, only 'cenc'", cipher), (NULL));
        return FALSE;
    }
    return TRUE;
}

static gboolean gst_widevine_decrypt_sink_event(GstBaseTransform* base, GstEvent* event) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(base);
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) {
        widevine_context_interrupt(GST_ELEMENT(self), &self->session);
    }
    if (GST_EVENT_TYPE(event) == GST_EVENT_PROTECTION) {
        GBytes* pssh = widevine_protection_pssh(event);
        if (pssh != NULL) {
            g_clear_pointer(&self->pssh, g_bytes_unref);
            self->pssh = pssh;
        }
        /* What comes out is clear: nothing downstream needs the PSSH. */
        gst_event_unref(event);
        return TRUE;
    }
    return GST_BASE_TRANSFORM_CLASS(gst_widevine_decrypt_parent_class)->sink_event(base, event);
}

static gboolean gst_widevine_decrypt_query(GstBaseTransform* base,
                                           GstPadDirection direction,
                                           GstQuery* query) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(base);
    return widevine_context_answer(GST_ELEMENT(self), query, &self->session) ||
           GST_BASE_TRANSFORM_CLASS(gst_widevine_decrypt_parent_class)
               ->query(base, direction, query);
}

static GstFlowReturn decrypt(GstWidevineDecrypt* self,
                             WidevineSession* session,
                             GstBuffer* buffer,
                             const WidevineSample* sample,
                             GError** error) {
    WidevineLicenseSource source;
    widevine_license_settings_source(&self->settings, GST_OBJECT(self), &source);
    const gboolean licensed = widevine_license_ensure_key(session, GST_ELEMENT(self), &source,
                                                          sample->kid, self->pssh, error);
    if (licensed) {
        widevine_license_renew(session, GST_ELEMENT(self), &source);
    }
    widevine_license_source_clear(&source);
    if (!licensed) {
        return g_error_matches(*error, WIDEVINE_LICENSE_INTERRUPTED, 0) ? GST_FLOW_FLUSHING
                                                                        : GST_FLOW_ERROR;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
        g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT, "cannot map the sample");
        return GST_FLOW_ERROR;
    }
    const int rc = widevine_session_decrypt(session, sample, map.data, map.size,
                                            widevine_ticks(GST_BUFFER_PTS(buffer)), error);
    gst_buffer_unmap(buffer, &map);
    return rc == WIDEVINE_OK ? GST_FLOW_OK : GST_FLOW_ERROR;
}

static GstFlowReturn gst_widevine_decrypt_transform_ip(GstBaseTransform* base, GstBuffer* buffer) {
    GstWidevineDecrypt* self = GST_WIDEVINE_DECRYPT(base);
    g_autoptr(GError) error = NULL;
    WidevineSample sample;
    if (!widevine_sample_read(buffer, &sample, &error)) {
        widevine_post_error(GST_ELEMENT(self), error);
        return GST_FLOW_ERROR;
    }
    GstFlowReturn flow = GST_FLOW_OK;
    if (sample.encrypted) {
        g_autoptr(WidevineSession) session =
            widevine_context_session(GST_ELEMENT(self), &self->session);
        flow = decrypt(self, session, buffer, &sample, &error);
        if (flow == GST_FLOW_ERROR) {
            widevine_post_error(GST_ELEMENT(self), error);
        }
    }
    widevine_sample_clear(&sample);
    GstMeta* meta = (GstMeta*)gst_buffer_get_protection_meta(buffer);
    if (flow == GST_FLOW_OK && meta != NULL) {
        gst_buffer_remove_meta(buffer, meta);
    }
    return flow;
}

static void gst_widevine_decrypt_class_init(GstWidevineDecryptClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* base_class = GST_BASE_TRANSFORM_CLASS(klass);

    object_class->finalize = gst_widevine_decrypt_finalize;
    object_class->set_property = gst_widevine_decrypt_set_property;
    object_class->get_property = gst_widevine_decrypt_get_property;
    widevine_license_settings_install(object_class, PROP_LICENSE_FIRST);
    widevine_license_settings_install_signal(object_class,
                                             G_CALLBACK(gst_widevine_decrypt_license));

    element_class->set_context = gst_widevine_decrypt_set_context;
    element_class->change_state = gst_widevine_decrypt_change_state;
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Widevine decryptor", "Decryptor",
                                          "Decrypts 'cenc' samples in place through widevined",
                                          "widevined developers");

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
