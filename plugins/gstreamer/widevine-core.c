/*
 * Implements the WidevineCore that each Widevine element embeds: the license properties, the
 * "license" action signal, set_context and change_state overrides, and helpers that the element
 * calls from its base class's vfuncs. widevine_core_class_init stores, as type qdata, where the
 * core sits in the instance and which parent class to chain to, so the shared vfuncs can find both
 * from any instance. start connects the pipeline's session and claim_video takes the daemon's one
 * video stream. sink_event and check_caps record the PSSH and the scheme, license and
 * open_file_key get keys into the CDM and register how to relicense after a recovery, and stop
 * undoes the per-stream state.
 */
#include "widevine-core.h"

#include "widevine-context.h"
#include "widevine-error.h"
#include "widevine-hex.h"
#include "widevine-license.h"
#include "widevine-protection.h"

GST_DEBUG_CATEGORY(widevine_debug);
#define GST_CAT_DEFAULT widevine_debug

/* Long enough for an application that fetches the license over a network,
 * short enough that a pipeline nobody answers ends soon with an error. */
#define DEFAULT_TIMEOUT_MS 5000

enum { PROP_0, PROP_LICENSE_URL, PROP_KEYS, PROP_LICENSE_TIMEOUT, PROP_RECOVER };
/* If a property is added here without raising WIDEVINE_CORE_N_PROPERTIES, a subclass's own
   property ids would collide with it, so the build fails instead. */
G_STATIC_ASSERT((int)PROP_RECOVER == (int)WIDEVINE_CORE_N_PROPERTIES);

/* Per class that called widevine_core_class_init: where its instances keep
 * the core, and the parent class the core's GstElement vfuncs chain up to. */
typedef struct {
    /* Signed, because G_PRIVATE_OFFSET gives negative offsets (private data sits before the
       instance). */
    glong offset;
    /* The parent of the class that called widevine_core_class_init; set_context and change_state
       chain up to it. */
    GstElementClass* parent;
} CoreClass;

/* The qdata key under which each registered GType keeps its CoreClass. */
static GQuark core_class_quark;

/* The instance's own type, or the base class it derives from (the video
 * decoders' GstWidevineVideoDecoder), called widevine_core_class_init. */
static const CoreClass* core_class_of(gpointer instance) {
    GType type = G_OBJECT_TYPE(instance);
    const CoreClass* core_class = g_type_get_qdata(type, core_class_quark);
    /* A subclass of a registered base class has no qdata of its own, so the walk goes up. For
       example, an instance of widevinevp9dec finds its entry on GstWidevineVideoDecoder.
       Precondition: the type or one of its ancestors called widevine_core_class_init. */
    while (core_class == NULL) {
        type = g_type_parent(type);
        core_class = g_type_get_qdata(type, core_class_quark);
    }
    return core_class;
}

static WidevineCore* core_of(gpointer instance) {
    /* Adds the recorded byte offset to the instance pointer. */
    return G_STRUCT_MEMBER_P(instance, core_class_of(instance)->offset);
}

void widevine_core_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    WidevineCore* core = core_of(object);
    /* The lock is held because the streaming thread reads these fields, under the same lock, in
       widevine_core_start and widevine_core_license. */
    GST_OBJECT_LOCK(object);
    switch (id) {
        case PROP_LICENSE_URL:
            /* The old string is freed, and the new value is a copy owned by the core. */
            g_free(core->license_url);
            core->license_url = g_value_dup_string(value);
            break;
        case PROP_KEYS:
            g_free(core->keys);
            core->keys = g_value_dup_string(value);
            break;
        case PROP_LICENSE_TIMEOUT:
            core->license_timeout_ms = g_value_get_uint(value);
            break;
        case PROP_RECOVER:
            core->recover = g_value_get_boolean(value);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            break;
    }
    GST_OBJECT_UNLOCK(object);
}

void widevine_core_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    WidevineCore* core = core_of(object);
    GST_OBJECT_LOCK(object);
    switch (id) {
        case PROP_LICENSE_URL:
            g_value_set_string(value, core->license_url);
            break;
        case PROP_KEYS:
            g_value_set_string(value, core->keys);
            break;
        case PROP_LICENSE_TIMEOUT:
            g_value_set_uint(value, core->license_timeout_ms);
            break;
        case PROP_RECOVER:
            g_value_set_boolean(value, core->recover);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
            break;
    }
    GST_OBJECT_UNLOCK(object);
}

/* The "license" action signal: the application's answer to a
 * widevine-license-request message. */
