#!/usr/bin/env python3
"""Writes a static DASH presentation from clear MP4s (make-clear-clip's):
manifest.mpd, and per representation REP/init.mp4 and REP/N.m4s, one media
segment per fragment (a video key frame), listed by a SegmentTemplate with
a SegmentTimeline.

    dash_presentation.py periods --kid HEX --key HEX [--scheme cenc|cbcs]
                         [--clear-seconds 2] CLEAR.mp4 DIR
        a clear first period (the fragments before --clear-seconds), then an
        encrypted one with the rest; video and audio under the one key
    dash_presentation.py ladder --sd-kid HEX --sd-key HEX --hd-kid HEX --hd-key HEX
                         [--audio-kid HEX --audio-key HEX] [--scheme cenc|cbcs]
                         SD.mp4 HD.mp4 DIR
        one period: two video representations, SD under the SD key and HD
        under the HD key, their segments aligned, and the SD clip's audio
        (under the SD key unless --audio-kid)

Each encrypted adaptation set has a Widevine ContentProtection with the
cenc:pssh (base64 of the whole pssh box) naming every key id it uses; each
encrypted representation names its key in cenc:default_KID.
"""

import argparse
import base64
import os
import struct
import sys
import uuid
import xml.etree.ElementTree as ET

# Run from the source tree: no bytecode cache left beside the tools.
sys.dont_write_bytecode = True
from mp4box import find_path
from package_mp4 import SCHEMES, Packager, parse_key, widevine_pssh

MPD_NS = "urn:mpeg:dash:schema:mpd:2011"
CENC_NS = "urn:mpeg:cenc:2013"
WIDEVINE_URN = "urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"
ET.register_namespace("", MPD_NS)
ET.register_namespace("cenc", CENC_NS)


def mpd(tag):
    return f"{{{MPD_NS}}}{tag}"


def cenc(attribute):
    return f"{{{CENC_NS}}}{attribute}"


def duration(seconds):
    return f"PT{seconds:.3f}S"


def styp():
    brands = b"msdh" + struct.pack(">I", 0) + b"msdh" + b"msix"
    return struct.pack(">I4s", 8 + len(brands), b"styp") + brands


class Representation:
    """One track of a clip, packaged as init segment and media segments of
    the fragments that start in [start, end) s, their decode times counted
    from `start` so that each period's timeline starts at zero."""

    def __init__(self, ident, data, kind, scheme=None, key=None, start=0.0, end=float("inf")):
        self.id, self.kind, self.key = ident, kind, key
        self.packager = Packager(data, scheme, {kind: key} if scheme else None, kinds=(kind,))
        (self.track,) = self.packager.tracks
        self.timescale = self.track.timescale
        shift = round(start * self.timescale)
        self.starts, self.segments, self.timeline = [], [], []
        decode = [0]
        for d in self.track.durations:
            decode.append(decode[-1] + d)
        chosen = [(s, r) for s, r in self.packager.fragments() if start <= s < end]
        for number, (fragment_start, ranges) in enumerate(chosen, 1):
            (_, first, last), = ranges
            time = decode[first] - shift
            self.starts.append(fragment_start)
            self.segments.append(styp() + self.packager.fragment(
                number, fragment_start, ranges, {self.track.id: time}))
            self.timeline.append((time, decode[last] - decode[first]))
        if not self.segments:
            raise ValueError(f"no fragment of {ident} starts in [{start}, {end}) s")
        self.seconds = sum(d for _, d in self.timeline) / self.timescale

    def write(self, directory):
        os.makedirs(os.path.join(directory, self.id), exist_ok=True)
        with open(os.path.join(directory, self.id, "init.mp4"), "wb") as f:
            f.write(self.packager.init())
        for number, segment in enumerate(self.segments, 1):
            with open(os.path.join(directory, self.id, f"{number}.m4s"), "wb") as f:
                f.write(segment)

    def element(self, scheme):
        bandwidth = int(8 * sum(len(s) for s in self.segments) / self.seconds)
        rep = ET.Element(mpd("Representation"), id=self.id, bandwidth=str(bandwidth))
        if self.kind == "video":
            stsd = find_path(self.track.trak, b"mdia", b"minf", b"stbl", b"stsd").payload
            at = stsd.find(b"avcC") + 4  # then version, profile, compatibility, level
            tkhd = self.track.trak.find(b"tkhd").payload
            width, height = (v >> 16 for v in struct.unpack_from(">II", tkhd, len(tkhd) - 8))
            rate = len(self.track.durations) * self.timescale / sum(self.track.durations)
            rep.attrib.update(codecs="avc1." + stsd[at + 1:at + 4].hex(), width=str(width),
                              height=str(height), frameRate=f"{rate:g}")
        else:
            rep.attrib.update(codecs="mp4a.40.2", audioSamplingRate=str(self.timescale))
        if self.key:
            ET.SubElement(rep, mpd("ContentProtection"), {
                "schemeIdUri": "urn:mpeg:dash:mp4protection:2011", "value": scheme,
                cenc("default_KID"): str(uuid.UUID(bytes=self.key.kid))})
        template = ET.SubElement(rep, mpd("SegmentTemplate"), timescale=str(self.timescale),
                                 initialization="$RepresentationID$/init.mp4",
                                 media="$RepresentationID$/$Number$.m4s", startNumber="1")
        timeline = ET.SubElement(template, mpd("SegmentTimeline"))
        for time, length in self.timeline:
            ET.SubElement(timeline, mpd("S"), t=str(time), d=str(length))
        return rep


