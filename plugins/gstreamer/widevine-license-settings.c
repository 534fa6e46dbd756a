/*
 * Gives an element class the three license properties and the state behind them. Install registers
 * them at ids from first_id, init seeds url and keys from the environment, and set and get map ids
 * to the fields. The element must pass set and get the id minus first_id, since they switch on the
 * SETTING_ offsets. Source copies the fields under the object lock for the streaming thread, and
 * finalize frees both strings. Install_signal adds the "license" action signal that the
 * application answers through.
 */
#include "widevine-license-settings.h"

/* Long enough for an application that fetches the license over a network,
 * short enough that a pipeline nobody answers ends soon with an error. */
#define DEFAULT_TIMEOUT_MS 5000

/* Offsets from first_id, in the order install registers them; SETTING_COUNT is their number. */
enum { SETTING_URL, SETTING_KEYS, SETTING_TIMEOUT, SETTING_COUNT };

void widevine_license_settings_install(GObjectClass* klass, guint first_id) {
    const GParamFlags flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
    g_object_class_install_property(
        klass, first_id + SETTING_URL,
        g_param_spec_string("license-url", "License URL",
                            "License server the challenge is POSTed to (default: "
                            "$WIDEVINE_LICENSE_URL)",
                            NULL, flags));
    g_object_class_install_property(
        klass, first_id + SETTING_KEYS,
        g_param_spec_string("keys", "Keys",
                            "KID:KEY[,KID:KEY...] in hex, for the development CDM (default: "
                            "$WIDEVINE_KEYS); used before license-url",
                            NULL, flags));
    g_object_class_install_property(
        klass, first_id + SETTING_TIMEOUT,
        g_param_spec_uint("license-timeout", "License timeout",
                          "Milliseconds the application has to answer a "
                          "widevine-license-request message when neither keys nor license-url "
                          "is set",
                          0, G_MAXUINT, DEFAULT_TIMEOUT_MS, flags));
}

void widevine_license_settings_init(WidevineLicenseSettings* settings) {
    /* g_strdup of an unset variable's NULL stays NULL, so the field is simply unset. */
    settings->url = g_strdup(g_getenv("WIDEVINE_LICENSE_URL"));
    settings->keys = g_strdup(g_getenv("WIDEVINE_KEYS"));
    settings->timeout_ms = DEFAULT_TIMEOUT_MS;
}

void widevine_license_settings_finalize(WidevineLicenseSettings* settings) {
    g_clear_pointer(&settings->url, g_free);
    g_clear_pointer(&settings->keys, g_free);
}

gboolean widevine_license_settings_set(WidevineLicenseSettings* settings,
                                       guint id,
                                       const GValue* value) {
    switch (id) {
        case SETTING_URL:
            /* The old string is freed before the copy replaces it; a NULL value leaves the field
               NULL. */
            g_free(settings->url);
            settings->url = g_value_dup_string(value);
            return TRUE;
        case SETTING_KEYS:
            g_free(settings->keys);
            settings->keys = g_value_dup_string(value);
            return TRUE;
        case SETTING_TIMEOUT:
            /* Any guint is taken, since the spec allows 0 to G_MAXUINT. */
            settings->timeout_ms = g_value_get_uint(value);
            return TRUE;
        default:
            /* Unknown ids return FALSE so that the element can handle its own properties. */
            return FALSE;
    }
}

gboolean widevine_license_settings_get(const WidevineLicenseSettings* settings,
                                       guint id,
                                       GValue* value) {
    switch (id) {
        case SETTING_URL:
            g_value_set_string(value, settings->url);
            return TRUE;
        case SETTING_KEYS:
            g_value_set_string(value, settings->keys);
            return TRUE;
        case SETTING_TIMEOUT:
            g_value_set_uint(value, settings->timeout_ms);
            return TRUE;
        default:
            return FALSE;
    }
}

void widevine_license_settings_source(const WidevineLicenseSettings* settings,
                                      GstObject* object,
                                      WidevineLicenseSource* source) {
    /* The lock makes the three fields one consistent snapshot against a concurrent set; the caller
       owns the copies and frees them with widevine_license_source_clear. */
    GST_OBJECT_LOCK(object);
    source->keys = g_strdup(settings->keys);
    source->url = g_strdup(settings->url);
    source->timeout_ms = settings->timeout_ms;
    GST_OBJECT_UNLOCK(object);
}

void widevine_license_source_clear(WidevineLicenseSource* source) {
    g_clear_pointer(&source->keys, g_free);
    g_clear_pointer(&source->url, g_free);
}

void widevine_license_settings_install_signal(GObjectClass* klass, GCallback handler) {
    /* RUN_LAST runs the given class handler after any connected handlers; ACTION lets the
       application emit the signal itself. It takes the hex key id and the license buffer and
       returns a gboolean. */
    g_signal_new_class_handler("license", G_OBJECT_CLASS_TYPE(klass),
                               G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION, handler, NULL, NULL, NULL,
                               G_TYPE_BOOLEAN, 2, G_TYPE_STRING, GST_TYPE_BUFFER);
}