static gboolean license_signal(GstElement* element, const gchar* key_id, GstBuffer* license) {
    /* The reference is taken under the lock so that set_context cannot drop the session during the
       answer. When the element has no session yet, NULL is passed on to widevine_license_answer
       unchanged. */
    WidevineCore* core = core_of(element);
    GST_OBJECT_LOCK(element);
    g_autoptr(WidevineSession) session = core->session ? widevine_session_ref(core->session) : NULL;
    GST_OBJECT_UNLOCK(element);
    GST_DEBUG_OBJECT(element, "the application answers for key id %s", key_id);
    return widevine_license_answer(session, key_id, license);
}

static void set_context(GstElement* element, GstContext* context) {
    /* The session is taken first, then the call chains up so the parent class still sees every
       context, this one included. */
    widevine_context_take(element, context, &core_of(element)->session);
    core_class_of(element)->parent->set_context(element, context);
}

static GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
    /* A streaming thread waiting for a license would hold the stop up. */
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        widevine_context_interrupt(element, &core_of(element)->session);
    }
    /* Chains through the CoreClass's parent rather than a fixed parent_class, because these vfuncs
       serve every class that called widevine_core_class_init. */
    return core_class_of(element)->parent->change_state(element, transition);
}

static void install_properties(GObjectClass* klass) {
    const GParamFlags flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
    /* The pspec default of NULL is not what a new instance starts with: widevine_core_init fills
       the URL and the keys from the environment. */
    g_object_class_install_property(
        klass, PROP_LICENSE_URL,
        g_param_spec_string("license-url", "License URL",
                            "License server the challenge is POSTed to (default: "
                            "$WIDEVINE_LICENSE_URL)",
                            NULL, flags));
    g_object_class_install_property(
        klass, PROP_KEYS,
        g_param_spec_string("keys", "Keys",
                            "KID:KEY[,KID:KEY...] in hex, for the development CDM (default: "
                            "$WIDEVINE_KEYS); used before license-url",
                            NULL, flags));
    g_object_class_install_property(
        klass, PROP_LICENSE_TIMEOUT,
        g_param_spec_uint("license-timeout", "License timeout",
                          "Milliseconds the application has to answer a "
                          "widevine-license-request message when neither keys nor license-url "
                          "is set",
                          0, G_MAXUINT, DEFAULT_TIMEOUT_MS, flags));
    g_object_class_install_property(
        klass, PROP_RECOVER,
        g_param_spec_boolean("recover", "Recover",
                             "When widevined fails (its CDM crashed or hung), go on with a new "
                             "one where playback was, licensed again from keys or license-url, "
                             "and post a widevine-recovered message; the pipeline's first "
                             "Widevine element to start decides",
                             TRUE, flags));
}

void widevine_core_class_init(GstElementClass* klass, glong core_offset) {
    static gsize once = 0;
    /* The debug category and the quark are set up once per process and shared by every class that
       calls this function. */
    if (g_once_init_enter(&once)) {
        GST_DEBUG_CATEGORY_INIT(widevine_debug, "widevine", 0,
                                "Widevine elements' session, licensing and context");
        core_class_quark = g_quark_from_static_string("widevine-core-class");
        g_once_init_leave(&once, 1);
    }
    /* Kept for good, as the class is. */
    CoreClass* core_class = g_new(CoreClass, 1);
    core_class->offset = core_offset;
    /* The parent class struct is looked up without taking a reference; it lives as long as the
       class does. */
    core_class->parent = g_type_class_peek_parent(klass);
    /* Stored on the type itself, which is how core_class_of finds it for this class and its
       subclasses. */
    g_type_set_qdata(G_TYPE_FROM_CLASS(klass), core_class_quark, core_class);

    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = widevine_core_set_property;
    object_class->get_property = widevine_core_get_property;
    install_properties(object_class);
    /* An action signal, so an application emits it by name with a key id string and a license
       buffer and gets a gboolean back; license_signal runs as its class handler. */
    g_signal_new_class_handler("license", G_TYPE_FROM_CLASS(klass),
                               G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION, G_CALLBACK(license_signal),
                               NULL, NULL, NULL, G_TYPE_BOOLEAN, 2, G_TYPE_STRING, GST_TYPE_BUFFER);
    klass->set_context = set_context;
    klass->change_state = change_state;
}

void widevine_core_init(WidevineCore* core, GstElement* element) {
    core->element = element;
    /* From the environment, so that playbin plays without code. */
    core->license_url = g_strdup(g_getenv("WIDEVINE_LICENSE_URL"));
    core->keys = g_strdup(g_getenv("WIDEVINE_KEYS"));
    /* 5000 ms, the same value the license-timeout pspec declares as its default. */
    core->license_timeout_ms = DEFAULT_TIMEOUT_MS;
    core->recover = TRUE;
}

