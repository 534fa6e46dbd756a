/*
 * Turns a buffer's GstProtectionMeta into a WidevineSample. widevine_sample_read first settles the
 * scheme and handles the clear-lead and 'cbcs' video shortcuts. It then checks the key id, the IV,
 * the 'cbcs' pattern and the subsample table, in that order, each through a helper that sets a
 * decrypt stream error via fail. Only the key id and the subsample array are allocated, and
 * widevine_sample_clear frees both and marks the sample clear again.
 */
#include "widevine-sample.h"

#include <string.h>

/* The subsamples field packs each entry as it is stored in the file:
 *
 *   +--------------------+------------------------------+
 *   | clear bytes (u16)  | encrypted bytes (u32)        |   big-endian
 *   +--------------------+------------------------------+
 */
#define SUBSAMPLE_ENTRY_SIZE 6

/* Always returns FALSE, so a check can end in "return ok || fail(...)" and a failure path in
   "return fail(...)". */
static gboolean fail(GError** error, const gchar* why) {
    g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_DECRYPT, "bad sample encryption data: %s",
                why);
    return FALSE;
}

/* Fills the sample's subsample array from the meta's packed table, or with one fully encrypted
   range when count is 0, then requires the ranges to add up to exactly buffer_size. When a check
   after the allocation fails, the array stays allocated, and the caller frees it through
   widevine_sample_clear. */
static gboolean read_subsamples(const GstStructure* info,
                                guint count,
                                gsize buffer_size,
                                WidevineSample* sample,
                                GError** error) {
    if (count == 0) {
        /* No table: the whole sample is encrypted. */
        sample->subsamples = g_new(widevine_subsample, 1);
        sample->subsamples[0] = (widevine_subsample){0, (uint32_t)buffer_size};
        sample->subsample_count = 1;
        /* crypto_bytes is 32 bits wide, so a buffer above 4 GiB would have been truncated in the
           entry above; it fails instead, and the one-entry array is left for the caller to free. */
        return buffer_size <= G_MAXUINT32 || fail(error, "sample larger than 4 GiB");
    }
    const GValue* value = gst_structure_get_value(info, "subsamples");
    GstBuffer* table =
        value != NULL && G_VALUE_HOLDS(value, GST_TYPE_BUFFER) ? gst_value_get_buffer(value) : NULL;
    GstMapInfo map;
    if (table == NULL || !gst_buffer_map(table, &map, GST_MAP_READ)) {
        return fail(error, "subsample_count without subsamples");
    }
    /* Dividing rather than multiplying count by 6 cannot overflow: a 13-byte table holds 2 whole
       entries, so a count of 3 fails while a count of 2 passes. */
    if (map.size / SUBSAMPLE_ENTRY_SIZE < count) {
        gst_buffer_unmap(table, &map);
        return fail(error, "subsample table shorter than its count");
    }
    sample->subsamples = g_new(widevine_subsample, count);
    sample->subsample_count = count;
    guint64 covered = 0;
    for (guint i = 0; i < count; ++i) {
        const guint8* entry = map.data + (gsize)i * SUBSAMPLE_ENTRY_SIZE;
        /* Byte by byte: the u32 of every entry is misaligned, and
         * GST_READ_UINT32_BE loads it whole on x86. */
        sample->subsamples[i].clear_bytes = (uint32_t)entry[0] << 8 | entry[1];
        sample->subsamples[i].crypto_bytes = (uint32_t)entry[2] << 24 | (uint32_t)entry[3] << 16 |
                                             (uint32_t)entry[4] << 8 | entry[5];
        /* Example: the entry 00 10 00 00 01 00 gives 16 clear and 256 encrypted bytes; as the only
           entry it covers a 272-byte buffer exactly, and a 300-byte buffer fails the check below. */
        covered += sample->subsamples[i].clear_bytes;
        covered += sample->subsamples[i].crypto_bytes;
    }
    gst_buffer_unmap(table, &map);
    /* Bytes past the table would reach the decoder undecrypted. */
    return covered == buffer_size || fail(error, "subsamples do not cover the sample");
}

/* The sample's scheme: the meta's cipher-mode, else the caps'. */
static gboolean read_scheme(const GstStructure* info, guint8 caps_scheme, guint8* scheme) {
    /* A cipher-mode in the meta overrides caps_scheme; any mode other than the two known ones
       returns FALSE and leaves *scheme untouched. */
    const gchar* mode = gst_structure_get_string(info, "cipher-mode");
    if (mode == NULL) {
        *scheme = caps_scheme;
    } else if (g_strcmp0(mode, "cenc") == 0) {
        *scheme = WIDEVINE_SCHEME_CENC;
    } else if (g_strcmp0(mode, "cbcs") == 0) {
        *scheme = WIDEVINE_SCHEME_CBCS;
    } else {
        return FALSE;
    }
    return TRUE;
}