def adaptation_set(ident, representations, scheme):
    kind = representations[0].kind
    attributes = {"id": str(ident), "contentType": kind, "mimeType": f"{kind}/mp4",
                  "segmentAlignment": "true", "startWithSAP": "1"}
    if kind == "audio":
        attributes["lang"] = "und"
    adaptation = ET.Element(mpd("AdaptationSet"), attributes)
    kids = list(dict.fromkeys(r.key.kid for r in representations if r.key))
    if kids:
        # No value attribute: a demuxer then hands on the whole element,
        # cenc:pssh included, as the protection event's data.
        protection = ET.SubElement(adaptation, mpd("ContentProtection"), schemeIdUri=WIDEVINE_URN)
        if len(kids) == 1:
            protection.set(cenc("default_KID"), str(uuid.UUID(bytes=kids[0])))
        ET.SubElement(protection, cenc("pssh")).text = \
            base64.b64encode(widevine_pssh(kids).encode()).decode()
    for r in representations:
        adaptation.append(r.element(scheme))
    return adaptation


def write(directory, periods, scheme):
    """periods: [(start s, [[Representation, ...] per adaptation set])]."""
    last_start, last_sets = periods[-1]
    total = last_start + max(r.seconds for sets in last_sets for r in sets)
    root = ET.Element(mpd("MPD"), profiles="urn:mpeg:dash:profile:isoff-live:2011", type="static",
                      mediaPresentationDuration=duration(total), minBufferTime="PT2S")
    for number, (start, sets) in enumerate(periods):
        end = periods[number + 1][0] if number + 1 < len(periods) else total
        period = ET.SubElement(root, mpd("Period"), id=f"p{number}", start=duration(start),
                               duration=duration(end - start))
        for ident, representations in enumerate(sets, 1):
            period.append(adaptation_set(ident, representations, scheme))
            for r in representations:
                r.write(directory)
    ET.indent(root)
    ET.ElementTree(root).write(os.path.join(directory, "manifest.mpd"), encoding="UTF-8",
                               xml_declaration=True)


def periods(args):
    with open(args.clear, "rb") as f:
        data = f.read()
    key = parse_key(args.kid, args.key)
    # The encrypted period starts with the first fragment at or past --clear-seconds.
    cut = next((s for s, _ in Packager(data).fragments() if s >= args.clear_seconds), None)
    if not cut:
        raise ValueError(f"no video key frame past 0 s and at or after {args.clear_seconds} s")
    lead = [Representation(f"clear-{k}", data, k, end=cut) for k in ("video", "audio")]
    rest = [Representation(f"{args.scheme}-{k}", data, k, args.scheme, key, start=cut)
            for k in ("video", "audio")]
    write(args.directory, [(0.0, [[lead[0]], [lead[1]]]), (cut, [[rest[0]], [rest[1]]])], args.scheme)


def ladder(args):
    clips = []
    for path in (args.sd, args.hd):
        with open(path, "rb") as f:
            clips.append(f.read())
    sd, hd = parse_key(args.sd_kid, args.sd_key), parse_key(args.hd_kid, args.hd_key)
    audio = parse_key(args.audio_kid, args.audio_key) if args.audio_kid else sd
    videos = [Representation("sd", clips[0], "video", args.scheme, sd),
              Representation("hd", clips[1], "video", args.scheme, hd)]
    if videos[0].starts != videos[1].starts:
        raise ValueError("the SD and HD clips' key frames differ: their segments would not align")
    sound = Representation("audio", clips[0], "audio", args.scheme, audio)
    write(args.directory, [(0.0, [videos, [sound]])], args.scheme)


def main():
    parser = argparse.ArgumentParser(description="Writes a static DASH presentation from clear MP4s.")
    modes = parser.add_subparsers(dest="mode", required=True)
    one = modes.add_parser("periods", help="a clear period, then an encrypted one")
    one.add_argument("--kid", required=True)
    one.add_argument("--key", required=True)
    one.add_argument("--clear-seconds", type=float, default=2.0)
    one.add_argument("clear")
    two = modes.add_parser("ladder", help="SD and HD video under keys of their own, and audio")
    for name in ("--sd-kid", "--sd-key", "--hd-kid", "--hd-key"):
        two.add_argument(name, required=True)
    two.add_argument("--audio-kid")
    two.add_argument("--audio-key")
    two.add_argument("sd")
    two.add_argument("hd")
    for mode in (one, two):
        mode.add_argument("--scheme", choices=SCHEMES, default="cenc")
        mode.add_argument("directory")
    args = parser.parse_args()
    if args.mode == "ladder" and (args.audio_kid is None) != (args.audio_key is None):
        parser.error("--audio-kid and --audio-key go together")
    os.makedirs(args.directory, exist_ok=True)
    try:
        (periods if args.mode == "periods" else ladder)(args)
    except ValueError as e:
        sys.exit(f"dash_presentation.py: {e}")


if __name__ == "__main__":
    main()
