#include <gst/gst.h>

#include "gstwidevinedecrypt.h"
#include "gstwidevineh264dec.h"

/* decodebin and playbin try factories by rank. The decoder outranks the
 * software H.264 decoders (PRIMARY) and the decryptor, so protected H.264
 * is decrypted and decoded inside the daemon; it accepts only protected
 * caps, so clear H.264 is untouched. The decryptor takes the rest
 * (audio above all). */
#define DECODER_RANK (GST_RANK_PRIMARY + 10)
#define DECRYPTOR_RANK GST_RANK_PRIMARY

static gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, "widevinedecrypt", DECRYPTOR_RANK,
                                GST_TYPE_WIDEVINE_DECRYPT) &&
           gst_element_register(plugin, "widevineh264dec", DECODER_RANK,
                                GST_TYPE_WIDEVINE_H264_DEC);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR,
                  GST_VERSION_MINOR,
                  widevine,
                  "Decryption and H.264 decoding through widevined",
                  plugin_init,
                  "0.1",
                  "Proprietary",
                  "widevined",
                  "file:///usr/share/doc/widevined")
