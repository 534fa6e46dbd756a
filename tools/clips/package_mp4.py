#!/usr/bin/env python3
"""Encrypts a clear MP4 (FFmpeg's H.264 or VP9, + AAC) as a fragmented file
the way streaming services ship it, which FFmpeg cannot write: 'cenc' or
'cbcs', a key per track, and optionally a clear lead.

One fragment per video key frame. 'cenc': AES-CTR, 8-byte IVs, each H.264
NAL unit a subsample. 'cbcs': AES-CBC with a constant IV, video in the 1:9
pattern over its subsamples, audio whole (every complete block). VP9 in
either scheme: each frame of a superframe a subsample, its uncompressed
header clear and the rest protected in whole blocks, the superframe index
clear in a subsample of its own (vp9_frames.py). Fragments
that start before the clear lead's end are left clear, marked as such by a
'seig' sample group in their traf and carrying no senc, saiz or saio.
moov holds one Widevine pssh naming every key id.

    package_mp4.py --scheme cenc|cbcs --kid HEX --key HEX
                   [--audio-kid HEX --audio-key HEX] [--clear-lead SECONDS]
                   CLEAR.mp4 ENCRYPTED.mp4
"""

import argparse
import hashlib
import struct
import sys
from collections import namedtuple

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# Run from the source tree: no bytecode cache left beside the tools.
sys.dont_write_bytecode = True
import vp9_frames
from mp4box import Box, add_mvex, cut, find_path, fragmented_file, full_box, moof_and_mdat, tracks_of

WIDEVINE_SYSTEM_ID = bytes.fromhex("edef8ba979d64acea3c827dcd51d21ed")
SCHEMES = ("cenc", "cbcs")
# Bytes of each slice NAL unit (after its length) left clear, so that its
# header and the start of its slice header stay readable to a parser
# (--clear-slice-head changes it).
CLEAR_SLICE_HEAD = 32
VIDEO_PATTERN = (1, 9)
# Subsample counts of clear bytes are 16-bit.
MAX_CLEAR = 0xFFFF

Key = namedtuple("Key", "kid key")


def parse_key(kid, key):
    kid, key = bytes.fromhex(kid), bytes.fromhex(key)
    if len(kid) != 16 or len(key) != 16:
        raise ValueError("key ids and keys are 16 bytes (32 hex digits) each")
    return Key(kid, key)


def nal_subsamples(sample, length_size, scheme, clear_head=CLEAR_SLICE_HEAD):
    """(clear, protected) byte counts for an H.264 sample, a subsample per NAL
    unit: slices protected past their head, every other NAL unit clear (and
    merged into the next subsample's clear bytes). 'cenc' protects whole
    blocks only; in 'cbcs' a trailing partial block stays clear by itself."""
    pairs, clear, at = [], 0, 0
    while at < len(sample):
        size = int.from_bytes(sample[at:at + length_size], "big")
        if size == 0 or at + length_size + size > len(sample):
            raise ValueError(f"bad NAL unit length {size} at {at} of a {len(sample)}-byte sample")
        protected = 0
        if 1 <= sample[at + length_size] & 0x1F <= 5 and size > clear_head:
            protected = size - clear_head
            if scheme == "cenc":
                protected -= protected % 16
        clear += length_size + size - protected
        if protected:
            pairs.append((clear, protected))
            clear = 0
        at += length_size + size
    if clear:
        pairs.append((clear, 0))
    split = []
    for clear, protected in pairs:
        while clear > MAX_CLEAR:
            split.append((MAX_CLEAR, 0))
            clear -= MAX_CLEAR
        split.append((clear, protected))
    return split


def protected_spans(pairs, size):
    """(start, length) of each protected range; the whole sample without subsamples."""
    if pairs is None:
        return [(0, size)]
    spans, at = [], 0
    for clear, protected in pairs:
        at += clear
        if protected:
            spans.append((at, protected))
        at += protected
    return spans


