#ifndef WIDEVINE_LICENSE_SETTINGS_H
#define WIDEVINE_LICENSE_SETTINGS_H

#include <gst/gst.h>

#include "widevine-license.h"

G_BEGIN_DECLS

/* The license properties both elements have: license-url, keys (both
 * defaulting to the environment, so that playbin works without code) and
 * license-timeout. */
typedef struct {
    gchar* url;
    gchar* keys;
    guint timeout_ms;
} WidevineLicenseSettings;

/* Property ids from first_id on; the element passes id - first_id to set and get. */
void widevine_license_settings_install(GObjectClass* klass, guint first_id);
void widevine_license_settings_init(WidevineLicenseSettings* settings);
void widevine_license_settings_finalize(WidevineLicenseSettings* settings);
/* FALSE when id is not one of the settings'. Called under the object lock. */
gboolean widevine_license_settings_set(WidevineLicenseSettings* settings,
                                       guint id,
                                       const GValue* value);
gboolean widevine_license_settings_get(const WidevineLicenseSettings* settings,
                                       guint id,
                                       GValue* value);
/* A copy for the streaming thread, taken under object's lock. */
void widevine_license_settings_source(const WidevineLicenseSettings* settings,
                                      GstObject* object,
                                      WidevineLicenseSource* source);
void widevine_license_source_clear(WidevineLicenseSource* source);

/* The "license" action signal: the application hands in the license for a
 * key id (hex) it saw in a widevine-license-request message. handler is the
 * element's, gboolean (*)(GstElement*, const gchar*, GstBuffer*); it calls
 * widevine_license_answer with its session. */
void widevine_license_settings_install_signal(GObjectClass* klass, GCallback handler);

G_END_DECLS

#endif /* WIDEVINE_LICENSE_SETTINGS_H */
