#ifndef WIDEVINE_CONTEXT_H
#define WIDEVINE_CONTEXT_H

#include <gst/gst.h>

#include "widevine-session.h"

G_BEGIN_DECLS

/* The GstContext type that carries the shared session, in field "session".
 * An application may set one on the pipeline to choose the connection. */
#define WIDEVINE_SESSION_CONTEXT "widevine.session"

/* For an element's set_context: keeps the session a context carries in
 * *slot (under the element's object lock); other contexts are ignored. */
void widevine_context_take(GstElement* element, GstContext* context, WidevineSession** slot);

/* The session of element's pipeline, a new reference: the one already in
 * *slot, one asked for with a context query and a need-context message, or
 * else a new one, announced with have-context so that the pipeline hands it
 * to every other Widevine element. */
WidevineSession* widevine_context_session(GstElement* element, WidevineSession** slot);

/* For an element's pad queries: answers a context query for the session
 * from *slot; FALSE when the query is not one or there is none yet. */
gboolean widevine_context_answer(GstElement* element, GstQuery* query, WidevineSession** slot);

/* Ends the license waits of the session in *slot, if there is one: for a
 * flush, or a pipeline that stops, while a streaming thread waits. */
void widevine_context_interrupt(GstElement* element, WidevineSession** slot);

G_END_DECLS

#endif /* WIDEVINE_CONTEXT_H */