def encrypt_ctr(key, iv, sample, spans):
    """'cenc': one keystream runs on through all protected ranges of a sample."""
    out = bytearray(sample)
    data = Cipher(algorithms.AES(key), modes.CTR(iv.ljust(16, b"\0"))).encryptor().update(
        b"".join(sample[a:a + n] for a, n in spans))
    at = 0
    for start, length in spans:
        out[start:start + length] = data[at:at + length]
        at += length
    return bytes(out)


def encrypt_cbc_pattern(key, iv, sample, spans, crypt, skip):
    """'cbcs': in each protected range the IV starts over; its encrypted blocks
    (`crypt` of every `crypt + skip`, all of them for 0:0) chain through each
    other, the skipped ones and a trailing partial block are left clear."""
    out = bytearray(sample)
    for start, length in spans:
        blocks = [start + 16 * i for i in range(length // 16)
                  if crypt == 0 or i % (crypt + skip) < crypt]
        if not blocks:
            continue
        data = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor().update(
            b"".join(sample[b:b + 16] for b in blocks))
        for n, b in enumerate(blocks):
            out[b:b + 16] = data[16 * n:16 * n + 16]
    return bytes(out)


class Protection:
    """How one track is encrypted: its sample entry's sinf, and each sample's
    stored bytes and auxiliary information (senc entry)."""

    def __init__(self, track, scheme, key, clear_head=CLEAR_SLICE_HEAD):
        self.track, self.scheme, self.key, self.clear_head = track, scheme, key, clear_head
        # Derived rather than random, so that a clip packs to the same bytes
        # every time; distinct per track, so two tracks under one key never
        # share a 'cenc' keystream.
        seed = hashlib.sha256(b"iv" + key.kid + struct.pack(">I", track.id)).digest()
        self.constant_iv = seed[:16]
        self.iv_base = int.from_bytes(seed[16:24], "big")
        self.pattern = VIDEO_PATTERN if track.video else (0, 0)
        self.format = sample_entry_kind(track)
        self.length_size = avc_length_size(track) if self.format in AVC_ENTRIES else None
        # VP9 frames may take their size from frames before them.
        self.vp9_headers = vp9_frames.HeaderReader() if self.format == b"vp09" else None
        if track.video and self.length_size is None and self.vp9_headers is None:
            raise ValueError(f"the video track is neither H.264 nor VP9 ({self.format.decode()!r})")

    def tenc(self):
        if self.scheme == "cenc":
            return full_box(b"tenc", 0, 0, struct.pack(">BBBB", 0, 0, 1, 8) + self.key.kid)
        crypt, skip = self.pattern
        return full_box(b"tenc", 1, 0, struct.pack(">BBBB", 0, crypt << 4 | skip, 1, 0) + self.key.kid +
                        struct.pack(">B", 16) + self.constant_iv)

    def sinf(self, original_format):
        return Box(b"sinf", children=[
            Box(b"frma", original_format),
            full_box(b"schm", 0, 0, self.scheme.encode() + struct.pack(">I", 0x00010000)),
            Box(b"schi", children=[self.tenc()])])

    def protect(self, index):
        """A sample's encrypted bytes and its senc entry (b"" when it has none)."""
        sample = self.track.samples[index]
        pairs = None
        if self.vp9_headers:
            pairs = vp9_frames.subsamples(sample, self.vp9_headers)
        elif self.track.video:
            pairs = nal_subsamples(sample, self.length_size, self.scheme, self.clear_head)
        spans = protected_spans(pairs, len(sample))
        subsamples = b"" if pairs is None else \
            struct.pack(">H", len(pairs)) + b"".join(struct.pack(">HI", c, p) for c, p in pairs)
        if self.scheme == "cenc":
            iv = ((self.iv_base + index) % (1 << 64)).to_bytes(8, "big")
            return encrypt_ctr(self.key.key, iv, sample, spans), iv + subsamples
        return encrypt_cbc_pattern(self.key.key, self.constant_iv, sample, spans, *self.pattern), subsamples

    def carries_senc(self):
        """Whether fragments carry senc: not for whole-sample 'cbcs', whose
        entries would all be empty."""
        return self.scheme == "cenc" or self.track.video


AVC_ENTRIES = (b"avc1", b"avc3")


def sample_entry_kind(track):
    stsd = find_path(track.trak, b"mdia", b"minf", b"stbl", b"stsd").payload
    return struct.unpack_from(">4s", stsd, 12)[0]


def avc_length_size(track):
    stsd = find_path(track.trak, b"mdia", b"minf", b"stbl", b"stsd").payload
    at = stsd.find(b"avcC")
    if at < 0:
        raise ValueError("the video track is not H.264 ('avcC' missing)")
    return (stsd[at + 8] & 3) + 1


def protect_sample_entry(stsd, sinf):
    """stsd with its (only) sample entry renamed encv/enca and given sinf."""
    count = struct.unpack_from(">I", stsd.payload, 4)[0]
    if count != 1:
        raise ValueError(f"{count} sample entries; one expected")
    size, kind = struct.unpack_from(">I4s", stsd.payload, 8)
    entry = stsd.payload[16:8 + size]
    renamed = b"encv" if kind in AVC_ENTRIES + (b"vp09",) else b"enca"
    body = entry + sinf(kind).encode()
    stsd.payload = stsd.payload[:8] + struct.pack(">I4s", 8 + len(body), renamed) + body + \
        stsd.payload[8 + size:]


def widevine_pssh(kids):
    """A Widevine pssh box, its data a protobuf with each key id as field 2."""
    data = b"".join(b"\x12\x10" + kid for kid in kids)
    return full_box(b"pssh", 0, 0, WIDEVINE_SYSTEM_ID + struct.pack(">I", len(data)) + data)


def seig_clear(count):
    """A traf's sample group saying its `count` samples are not protected."""
    sgpd = full_box(b"sgpd", 1, 0, b"seig" + struct.pack(">II", 20, 1) +
                    struct.pack(">BBBB", 0, 0, 0, 0) + bytes(16))
    # 0x10000 + 1: the first entry of the traf's own sgpd.
    sbgp = full_box(b"sbgp", 0, 0, b"seig" + struct.pack(">III", 1, count, 0x10001))
    return [sbgp, sgpd]


class Packager:
    """A clear file's tracks (of the kinds asked for) as an init segment and
    fragments, encrypted under `keys` ({"video": Key, "audio": Key}) unless
    `scheme` is None."""

    def __init__(self, data, scheme=None, keys=None, clear_lead=0.0, kinds=("video", "audio"),
                 clear_head=CLEAR_SLICE_HEAD):
        if scheme not in SCHEMES + (None,):
            raise ValueError(f"unknown scheme {scheme}")
        self.top, self.moov, all_tracks = tracks_of(data)
        if not any(t.video for t in all_tracks):
            raise ValueError("no video track: fragments are cut at its key frames")
        self.fragments_all = cut(all_tracks)
        kind = lambda t: "video" if t.video else "audio"
        self.tracks = [t for t in all_tracks if kind(t) in kinds]
        if not self.tracks:
            raise ValueError(f"no {' or '.join(kinds)} track")
        self.clear_lead = clear_lead
        self.protections = {}
        if scheme:
            keys = keys or {}
            for t in self.tracks:
                if kind(t) not in keys:
                    raise ValueError(f"no key for the {kind(t)} track")
                self.protections[t.id] = Protection(t, scheme, keys[kind(t)], clear_head)
        self.moov.children = [c for c in self.moov.children
                              if c.kind != b"trak" or any(c is t.trak for t in self.tracks)]
        for t in self.tracks:
            t.empty_tables()
            if t.id in self.protections:
                stsd = find_path(t.trak, b"mdia", b"minf", b"stbl", b"stsd")
                protect_sample_entry(stsd, self.protections[t.id].sinf)
        add_mvex(self.moov, self.tracks)
        kids = list(dict.fromkeys(p.key.kid for p in self.protections.values()))
        if kids:
            self.moov.children.append(widevine_pssh(kids))

    def init(self):
        return b"".join(b.encode() for b in self.top if b.kind == b"ftyp") + self.moov.encode()

    def fragments(self):
        """Per fragment: its start in seconds, and its (track, first, last)
        sample ranges of the tracks packaged here."""
        chosen, times = [], None
        for ranges in self.fragments_all:
            video, first, _ = next(r for r in ranges if r[0].video)
            times = times or video.start_times()
            mine = [r for r in ranges if r[0] in self.tracks]
            if mine:
                chosen.append((times[first], mine))
        return chosen

    def fragment(self, sequence, start, ranges, decode_times):
        """One fragment's moof and mdat; clear when it starts within the lead."""
        clear = start < self.clear_lead
        protected = {}
        for t, a, b in ranges:
            if t.id in self.protections and not clear:
                for i in range(a, b):
                    protected[t.id, i] = self.protections[t.id].protect(i)

        def payload(track, i):
            return protected[track.id, i][0] if (track.id, i) in protected else track.samples[i]

        def tail(track, first, last, at):
            protection = self.protections.get(track.id)
            if protection is None:
                return []
            if clear:
                return seig_clear(last - first)
            if not protection.carries_senc():
                return []
            aux = [protected[track.id, i][1] for i in range(first, last)]
            senc = full_box(b"senc", 0, 2 if track.video else 0,
                            struct.pack(">I", len(aux)) + b"".join(aux))
            sizes = {len(a) for a in aux}
            if len(sizes) == 1:
                saiz = full_box(b"saiz", 0, 0, struct.pack(">BI", sizes.pop(), len(aux)))
            else:
                saiz = full_box(b"saiz", 0, 0, struct.pack(">BI", 0, len(aux)) + bytes(len(a) for a in aux))
            # saio: the first entry in senc, from the moof's start: past senc's
            # header, version and flags, and count.
            saio = full_box(b"saio", 0, 0, struct.pack(">II", 1, at + 8 + 4 + 4))
            return [senc, saiz, saio]

        return moof_and_mdat(sequence, ranges, decode_times, tail, payload)

    def file(self):
        """The whole fragmented file, with mfra at its end."""
        starts, fragments = zip(*self.fragments())
        return fragmented_file(self.init(), self.tracks, fragments, lambda sequence, ranges, decode:
                               self.fragment(sequence, starts[sequence - 1], ranges, decode))


def main():
    parser = argparse.ArgumentParser(description="Encrypts a clear MP4 as a fragmented 'cenc' or 'cbcs' file.")
    parser.add_argument("--scheme", choices=SCHEMES, default="cenc")
    parser.add_argument("--kid", required=True, help="key id, 32 hex digits (video, and audio unless --audio-kid)")
    parser.add_argument("--key", required=True, help="key, 32 hex digits")
    parser.add_argument("--audio-kid")
    parser.add_argument("--audio-key")
    parser.add_argument("--clear-lead", type=float, default=0.0, metavar="SECONDS",
                        help="leave the fragments that start before this clear")
    parser.add_argument("--clear-slice-head", type=int, default=CLEAR_SLICE_HEAD, metavar="BYTES",
                        help="bytes of each slice left clear; 0 hides even its NAL header")
    parser.add_argument("clear")
    parser.add_argument("encrypted")
    args = parser.parse_args()
    if (args.audio_kid is None) != (args.audio_key is None):
        parser.error("--audio-kid and --audio-key go together")
    if args.clear_slice_head < 0:
        parser.error("--clear-slice-head is a number of bytes")
    try:
        video = parse_key(args.kid, args.key)
        audio = parse_key(args.audio_kid, args.audio_key) if args.audio_kid else video
        with open(args.clear, "rb") as f:
            data = f.read()
        packager = Packager(data, args.scheme, {"video": video, "audio": audio}, args.clear_lead,
                            clear_head=args.clear_slice_head)
        if args.audio_kid and all(t.video for t in packager.tracks):
            raise ValueError("--audio-kid for a file without audio")
        output = packager.file()
    except ValueError as e:
        parser.exit(1, f"package_mp4.py: {e}\n")
    with open(args.encrypted, "wb") as f:
        f.write(output)


if __name__ == "__main__":
    main()