/* The per-sample IV, or for 'cbcs' the track's constant one (iv_size 0). */
static gboolean read_iv(const GstStructure* info, WidevineSample* sample, GError** error) {
    /* Both the iv buffer and iv_size must be present even when iv_size is 0; for 'cbcs' the iv
       buffer then holds the constant IV, and constant_iv_size gives its length. */
    guint iv_size = 0;
    const GValue* iv = gst_structure_get_value(info, "iv");
    if (iv == NULL || !G_VALUE_HOLDS(iv, GST_TYPE_BUFFER) ||
        !gst_structure_get_uint(info, "iv_size", &iv_size)) {
        return fail(error, "iv or iv_size missing");
    }
    if (iv_size == 0) {
        /* AES-CTR under one IV for every sample would repeat its keystream. */
        if (sample->scheme != WIDEVINE_SCHEME_CBCS ||
            !gst_structure_get_uint(info, "constant_iv_size", &iv_size)) {
            return fail(error, "no IV");
        }
    }
    /* At most 16 bytes fit in sample->iv, and the buffer must hold at least iv_size bytes, so the
       extract below never reads short. Example: iv_size 8 with a 16-byte buffer copies the first 8
       bytes. */
    if (iv_size > sizeof sample->iv || gst_buffer_get_size(gst_value_get_buffer(iv)) < iv_size) {
        return fail(error, "IV size");
    }
    gst_buffer_extract(gst_value_get_buffer(iv), 0, sample->iv, iv_size);
    sample->iv_size = iv_size;
    return TRUE;
}

/* Missing fields stay 0, which gives the 0:0 pattern. Values above 255 would not fit the guint8
   fields, so they fail rather than being truncated. */
static gboolean read_pattern(const GstStructure* info, WidevineSample* sample, GError** error) {
    guint crypt = 0, skip = 0;
    gst_structure_get_uint(info, "crypt_byte_block", &crypt);
    gst_structure_get_uint(info, "skip_byte_block", &skip);
    if (crypt > G_MAXUINT8 || skip > G_MAXUINT8) {
        return fail(error, "pattern");
    }
    sample->crypt_blocks = (guint8)crypt;
    sample->skip_blocks = (guint8)skip;
    return TRUE;
}

gboolean widevine_sample_read(GstBuffer* buffer,
                              guint8 scheme,
                              gboolean video,
                              WidevineSample* sample,
                              GError** error) {
    /* Zeroed first, so every early TRUE return leaves an unencrypted sample: encrypted FALSE,
       scheme zero, and no kid or subsamples to free. */
    memset(sample, 0, sizeof *sample);
    GstProtectionMeta* meta = gst_buffer_get_protection_meta(buffer);
    /* Starts TRUE, so meta without an "encrypted" field counts as encrypted. */
    gboolean encrypted = TRUE;
    if (meta == NULL || meta->info == NULL ||
        (gst_structure_get_boolean(meta->info, "encrypted", &encrypted) && !encrypted)) {
        return TRUE;
    }
    const GstStructure* info = meta->info;
    if (!read_scheme(info, scheme, &sample->scheme)) {
        return fail(error, "a cipher mode other than 'cenc' and 'cbcs'");
    }
    /* A missing subsample_count leaves count at 0, which read_subsamples turns into one fully
       encrypted range. */
    guint count = 0;
    gst_structure_get_uint(info, "subsample_count", &count);
    if (sample->scheme == WIDEVINE_SCHEME_CBCS && video && count == 0) {
        sample->scheme = WIDEVINE_SCHEME_CLEAR;
        return TRUE;
    }
    const GValue* kid = gst_structure_get_value(info, "kid");
    if (kid == NULL || !G_VALUE_HOLDS(kid, GST_TYPE_BUFFER)) {
        return fail(error, "kid missing");
    }
    /* The IV and the pattern are read before the kid is copied, so these failures leave nothing
       allocated. */
    if (!read_iv(info, sample, error) ||
        (sample->scheme == WIDEVINE_SCHEME_CBCS && !read_pattern(info, sample, error))) {
        return FALSE;
    }
    GstBuffer* kid_buffer = gst_value_get_buffer(kid);
    GstMapInfo map;
    if (!gst_buffer_map(kid_buffer, &map, GST_MAP_READ)) {
        return fail(error, "unreadable key id");
    }
    sample->kid = g_bytes_new(map.data, map.size);
    gst_buffer_unmap(kid_buffer, &map);
    sample->encrypted = TRUE;
    /* encrypted is set before the table is read; if the table is bad, widevine_sample_clear frees
       the kid and any subsamples and marks the sample clear again, so the caller never sees a
       half-filled encrypted sample. */
    if (!read_subsamples(info, count, gst_buffer_get_size(buffer), sample, error)) {
        widevine_sample_clear(sample);
        return FALSE;
    }
    return TRUE;
}

/* Works on a sample that widevine_sample_read zeroed, where both pointers may be NULL. The IV and
   the pattern fields are left as they were. */
void widevine_sample_clear(WidevineSample* sample) {
    g_clear_pointer(&sample->kid, g_bytes_unref);
    g_clear_pointer(&sample->subsamples, g_free);
    sample->subsample_count = 0;
    sample->encrypted = FALSE;
    sample->scheme = WIDEVINE_SCHEME_CLEAR;
}
