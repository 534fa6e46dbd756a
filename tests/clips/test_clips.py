#!/usr/bin/env python3
"""The clip packager (tools/clips/package_mp4.py, make-encrypted-clip's
--codec vp9, --scheme, --audio-kid/--audio-key and --clear-lead) and the
DASH maker (tools/clips/make-dash): FFmpeg, another implementation, must
decrypt what they write back to the clear clip, picture for picture and
packet for packet; the boxes must say what players rely on (tenc, seig
groups, senc, saiz and saio, pssh); VP9 frame headers and superframe
indexes must stay clear where FFmpeg's own parser says they lie; and
dashdemux2 with qtdemux must play the clear period and hand the encrypted
streams on as such.

    test_clips.py [unittest args]

Exits 77 (skipped) without ffmpeg or a python3 with 'cryptography'.
"""

import base64
import functools
import http.server
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import uuid
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools", "clips")
sys.path.insert(0, TOOLS)
import mp4box  # noqa: E402
import vp9_frames  # noqa: E402

SKIP = 77
WIDEVINE_SYSTEM_ID = bytes.fromhex("edef8ba979d64acea3c827dcd51d21ed")
VIDEO = ("0102030405060708090a0b0c0d0e0f10", "00112233445566778899aabbccddeeff")
AUDIO = ("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "f0e0d0c0b0a090807060504030201000")
MPD = "{urn:mpeg:dash:schema:mpd:2011}"
CENC = "{urn:mpeg:cenc:2013}"


def python_with(module):
    for python in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([python, "-c", f"import {module}"], capture_output=True).returncode == 0:
            return python
    return None


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def framemd5(path, stream, key=None):
    """FFmpeg's listing: decoded pictures for "v", packets as stored for "a"."""
    decrypt = ["-decryption_key", key, "-fflags", "+ignidx"] if key else []
    select = ["-map", "0:v", "-fps_mode", "passthrough", "-pix_fmt", "yuv420p"] if stream == "v" else \
        ["-map", "0:a", "-c", "copy"]
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-threads", "1"] + decrypt +
                         ["-i", path] + select + ["-f", "framemd5", "-"],
                         capture_output=True, text=True).stdout
    return [line.split(",")[5].strip() for line in out.splitlines() if line and not line.startswith("#")]


# What the tests read back: the sample entries of moov, and per fragment
# each traf's boxes and samples as stored.

class Entry:
    """A track's sample entry and its protection (sinf) boxes."""

    def __init__(self, trak):
        self.video = mp4box.find_path(trak, b"mdia", b"minf", b"vmhd") is not None
        stsd = mp4box.find_path(trak, b"mdia", b"minf", b"stbl", b"stsd").payload
        size, self.kind = struct.unpack_from(">I4s", stsd, 8)
        fields = 78 if self.video else 28
        children = mp4box.parse(stsd[8:8 + size], 8 + fields)
        sinf = next(c for c in children if c.kind == b"sinf")
        self.original = sinf.find(b"frma").payload
        self.scheme = sinf.find(b"schm").payload[4:8].decode()
        tenc = sinf.find(b"schi").find(b"tenc").payload
        self.tenc_version = tenc[0]
        self.pattern = (tenc[5] >> 4, tenc[5] & 15)
        self.iv_size = tenc[7]
        self.kid = tenc[8:24].hex()
        self.constant_iv = tenc[25:25 + tenc[24]] if self.iv_size == 0 else None