void widevine_core_finalize(WidevineCore* core) {
    g_clear_pointer(&core->license_url, g_free);
    g_clear_pointer(&core->keys, g_free);
    g_clear_pointer(&core->session, widevine_session_unref);
    g_clear_pointer(&core->pssh, g_bytes_unref);
    /* Only drops references; giving the video back to the session is widevine_core_stop's job. */
    g_clear_pointer(&core->video, widevine_session_unref);
}

WidevineSession* widevine_core_session(WidevineCore* core) {
    return widevine_context_session(core->element, &core->session);
}

gboolean widevine_core_start(WidevineCore* core) {
    g_autoptr(WidevineSession) session = widevine_core_session(core);
    GST_OBJECT_LOCK(core->element);
    /* The flag is copied under the lock so that connecting, which may block, runs without holding
       the lock. */
    const gboolean recover = core->recover;
    GST_OBJECT_UNLOCK(core->element);
    g_autoptr(GError) error = NULL;
    if (!widevine_session_start(session, core->element, recover, &error)) {
        widevine_post_error(core->element, error);
        return FALSE;
    }
    GST_DEBUG_OBJECT(core->element, "started on the pipeline's session");
    return TRUE;
}

gboolean widevine_core_claim_video(WidevineCore* core) {
    /* On success this reference is kept in core->video; on refusal it is dropped. */
    WidevineSession* session = widevine_core_session(core);
    /* The refusal names the decoder that has the video, which may be of
     * another codec than this one. */
    GstElementFactory* factory = gst_element_get_factory(core->element);
    /* The factory's name (such as widevineh264dec), or "decoder" for an element not made from a
       factory; the session records it so that a later refusal can name the holder. */
    const gchar* kind = factory != NULL ? GST_OBJECT_NAME(factory) : "decoder";
    g_autofree gchar* holder = NULL;
    if (!widevine_session_claim_video(session, core, kind, &holder)) {
        widevine_session_unref(session);
        GST_ELEMENT_ERROR(core->element, RESOURCE, BUSY,
                          ("widevined decodes one video stream at a time, and another %s of this "
                           "pipeline has it",
                           holder),
                          (NULL));
        return FALSE;
    }
    GST_DEBUG_OBJECT(core->element, "the daemon decodes this element's video");
    /* A second successful claim replaces, and unrefs, the reference kept by the first. */
    g_clear_pointer(&core->video, widevine_session_unref);
    core->video = session;
    return TRUE;
}

void widevine_core_stop(WidevineCore* core) {
    g_clear_pointer(&core->pssh, g_bytes_unref);
    /* Reset so that the next start offers the session the license source again. */
    core->relicensing_set = FALSE;
    if (core->video != NULL) {
        /* core is the owner the claim was made with, so it is passed again to release it. */
        widevine_session_release_video(core->video, core);
        g_clear_pointer(&core->video, widevine_session_unref);
    }
}

gboolean widevine_core_sink_event(WidevineCore* core, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) {
        /* A streaming thread waiting for a license would hold the flush up. */
        widevine_context_interrupt(core->element, &core->session);
        /* FALSE, so the element still passes FLUSH_START on after the wait has been interrupted. */
        return FALSE;
    }
    if (GST_EVENT_TYPE(event) != GST_EVENT_PROTECTION) {
        return FALSE;
    }
    GBytes* pssh = widevine_protection_pssh(event);
    /* NULL for a protection event without a Widevine PSSH; a PSSH kept earlier then stays. */
    if (pssh != NULL) {
        GST_DEBUG_OBJECT(core->element, "the file's Widevine PSSH, %" G_GSIZE_FORMAT " bytes",
                         g_bytes_get_size(pssh));
        /* A later Widevine PSSH replaces the earlier one. */
        g_clear_pointer(&core->pssh, g_bytes_unref);
        core->pssh = pssh;
    }
    /* What comes out is clear: nothing downstream needs the PSSH. */
    gst_event_unref(event);
    return TRUE;
}

gboolean widevine_core_check_caps(WidevineCore* core, GstCaps* caps) {
    const gchar* cipher = widevine_caps_unsupported_cipher(caps);
    if (cipher != NULL) {
        GST_ELEMENT_ERROR(core->element, STREAM, DECRYPT,
                          ("cipher mode '%s' is not supported, only 'cenc' and 'cbcs'", cipher),
                          (NULL));
        return FALSE;
    }
    /* Kept for widevine_core_read_sample, so the caps must be checked before the first buffer is
       read. */
    core->scheme = widevine_caps_scheme(caps);
    core->video_caps = widevine_caps_video(caps);
    GST_DEBUG_OBJECT(core->element, "caps %" GST_PTR_FORMAT, caps);
    return TRUE;
}

gboolean widevine_core_read_sample(WidevineCore* core, GstBuffer* buffer, WidevineSample* sample) {
    g_autoptr(GError) error = NULL;
    /* Uses the scheme and video flag from the last widevine_core_check_caps. */
    if (!widevine_sample_read(buffer, core->scheme, core->video_caps, sample, &error)) {
        widevine_post_error(core->element, error);
        return FALSE;
    }
    return TRUE;
}

