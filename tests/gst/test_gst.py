#!/usr/bin/env python3
"""End to end: the GStreamer elements play 'cenc' clips made by FFmpeg, and
'cbcs', clear-lead and two-key clips made by our packager, through the real
widevined with the development CDM. Every picture must equal FFmpeg's
decode of the clear clip at the same time, every decrypted packet the clear
one; failures must end the pipeline with an error that names them.

Runs as root in a private mount namespace (tmpfs over /var/run, /dev/shm and
/var/lib/widevine), entered by re-executing itself under unshare; exits 77
(skipped) where that is not possible.

    test_gst.py --widevined BIN --cdm-dir DIR --plugin-dir DIR
                --clip-maker SCRIPT --license-server SCRIPT [--preload LIB] [unittest args]

--preload (a sanitizer build) loads ASan's runtime first into the processes
that load the plugin; GLib's and Python's one-time allocations would drown
LeakSanitizer's findings there, so it checks leaks only in the daemon.
"""

import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import unittest

# The harness beside the tests; no bytecode cache written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import daemon_harness as harness  # noqa: E402
from daemon_harness import KID, KEY, OTHER_KID, Daemon, Supervised  # noqa: E402

WIDEVINE_SYSTEM_ID = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"
AUDIO_KEY = "ffeeddccbbaa99887766554433221100"
CAPTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gst_capture.py")


def gi_python():
    """An interpreter with PyGObject: this one, or Debian's (python3-gi)."""
    for python in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([python, "-c", "import gi"], capture_output=True).returncode == 0:
            return python
    raise unittest.SkipTest("no Python with PyGObject (python3-gi)")


def reference(clear, stream):
    """(stream time in s, MD5) of FFmpeg's reading of the clear clip: decoded
    I420 pictures, or the packets as stored."""
    out = harness.ffmpeg_framemd5(clear, stream)
    num, den = map(int, re.search(r"^#tb 0: (\d+)/(\d+)", out, re.M).groups())
    return [[round(int(row[2]) * num / den, 4), row[5].strip()]
            for row in harness.framemd5_rows(out)]


def with_widevine_pssh(source, target, kids):
    """source with a Widevine PSSH box naming kids (hex) added to its moov. The
    fragments address their samples from their own moof, so nothing moves."""
    with open(source, "rb") as f:
        data = f.read()
    pssh_data = b"".join(b"\x12\x10" + bytes.fromhex(kid) for kid in kids)
    body = (b"\x00\x00\x00\x00" + bytes.fromhex(WIDEVINE_SYSTEM_ID.replace("-", "")) +
            struct.pack(">I", len(pssh_data)) + pssh_data)
    pssh = struct.pack(">I", 8 + len(body)) + b"pssh" + body
    at = 0
    while data[at + 4:at + 8] != b"moov":
        at += struct.unpack_from(">I", data, at)[0]
    size = struct.unpack_from(">I", data, at)[0]
    moov = struct.pack(">I", size + len(pssh)) + data[at + 4:at + size] + pssh
    with open(target, "wb") as f:
        f.write(data[:at] + moov + data[at + size:])


class Clip(harness.Clip):
    def __init__(self, directory, name, options):
        super().__init__(directory, name, options)
        self.uri = "file://" + self.encrypted
        self.streams = ["video", "audio"] if "--audio" in options else ["video"]
        self.references = {}

    def reference(self, stream):
        if stream not in self.references:
            self.references[stream] = reference(self.clear, stream)
        return self.references[stream]


