#!/usr/bin/env python3
"""Runs one GStreamer pipeline and prints, as JSON, what reached its appsinks:
per buffer the stream time and the MD5 of the payload (raw I420 pictures
hashed as tightly packed planes, like FFmpeg's framemd5), or the bus error.

    gst_capture.py PIPELINE [--seek SECONDS --accurate] [--answer KID:KEY] [--realtime]
                   [--audio-appsink] [--probe NAME]

Also lists the factories of the elements that played (elements).

PIPELINE is gst-launch syntax; its appsinks are named video and/or audio (a
playbin or playbin3 gets an appsink as video-sink). --answer makes this the application
that fetches licenses: it answers each widevine-license-request message
with a Clear Key license for KID through the element's license signal (also
renewals). --realtime plays at the clip's pace instead of as fast as it can.
--audio-appsink gives a playbin an appsink named audio too (decoded audio).
Also lists the widevine-recovered messages (recovered: their fields) and
the warnings' texts (warnings).
--probe lists, as "probe", what left the source pad of the element NAME since
the last flush, its timestamp in s and MD5: also what a sink would drop as
outside the segment.
"""

import argparse
import base64
import hashlib
import json
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstVideo", "1.0")
from gi.repository import Gst, GstVideo  # noqa: E402


def picture_md5(sample):
    """MD5 of the visible picture, planes without padding."""
    buffer = sample.get_buffer()
    info = GstVideo.VideoInfo.new_from_caps(sample.get_caps())
    meta = GstVideo.buffer_get_video_meta(buffer)
    offsets = meta.offset if meta else info.offset
    strides = meta.stride if meta else info.stride
    ok, mapped = buffer.map(Gst.MapFlags.READ)
    assert ok
    data = mapped.data
    md5 = hashlib.md5()
    for plane in range(3):
        width = info.width if plane == 0 else (info.width + 1) // 2
        rows = info.height if plane == 0 else (info.height + 1) // 2
        for row in range(rows):
            start = offsets[plane] + row * strides[plane]
            md5.update(data[start:start + width])
    buffer.unmap(mapped)
    return md5.hexdigest()


def packet_md5(sample):
    buffer = sample.get_buffer()
    ok, mapped = buffer.map(Gst.MapFlags.READ)
    assert ok
    digest = hashlib.md5(mapped.data).hexdigest()
    buffer.unmap(mapped)
    return digest


