#ifndef WIDEVINE_SAMPLE_H
#define WIDEVINE_SAMPLE_H

#include <gst/gst.h>

#include "widevine_client.h"

G_BEGIN_DECLS

/* How one buffer is encrypted, read from the demuxer's GstProtectionMeta
 * ("application/x-cenc": kid, iv, iv_size, subsample_count, subsamples; for
 * 'cbcs' also crypt_byte_block, skip_byte_block and constant_iv_size). */
typedef struct {
    gboolean encrypted;
    guint8 scheme; /* WIDEVINE_SCHEME_CENC or _CBCS; _CLEAR when not encrypted */
    /* 'cbcs': the pattern; 0:0 (audio) encrypts every whole block. */
    guint8 crypt_blocks;
    guint8 skip_blocks;
    GBytes* kid;
    guint8 iv[16];
    gsize iv_size;
    widevine_subsample* subsamples; /* covering the whole buffer */
    gsize subsample_count;
} WidevineSample;

/* Reads the protection meta of buffer, a sample of a protected stream of
 * scheme (the caps', for meta that names none), into sample. A sample
 * without meta, or marked encrypted=FALSE, is clear: a clear lead. So is a
 * 'cbcs' video sample without subsamples: 'cbcs' video keeps its NAL
 * headers clear, so qtdemux gave it the track's defaults for want of
 * encryption data (it does not read 'seig'). FALSE, with a stream error,
 * when the meta does not describe the buffer. */
gboolean widevine_sample_read(GstBuffer* buffer,
                              guint8 scheme,
                              gboolean video,
                              WidevineSample* sample,
                              GError** error);
void widevine_sample_clear(WidevineSample* sample);

G_END_DECLS

#endif /* WIDEVINE_SAMPLE_H */
