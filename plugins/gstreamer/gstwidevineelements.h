#ifndef GST_WIDEVINE_ELEMENTS_H
#define GST_WIDEVINE_ELEMENTS_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* The plugin's elements: each file defines its element's type and
 * registration (GST_ELEMENT_REGISTER_DEFINE), plugin_init registers them. */
GST_ELEMENT_REGISTER_DECLARE(widevinedecrypt);
GST_ELEMENT_REGISTER_DECLARE(widevineh264dec);
GST_ELEMENT_REGISTER_DECLARE(widevinevp9dec);

G_END_DECLS

#endif /* GST_WIDEVINE_ELEMENTS_H */
