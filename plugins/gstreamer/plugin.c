/*
 * Declares the widevine plugin and, when GStreamer loads it, registers its three elements; loading
 * fails if any one of them fails to register.
 */
#include <gst/gst.h>

#include "gstwidevineelements.h"

static gboolean plugin_init(GstPlugin* plugin) {
    /* The && stops at the first registration that fails, so the elements after it are left
       unregistered. */
    return GST_ELEMENT_REGISTER(widevinedecrypt, plugin) &&
           GST_ELEMENT_REGISTER(widevineh264dec, plugin) &&
           GST_ELEMENT_REGISTER(widevinevp9dec, plugin);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR,
                  GST_VERSION_MINOR,
                  widevine,
                  "Decryption and H.264 and VP9 decoding through widevined",
                  plugin_init,
                  "0.1",
                  "Proprietary",
                  "widevined",
                  "file:///usr/share/doc/widevined")
