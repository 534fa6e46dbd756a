#!/usr/bin/env python3
"""Plays a DASH manifest with playbin3 (dashdemux2, qtdemux) into fake sinks
and prints, as JSON, what came through: the video pictures' times, and what
a stand-in Widevine decryptor saw of the encrypted streams: their caps, the
protection events, and per buffer its time and whether it had protection
metadata. The stand-in passes caps and events on but drops the buffers
(a gap each), so the encrypted streams play as silence and no pictures.

    dash_probe.py URL [--connection-speed KBPS]

Exits 77 without a DASH demuxer for playbin3.
"""

import argparse
import ctypes
import json
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

WIDEVINE_SYSTEM_ID = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"
SEEN = {"caps": [], "events": [], "buffers": []}


class StandInDecryptor(Gst.Element):
    __gtype_name__ = "ClipsStandInDecryptor"

    def __init__(self):
        super().__init__()
        self.sinkpad = Gst.Pad.new("sink", Gst.PadDirection.SINK)
        self.srcpad = Gst.Pad.new("src", Gst.PadDirection.SRC)
        self.sinkpad.set_chain_function_full(self.chain, None)
        self.sinkpad.set_event_function_full(self.event, None)
        # Any caps: a representation switch brings new ones mid-stream.
        self.sinkpad.set_query_function_full(self.query, None)
        self.add_pad(self.sinkpad)
        self.add_pad(self.srcpad)

    def query(self, pad, parent, query):
        if query.type == Gst.QueryType.ACCEPT_CAPS:
            query.set_accept_caps_result(True)
            return True
        return pad.query_default(parent, query)

    def chain(self, pad, parent, buffer):
        SEEN["buffers"].append([buffer.pts / Gst.SECOND,
                                buffer.get_meta("GstProtectionMetaAPI") is not None])
        self.srcpad.push_event(Gst.Event.new_gap(buffer.pts, buffer.duration))
        return Gst.FlowReturn.OK

    def event(self, pad, parent, event):
        if event.type == Gst.EventType.PROTECTION:
            system, data, origin = event.parse_protection()
            SEEN["events"].append({"system": system, "origin": origin,
                                   "data": data.extract_dup(0, data.get_size()).hex()})
            return True
        if event.type == Gst.EventType.CAPS:
            caps = event.parse_caps()
            SEEN["caps"].append(caps.to_string())
            structure = caps.get_structure(0).copy()
            structure.set_name(structure.get_value("original-media-type"))
            for field in ("original-media-type", "protection-system", "cipher-mode"):
                structure.remove_field(field)
            plain = Gst.Caps.new_empty()
            plain.append_structure(structure)
            event = Gst.Event.new_caps(plain)
        return self.srcpad.push_event(event)


def register_stand_in():
    """Registers the stand-in as a Widevine decryptor. Its class needs a
    klass and pad templates, which PyGObject alone cannot set: GStreamer's
    C functions do it."""
    gst = ctypes.CDLL("libgstreamer-1.0.so.0")
    gobject = ctypes.CDLL("libgobject-2.0.so.0")
    gobject.g_type_from_name.restype = ctypes.c_size_t
    gobject.g_type_class_ref.restype = ctypes.c_void_p
    gobject.g_type_class_ref.argtypes = [ctypes.c_size_t]
    gst.gst_caps_from_string.restype = ctypes.c_void_p
    gst.gst_caps_from_string.argtypes = [ctypes.c_char_p]
    gst.gst_pad_template_new.restype = ctypes.c_void_p
    gst.gst_pad_template_new.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    gst.gst_element_class_add_pad_template.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    gst.gst_element_class_set_static_metadata.argtypes = [ctypes.c_void_p] + [ctypes.c_char_p] * 4
    klass = gobject.g_type_class_ref(gobject.g_type_from_name(StandInDecryptor.__gtype_name__.encode()))
    gst.gst_element_class_set_static_metadata(klass, b"Stand-in decryptor", b"Decryptor",
                                              b"Drops encrypted buffers", b"widevined tests")
    sink_caps = f"application/x-cenc, protection-system=(string){WIDEVINE_SYSTEM_ID}"
    gst.gst_element_class_add_pad_template(klass, gst.gst_pad_template_new(
        b"sink", int(Gst.PadDirection.SINK), int(Gst.PadPresence.ALWAYS),
        gst.gst_caps_from_string(sink_caps.encode())))
    gst.gst_element_class_add_pad_template(klass, gst.gst_pad_template_new(
        b"src", int(Gst.PadDirection.SRC), int(Gst.PadPresence.ALWAYS), gst.gst_caps_from_string(b"ANY")))
    Gst.Element.register(None, "clipsstandindecryptor", Gst.Rank.PRIMARY + 100, StandInDecryptor)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--connection-speed", type=int, default=0)
    args = parser.parse_args()
    Gst.init(None)
    if Gst.ElementFactory.find("dashdemux2") is None:
        print("no dashdemux2 (gstreamer1.0-plugins-good 1.22)", file=sys.stderr)
        sys.exit(77)
    register_stand_in()
    pictures = []
    playbin = Gst.ElementFactory.make("playbin3")
    playbin.set_property("uri", args.url)
    playbin.set_property("connection-speed", args.connection_speed)
    video = Gst.ElementFactory.make("fakesink")
    video.set_property("signal-handoffs", True)
    video.connect("handoff", lambda sink, buffer, pad: pictures.append(buffer.pts / Gst.SECOND))
    playbin.set_property("video-sink", video)
    playbin.set_property("audio-sink", Gst.ElementFactory.make("fakesink"))
    playbin.set_state(Gst.State.PLAYING)
    message = playbin.get_bus().timed_pop_filtered(60 * Gst.SECOND,
                                                   Gst.MessageType.EOS | Gst.MessageType.ERROR)
    playbin.set_state(Gst.State.NULL)
    if message is None:
        end = "timed out"
    elif message.type == Gst.MessageType.ERROR:
        error, debug = message.parse_error()
        end = f"error: {error.message} ({debug})"
    else:
        end = "eos"
    print(json.dumps(dict(SEEN, end=end, pictures=pictures)))


if __name__ == "__main__":
    main()
