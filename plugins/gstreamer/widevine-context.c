/*
 * Shares one WidevineSession among a pipeline's Widevine elements through a GstContext of type
 * WIDEVINE_SESSION_CONTEXT. Each element passes in a slot of its own, which is read and written
 * only under the element's object lock. widevine_context_take fills the slot from set_context, and
 * widevine_context_answer answers peers' context queries from it. widevine_context_session looks
 * for a session by querying peers, then by posting need-context, and only then makes a new one and
 * announces it with have-context; widevine_context_interrupt ends the license waits of whatever
 * session the slot holds.
 */
#include "widevine-context.h"

#include "widevine-error.h"

#define GST_CAT_DEFAULT widevine_debug

void widevine_context_take(GstElement* element, GstContext* context, WidevineSession** slot) {
    if (g_strcmp0(gst_context_get_context_type(context), WIDEVINE_SESSION_CONTEXT) != 0) {
        return;
    }
    WidevineSession* session = NULL;
    /* A context of the right type without a "session" field leaves the slot unchanged. */
    if (!gst_structure_get(gst_context_get_structure(context), "session", WIDEVINE_TYPE_SESSION,
                           &session, NULL)) {
        return;
    }
    GST_DEBUG_OBJECT(element, "session %p from a context", (void*)session);
    GST_OBJECT_LOCK(element);
    /* The swap happens under the lock so that current() never refs a session that is being
       dropped; the old one is unreffed after the lock is released. */
    WidevineSession* old = *slot;
    *slot = session;
    GST_OBJECT_UNLOCK(element);
    if (old != NULL) {
        widevine_session_unref(old);
    }
}

/* Returns a new reference to the slot's session, or NULL when it is empty; the ref is taken under
   the lock so a concurrent take cannot free the session between the read and the ref. */
static WidevineSession* current(GstElement* element, WidevineSession** slot) {
    GST_OBJECT_LOCK(element);
    WidevineSession* session = *slot != NULL ? widevine_session_ref(*slot) : NULL;
    GST_OBJECT_UNLOCK(element);
    return session;
}

gboolean widevine_context_answer(GstElement* element, GstQuery* query, WidevineSession** slot) {
    const gchar* type = NULL;
    if (GST_QUERY_TYPE(query) != GST_QUERY_CONTEXT || !gst_query_parse_context_type(query, &type) ||
        g_strcmp0(type, WIDEVINE_SESSION_CONTEXT) != 0) {
        return FALSE;
    }
    g_autoptr(WidevineSession) session = current(element, slot);
    if (session == NULL) {
        return FALSE;
    }
    /* Persistent (TRUE): GStreamer keeps the context on elements even after they go back to NULL. */
    GstContext* context = gst_context_new(WIDEVINE_SESSION_CONTEXT, TRUE);
    gst_structure_set(gst_context_writable_structure(context), "session", WIDEVINE_TYPE_SESSION,
                      session, NULL);
    /* The query holds its own reference to the context, so the local one is dropped right after. */
    gst_query_set_context(query, context);
    gst_context_unref(context);
    return TRUE;
}

/* Reuses one context query for the peer of each pad in the given direction, stopping at the first
   answer that carries a context; that context goes into the slot through widevine_context_take. */
static gboolean ask_peers(GstElement* element, GstPadDirection direction, WidevineSession** slot) {
    GstQuery* query = gst_query_new_context(WIDEVINE_SESSION_CONTEXT);
    GstIterator* pads = direction == GST_PAD_SRC ? gst_element_iterate_src_pads(element)
                                                 : gst_element_iterate_sink_pads(element);
    gboolean found = FALSE;
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        GstPad* pad = g_value_get_object(&item);
        GstContext* context = NULL;
        if (gst_pad_peer_query(pad, query)) {
            gst_query_parse_context(query, &context);
            if (context != NULL) {
                widevine_context_take(element, context, slot);
                found = TRUE;
            }
        }
        /* Drops the iterator's reference to this pad before the next item is fetched. */
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    gst_query_unref(query);
    return found;
}

WidevineSession* widevine_context_session(GstElement* element, WidevineSession** slot) {
    /* Two elements streaming in two threads must not both make a session:
     * the second would find the daemon already taken. The pipeline answers
     * the later need-context from the first one's have-context. */
    static GMutex creating;
    /* This mutex is static, so it serializes the lookup across every element in the process, not
       only within one pipeline. */
    g_mutex_lock(&creating);
    WidevineSession* session = current(element, slot);
    if (session == NULL) {
        /* Peers of the source pads (downstream) are asked first; upstream is asked only when none
           of them answers. */
        if (!ask_peers(element, GST_PAD_SRC, slot)) {
            ask_peers(element, GST_PAD_SINK, slot);
        }
        session = current(element, slot);
    }
    if (session == NULL) {
        /* The bin answers synchronously, through set_context, when it holds one. */
        gst_element_post_message(
            element, gst_message_new_need_context(GST_OBJECT(element), WIDEVINE_SESSION_CONTEXT));
        /* Rereads the slot, which set_context may have filled while the message was being handled. */
        session = current(element, slot);
    }
    if (session == NULL) {
        session = widevine_session_new();
        GST_DEBUG_OBJECT(element, "new session %p, announced to the pipeline", (void*)session);
        GstContext* context = gst_context_new(WIDEVINE_SESSION_CONTEXT, TRUE);
        gst_structure_set(gst_context_writable_structure(context), "session", WIDEVINE_TYPE_SESSION,
                          session, NULL);
        GST_OBJECT_LOCK(element);
        *slot = widevine_session_ref(session);
        GST_OBJECT_UNLOCK(element);
        /* The have-context message takes ownership of the context, so it is not unreffed here. */
        gst_element_post_message(element,
                                 gst_message_new_have_context(GST_OBJECT(element), context));
    }
    g_mutex_unlock(&creating);
    return session;
}

void widevine_context_interrupt(GstElement* element, WidevineSession** slot) {
    /* The reference is held across the call so that a concurrent take cannot free the session
       while it is being interrupted. */
    g_autoptr(WidevineSession) session = current(element, slot);
    if (session != NULL) {
        widevine_session_interrupt(session);
    }
}