class GstTest(harness.DaemonTestCase):
    clip_type = Clip
    directory_prefix = "widevined-gst-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env = dict(os.environ)
        cls.env["GST_PLUGIN_PATH"] = harness.ARGS.plugin_dir
        # A registry of our own: never a stale cache of another build's plugin.
        cls.env["GST_REGISTRY"] = os.path.join(cls.directory, "registry.bin")
        for name in ("WIDEVINE_KEYS", "WIDEVINE_LICENSE_URL"):
            cls.env.pop(name, None)
        # The DASH tests fetch from loopback: no proxy, and no libproxy, which throws
        # C++ exceptions that an AddressSanitizer preloaded before libstdc++ cannot catch.
        cls.env["GIO_USE_PROXY_RESOLVER"] = "dummy"
        if harness.ARGS.preload:
            cls.env["LD_PRELOAD"] = harness.ARGS.preload
            cls.env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"

    def run_gst(self, command, env=None, daemon="cdm", cdm_env=None):
        """command with the daemon (or none); the result, after the daemon left cleanly."""
        server = Daemon(os.path.join(self.directory, "daemon.log"), daemon == "cdm",
                        cdm_env) if daemon else None
        result = subprocess.run(command, env=dict(self.env, **(env or {})), capture_output=True,
                                text=True, timeout=120)
        if server:
            self.assert_daemon_left_cleanly(server)
        return result

    def capture(self, pipeline, *options, env=None, cdm_env=None):
        result = self.run_gst([gi_python(), CAPTURE, pipeline] + list(options),
                              env=env if env is not None else {"WIDEVINE_KEYS": f"{KID}:{KEY}"},
                              cdm_env=cdm_env)
        self.assertEqual(result.returncode, 0, result.stderr)
        captured = json.loads(result.stdout)
        self.assertIsNone(captured["error"])
        return captured

    def assert_pictures(self, captured, clip, seeked=False):
        """From the first picture on, every reference picture up to the end of the demuxer's
        segment came, in order, equal. After a seek the first may come later, and be shown from
        the seek position on."""
        got = captured["video"]
        stop = captured["stops"].get("video", float("inf"))
        self.assertGreater(len(got), 0)
        reference = clip.reference("video")
        if not seeked:
            self.assertEqual(got[0][0], reference[0][0], "the first picture's time")
        first = max(i for i, (t, _) in enumerate(reference) if t <= got[0][0])
        expected = [frame for frame in reference[first:] if frame[0] < stop]
        self.assertEqual([t for t, _ in got[1:]], [t for t, _ in expected[1:]], "picture times")
        mismatched = [t for (t, a), (_, b) in zip(got, expected) if a != b]
        self.assertEqual(mismatched, [], "pictures that differ from FFmpeg's decode")

    def assert_packets(self, captured, sink, reference):
        """The packets of the demuxer's segment, in order, equal to the clear ones."""
        stop = captured["stops"].get(sink, float("inf"))
        expected = [md5 for t, md5 in reference if 0 <= t < stop]
        self.assertEqual([md5 for _, md5 in captured[sink]], expected)

    def test_inspect_shows_the_elements_with_their_caps(self):
        cases = [
            ("widevinedecrypt", ["Decryptor", "application/x-cenc", "protection-system",
                                 "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed", "license-url", "keys"]),
            ("widevineh264dec", ["Codec/Decoder/Video", "original-media-type: video/x-h264",
                                 "stream-format: avc", "format: I420", "primary + 10",
                                 '"license"']),
            ("widevinevp9dec", ["Codec/Decoder/Video", "original-media-type: video/x-vp9",
                                "format: I420", "primary + 10", '"license"']),
        ]
        for element, words in cases:
            with self.subTest(element):
                result = subprocess.run(["gst-inspect-1.0", element], env=self.env,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                for word in words:
                    self.assertIn(word, result.stdout)

    def test_pictures_and_packets_are_bit_exact(self):
        av = self.clip("av", ["--size", "854x480", "--seconds", "2", "--audio", "--fragmented"])
        sliced = self.clip("sliced", ["--size", "1918x1078", "--frames", "20", "--slices", "4",
                                      "--fragmented"])
        demux = "filesrc location={} ! qtdemux name=d d.{}_0 ! "
        cases = [
            # name, clip, pipeline, stream compared, options
            ("playbin, B-frames", av, f"playbin uri={av.uri}", "video", []),
            ("decoder, 1918x1078 cropped, 4 slices", sliced,
             demux.format(sliced.encrypted, "video") + "widevineh264dec ! appsink name=video",
             "video", []),
            ("decryptor, audio packets", av,
             demux.format(av.encrypted, "audio") + "widevinedecrypt ! appsink name=audio",
             "audio", []),
            ("decryptor, video packets for a decoder elsewhere", av,
             demux.format(av.encrypted, "video") + "widevinedecrypt ! appsink name=video",
             "video-packets", []),
        ]
        for name, clip, pipeline, stream, options in cases:
            with self.subTest(name):
                captured = self.capture(pipeline, *options)
                if stream == "video":
                    self.assert_pictures(captured, clip)
                else:
                    self.assert_packets(captured, "audio" if stream == "audio" else "video",
                                        clip.reference(stream))

    def packaged(self, name):
        """Small clips of the packager's kinds: a fragment per key frame, every 2 s, so a
        2 s clear lead is the first fragment."""
        options = {
            "cbcs": ["--audio", "--scheme", "cbcs"],
            "lead": ["--audio", "--clear-lead", "2"],
            "keys": ["--audio", "--audio-kid", OTHER_KID, "--audio-key", AUDIO_KEY],
            # qtdemux gives a 'cbcs' clear lead the track's defaults, marked encrypted.
            "cbcs-lead": ["--scheme", "cbcs", "--clear-lead", "2"],
            "vp9": ["--audio", "--codec", "vp9", "--scheme", "cenc"],
            "vp9-cbcs": ["--codec", "vp9", "--scheme", "cbcs"],
        }
        return self.clip(name, ["--size", "320x180", "--seconds", "3"] + options[name])

    def test_cbcs_clear_leads_and_keys_per_track_are_bit_exact(self):
        cbcs, lead, keys, cbcs_lead, vp9, vp9_cbcs = map(
            self.packaged, ["cbcs", "lead", "keys", "cbcs-lead", "vp9", "vp9-cbcs"])
        # The decoder comes up under the first key id the last PSSH names, which
        # is not the video's: every encrypted frame names its own.
        other_first = os.path.join(self.directory, "lead-other-kid-first.mp4")
        with_widevine_pssh(lead.encrypted, other_first, [OTHER_KID, KID])
        both = {"WIDEVINE_KEYS": f"{KID}:{KEY},{OTHER_KID}:{AUDIO_KEY}"}
        cases = [
            # name, clip, file, environment, also decrypted only (for decoders elsewhere)
            ("'cbcs', video 1:9, audio 0:0", cbcs, cbcs.encrypted, None, True),
            ("2 s clear lead", lead, lead.encrypted, None, True),
            ("audio under a key of its own", keys, keys.encrypted, both, True),
            ("clear lead, the PSSH naming another key id first", lead, other_first, both, False),
            ("'cbcs' video with a clear lead", cbcs_lead, cbcs_lead.encrypted, None, True),
            ("VP9, audio", vp9, vp9.encrypted, None, False),
            ("'cbcs' VP9", vp9_cbcs, vp9_cbcs.encrypted, None, False),
        ]
        for name, clip, path, env, decrypted_only in cases:
            with self.subTest(name):
                captured = self.capture(f"playbin uri=file://{path}", env=env)
                self.assert_pictures(captured, clip)
                decoder = "widevinevp9dec" if clip in (vp9, vp9_cbcs) else "widevineh264dec"
                self.assertIn(decoder, captured["elements"])
                if not decrypted_only:
                    continue
                pipeline = f"filesrc location={path} ! qtdemux name=d " + " ".join(
                    f"d.{s}_0 ! queue ! widevinedecrypt ! appsink name={s}" for s in clip.streams)
                captured = self.capture(pipeline, env=env)
                for stream in clip.streams:
                    self.assert_packets(captured, stream, clip.reference(
                        "video-packets" if stream == "video" else "audio"))

    def test_a_cdm_that_does_not_decode_the_codec_leaves_it_to_decryption(self):
        # Some CDMs only decrypt: playbin passes over the daemon's decoder and plays the
        # stream through widevinedecrypt and a software decoder.
        cases = [
            ("VP9, a CDM that decodes H.264 only", self.packaged("vp9"), "h264", "widevinevp9dec"),
            ("H.264, a decrypt-only CDM", self.packaged("cbcs"), "none", "widevineh264dec"),
        ]
        for name, clip, decodes, passed_over in cases:
            with self.subTest(name):
                captured = self.capture(f"playbin uri=file://{clip.encrypted}",
                                        cdm_env={"CLEARKEY_CDM_DECODES": decodes})
                self.assert_pictures(captured, clip)
                self.assertIn("widevinedecrypt", captured["elements"])
                self.assertNotIn(passed_over, captured["elements"])

    def test_samples_the_daemon_cannot_serve_end_with_an_error_naming_why(self):
        keys, cbcs = self.packaged("keys"), self.packaged("cbcs")
        # The last PSSH names only the video's key id: the audio's is never licensed.
        video_kid_only = os.path.join(self.directory, "keys-video-kid-only.mp4")
        with_widevine_pssh(keys.encrypted, video_kid_only, [KID])
        cases = [
            # name, file, the CDM's environment, words in the error
            ("a key id never licensed", video_kid_only, None, [f"key {OTHER_KID} is not usable"]),
            # Interfaces 8 and 9 have no scheme: 'cbcs' would be decrypted as 'cenc'.
            ("'cbcs' with a CDM of interface 9", cbcs.encrypted, {"CLEARKEY_CDM_VERSIONS": "9"},
             [f"'cbcs' sample under key id {KID}", "cannot be told 'cbcs'"]),
        ]
        for name, path, cdm_env, words in cases:
            with self.subTest(name):
                result = self.run_gst([gi_python(), CAPTURE, f"playbin uri=file://{path}"],
                                      env={"WIDEVINE_KEYS": f"{KID}:{KEY}"}, cdm_env=cdm_env)
                self.assertEqual(result.returncode, 0, result.stderr)
                error = json.loads(result.stdout)["error"]
                self.assertIsNotNone(error)
                for word in words:
                    self.assertIn(word, error)

    def test_licenses_from_each_source(self):
        clip = self.clip("small", ["--size", "320x240", "--frames", "25", "--fragmented"])
        url = self.license_server()
        cases = [
            ("WIDEVINE_KEYS", {"WIDEVINE_KEYS": f"{KID}:{KEY}"}, []),
            ("WIDEVINE_LICENSE_URL", {"WIDEVINE_LICENSE_URL": url}, []),
            ("the application, by message and signal", {}, ["--answer", f"{KID}:{KEY}"]),
        ]
        for name, env, options in cases:
            with self.subTest(name):
                self.assert_pictures(self.capture(f"playbin uri={clip.uri}", *options, env=env),
                                     clip)

    def test_renewals_keep_real_time_playback_going(self):
        # The CDM asks for a renewal after each second and lets the keys
        # expire a second later; playback at the clip's pace outlives them.
        clip = self.clip("renewed", ["--size", "320x240", "--seconds", "4", "--audio",
                                     "--fragmented"])
        pipeline = f"playbin uri={clip.uri}"
        renewal = {"CLEARKEY_CDM_RENEWAL": "1"}
        cases = [
            ("from the license server", {"WIDEVINE_LICENSE_URL": self.license_server()}, []),
            ("from the application", {}, ["--answer", f"{KID}:{KEY}"]),
        ]
        for name, env, options in cases:
            with self.subTest(name):
                captured = self.capture(pipeline, "--realtime", *options, env=env,
                                        cdm_env=renewal)
                self.assert_pictures(captured, clip)
        with self.subTest("refused"):
            result = self.run_gst([gi_python(), CAPTURE, pipeline, "--realtime"],
                                  env={"WIDEVINE_LICENSE_URL":
                                       self.license_server("--refuse-renewals")},
                                  cdm_env=renewal)
            error = json.loads(result.stdout)["error"]
            self.assertIn("the last renewal failed", error)
            self.assertIn("HTTP 403", error)

    def test_an_unanswered_request_ends_both_streams_at_once(self):
        # Both elements need the key: the application is asked once, and the
        # pipeline ends with the failure instead of waiting on.
        clip = self.clip("renewed", ["--size", "320x240", "--seconds", "4", "--audio",
                                     "--fragmented"])
        pipeline = (f"filesrc location={clip.encrypted} ! qtdemux name=d "
                    "d.video_0 ! queue ! widevineh264dec license-timeout=300 ! fakesink "
                    "d.audio_0 ! queue ! widevinedecrypt license-timeout=300 ! fakesink")
        result = self.run_gst([gi_python(), CAPTURE, pipeline], env={})
        captured = json.loads(result.stdout)
        self.assertIn(f"no license for key id {KID} within 300 ms", captured["error"])
        self.assertEqual(captured["requests"], 1)

    def test_a_second_decoder_is_refused_the_daemons_video(self):
        # The daemon decodes one video stream at a time: of two decoders in one
        # pipeline, the one that starts second ends it, naming the one that has it.
        clip = self.clip("small", ["--size", "320x240", "--frames", "25", "--fragmented"])
        branch = f"filesrc location={clip.encrypted} ! qtdemux ! widevineh264dec ! fakesink"
        result = self.run_gst([gi_python(), CAPTURE, f"{branch} {branch}"],
                              env={"WIDEVINE_KEYS": f"{KID}:{KEY}"})
        self.assertEqual(result.returncode, 0, result.stderr)
        error = json.loads(result.stdout)["error"]
        self.assertIsNotNone(error)
        self.assertIn("one video stream at a time, and another widevineh264dec of this pipeline "
                      "has it", error)

    def test_the_files_widevine_pssh_reaches_the_cdm(self):
        clip = self.clip("small", ["--size", "320x240", "--frames", "25", "--fragmented"])
        # The development CDM asks for every key id the PSSH names: a license
        # for KID alone is refused only if the file's PSSH was used.
        with_widevine_pssh(clip.encrypted, os.path.join(self.directory, "pssh.mp4"),
                           [KID, OTHER_KID])
        pipeline = f"playbin uri=file://{self.directory}/pssh.mp4"
        both = {"WIDEVINE_KEYS": f"{KID}:{KEY},{OTHER_KID}:{KEY}"}
        self.assert_pictures(self.capture(pipeline, env=both), clip)
        result = self.run_gst([gi_python(), CAPTURE, pipeline],
                              env={"WIDEVINE_KEYS": f"{KID}:{KEY}"})
        self.assertIn(OTHER_KID, json.loads(result.stdout)["error"])

    def test_gst_launch_pipeline_writes_the_pictures(self):
        clip = self.clip("small", ["--size", "320x240", "--frames", "25", "--fragmented"])
        raw = os.path.join(self.directory, "pictures.i420")
        result = self.run_gst(["gst-launch-1.0", "-q", "filesrc", f"location={clip.encrypted}",
                               "!", "qtdemux", "!", "widevineh264dec", "!", "videoconvert", "!",
                               "video/x-raw,format=I420", "!", "filesink", f"location={raw}"],
                              env={"WIDEVINE_KEYS": f"{KID}:{KEY}"})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # 320x240 I420 has no row padding: the file is the pictures back to back.
        size = 320 * 240 * 3 // 2
        with open(raw, "rb") as f:
            data = f.read()
        got = [hashlib.md5(data[i:i + size]).hexdigest() for i in range(0, len(data), size)]
        expected = [md5 for _, md5 in clip.reference("video")]
        self.assertGreater(len(got), 0)
        # The demuxer's segment may end before the last picture.
        self.assertIn(len(expected) - len(got), (0, 1))
        self.assertEqual(got, expected[:len(got)])

    def test_seek_gives_bit_exact_pictures_from_there_on(self):
        clip = self.clip("seek", ["--size", "320x240", "--seconds", "5", "--audio", "--fragmented"])
        cases = [
            # seek options, where the first picture may be: (from, to)
            (["--seek", "1.3"], (1.3, 2.0)),  # up to the next keyframe (one every 50 frames)
            (["--seek", "2.52", "--accurate"], (2.52, 2.52)),  # decoded from 2.0, shown from 2.52
        ]
        for options, (earliest, latest) in cases:
            with self.subTest(" ".join(options)):
                captured = self.capture(f"playbin uri={clip.uri}", *options)
                first = captured["video"][0][0]
                self.assertTrue(earliest <= first <= latest, first)
                self.assert_pictures(captured, clip, seeked=True)

    def test_an_accurate_seek_leaves_out_frames_before_the_target_that_none_refers_to(self):
        clip = self.clip("seek", ["--size", "320x240", "--seconds", "5", "--audio", "--fragmented"])
        trace = os.path.join(self.directory, "seek-cdm.trace")
        captured = self.capture(f"playbin uri={clip.uri}", "--seek", "2.52", "--accurate",
                                cdm_env={"CLEARKEY_CDM_TRACE": trace})
        self.assert_pictures(captured, clip, seeked=True)
        with open(trace) as f:
            lines = f.read().splitlines()
        calls = [dict(item.split("=", 1) for item in line.split()[1:])
                 for line in lines if line.startswith("DecryptAndDecodeFrame ")]
        frames = [call for call in calls if call["data_size"] != "0"]  # not the drains
        # The frames' times are the demuxer's, the references' FFmpeg's, which
        # has the edit list move the first picture to 0.
        offset = min(int(f["timestamp"]) for f in frames)
        # Frames of 40 ms; after the seek the decoder starts from the key frame
        # at 2.0 s (before it, only the first few were decoded, to preroll).
        before = [f for f in frames
                  if 2000000 <= int(f["timestamp"]) - offset <= 2520000 - 40000]
        # Each frame the CDM took begins 00 00 00 01, then its first slice's NAL header.
        self.assertEqual([f["timestamp"] for f in before if int(f["data_head"][8:10], 16) < 0x20],
                         [], "frames before the target that nothing refers to, decoded")
        self.assertTrue(0 < len(before) < 13, len(before))
        shown = {round(t * 1e6) + offset for t, _ in clip.reference("video")
                 if t * 1e6 + 40000 > 2520000}
        self.assertEqual(shown - {int(f["timestamp"]) for f in frames}, set(),
                         "frames from the target on, not decoded")

    def capture_supervised(self, pipeline, *options, faults=(), every_start=None,
                           env=None):
        """capture() with the daemons under a supervisor; also its log."""
        daemons = Supervised(os.path.join(self.directory, "daemons.log"), faults, every_start,
                             arguments=["--cdm-call-timeout", "1"])
        try:
            result = subprocess.run([gi_python(), CAPTURE, pipeline] + list(options),
                                    env=dict(self.env, **(env if env is not None else
                                                          {"WIDEVINE_KEYS": f"{KID}:{KEY}"})),
                                    capture_output=True, text=True, timeout=120)
        finally:
            log = daemons.stop()
        self.assertEqual(result.returncode, 0, result.stderr + log)
        return json.loads(result.stdout), log

    def test_playbin_plays_on_through_a_failing_cdm(self):
        clip = self.clip("recovery", ["--size", "640x360", "--seconds", "3", "--audio",
                                      "--fragmented"])
        clear, _ = self.capture_supervised(f"playbin uri=file://{clip.clear}", "--audio-appsink")
        # A hung call ends its daemon after a second. Real time: the failures
        # come while playing. (the daemons' faults in turn, recoveries, license source).
        keys = (None, [])
        application = ({}, ["--answer", f"{KID}:{KEY}"])
        cases = [
            ("crash once", ["crash:decode:30"], 1, keys),
            ("crash twice", ["crash:decode:30", "crash:decode:45"], 2, keys),
            ("hang once", ["hang:decode:30"], 1, keys),
            ("crash once, licenses from the application", ["crash:decode:30"], 1, application),
        ]
        for name, faults, recoveries, (env, source) in cases:
            with self.subTest(name):
                captured, log = self.capture_supervised(f"playbin uri={clip.uri}", "--realtime",
                                                        "--audio-appsink", *source, faults=faults,
                                                        env=env)
                self.assertIsNone(captured["error"], log)
                self.assert_pictures(captured, clip)
                # The clear file is not fragmented: its last audio frame may end
                # the demuxer's segment early.
                self.assertIn(len(captured["audio"]) - len(clear["audio"]), (0, 1))
                self.assertEqual(captured["audio"][:len(clear["audio"])], clear["audio"],
                                 "decoded audio")
                self.assertEqual(len(captured["recovered"]), recoveries, log)
                for recovery in captured["recovered"]:
                    self.assertGreater(recovery["stall-ms"], 0)
                    self.assertGreater(recovery["replayed-frames"], 0)
                    self.assertEqual(recovery["lost-pictures"], 0)
                self.assertEqual(len([w for w in captured["warnings"]
                                      if "widevined failed and was replaced" in w]), recoveries)

    def test_a_cdm_that_fails_at_every_start_ends_with_an_error(self):
        clip = self.clip("small-fragmented", ["--size", "320x240", "--frames", "25",
                                              "--fragmented"])
        cases = [
            ("recovering", [], "gave up on the daemon: it failed 4 times", 4),
            ("not recovering", ["recover=false"], "the daemon closed the connection", 1),
        ]
        for name, properties, message, starts in cases:
            with self.subTest(name):
                pipeline = (f"filesrc location={clip.encrypted} ! qtdemux ! "
                            f"widevineh264dec {' '.join(properties)} ! appsink name=video")
                captured, log = self.capture_supervised(pipeline, every_start="crash:decode:1")
                self.assertIn(message, captured["error"] or "")
                self.assertEqual(log.count("supervisor: started "), starts, log)
    def test_a_seek_leaves_audio_the_sink_would_clip_undecrypted(self):
        clip = self.clip("seek", ["--size", "320x240", "--seconds", "5", "--audio", "--fragmented"])
        demux = f"filesrc location={clip.encrypted} ! qtdemux name=d d.{{}}_0 ! "
        cases = [
            # stream, reference, where the first sample out may be: (from, before). The
            # demuxer starts both streams from the key frame at 2.0.
            ("audio", "audio", (2.52 - 0.2, 2.52 - 0.05)),  # only the last 0.1 s before 2.52
            ("video", "video-packets", (2.0, 2.1)),  # video never: frames refer back
        ]
        for stream, listing, (earliest, before) in cases:
            with self.subTest(stream):
                captured = self.capture(demux.format(stream) + "widevinedecrypt name=dec ! "
                                        f"appsink name={stream}", "--seek", "2.52", "--accurate",
                                        "--probe", "dec")
                reference = clip.reference(listing)
                got = [md5 for _, md5 in captured["probe"]]
                self.assertGreater(len(got), 0)
                first = [md5 for _, md5 in reference].index(got[0])
                self.assertTrue(earliest <= reference[first][0] < before, reference[first][0])
                # From there on every sample, in order, decrypted.
                self.assertEqual(got, [md5 for _, md5 in reference[first:first + len(got)]])

    def test_dash_ladder_switches_size_and_key_without_losing_a_picture(self):
        # dashdemux2, the DASH demuxer Debian's plugins-good has, plays in playbin3 and
        # fetches over HTTP only. It starts on the lower representation and moves up once
        # it has measured the (loopback) bandwidth: 320x180 under KID, then 640x360 under
        # OTHER_KID, new caps, codec data and key in mid-stream.
        directory = os.path.join(self.directory, "ladder")
        hd_key = KEY[::-1]
        subprocess.run([os.path.join(os.path.dirname(harness.ARGS.clip_maker), "make-dash"),
                        "ladder", "--sd-kid", KID, "--sd-key", KEY, "--hd-kid", OTHER_KID,
                        "--hd-key", hd_key, "--sizes", "320x180,640x360", "--seconds", "6",
                        directory], check=True)
        references = [harness.hashes(harness.ffmpeg_framemd5(os.path.join(directory, name), "video"))
                      for name in ("clear-sd.mp4", "clear-hd.mp4")]
        url = self.http_server(directory)
        captured = self.capture(f"playbin3 uri={url}/manifest.mpd",
                                env={"WIDEVINE_KEYS": f"{KID}:{KEY},{OTHER_KID}:{hd_key}"})
        # Each picture in its place, from one representation or the other, every one once;
        # times count from the first picture's (the B-frames' delay, with no edit list).
        shown = []
        start = captured["video"][0][0]
        for time, md5 in captured["video"]:
            index = round((time - start) * 25)
            self.assertTrue(0 <= index < len(references[0]), time)
            sources = [n for n, reference in enumerate(references) if reference[index] == md5]
            self.assertEqual(len(sources), 1, f"picture at {time} s is neither clip's")
            shown.append((index, sources[0]))
        self.assertEqual([index for index, _ in shown], list(range(len(references[0]))))
        switches = [shown[i][0] for i in range(1, len(shown)) if shown[i][1] != shown[i - 1][1]]
        self.assertEqual([source for _, source in shown[:1]], [0], "starts on the SD one")
        self.assertGreaterEqual(len(switches), 1, "no switch to HD")
        for index in switches:
            self.assertEqual(index % 50, 0, "a switch not at a segment start")

    def test_dash_clear_period_then_encrypted_one_is_bit_exact(self):
        directory = os.path.join(self.directory, "periods")
        subprocess.run([os.path.join(os.path.dirname(harness.ARGS.clip_maker), "make-dash"),
                        "periods", "--kid", KID, "--key", KEY, "--clear-seconds", "2", "--size",
                        "320x180", "--seconds", "4", directory], check=True)
        reference = harness.hashes(harness.ffmpeg_framemd5(os.path.join(directory, "clear.mp4"),
                                                           "video"))
        url = self.http_server(directory)
        captured = self.capture(f"playbin3 uri={url}/manifest.mpd")
        self.assertEqual([md5 for _, md5 in captured["video"]], reference)

    def test_failures_end_with_an_error_that_names_them(self):
        clip = self.clip("small", ["--size", "320x240", "--frames", "25", "--fragmented"])
        whole = self.clip("whole", ["--size", "320x240", "--frames", "25"])
        # Packed by our own tool, whose IVs are derived: the wrong key then gives the
        # same garbage every run, which FFmpeg's IVs, drawn at random, do not (one run
        # in about 15 decoded a picture from it). Whole slices are encrypted, their NAL
        # headers too, so that the garbage is no picture.
        short = self.clip("short", ["--size", "320x240", "--frames", "5", "--scheme", "cenc",
                                    "--clear-slice-head", "0"])
        url = self.license_server(kid=OTHER_KID)
        keys = {"WIDEVINE_KEYS": f"{KID}:{KEY}"}
        cases = [
            # daemon, environment, decoder properties, clip, words in the error
            (None, keys, [], clip, "cannot reach widevined"),
            ("no cdm", keys, [], clip, "CDM could not be brought up"),
            ("cdm", {"WIDEVINE_KEYS": f"{OTHER_KID}:{KEY}"}, [], clip, f"key id {KID}"),
            ("cdm", {"WIDEVINE_LICENSE_URL": url}, [], clip, "HTTP 404"),
            ("cdm", {"WIDEVINE_KEYS": f"{KID}:{'f' * 32}"}, [], clip,
             "the CDM could not decode"),
            # Over before max-errors, without a picture.
            ("cdm", {"WIDEVINE_KEYS": f"{KID}:{'f' * 32}"}, [], short,
             "the CDM could not decode"),
            ("cdm", {}, ["license-timeout=300"], clip, "no license for key id"),
            ("cdm", keys, [], whole, "only from fragmented MP4"),
        ]
        # The errors are read off the bus by an application: gst-launch-1.0 1.22 itself
        # sometimes hangs after an error during preroll (identity error-after=1 does it too).
        for daemon, env, properties, case_clip, words in cases:
            with self.subTest(words, clip=os.path.basename(case_clip.encrypted)):
                pipeline = (f"filesrc location={case_clip.encrypted} ! qtdemux ! "
                            f"widevineh264dec {' '.join(properties)} ! fakesink")
                result = self.run_gst([gi_python(), CAPTURE, pipeline], env=env, daemon=daemon)
                self.assertEqual(result.returncode, 0, result.stderr)
                error = json.loads(result.stdout)["error"]
                self.assertIsNotNone(error)
                self.assertIn(words, error)


if __name__ == "__main__":
    harness.main(["--widevined", "--cdm-dir", "--plugin-dir", "--clip-maker", "--license-server"],
                 ["--preload"])
