/*
 * Translates between protected and clear caps for the Widevine elements, and pulls Widevine data
 * from the stream. Caps_clear turns application/x-cenc structures into their original media type
 * without the protection fields, and caps_protected does the reverse. The cipher-mode helpers pick
 * the CDM's scheme and spot modes that are neither cenc nor cbcs. Protection_pssh takes Widevine
 * PSSH data from a protection event, and pssh_first_key_id finds the first key id in a full PSSH
 * box or in bare WidevinePsshData with a small protobuf reader.
 */
#include "widevine-protection.h"

#include <string.h>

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
        /* Structures that are not cenc are dropped, so caps with no cenc structure give empty
           caps. */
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
        /* e.g. application/x-cenc with original-media-type video/x-h264 becomes video/x-h264,
           keeping its codec fields. */
        gst_structure_set_name(out, media);
        for (const gchar* const* field = protection_fields; *field != NULL; ++field) {
            gst_structure_remove_field(out, *field);
        }
        /* Merging skips a structure already covered, so cenc entries with the same clear form
           collapse into one. */
        clear = gst_caps_merge_structure(clear, out);
    }
    return clear;
}

GstCaps* widevine_caps_protected(GstCaps* caps) {
    if (gst_caps_is_any(caps)) {
        /* ANY gives bare application/x-cenc with no original-media-type, which caps_clear maps
           back to ANY. */
        return gst_caps_new_empty_simple(CENC);
    }
    GstCaps* protected = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* in = gst_caps_get_structure(caps, i);
        /* Structures that are already protected are left out rather than wrapped twice. */
        if (gst_structure_has_name(in, CENC)) {
            continue;
        }
        GstStructure* out = gst_structure_copy(in);
        /* The name is read from in, since out is renamed next; video/x-h264 becomes
           application/x-cenc with original-media-type video/x-h264. */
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
        /* A missing cipher-mode passes; only a present mode other than cenc or cbcs is returned,
           e.g. "cens". */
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
    /* Anything but cbcs, including a missing cipher-mode or empty caps, means CENC. */
    return g_strcmp0(caps_string(caps, "cipher-mode"), "cbcs") == 0 ? WIDEVINE_SCHEME_CBCS
                                                                    : WIDEVINE_SCHEME_CENC;
}

gboolean widevine_caps_video(const GstCaps* caps) {
    const gchar* media = caps_string(caps, "original-media-type");
    /* Empty caps or a missing original-media-type count as not video. */
    return media != NULL && g_str_has_prefix(media, "video/");
}

GBytes* widevine_protection_pssh(GstEvent* event) {
    const gchar* system_id = NULL;
    GstBuffer* data = NULL;
    if (GST_EVENT_TYPE(event) != GST_EVENT_PROTECTION) {
        return NULL;
    }
    gst_event_parse_protection(event, &system_id, &data, NULL);
    /* The system id is compared case-insensitively; other systems' protection events give NULL. */
    if (data == NULL || g_ascii_strcasecmp(system_id, WIDEVINE_SYSTEM_ID) != 0) {
        return NULL;
    }
    GstMapInfo map;
    if (!gst_buffer_map(data, &map, GST_MAP_READ)) {
        return NULL;
    }
    /* Copied, so the result does not depend on the event's buffer. */
    GBytes* pssh = g_bytes_new(map.data, map.size);
    gst_buffer_unmap(data, &map);
    return pssh;
}

/* A protobuf varint at *at, not past end; FALSE when it runs off the end. */
static gboolean read_varint(const guint8** at, const guint8* end, guint64* value) {
    *value = 0;
    /* Seven bits per byte, low bits first: bytes 0x96 0x01 give 22 | 1 << 7 = 150. Running into
       end, or still continuing after ten bytes, gives FALSE. */
    for (guint shift = 0; *at < end && shift < 64; shift += 7) {
        const guint8 byte = *(*at)++;
        *value |= (guint64)(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

/* The first key_ids entry (field 2) of WidevinePsshData. */
static GBytes* first_key_id_of_data(const guint8* at, const guint8* end) {
    /* Protobuf wire types; each field's tag says how to skip its value. */
    enum { KEY_IDS_FIELD = 2, VARINT = 0, FIXED64 = 1, LENGTH_DELIMITED = 2, FIXED32 = 5 };
    while (at < end) {
        guint64 tag = 0, value = 0;
        if (!read_varint(&at, end, &tag)) {
            return NULL;
        }
        /* The low three bits are the wire type, and the bits above them are the field number. */
        switch (tag & 7) {
            case VARINT:
                if (!read_varint(&at, end, &value)) {
                    return NULL;
                }
                break;
            case FIXED64:
            case FIXED32: {
                const gsize size = (tag & 7) == FIXED64 ? 8 : 4;
                if ((gsize)(end - at) < size) {
                    return NULL;
                }
                at += size;
                break;
            }
            case LENGTH_DELIMITED:
                /* A length longer than what is left fails rather than reading past end. */
                if (!read_varint(&at, end, &value) || value > (guint64)(end - at)) {
                    return NULL;
                }
                /* A key_ids entry of length zero is skipped, so an empty key id is never returned. */
                if (tag >> 3 == KEY_IDS_FIELD && value > 0) {
                    return g_bytes_new(at, value);
                }
                at += value;
                break;
            default:
                /* Group wire types 3 and 4, and any unknown one, stop the parse. */
                return NULL;
        }
    }
    return NULL;
}

GBytes* widevine_pssh_first_key_id(GBytes* pssh) {
    /* size, 'pssh', version and flags, system id; a version 1 box then lists
     * its key ids itself. */
    enum { HEADER = 4 + 4 + 4 + 16, KEY_ID = 16 };
    gsize size = 0;
    const guint8* data = pssh != NULL ? g_bytes_get_data(pssh, &size) : NULL;
    /* Data too short for a box header plus a size, or without the "pssh" type, is parsed as bare
       WidevinePsshData; NULL pssh gives NULL. */
    if (size < HEADER + 4 || memcmp(data + 4, "pssh", 4) != 0) {
        return data != NULL ? first_key_id_of_data(data, data + size) : NULL;
    }
    const guint8* at = data + HEADER;
    const guint8* end = data + size;
    /* data[8] is the box version; from version 1 on, a count and 16-byte key ids come before the
       data size. */
    if (data[8] >= 1) {
        /* size of at least HEADER + 4 makes these four bytes readable. */
        const guint32 count = GST_READ_UINT32_BE(at);
        at += 4;
        /* A zero count falls through to the data field. */
        if (count > 0) {
            return (gsize)(end - at) >= KEY_ID ? g_bytes_new(at, KEY_ID) : NULL;
        }
    }
    /* Comparing against what remains minus 4 keeps the check from overflowing. */
    if ((gsize)(end - at) < 4 || GST_READ_UINT32_BE(at) > (gsize)(end - at) - 4) {
        return NULL;
    }
    /* e.g. a version 0 box of 50 bytes holds data size 18 at offset 28, and its data at offsets 32
       to 49. */
    return first_key_id_of_data(at + 4, at + 4 + GST_READ_UINT32_BE(at));
}
