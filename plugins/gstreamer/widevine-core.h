#ifndef WIDEVINE_CORE_H
#define WIDEVINE_CORE_H

#include <gst/gst.h>

#include "widevine-session.h"

G_BEGIN_DECLS

/* What every Widevine element has, whatever its base class: the license
 * properties, the pipeline's session, the file's PSSH, the "license" action
 * signal, and the handling of contexts, context queries, protection and
 * flush events and the stop. An element embeds one in its instance struct,
 * calls widevine_core_class_init from its class_init, and calls the rest
 * from its base class's vfuncs; its own file keeps only its own behaviour.
 * The video decoders' base class (widevine-video-decoder.h) does this for
 * all of them. */
typedef struct {
    GstElement* element; /* the element it is part of */

    /* Under the element's object lock. */
    gchar* license_url;
    gchar* keys;
    guint license_timeout_ms;
    gboolean recover;
    /* The streaming thread's: this element offered the session its license
     * source for recoveries. */
    gboolean relicensing_set;
    WidevineSession* session;

    /* The streaming thread's. */
    GBytes* pssh;
    WidevineSession* video; /* the session whose video this element holds */
    /* What the caps say of the samples: their scheme, and whether they are
     * video. */
    guint8 scheme;
    gboolean video_caps;
} WidevineCore;

/* The properties the core installs, ids 1 to WIDEVINE_CORE_N_PROPERTIES: an
 * element with properties of its own numbers them after these, installs its
 * own set_property and get_property after widevine_core_class_init, and
 * passes other ids to widevine_core_set_property and _get_property. */
enum { WIDEVINE_CORE_N_PROPERTIES = 4 };

/* Installs on klass the properties (license-url, keys, license-timeout,
 * recover), the "license" action signal, set_property, get_property,
 * set_context and change_state. core_offset is where the instance has its WidevineCore:
 * G_STRUCT_OFFSET in the instance struct, or G_PRIVATE_OFFSET in its
 * private one. klass is an element's, or an abstract base class's whose
 * subclasses (which do not call this again) inherit it all. */
void widevine_core_class_init(GstElementClass* klass, glong core_offset);
void widevine_core_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec);
void widevine_core_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec);

/* From the element's instance init and finalize. */
void widevine_core_init(WidevineCore* core, GstElement* element);
void widevine_core_finalize(WidevineCore* core);

/* The base class's start: finds or makes the pipeline's session and
 * connects it; FALSE, with an error posted, when that fails. */
gboolean widevine_core_start(WidevineCore* core);
/* For a decoder, after widevine_core_start: the daemon decodes one video
 * stream at a time, and this element takes it. FALSE, with an error posted,
 * when another element has it. */
gboolean widevine_core_claim_video(WidevineCore* core);
/* The base class's stop: forgets the PSSH, gives the video back. */
void widevine_core_stop(WidevineCore* core);

/* The base class's sink_event, first: keeps the PSSH of a Widevine protection
 * event and ends license waits on a flush. TRUE when the event was the
 * core's alone (a protection event, consumed: what comes out is clear), else
 * the element passes it on. */
gboolean widevine_core_sink_event(WidevineCore* core, GstEvent* event);
/* Takes the scheme of the stream's caps; FALSE, with an error posted, for a
 * cipher mode other than 'cenc' and 'cbcs'. */
gboolean widevine_core_check_caps(WidevineCore* core, GstCaps* caps);
/* widevine_sample_read for a buffer of the stream; FALSE with the error
 * posted. */
gboolean widevine_core_read_sample(WidevineCore* core, GstBuffer* buffer, WidevineSample* sample);
/* The base class's query, first: TRUE when the core answered it (a context
 * query for the session). */
gboolean widevine_core_query(WidevineCore* core, GstQuery* query);

/* The session, a new reference. */
WidevineSession* widevine_core_session(WidevineCore* core);
/* Makes sure the CDM holds a usable key for kid (licensing it from the
 * element's source the first time) and answers due renewals. GST_FLOW_OK;
 * GST_FLOW_FLUSHING when a flush or stop ended the wait for a license;
 * GST_FLOW_ERROR with the error posted. */
GstFlowReturn widevine_core_license(WidevineCore* core, WidevineSession* session, GBytes* kid);
/* Opens (does not license) the first key id the file's Widevine PSSH
 * names, into *kid: for a decoder to come up under before the stream's
 * first encrypted frame. GST_FLOW_OK, with *kid NULL when the file names
 * none; GST_FLOW_ERROR with the error posted. */
GstFlowReturn widevine_core_open_file_key(WidevineCore* core,
                                          WidevineSession* session,
                                          GBytes** kid);

G_END_DECLS

#endif /* WIDEVINE_CORE_H */
