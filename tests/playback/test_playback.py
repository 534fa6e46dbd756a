#!/usr/bin/env python3
"""End to end: wvclient plays FFmpeg-made 'cenc' clips (and 'cbcs' and VP9
ones from our packager) through the real widevined with the development
CDM, and every picture and audio packet must equal FFmpeg's own reading of
the clear clip; in real time too, with the license renewed every second.

Runs as root in a private mount namespace (tmpfs over /var/run, /dev/shm and
/var/lib/widevine), entered by re-executing itself under unshare; exits 77
(skipped) where that is not possible.

    test_playback.py --widevined BIN --wvclient BIN --cdm-dir DIR
                     --clip-maker SCRIPT --license-server SCRIPT [unittest args]
"""

import copy
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest

# The harness beside the tests; no bytecode cache written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import daemon_harness as harness  # noqa: E402
from daemon_harness import KID, KEY, OTHER_KID, REGIONS, Daemon, Supervised, hashes  # noqa: E402


class Clip(harness.Clip):
    """With the hashes wvclient's output must equal: every decoded picture,
    and the clear audio packets."""

    def __init__(self, directory, name, options):
        super().__init__(directory, name, options)
        self.video = hashes(harness.ffmpeg_framemd5(self.clear, "video"))
        self.audio = []
        if "--audio" in options:
            self.audio = hashes(harness.ffmpeg_framemd5(self.clear, "audio"))