class Traf:
    def __init__(self, box, moof_offset, traf_offset, data):
        self.box = box
        self.id = struct.unpack_from(">I", box.find(b"tfhd").payload, 4)[0]
        trun = box.find(b"trun").payload
        count, data_offset = struct.unpack_from(">Ii", trun, 4)
        sizes = [struct.unpack_from(">I", trun, 12 + 16 * i + 4)[0] for i in range(count)]
        self.samples, at = [], moof_offset + data_offset
        for size in sizes:
            self.samples.append(data[at:at + size])
            at += size
        self.kinds = [c.kind for c in box.children]
        # Where senc's entries start in the file, for saio to point at.
        self.senc_entries = None
        at = traf_offset + 8
        for child in box.children:
            if child.kind == b"senc":
                self.senc_entries = at + 8 + 8
            at += len(child.encode())
        self.moof_offset = moof_offset

    def senc(self, iv_size):
        """Per sample (IV, [(clear, protected)] or None)."""
        payload = self.box.find(b"senc").payload
        flags, count = struct.unpack_from(">II", payload)
        entries, at = [], 8
        for _ in range(count):
            iv = payload[at:at + iv_size]
            at += iv_size
            pairs = None
            if flags & 2:
                n = struct.unpack_from(">H", payload, at)[0]
                pairs = [struct.unpack_from(">HI", payload, at + 2 + 6 * i) for i in range(n)]
                at += 2 + 6 * n
            entries.append((iv, pairs))
        return entries


class Packaged:
    """A fragmented file as the packager wrote it."""

    def __init__(self, data):
        self.data = data
        top, at, self.fragments = mp4box.parse(data), 0, []
        self.head = b""
        for box in top:
            encoded = box.encode()
            if box.kind == b"moov":
                self.moov = box
                self.entries = {struct.unpack_from(">I", t.find(b"tkhd").payload, 12)[0]: Entry(t)
                                for t in box.find_all(b"trak")}
            if box.kind in (b"ftyp", b"moov"):
                self.head += encoded
            if box.kind == b"moof":
                trafs, inner = [], at + 8
                for child in box.children:
                    if child.kind == b"traf":
                        trafs.append(Traf(child, at, inner, data))
                    inner += len(child.encode())
                self.fragments.append([trafs, encoded])
            elif box.kind == b"mdat" and self.fragments:
                self.fragments[-1][1] += encoded
            at += len(encoded)

    def pssh_kids(self):
        (pssh,) = self.moov.find_all(b"pssh")
        return widevine_kids(pssh.payload)

    def without_lead(self):
        """The file without its clear fragments, which FFmpeg, reading no
        seig, would take for encrypted."""
        return self.head + b"".join(encoded for trafs, encoded in self.fragments
                                    if b"sgpd" not in trafs[0].kinds)


def widevine_kids(payload):
    """The key ids of a version 0 Widevine pssh (payload after the box header)."""
    assert payload[:4] == bytes(4) and payload[4:20] == WIDEVINE_SYSTEM_ID
    size = struct.unpack_from(">I", payload, 20)[0]
    data, kids = payload[24:24 + size], []
    while data:
        assert data[:2] == b"\x12\x10", data.hex()
        kids.append(data[2:18].hex())
        data = data[18:]
    return kids


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="widevined-clips-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.directory, name)