gboolean widevine_core_query(WidevineCore* core, GstQuery* query) {
    /* FALSE for any query that is not a context query for the session, and for one that arrives
       before the element has a session; the element then handles it. */
    return widevine_context_answer(core->element, query, &core->session);
}

/* What a recovery licenses from: the licensing element's source, and the
 * element, while it lives, for the application's requests. */
typedef struct {
    /* Copies of the strings, so later changes to the properties do not reach a recovery. */
    WidevineLicenseSource source;
    /* Weak, so the session's callback does not keep the element alive; once the element is gone,
       relicense returns NULL. */
    GWeakRef element;
} Relicensing;

static void relicensing_free(gpointer data) {
    Relicensing* relicensing = data;
    widevine_license_source_clear(&relicensing->source);
    g_weak_ref_clear(&relicensing->element);
    g_free(relicensing);
}

static GBytes* relicense(WidevineSession* session, GBytes* kid, GBytes* challenge, gpointer data) {
    Relicensing* relicensing = data;
    /* A strong reference for the length of the fetch, which may wait on the application. */
    GstElement* element = g_weak_ref_get(&relicensing->element);
    if (element == NULL) {
        return NULL;
    }
    g_autoptr(GError) error = NULL;
    GBytes* license =
        widevine_license_fetch(session, element, &relicensing->source, kid, challenge, &error);
    if (license == NULL) {
        GST_WARNING_OBJECT(element, "no license for the new daemon: %s", error->message);
    }
    gst_object_unref(element);
    return license;
}

static void watch_licensing(WidevineCore* core,
                            WidevineSession* session,
                            const WidevineLicenseSource* source) {
    /* Offered once per start; a recovery licenses from the source as it was at the first license. */
    if (core->relicensing_set) {
        return;
    }
    core->relicensing_set = TRUE;
    Relicensing* relicensing = g_new0(Relicensing, 1);
    relicensing->source.keys = g_strdup(source->keys);
    relicensing->source.url = g_strdup(source->url);
    relicensing->source.timeout_ms = source->timeout_ms;
    g_weak_ref_init(&relicensing->element, core->element);
    /* The session takes ownership of relicensing and frees it with relicensing_free. */
    widevine_session_set_relicense(session, relicense, relicensing, relicensing_free);
}

GstFlowReturn widevine_core_license(WidevineCore* core, WidevineSession* session, GBytes* kid) {
    /* g_auto frees the copied strings on every return. */
    g_auto(WidevineLicenseSource) source = {NULL, NULL, 0};
    /* The properties are copied under the lock so that licensing, which may block for
       license_timeout_ms, runs without holding it. */
    GST_OBJECT_LOCK(core->element);
    source.keys = g_strdup(core->keys);
    source.url = g_strdup(core->license_url);
    source.timeout_ms = core->license_timeout_ms;
    GST_OBJECT_UNLOCK(core->element);
    watch_licensing(core, session, &source);
    g_autoptr(GError) error = NULL;
    if (!widevine_license_ensure_key(session, core->element, &source, kid, core->pssh, &error)) {
        /* An interrupted wait, from a flush or a stop, is reported as FLUSHING and posts no error. */
        if (g_error_matches(error, WIDEVINE_LICENSE_INTERRUPTED, 0)) {
            GST_DEBUG_OBJECT(core->element, "%s", error->message);
            return GST_FLOW_FLUSHING;
        }
        widevine_post_error(core->element, error);
        return GST_FLOW_ERROR;
    }
    /* Runs only once the key is usable, on every call, so renewals that have come due are answered
       as frames flow. */
    widevine_license_renew(session, core->element, &source);
    return GST_FLOW_OK;
}

GstFlowReturn widevine_core_open_file_key(WidevineCore* core,
                                          WidevineSession* session,
                                          GBytes** kid) {
    *kid = widevine_pssh_first_key_id(core->pssh);
    /* NULL when there is no PSSH or it names no key id; that is not an error. */
    if (*kid == NULL) {
        return GST_FLOW_OK;
    }
    g_autofree gchar* hex = widevine_hex(*kid);
    GST_DEBUG_OBJECT(core->element, "opening key id %s, the first the file's PSSH names", hex);
    g_autoptr(GError) error = NULL;
    if (!widevine_license_open(session, *kid, core->pssh, &error)) {
        /* Cleared on failure, so the caller never has to free *kid after GST_FLOW_ERROR; on
           GST_FLOW_OK the caller owns it. */
        g_clear_pointer(kid, g_bytes_unref);
        widevine_post_error(core->element, error);
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}
