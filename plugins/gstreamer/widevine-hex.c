/*
 * Converts between byte strings and lower-case hex text, for key ids in messages and in the key-id
 * field the application gets and gives back.
 */
#include "widevine-hex.h"

#include <string.h>

gchar* widevine_hex(GBytes* bytes) {
    gsize size = 0;
    const guint8* data = g_bytes_get_data(bytes, &size);
    /* Two characters per byte, so the string never grows. */
    GString* text = g_string_sized_new(2 * size);
    for (gsize i = 0; i < size; ++i) {
        g_string_append_printf(text, "%02x", data[i]);
    }
    return g_string_free(text, FALSE);
}

GBytes* widevine_unhex(const gchar* hex) {
    const gsize length = hex == NULL ? 0 : strlen(hex);
    /* Odd lengths are rejected before any allocation, e.g. "0a1" with length 3. */
    if (length == 0 || length % 2 != 0) {
        return NULL;
    }
    guint8* data = g_malloc(length / 2);
    for (gsize i = 0; i < length / 2; ++i) {
        const gint high = g_ascii_xdigit_value(hex[2 * i]);
        const gint low = g_ascii_xdigit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            g_free(data);
            return NULL;
        }
        /* For "3F", high is 3 and low is 15, giving 0x3f; upper-case digits are accepted too. */
        data[i] = (guint8)(high << 4 | low);
    }
    return g_bytes_new_take(data, length / 2);
}