def clear_key_license(challenge, kid, key):
    """The development CDM's license: a JSON Web Key set for the key ids asked."""
    def b64(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    asked = json.loads(challenge)["kids"]
    keys = [{"kty": "oct", "kid": k, "k": b64(bytes.fromhex(key))} for k in asked
            if k == b64(bytes.fromhex(kid))]
    return json.dumps({"keys": keys}).encode()


def iterate(bin_):
    """Every element inside bin_, at any depth."""
    elements = []
    it = bin_.iterate_recurse()
    while True:
        status, element = it.next()
        if status == Gst.IteratorResult.RESYNC:
            it.resync()
            elements.clear()
        elif status != Gst.IteratorResult.OK:
            return elements
        else:
            elements.append(element)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pipeline")
    parser.add_argument("--seek", type=float)
    parser.add_argument("--accurate", action="store_true")
    parser.add_argument("--answer")
    parser.add_argument("--realtime", action="store_true")
    parser.add_argument("--audio-appsink", action="store_true")
    parser.add_argument("--probe")
    args = parser.parse_args()
    Gst.init(None)

    pipeline = Gst.parse_launch(args.pipeline)
    sinks = {}
    if isinstance(pipeline, Gst.Pipeline) and \
            pipeline.get_factory().get_name() in ("playbin", "playbin3"):
        sinks["video"] = Gst.ElementFactory.make("appsink", "video")
        pipeline.set_property("video-sink", sinks["video"])
        if args.audio_appsink:
            sinks["audio"] = Gst.ElementFactory.make("appsink", "audio")
            pipeline.set_property("audio-sink", sinks["audio"])
        else:
            pipeline.set_property("audio-sink", Gst.ElementFactory.make("fakesink"))
    else:
        for name in ("video", "audio"):
            if pipeline.get_by_name(name):
                sinks[name] = pipeline.get_by_name(name)

    captured = {name: [] for name in sinks}
    stops = {}

    def on_sample(sink, name):
        sample = sink.emit("pull-sample")
        segment = sample.get_segment()
        pts = sample.get_buffer().pts
        time = segment.to_stream_time(Gst.Format.TIME, pts) / Gst.SECOND
        if segment.stop != Gst.CLOCK_TIME_NONE:
            stops[name] = segment.to_stream_time(Gst.Format.TIME, segment.stop) / Gst.SECOND
        raw = sample.get_caps().get_structure(0).get_name() == "video/x-raw"
        captured[name].append([round(time, 4), picture_md5(sample) if raw else packet_md5(sample)])
        return Gst.FlowReturn.OK

    for name, sink in sinks.items():
        sink.set_property("emit-signals", True)
        sink.set_property("sync", args.realtime)
        sink.connect("new-sample", on_sample, name)

    bus = pipeline.get_bus()
    result = {"error": None, "requests": 0, "recovered": [], "warnings": []}

    if args.probe:
        result["probe"] = []

        def on_probe(pad, info):
            if info.type & Gst.PadProbeType.BUFFER:
                buffer = info.get_buffer()
                ok, mapped = buffer.map(Gst.MapFlags.READ)
                assert ok
                result["probe"].append([round(buffer.pts / Gst.SECOND, 4),
                                        hashlib.md5(mapped.data).hexdigest()])
                buffer.unmap(mapped)
            elif info.get_event().type == Gst.EventType.FLUSH_STOP:
                result["probe"].clear()
            return Gst.PadProbeReturn.OK

        pipeline.get_by_name(args.probe).get_static_pad("src").add_probe(
            Gst.PadProbeType.BUFFER | Gst.PadProbeType.EVENT_FLUSH, on_probe)

    def on_sync_message(bus, message):
        # Counted as posted: the bus drops what is still queued when the
        # pipeline goes down after an error.
        if message.get_structure().get_name() == "widevine-license-request":
            result["requests"] += 1

    bus.enable_sync_message_emission()
    bus.connect("sync-message::element", on_sync_message)

    def wait(until):
        """Handles the bus until one of the message types in until (or an error)."""
        while True:
            message = bus.timed_pop(Gst.SECOND * 60)
            if message is None:
                result["error"] = "no message from the pipeline for 60 s"
                return None
            if message.type == Gst.MessageType.ERROR:
                error, _ = message.parse_error()
                result["error"] = error.message
                return None
            if message.type == Gst.MessageType.WARNING:
                warning, _ = message.parse_warning()
                result["warnings"].append(warning.message)
            if message.type == Gst.MessageType.ELEMENT and \
                    message.get_structure().get_name() == "widevine-recovered":
                s = message.get_structure()
                result["recovered"].append({s.nth_field_name(i): s.get_value(s.nth_field_name(i))
                                            for i in range(s.n_fields())})
            if message.type == Gst.MessageType.ELEMENT and \
                    message.get_structure().get_name() == "widevine-license-request":
                s = message.get_structure()
                if args.answer:
                    kid, key = args.answer.split(":")
                    ok, mapped = s.get_value("challenge").map(Gst.MapFlags.READ)
                    challenge = bytes(mapped.data)
                    s.get_value("challenge").unmap(mapped)
                    license = Gst.Buffer.new_wrapped(clear_key_license(challenge, kid, key))
                    message.src.emit("license", s.get_string("key-id"), license)
            if message.type in until:
                return message

    if args.seek is not None:
        pipeline.set_state(Gst.State.PAUSED)
        if wait([Gst.MessageType.ASYNC_DONE]):
            flags = Gst.SeekFlags.FLUSH | (Gst.SeekFlags.ACCURATE if args.accurate else
                                           Gst.SeekFlags.KEY_UNIT | Gst.SeekFlags.SNAP_AFTER)
            pipeline.seek_simple(Gst.Format.TIME, flags, int(args.seek * Gst.SECOND))
            wait([Gst.MessageType.ASYNC_DONE])
    if result["error"] is None:
        pipeline.set_state(Gst.State.PLAYING)
        wait([Gst.MessageType.EOS])
    # Which elements played it, from the factories playbin picked.
    result["elements"] = sorted({e.get_factory().get_name() for e in iterate(pipeline)
                                 if e.get_factory() is not None})
    pipeline.set_state(Gst.State.NULL)
    result.update(captured)
    result["stops"] = stops
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
