#ifndef WIDEVINE_HEX_H
#define WIDEVINE_HEX_H

#include <glib.h>

G_BEGIN_DECLS

/* Key ids as text: in messages, and the key-id field the application gets
 * and gives back. */

/* Lower-case hex of bytes. */
gchar* widevine_hex(GBytes* bytes);
/* The bytes of a hex string; NULL when it is not one. */
GBytes* widevine_unhex(const gchar* hex);

G_END_DECLS

#endif /* WIDEVINE_HEX_H */
