#!/usr/bin/python3
"""Plays one clip with playbin as a player would and prints, as JSON, when
the pictures came: the first after set_state(PLAYING), then, after playing
a while, the first after a flushing seek, and when the pipeline played
again (every sink prerolled, audio too). start_seek_benchmark.py runs it,
once per measured run, in a process of its own.

    start_seek_player.py URI --seek-to SECONDS [--accurate] [--play SECONDS]
                         [--video-only]

Times are CLOCK_MONOTONIC nanoseconds, the clock of WIDEVINE_CLIENT_STATS,
so that the requests of the run can be cut at them. A picture counts when
it reaches the video sink's pad (before the sink waits for its time) and
lies in the segment: after an accurate seek the pictures before the target
are decoded but not shown.
"""

import argparse
import gc
import json
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

PLAY_FLAG_VIDEO = 0x1


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


class PictureWatch:
    """Times the pictures at the video sink's pad: the first, and the first
    in the segment a flush after arm() brought."""

    def __init__(self, pad):
        self.lock = threading.Lock()
        self.segment = None
        self.waiting_for_flush = False
        self.armed = True
        self.came = threading.Event()
        self.at = None
        self.pts = None
        pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.EVENT_DOWNSTREAM |
                      Gst.PadProbeType.EVENT_FLUSH, self.on_probe)

    def arm(self, after_flush):
        with self.lock:
            self.came.clear()
            self.at = None
            self.armed = True
            self.waiting_for_flush = after_flush

    def on_probe(self, pad, info):
        at = now_ns()
        if info.type & Gst.PadProbeType.BUFFER:
            buffer = info.get_buffer()
            with self.lock:
                if not self.armed or self.waiting_for_flush or not self.shown(buffer):
                    return Gst.PadProbeReturn.OK
                self.armed = False
                self.at = at
                self.pts = buffer.pts
            self.came.set()
            return Gst.PadProbeReturn.OK
        event = info.get_event()
        with self.lock:
            if event.type == Gst.EventType.SEGMENT:
                self.segment = event.parse_segment().copy()
            elif event.type == Gst.EventType.FLUSH_STOP:
                self.waiting_for_flush = False
        return Gst.PadProbeReturn.OK

    def shown(self, buffer):
        if self.segment is None or buffer.pts == Gst.CLOCK_TIME_NONE:
            return True
        stop = buffer.pts + buffer.duration if buffer.duration != Gst.CLOCK_TIME_NONE else \
            buffer.pts + 1
        return self.segment.clip(Gst.Format.TIME, buffer.pts, stop)[0]

    def stream_time(self):
        return self.segment.to_stream_time(Gst.Format.TIME, self.pts) / Gst.SECOND


def elements(bin_):
    """The factory names of every element inside bin_, at any depth."""
    names = set()
    it = bin_.iterate_recurse()
    while True:
        status, element = it.next()
        if status == Gst.IteratorResult.RESYNC:
            it.resync()
        elif status != Gst.IteratorResult.OK:
            return sorted(names)
        elif element.get_factory() is not None:
            names.add(element.get_factory().get_name())


def play(args):
    """The run's result; its pipeline is down when it returns."""
    playbin = Gst.ElementFactory.make("playbin")
    playbin.set_property("uri", args.uri)
    if args.video_only:
        playbin.set_property("flags", PLAY_FLAG_VIDEO)
    video = Gst.ElementFactory.make("fakesink", "video")
    video.set_property("sync", True)
    audio = Gst.ElementFactory.make("fakesink", "audio")
    audio.set_property("sync", True)
    playbin.set_property("video-sink", video)
    playbin.set_property("audio-sink", audio)
    watch = PictureWatch(video.get_static_pad("sink"))
    bus = playbin.get_bus()
    result = {"error": None}

    def until(done, seconds):
        """Handles the bus until done() or seconds have passed; False on an
        error, EOS or the timeout."""
        deadline = time.monotonic() + seconds
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                return done()
            message = bus.timed_pop_filtered(min(left, 0.01) * Gst.SECOND,
                                             Gst.MessageType.ERROR | Gst.MessageType.EOS)
            if message is not None:
                if message.type == Gst.MessageType.ERROR:
                    result["error"] = message.parse_error()[0].message
                else:
                    result["error"] = "the stream ended before the picture"
                return False
        return True

    def picture_then_playing(key, missing, after):
        """Waits for the armed picture, keeps when it came (key) and its stream
        time (key_time), then waits until playing; False with the error set
        (missing when no picture came)."""
        if not until(watch.came.is_set, args.timeout):
            result["error"] = result["error"] or missing
            return False
        result[key] = watch.at
        result[key + "_time"] = watch.stream_time()
        change, state, _ = playbin.get_state(int(args.timeout * Gst.SECOND))
        if state != Gst.State.PLAYING:
            result["error"] = f"not playing after {after} ({change.value_nick})"
            return False
        return True

    def run():
        result["play"] = now_ns()
        playbin.set_state(Gst.State.PLAYING)
        if not picture_then_playing("first", "no first picture", "the first picture"):
            return
        # Playing, as a viewer does before seeking; a failure ends it early.
        started = time.monotonic()
        if not until(lambda: time.monotonic() - started >= args.play, args.play + 1):
            return
        flags = Gst.SeekFlags.FLUSH | (Gst.SeekFlags.ACCURATE if args.accurate else
                                       Gst.SeekFlags.KEY_UNIT | Gst.SeekFlags.SNAP_AFTER)
        watch.arm(after_flush=True)
        result["seek"] = now_ns()
        if not playbin.seek_simple(Gst.Format.TIME, flags, int(args.seek_to * Gst.SECOND)):
            result["error"] = "the seek was refused"
            return
        if not picture_then_playing("after_seek", "no picture after the seek", "the seek"):
            return
        result["playing_again"] = now_ns()

    run()
    result["elements"] = elements(playbin)
    playbin.set_state(Gst.State.NULL)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("uri")
    parser.add_argument("--seek-to", type=float, required=True)
    parser.add_argument("--accurate", action="store_true")
    parser.add_argument("--play", type=float, default=1.0,
                        help="seconds of playback between the first picture and the seek")
    parser.add_argument("--video-only", action="store_true")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    Gst.init(None)
    result = play(args)
    # The pipeline gone: its elements' daemon connection closes and the
    # client library writes its stats.
    gc.collect()
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
