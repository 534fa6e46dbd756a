#include "widevine-protection.h"

#define CENC "application/x-cenc"

/* Fields that describe the protection, not the media. */
static const gchar* const protection_fields[] = {
    GST_PROTECTION_SYSTEM_ID_CAPS_FIELD,
    "original-media-type",
    "cipher-mode",
    "crypt_byte_block",
    "skip_byte_block",
    NULL,
};

GstCaps* widevine_caps_clear(GstCaps* caps) {
    GstCaps* clear = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* in = gst_caps_get_structure(caps, i);
        if (!gst_structure_has_name(in, CENC)) {
            continue;
        }
        const gchar* media = gst_structure_get_string(in, "original-media-type");
        if (media == NULL) {
            /* Before the demuxer says what it protects, it may be anything. */
            gst_caps_unref(clear);
            return gst_caps_new_any();
        }
        GstStructure* out = gst_structure_copy(in);
        gst_structure_set_name(out, media);
        for (const gchar* const* field = protection_fields; *field != NULL; ++field) {
            gst_structure_remove_field(out, *field);
        }
        clear = gst_caps_merge_structure(clear, out);
    }
    return clear;
}

GstCaps* widevine_caps_protected(GstCaps* caps) {
    if (gst_caps_is_any(caps)) {
        return gst_caps_new_empty_simple(CENC);
    }
    GstCaps* protected = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* in = gst_caps_get_structure(caps, i);
        if (gst_structure_has_name(in, CENC)) {
            continue;
        }
        GstStructure* out = gst_structure_copy(in);
        gst_structure_set(out, "original-media-type", G_TYPE_STRING, gst_structure_get_name(in),
                          NULL);
        gst_structure_set_name(out, CENC);
        protected = gst_caps_merge_structure(protected, out);
    }
    return protected;
}

const gchar* widevine_caps_unsupported_cipher(const GstCaps* caps) {
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const gchar* mode =
            gst_structure_get_string(gst_caps_get_structure(caps, i), "cipher-mode");
        if (mode != NULL && g_strcmp0(mode, "cenc") != 0 && g_strcmp0(mode, "cbcs") != 0) {
            return mode;
        }
    }
    return NULL;
}

/* A string field of the caps' first structure; qtdemux's have one. */
static const gchar* caps_string(const GstCaps* caps, const gchar* field) {
    return gst_caps_get_size(caps) > 0
               ? gst_structure_get_string(gst_caps_get_structure(caps, 0), field)
               : NULL;
}

guint8 widevine_caps_scheme(const GstCaps* caps) {
    return g_strcmp0(caps_string(caps, "cipher-mode"), "cbcs") == 0 ? WIDEVINE_SCHEME_CBCS
                                                                    : WIDEVINE_SCHEME_CENC;
}

GBytes* widevine_protection_pssh(GstEvent* event) {
    const gchar* system_id = NULL;
    GstBuffer* data = NULL;
    if (GST_EVENT_TYPE(event) != GST_EVENT_PROTECTION) {
        return NULL;
    }
    gst_event_parse_protection(event, &system_id, &data, NULL);
    if (data == NULL || g_ascii_strcasecmp(system_id, WIDEVINE_SYSTEM_ID) != 0) {
        return NULL;
    }
    GstMapInfo map;
    if (!gst_buffer_map(data, &map, GST_MAP_READ)) {
        return NULL;
    }
    GBytes* pssh = g_bytes_new(map.data, map.size);
    gst_buffer_unmap(data, &map);
    return pssh;
}