class PackagerTest(Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Two slices a picture: several slice NAL units in a sample. Key frames
        # at 0 and 2 s: two fragments, the first of them the clear lead.
        cls.clear = os.path.join(cls.directory, "clear.mp4")
        run(os.path.join(TOOLS, "make-clear-clip"), "--size", "320x180", "--seconds", "3.5", "--audio",
            "--slices", "2", cls.clear)
        with open(cls.clear, "rb") as f:
            cls.clear_samples = {t.id: t.samples for t in mp4box.tracks_of(f.read())[2]}
        cls.reference = {s: framemd5(cls.clear, s) for s in "va"}

    def package(self, name, scheme, two_keys, lead):
        audio = AUDIO if two_keys else VIDEO
        command = [PYTHON, os.path.join(TOOLS, "package_mp4.py"), "--scheme", scheme,
                   "--kid", VIDEO[0], "--key", VIDEO[1], "--clear-lead", str(lead)]
        if two_keys:
            command += ["--audio-kid", AUDIO[0], "--audio-key", AUDIO[1]]
        run(*command, self.clear, self.path(name))
        with open(self.path(name), "rb") as f:
            return Packaged(f.read()), {"v": VIDEO, "a": audio}

    def test_ffmpeg_decrypts_to_the_clear_clip(self):
        for scheme in ("cenc", "cbcs"):
            for two_keys in (False, True):
                for lead in (0, 1.5):
                    with self.subTest(scheme=scheme, two_keys=two_keys, lead=lead):
                        self.check(scheme, two_keys, lead)

    def check(self, scheme, two_keys, lead):
        name = f"{scheme}-{int(two_keys)}-{lead}.mp4"
        packaged, keys = self.package(name, scheme, two_keys, lead)
        self.assertEqual(packaged.pssh_kids(), [VIDEO[0], AUDIO[0]] if two_keys else [VIDEO[0]])
        lead_samples = {"v": 0, "a": 0}
        for trafs, _ in packaged.fragments:
            for traf in trafs:
                entry = packaged.entries[traf.id]
                stream = "v" if entry.video else "a"
                self.assert_entry(entry, scheme, keys[stream][0])
                if b"sgpd" in traf.kinds:
                    first = lead_samples[stream]
                    self.assert_clear_lead(traf, self.clear_samples[traf.id][first:first + len(traf.samples)])
                    lead_samples[stream] += len(traf.samples)
                else:
                    self.assert_protected(traf, entry, scheme)
        self.assertEqual(lead_samples["v"] > 0, lead > 0, "fragments left clear")

        # FFmpeg decrypts the rest; its listing must be the clear clip's from the
        # lead's end on (the GOPs are closed: nothing before it is needed).
        rest = self.path("rest-" + name)
        with open(rest, "wb") as f:
            f.write(packaged.without_lead())
        for stream in "va":
            got = framemd5(rest, stream, keys[stream][1])
            self.assertEqual(got, self.reference[stream][lead_samples[stream]:], f"{stream} after the lead")
            self.assertGreater(len(got), 0)

    def assert_entry(self, entry, scheme, kid):
        self.assertEqual((entry.scheme, entry.kid), (scheme, kid))
        self.assertEqual(entry.kind, b"encv" if entry.video else b"enca")
        self.assertEqual(entry.original, b"avc1" if entry.video else b"mp4a")
        if scheme == "cenc":
            self.assertEqual((entry.tenc_version, entry.iv_size), (0, 8))
        else:
            self.assertEqual((entry.tenc_version, entry.iv_size, len(entry.constant_iv)), (1, 0, 16))
            self.assertEqual(entry.pattern, (1, 9) if entry.video else (0, 0))

    def assert_clear_lead(self, traf, clear):
        """seig with isProtected 0 for all samples, nothing else, and the bytes as they were."""
        self.assertNotIn(b"senc", traf.kinds)
        self.assertNotIn(b"saiz", traf.kinds)
        self.assertNotIn(b"saio", traf.kinds)
        sgpd = traf.box.find(b"sgpd").payload
        self.assertEqual(sgpd[:16], b"\x01\x00\x00\x00seig" + struct.pack(">II", 20, 1))
        self.assertEqual(sgpd[18], 0, "isProtected")
        sbgp = traf.box.find(b"sbgp").payload
        self.assertEqual(sbgp[4:8], b"seig")
        self.assertEqual(struct.unpack_from(">III", sbgp, 8), (1, len(traf.samples), 0x10001))
        self.assertEqual(len(traf.samples), len(clear))
        self.assertEqual([i for i, (a, b) in enumerate(zip(traf.samples, clear)) if a != b], [],
                         "lead samples that differ from the clear clip's")

    def assert_protected(self, traf, entry, scheme):
        self.assertNotIn(b"sgpd", traf.kinds)
        if scheme == "cbcs" and not entry.video:
            self.assertNotIn(b"senc", traf.kinds, "whole-sample cbcs: every entry would be empty")
            return
        entries = traf.senc(entry.iv_size)
        self.assertEqual(len(entries), len(traf.samples))
        saiz = traf.box.find(b"saiz").payload
        default, count = struct.unpack_from(">BI", saiz, 4)
        sizes = [default] * count if default else list(saiz[9:])
        self.assertEqual(sizes, [len(iv) + (2 + 6 * len(p) if p is not None else 0) for iv, p in entries])
        saio = traf.box.find(b"saio").payload
        self.assertEqual(struct.unpack_from(">II", saio, 4), (1, traf.senc_entries - traf.moof_offset))
        if scheme == "cenc":
            self.assertEqual(len({iv for iv, _ in entries}), len(entries), "an IV used twice")
        for (iv, pairs), sample in zip(entries, traf.samples):
            if not entry.video:
                self.assertIsNone(pairs)
                continue
            self.assertEqual(sum(c + p for c, p in pairs), len(sample))
            if scheme == "cenc":
                self.assertEqual([p % 16 for _, p in pairs], [0] * len(pairs))

    def test_cbcs_leaves_skipped_blocks_and_partial_tails_clear(self):
        """Independent of any decrypter: in each protected range only the first
        whole block of every ten (video) or every whole block (audio) changed."""
        packaged, _ = self.package("pattern.mp4", "cbcs", False, 0)
        position = {}
        for trafs, _ in packaged.fragments:
            for traf in trafs:
                entry = packaged.entries[traf.id]
                entries = traf.senc(0) if entry.video else [(b"", None)] * len(traf.samples)
                first = position.get(traf.id, 0)
                position[traf.id] = first + len(traf.samples)
                for (_, pairs), stored, clear in zip(entries, traf.samples, self.clear_samples[traf.id][first:]):
                    blocks, at = [], 0
                    for c, p in pairs or [(0, len(stored))]:
                        blocks += [at + c + 16 * n for n in range(p // 16) if not entry.video or n % 10 == 0]
                        at += c + p
                    mask = bytearray(len(stored))
                    for b in blocks:
                        mask[b:b + 16] = b"\1" * 16
                    outside = [i for i, (s, c) in enumerate(zip(stored, clear)) if s != c and not mask[i]]
                    self.assertEqual(outside, [], "bytes changed outside the pattern's blocks")
                    self.assertEqual([b for b in blocks if stored[b:b + 16] == clear[b:b + 16]], [],
                                     "blocks of the pattern left clear")

    def test_make_encrypted_clip_hands_its_new_options_to_the_packager(self):
        clear, encrypted = self.path("maker-clear.mp4"), self.path("maker.mp4")
        run(os.path.join(TOOLS, "make-encrypted-clip"), "--kid", VIDEO[0], "--key", VIDEO[1],
            "--size", "160x90", "--frames", "60", "--audio", "--scheme", "cbcs",
            "--audio-kid", AUDIO[0], "--audio-key", AUDIO[1], "--clear-lead", "1", clear, encrypted)
        with open(encrypted, "rb") as f:
            packaged = Packaged(f.read())
        self.assertEqual({(e.scheme, e.kid) for e in packaged.entries.values()},
                         {("cbcs", VIDEO[0]), ("cbcs", AUDIO[0])})
        self.assertEqual([b"sgpd" in trafs[0].kinds for trafs, _ in packaged.fragments], [True, False])

    def test_refusals(self):
        maker = os.path.join(TOOLS, "make-encrypted-clip")
        packager = [PYTHON, os.path.join(TOOLS, "package_mp4.py")]
        video_only = self.path("video-only.mp4")
        run(os.path.join(TOOLS, "make-clear-clip"), "--size", "160x90", "--frames", "5", video_only)
        cases = [
            ("unknown scheme", [maker, "--kid", VIDEO[0], "--key", VIDEO[1], "--scheme", "cbc1", "a", "b"]),
            ("one output file, the audio's key given",
             [maker, "--kid", VIDEO[0], "--key", VIDEO[1], "--audio-kid", AUDIO[0], "--audio-key", AUDIO[1], "a"]),
            ("audio key id without its key",
             [maker, "--kid", VIDEO[0], "--key", VIDEO[1], "--audio-kid", AUDIO[0], "a", "b"]),
            ("clear lead not a number", [maker, "--kid", VIDEO[0], "--key", VIDEO[1], "--clear-lead", "x", "a", "b"]),
            ("short key", packager + ["--kid", VIDEO[0], "--key", "0011", self.clear, self.path("x.mp4")]),
            ("an H.264 option for VP9", [maker, "--kid", VIDEO[0], "--key", VIDEO[1], "--codec", "vp9",
                                         "--slices", "2", "a", "b"]),
            ("unknown codec", [maker, "--kid", VIDEO[0], "--key", VIDEO[1], "--codec", "av1", "a", "b"]),
            ("audio key for a file without audio",
             packager + ["--kid", VIDEO[0], "--key", VIDEO[1], "--audio-kid", AUDIO[0], "--audio-key", AUDIO[1],
                         video_only, self.path("x.mp4")]),
        ]
        for name, command in cases:
            with self.subTest(name):
                result = subprocess.run(command, capture_output=True, text=True)
                self.assertNotEqual(result.returncode, 0)
                self.assertTrue(result.stderr.strip())
        self.assertFalse(os.path.exists(self.path("x.mp4")))


def vp9_header_sizes(path):
    """Per video sample, the uncompressed header size of each of its frames,
    as FFmpeg's own VP9 parser (the trace_headers filter) reads them: the
    header ends, byte-aligned, after the last syntax element it prints."""
    out = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-i", path, "-map", "0:v", "-c", "copy",
                          "-bsf:v", "trace_headers", "-f", "null", "-"], capture_output=True, text=True).stderr
    samples, in_frame = [], False
    for line in out.splitlines():
        element = re.search(r"\] (Packet:|Frame$|Superframe Index$|(\d+)\s+\S+\s+([01]*) = )", line)
        if not element:
            continue
        if element.group(1) == "Packet:":
            samples.append([])
        elif element.group(1) in ("Frame", "Superframe Index"):
            in_frame = element.group(1) == "Frame"
            if in_frame:
                samples[-1].append(0)
        elif in_frame:
            end = int(element.group(2)) + len(element.group(3))
            samples[-1][-1] = max(samples[-1][-1], (end + 7) // 8)
    return samples


class Vp9PackagerTest(Fixture):
    """VP9 from make-encrypted-clip --codec vp9: a subsample per frame of a
    superframe, the frame's uncompressed header clear, whole blocks after it
    protected, the superframe index clear in a subsample of its own."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.clips = {}
        for scheme in ("cenc", "cbcs"):
            clear, encrypted = (os.path.join(cls.directory, f"vp9-{scheme}{kind}.mp4") for kind in ("-clear", ""))
            run(os.path.join(TOOLS, "make-encrypted-clip"), "--kid", VIDEO[0], "--key", VIDEO[1], "--codec", "vp9",
                "--scheme", scheme, "--size", "320x180", "--seconds", "2", "--audio", clear, encrypted)
            with open(clear, "rb") as f:
                samples = next(t for t in mp4box.tracks_of(f.read())[2] if t.video).samples
            with open(encrypted, "rb") as f:
                cls.clips[scheme] = (clear, encrypted, samples, Packaged(f.read()))

    def test_ffmpeg_decrypts_to_the_clear_clip(self):
        for scheme, (clear, encrypted, _, packaged) in self.clips.items():
            with self.subTest(scheme):
                (entry,) = [e for e in packaged.entries.values() if e.video]
                self.assertEqual((entry.kind, entry.original, entry.scheme), (b"encv", b"vp09", scheme))
                for stream in "va":
                    reference = framemd5(clear, stream)
                    self.assertGreater(len(reference), 0)
                    self.assertEqual(framemd5(encrypted, stream, VIDEO[1]), reference, stream)
                self.assertNotEqual(framemd5(encrypted, "v", AUDIO[1]), framemd5(clear, "v"), "left clear")

    def test_headers_and_superframe_indexes_stay_clear(self):
        for scheme, (clear, _, samples, packaged) in self.clips.items():
            with self.subTest(scheme):
                headers = vp9_header_sizes(clear)
                self.assertEqual(len(headers), len(samples))
                self.assertGreater(sum(len(h) > 1 for h in headers), 0, "no superframe in the clip")
                (track,) = [i for i, e in packaged.entries.items() if e.video]
                stored, entries = [], []
                for trafs, _ in packaged.fragments:
                    for traf in trafs:
                        if traf.id == track:
                            stored += traf.samples
                            entries += traf.senc(8 if scheme == "cenc" else 0)
                self.assertEqual(len(stored), len(samples))
                for n, ((_, pairs), sample, original, sizes) in enumerate(zip(entries, stored, samples, headers)):
                    frames, index = vp9_frames.superframe(original)
                    self.assertEqual([size for _, size in frames] if index else [len(original)],
                                     [c + p for c, p in pairs[:len(frames)]], f"sample {n}: a subsample per frame")
                    self.assertEqual(pairs[len(frames):], [(index, 0)] if index else [], f"sample {n}: the index")
                    for (clear_bytes, protected), header in zip(pairs, sizes):
                        self.assertEqual(protected % 16, 0, f"sample {n}")
                        self.assertGreaterEqual(clear_bytes, header, f"sample {n}: header not clear")
                        if protected:
                            self.assertLess(clear_bytes, header + 16, f"sample {n}: more clear than a block")
                    at, changed = 0, []
                    for clear_bytes, protected in pairs:
                        changed.append(sample[at:at + clear_bytes] != original[at:at + clear_bytes])
                        at += clear_bytes + protected
                    self.assertEqual(changed, [False] * len(pairs), f"sample {n}: clear bytes changed")


class Presentation:
    """A make-dash directory: its manifest and each representation's segments."""

    def __init__(self, directory):
        self.directory = directory
        self.root = ET.parse(os.path.join(directory, "manifest.mpd")).getroot()

    def periods(self):
        return self.root.findall(MPD + "Period")

    def joined(self, representation):
        """Init segment and media segments in one file, as FFmpeg reads them."""
        ident = representation.get("id")
        count = len(representation.find(f"{MPD}SegmentTemplate/{MPD}SegmentTimeline"))
        parts = ["init.mp4"] + [f"{n}.m4s" for n in range(1, count + 1)]
        path = os.path.join(self.directory, ident + ".joined.mp4")
        with open(path, "wb") as out:
            for part in parts:
                with open(os.path.join(self.directory, ident, part), "rb") as f:
                    out.write(f.read())
        return path


def pssh_of(adaptation):
    protection = adaptation.find(MPD + "ContentProtection")
    assert protection.get("schemeIdUri") == "urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"
    box = base64.b64decode(protection.find(CENC + "pssh").text)
    assert box[4:8] == b"pssh" and struct.unpack_from(">I", box)[0] == len(box)
    return widevine_kids(box[8:])


def default_kid(representation):
    protection = representation.find(MPD + "ContentProtection")
    return uuid.UUID(protection.get(CENC + "default_KID")).hex


class Served:
    """A directory on a loopback HTTP server: dashdemux2 fetches only over HTTP."""

    def __init__(self, directory):
        handler = functools.partial(Quiet, directory=directory)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_port}/manifest.mpd"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DashTest(Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.periods_dir = os.path.join(cls.directory, "periods")
        run(os.path.join(TOOLS, "make-dash"), "periods", "--kid", VIDEO[0], "--key", VIDEO[1],
            "--scheme", "cbcs", "--clear-seconds", "2", "--size", "320x180", "--seconds", "3.5", cls.periods_dir)
        cls.ladder_dir = os.path.join(cls.directory, "ladder")
        run(os.path.join(TOOLS, "make-dash"), "ladder", "--sd-kid", VIDEO[0], "--sd-key", VIDEO[1],
            "--hd-kid", AUDIO[0], "--hd-key", AUDIO[1], "--sizes", "320x180,480x270", "--seconds", "3.5",
            cls.ladder_dir)

    def probe(self, directory, *options):
        gi_python = python_with("gi")
        if gi_python is None:
            self.skipTest("no python3 with PyGObject")
        served = Served(directory)
        try:
            result = subprocess.run([gi_python, os.path.join(HERE, "dash_probe.py"), served.url] + list(options),
                                    capture_output=True, text=True, timeout=120)
        finally:
            served.close()
        if result.returncode == SKIP:
            self.skipTest(result.stderr.strip())
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = json.loads(result.stdout)
        self.assertEqual(seen["end"], "eos")
        return seen

    def test_clear_period_then_encrypted_one(self):
        dash = Presentation(self.periods_dir)
        clear_period, encrypted_period = dash.periods()
        self.assertIsNone(clear_period.find(f".//{MPD}ContentProtection"))
        self.assertEqual(encrypted_period.get("start"), "PT2.000S")
        clear = os.path.join(self.periods_dir, "clear.mp4")
        lead = {}
        for stream, adaptation in zip("va", clear_period.findall(MPD + "AdaptationSet")):
            joined = dash.joined(adaptation.find(MPD + "Representation"))
            lead[stream] = framemd5(joined, stream)
            self.assertEqual(lead[stream], framemd5(clear, stream)[:len(lead[stream])], stream)
        for stream, adaptation in zip("va", encrypted_period.findall(MPD + "AdaptationSet")):
            self.assertEqual(pssh_of(adaptation), [VIDEO[0]])
            representation = adaptation.find(MPD + "Representation")
            self.assertEqual(default_kid(representation), VIDEO[0])
            got = framemd5(dash.joined(representation), stream, VIDEO[1])
            self.assertEqual(got, framemd5(clear, stream)[len(lead[stream]):], stream)

        seen = self.probe(self.periods_dir)
        self.assertEqual(len(seen["pictures"]), len(lead["v"]), "pictures of the clear period")
        self.assertTrue(seen["buffers"] and all(meta for _, meta in seen["buffers"]),
                        "encrypted buffers without protection metadata")
        self.assertEqual({"cipher-mode=(string)cbcs" in caps for caps in seen["caps"]}, {True})
        from_mpd = [bytes.fromhex(e["data"]).decode() for e in seen["events"] if e["origin"] == "dash/mpd"]
        self.assertTrue(from_mpd)
        self.assertTrue(all("<cenc:pssh>" in data for data in from_mpd), from_mpd)

    def test_two_representations_under_keys_of_their_own(self):
        dash = Presentation(self.ladder_dir)
        (period,) = dash.periods()
        video, audio = period.findall(MPD + "AdaptationSet")
        sd, hd = video.findall(MPD + "Representation")
        self.assertEqual((sd.get("width"), hd.get("width")), ("320", "480"))
        self.assertEqual(pssh_of(video), [VIDEO[0], AUDIO[0]])
        self.assertEqual((default_kid(sd), default_kid(hd)), (VIDEO[0], AUDIO[0]))
        timeline = lambda r: [s.attrib for s in r.find(f"{MPD}SegmentTemplate/{MPD}SegmentTimeline")]
        self.assertEqual(timeline(sd), timeline(hd), "segments not aligned")
        self.assertGreater(len(timeline(sd)), 1)
        cases = [("sd", sd, VIDEO[1], "clear-sd.mp4"), ("hd", hd, AUDIO[1], "clear-hd.mp4")]
        for name, representation, key, clear in cases:
            with self.subTest(name):
                joined = dash.joined(representation)
                reference = framemd5(os.path.join(self.ladder_dir, clear), "v")
                self.assertEqual(framemd5(joined, "v", key), reference)
                other = AUDIO[1] if key == VIDEO[1] else VIDEO[1]
                self.assertNotEqual(framemd5(joined, "v", other), reference, "both under one key")
        self.assertEqual(framemd5(dash.joined(audio.find(MPD + "Representation")), "a", VIDEO[1]),
                         framemd5(os.path.join(self.ladder_dir, "clear-sd.mp4"), "a"))

        widths = {}
        for speed in (1, 1000000):
            seen = self.probe(self.ladder_dir, "--connection-speed", str(speed))
            widths[speed] = {w for caps in seen["caps"] for w in ("320", "480") if f"width=(int){w}" in caps}
        self.assertEqual(widths[1], {"320"}, "the slowest connection gets SD only")
        self.assertIn("480", widths[1000000], "a fast connection gets HD")


PYTHON = None

if __name__ == "__main__":
    PYTHON = python_with("cryptography")
    if shutil.which("ffmpeg") is None or PYTHON is None:
        print("skipped: needs ffmpeg and a python3 with 'cryptography'")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