class PlaybackTest(harness.DaemonTestCase):
    clip_type = Clip
    directory_prefix = "widevined-playback-"

    def path(self, name):
        return os.path.join(self.directory, f"{self.id().rsplit('.', 1)[1]}-{name}")

    def wvclient(self, clip, *options, background=False):
        command = [harness.ARGS.wvclient, "play", clip.encrypted] + list(options)
        if background:
            return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
        return subprocess.run(command, capture_output=True, text=True, timeout=300)

    def play_and_compare(self, clip, *license_options, cdm_env=None, daemon=None):
        daemon = daemon or Daemon(self.path("daemon.log"), cdm_env=cdm_env)
        result = self.play_and_check(clip, daemon, *license_options)
        self.assert_daemon_left_cleanly(daemon)
        return result

    def play_and_check(self, clip, daemon, *license_options):
        video, audio = self.path("video.framemd5"), self.path("audio.framemd5")
        result = self.wvclient(clip, *license_options, "--framemd5", video, "--audio-md5", audio)
        self.assertEqual(result.returncode, 0, result.stderr + daemon.output())
        with open(video) as f:
            got = hashes(f.read())
        self.assertEqual(len(got), len(clip.video), "picture count")
        mismatched = [i for i, (a, b) in enumerate(zip(got, clip.video)) if a != b]
        self.assertEqual(mismatched, [], "pictures that differ from FFmpeg's decode")
        with open(audio) as f:
            self.assertEqual(hashes(f.read()), clip.audio, "decrypted audio packets")
        return result

    def test_playback_goes_on_through_a_failing_cdm(self):
        clip = self.clip("recovery", ["--size", "640x360", "--seconds", "3", "--audio"])
        # (the daemons' faults in turn, recoveries); a hung call ends its
        # daemon after a second.
        cases = [
            ("crash once", ["crash:decode:30"], 1),
            # The second daemon's 40th decode is ten frames past the replay.
            ("crash twice", ["crash:decode:30", "crash:decode:40"], 2),
            # One recovery that took two daemons: the second crashed replaying.
            ("crash while replaying", ["crash:decode:30", "crash:decode:10"], 1),
            ("hang once", ["hang:decode:30"], 1),
            ("crash on audio", ["crash:decrypt:40"], 1),
        ]
        for name, faults, recoveries in cases:
            with self.subTest(name):
                daemons = Supervised(self.path("daemon.log"), faults,
                                     arguments=["--cdm-call-timeout", "1"])
                try:
                    result = self.play_and_check(clip, daemons, "--key", f"{KID}:{KEY}")
                finally:
                    log = daemons.stop()
                self.assertEqual(result.stderr.count("wvclient: recovered from a failed daemon"),
                                 recoveries, result.stderr + log)
                plural = "" if recoveries == 1 else "s"
                self.assertRegex(result.stderr, rf"{len(clip.video)} pictures from .*, "
                                                rf"{recoveries} daemon failure{plural} recovered "
                                                r"from \(longest stall [\d.]+ ms\)\n")
                self.assertEqual(log.count("supervisor: started "), len(faults) + 1, log)

    def test_renewals_go_on_after_a_recovery(self):
        # Keys that expire a second after each renewal: playback outlives
        # them only if the new daemon's session is licensed from the server
        # and its renewals are answered too.
        clip = self.clip("renewed-short", ["--size", "320x240", "--seconds", "5", "--audio"])
        url = self.license_server()
        daemons = Supervised(self.path("daemon.log"), ["crash:decode:50"],
                             cdm_env={"CLEARKEY_CDM_RENEWAL": "1"})
        try:
            result = self.play_and_check(clip, daemons, "--license-url", url, "--realtime")
        finally:
            log = daemons.stop()
        self.assertIn("1 daemon failure recovered from", result.stderr, log)
        renewals = re.search(r"(\d+) license renewals asked, (\d+) answered", result.stderr)
        self.assertIsNotNone(renewals, result.stderr)
        self.assertGreaterEqual(int(renewals.group(1)), 3)
        self.assertEqual(renewals.group(1), renewals.group(2))

    def test_a_cdm_that_fails_at_every_start_ends_playback_with_an_error(self):
        clip = self.clip("small", ["--size", "320x240", "--frames", "25"])
        daemons = Supervised(self.path("daemon.log"), every_start="crash:decode:1")
        try:
            result = self.wvclient(clip, "--key", f"{KID}:{KEY}", "--framemd5", "/dev/null")
        finally:
            log = daemons.stop()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("gave up on the daemon: it failed 4 times within 60 s", result.stderr)
        self.assertEqual(log.count("supervisor: started "), 4, log)

    def test_pictures_and_audio_are_bit_exact(self):
        cases = [
            ("854x480, B-frames, audio", ["--size", "854x480", "--seconds", "2", "--audio"]),
            ("1918x1078, 4 slices", ["--size", "1918x1078", "--frames", "30", "--slices", "4"]),
            ("no B-frames", ["--size", "320x240", "--frames", "40", "--bframes", "0"]),
            ("fragmented, audio", ["--size", "640x360", "--seconds", "3", "--audio", "--fragmented"]),
            ("fragmented, 3 slices", ["--size", "480x270", "--frames", "120", "--slices", "3",
                                      "--fragmented"]),
        ]
        for name, options in cases:
            with self.subTest(name):
                clip = self.clip(re.sub(r"\W+", "-", name), options)
                self.assertGreater(len(clip.video), 0)
                result = self.play_and_compare(clip, "--key", f"{KID}:{KEY}")
                self.assertRegex(result.stderr, rf"{len(clip.video)} pictures from .* in [\d.]+ s "
                                                r"\([\d.]+ fps overall, [\d.]+ fps of decode time\)")

    def test_what_services_ship_is_bit_exact(self):
        # Packaged by our own tool: FFmpeg writes only 'cenc', and H.264 only.
        audio_key = ["--audio-kid", OTHER_KID, "--audio-key", KEY[::-1]]
        cases = [
            ("cbcs, audio", ["--scheme", "cbcs"], []),
            ("cenc, audio under a key of its own", audio_key, [f"{OTHER_KID}:{KEY[::-1]}"]),
            ("cbcs, audio under a key of its own", ["--scheme", "cbcs"] + audio_key,
             [f"{OTHER_KID}:{KEY[::-1]}"]),
            ("VP9, cenc, audio", ["--codec", "vp9"], []),
            ("VP9, cbcs, audio", ["--codec", "vp9", "--scheme", "cbcs"], []),
        ]
        for name, options, more_keys in cases:
            with self.subTest(name):
                clip = self.clip(re.sub(r"\W+", "-", name),
                                 ["--size", "320x180", "--seconds", "2", "--audio"] + options)
                keys = ["--key", f"{KID}:{KEY}"]
                for pair in more_keys:
                    keys += ["--key", pair]
                trace = self.path(re.sub(r"\W+", "-", name) + "-cdm.trace")
                self.play_and_compare(clip, *keys, cdm_env={"CLEARKEY_CDM_TRACE": trace})
                # The CDM was configured for the file's codec: VP9 under its
                # vpcC's profile 0, no extra data.
                with open(trace) as f:
                    configured = [line for line in f if line.startswith("InitializeVideoDecoder ")]
                expected = "codec=3 profile=9 .* extra_data_size=0 " if "--codec" in options else \
                    "codec=2 profile=5 "
                self.assertRegex(configured[-1], expected + ".*status=0")

    def test_a_cdm_decoding_on_frame_threads_gives_the_same_pictures(self):
        # Each picture comes frames later: the drain at the end gives the rest.
        cases = [
            ("H.264, B-frames", ["--size", "640x360", "--frames", "40"]),
            ("VP9", ["--size", "320x180", "--frames", "40", "--codec", "vp9"]),
        ]
        for name, options in cases:
            with self.subTest(name):
                clip = self.clip("threads-" + re.sub(r"\W+", "-", name), options)
                self.play_and_compare(clip, "--key", f"{KID}:{KEY}",
                                      cdm_env={"CLEARKEY_CDM_DECODE_THREADS": "3"})

    def test_socket_activation(self):
        if shutil.which("systemd-socket-activate") is None:
            self.skipTest("no systemd-socket-activate")
        clip = self.clip("small", ["--size", "320x240", "--frames", "25"])
        daemon = Daemon(self.path("daemon.log"), activated=True)
        self.assertFalse(any(os.path.exists(name) for name in REGIONS), "started before a client")
        self.play_and_compare(clip, "--key", f"{KID}:{KEY}", daemon=daemon)

    def test_license_server(self):
        clip = self.clip("small", ["--size", "320x240", "--frames", "25"])
        for kid, refused in [(KID, False), (OTHER_KID, True)]:
            with self.subTest(refused=refused):
                url = self.license_server(kid=kid)
                if not refused:
                    result = self.play_and_compare(clip, "--license-url", url)
                    self.assertRegex(result.stderr, f"licensing key {KID}: "
                                                    r"challenge \d+ bytes, license \d+ bytes\n")
                    continue
                daemon = Daemon(self.path("daemon.log"))
                result = self.wvclient(clip, "--license-url", url)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"licensing key {KID}: challenge", result.stderr)
                # The refusal itself names the key id, not only the progress line.
                failure = result.stderr.splitlines()[-1]
                self.assertIn("HTTP 404", failure)
                self.assertIn(KID, failure)
                self.assert_daemon_left_cleanly(daemon)

    def test_renewals_every_second_keep_real_time_playback_going(self):
        # The CDM asks for a renewal after each second and lets the keys
        # expire a second later; every one must be answered in time.
        clip = self.clip("renewed", ["--size", "320x240", "--seconds", "21", "--audio"])
        url = self.license_server()
        started = time.monotonic()
        result = self.play_and_compare(clip, "--license-url", url, "--realtime",
                                       cdm_env={"CLEARKEY_CDM_RENEWAL": "1"})
        self.assertGreaterEqual(time.monotonic() - started, 20, "not paced to the timestamps")
        renewals = re.search(r"(\d+) license renewals asked, (\d+) answered", result.stderr)
        self.assertIsNotNone(renewals, result.stderr)
        asked, answered = int(renewals.group(1)), int(renewals.group(2))
        self.assertGreaterEqual(asked, 15)
        self.assertEqual(answered, asked)

    def test_refused_renewals_end_playback_with_the_license_expired(self):
        clip = self.clip("renewed", ["--size", "320x240", "--seconds", "21", "--audio"])
        url = self.license_server("--refuse-renewals")
        daemon = Daemon(self.path("daemon.log"), cdm_env={"CLEARKEY_CDM_RENEWAL": "1"})
        result = self.wvclient(clip, "--license-url", url, "--realtime", "--framemd5", "/dev/null")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("license expired", result.stderr)
        self.assertIn("HTTP 403", result.stderr)
        self.assertNotIn("decode error", result.stderr)
        # The daemon answered to the end (the key status after the failure)
        # and leaves as it does after any client.
        self.assert_daemon_left_cleanly(daemon)

    def test_failures_are_named(self):
        clip = self.clip("small", ["--size", "320x240", "--frames", "25"])
        cases = [
            # (daemon: None, with or without the CDM), wvclient options, words in the message
            (None, ["--key", f"{KID}:{KEY}"], "cannot reach widevined"),
            ("no cdm", ["--key", f"{KID}:{KEY}"], "CDM could not be brought up"),
            ("cdm", ["--key", f"{OTHER_KID}:{KEY}"], f"no key given for key id {KID}"),
            ("cdm", ["--key", f"{KID}:{'f' * 32}"], "came out of 25 video samples: a wrong key"),
        ]
        for daemon_kind, options, words in cases:
            with self.subTest(words):
                daemon = Daemon(self.path("daemon.log"), daemon_kind == "cdm") if daemon_kind else None
                # A failed run leaves no output, partial or temporary.
                outputs = tempfile.mkdtemp(dir=self.directory)
                result = self.wvclient(clip, *options, "--y4m", os.path.join(outputs, "out.y4m"),
                                       "--framemd5", os.path.join(outputs, "video.framemd5"),
                                       "--audio-md5", os.path.join(outputs, "audio.framemd5"))
                self.assertNotEqual(result.returncode, 0, result.stderr)
                self.assertIn(words, result.stderr)
                self.assertEqual(os.listdir(outputs), [])
                if daemon:
                    self.assert_daemon_left_cleanly(daemon)

    def test_sample_larger_than_the_video_input_region_is_named(self):
        # Lossless noise: the 1280x720 key frame alone passes 1 MiB, as a 4K
        # key frame can.
        clear = self.path("noise-clear.mp4")
        clip = types.SimpleNamespace(encrypted=self.path("noise.mp4"))
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "nullsrc=s=1280x720:r=25,geq=lum='random(1)*255':cb=128:cr=128",
                        "-frames:v", "2", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
                        "-pix_fmt", "yuv420p", clear], check=True)
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", clear, "-c", "copy",
                        "-encryption_scheme", "cenc-aes-ctr", "-encryption_key", KEY,
                        "-encryption_kid", KID, clip.encrypted], check=True)
        daemon = Daemon(self.path("daemon.log"))
        outputs = tempfile.mkdtemp(dir=self.directory)
        result = self.wvclient(clip, "--key", f"{KID}:{KEY}",
                               "--framemd5", os.path.join(outputs, "video.framemd5"))
        self.assertNotEqual(result.returncode, 0, result.stderr)
        failure = result.stderr.splitlines()[-1]
        self.assertRegex(failure, r"video sample 0 \(pts 0, (\d+) bytes\) failed: "
                                  r"frame larger than the video input region")
        self.assertGreater(int(re.search(r"(\d+) bytes", failure).group(1)), 1 << 20)
        self.assertEqual(os.listdir(outputs), [])
        self.assert_daemon_left_cleanly(daemon)

    def test_files_cut_short_fail(self):
        # FFmpeg writes the index ('moov') after the media data unless asked to
        # move it to the front; a cut then takes the index with it.
        plain = self.clip("cut", ["--size", "320x240", "--seconds", "3", "--audio"])
        fragmented = self.clip("cut-fragmented",
                               ["--size", "320x240", "--seconds", "3", "--audio", "--fragmented"])
        index_first = copy.copy(plain)
        index_first.encrypted = self.path("index-first.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", plain.clear, "-map", "0",
                        "-c", "copy", "-encryption_scheme", "cenc-aes-ctr", "-encryption_key", KEY,
                        "-encryption_kid", KID, "-movflags", "+faststart", index_first.encrypted],
                       check=True)
        # A whole file whose last sample ends the file is no cut one.
        self.play_and_compare(index_first, "--key", f"{KID}:{KEY}")
        cut_short = r"is cut short: only (\d+) of the (\d+) video samples"
        cases = [
            # name, clip, message (the read and listed video samples as groups)
            ("index first", index_first, cut_short),
            ("fragmented", fragmented, cut_short),
            ("index last", plain, "cannot open"),
        ]
        for name, clip, message in cases:
            with self.subTest(name):
                cut = copy.copy(clip)
                cut.encrypted = self.path(re.sub(r"\W+", "-", name) + "-cut.mp4")
                shutil.copyfile(clip.encrypted, cut.encrypted)
                os.truncate(cut.encrypted, os.path.getsize(cut.encrypted) * 7 // 10)
                # Without an index wvclient stops before it connects.
                daemon = Daemon(self.path("daemon.log")) if message == cut_short else None
                result = self.wvclient(cut, "--key", f"{KID}:{KEY}")
                self.assertNotEqual(result.returncode, 0)
                found = re.search(message, result.stderr)
                self.assertIsNotNone(found, result.stderr)
                if found.groups():
                    read, listed = int(found.group(1)), int(found.group(2))
                    self.assertLess(read, listed)
                    self.assertLessEqual(listed, len(clip.video))
                if daemon:
                    self.assert_daemon_left_cleanly(daemon)

    def start_long_playback(self, *outputs):
        # Decrypting audio takes the CDM's pause per packet: seconds of work.
        clip = self.clip("long", ["--size", "320x240", "--seconds", "20", "--audio"])
        daemon = Daemon(self.path("daemon.log"))
        player = self.wvclient(clip, "--key", f"{KID}:{KEY}",
                               *(outputs or ["--framemd5", "/dev/null"]), background=True)
        time.sleep(1.0)
        self.assertIsNone(player.poll(), "playback ended before it could be interrupted")
        return daemon, player

    def test_daemon_killed_during_playback(self):
        daemon, player = self.start_long_playback("--no-recover", "--framemd5", "/dev/null")
        daemon.kill()
        _, stderr = player.communicate(timeout=30)
        self.assertNotEqual(player.returncode, 0)
        self.assertIn("the daemon went away", stderr)

    def test_wvclient_interrupted_during_playback(self):
        for name in ("SIGINT", "SIGTERM"):
            with self.subTest(name):
                outputs = tempfile.mkdtemp(dir=self.directory)
                daemon, player = self.start_long_playback(
                    "--y4m", os.path.join(outputs, "out.y4m"),
                    "--framemd5", os.path.join(outputs, "video.framemd5"))
                player.send_signal(getattr(signal, name))
                _, stderr = player.communicate(timeout=30)
                # It dies of the signal, as a shell expects, once it has cleaned up.
                self.assertEqual(player.returncode, -getattr(signal, name), stderr)
                self.assertIn("interrupted", stderr)
                self.assertEqual(os.listdir(outputs), [])
                self.assert_daemon_left_cleanly(daemon)

    def test_wvclient_killed_during_playback(self):
        daemon, player = self.start_long_playback()
        player.kill()
        player.communicate()
        self.assert_daemon_left_cleanly(daemon)


class CommandLineTest(unittest.TestCase):
    def test_usage_goes_where_it_was_asked_for(self):
        cases = [
            # arguments, exit status, the usage on standard output (else on standard error)
            (["--help"], 0, True),
            (["-h"], 0, True),
            (["play", "--help"], 0, True),
            (["play", "in.mp4", "-h"], 0, True),
            ([], 2, False),
            (["play"], 2, False),
            (["paly", "in.mp4"], 2, False),
            (["play", "in.mp4", "--key", "zz"], 2, False),
        ]
        for args, status, asked in cases:
            with self.subTest(args=args):
                result = subprocess.run([harness.ARGS.wvclient] + args, capture_output=True,
                                        text=True, timeout=30)
                self.assertEqual(result.returncode, status, result.stderr)
                usage, other = (result.stdout, result.stderr) if asked else (result.stderr,
                                                                             result.stdout)
                self.assertTrue(usage.startswith("usage: wvclient play") or
                                re.search(r"^wvclient: .+\n\nusage: wvclient play", usage), usage)
                self.assertEqual(other, "")


if __name__ == "__main__":
    harness.main(["--widevined", "--wvclient", "--cdm-dir", "--clip-maker", "--license-server"])
