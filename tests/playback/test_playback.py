#!/usr/bin/env python3
"""End to end: wvclient plays FFmpeg-made 'cenc' clips through the real
widevined with the development CDM, and every picture and audio packet must
equal FFmpeg's own reading of the clear clip; in real time too, with the
license renewed every second.

Runs as root in a private mount namespace (tmpfs over /var/run, /dev/shm and
/var/lib/widevine), entered by re-executing itself under unshare; exits 77
(skipped) where that is not possible.

    test_playback.py --widevined BIN --wvclient BIN --cdm-dir DIR
                     --clip-maker SCRIPT --license-server SCRIPT [unittest args]
"""

import argparse
import copy
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

KID = "0102030405060708090a0b0c0d0e0f10"
KEY = "00112233445566778899aabbccddeeff"
OTHER_KID = "f0e0d0c0b0a090807060504030201000"
SOCKET = "/var/run/widevine_socket"
REGIONS = ["/dev/shm/wvVideoInput", "/dev/shm/wvVideoOutput", "/dev/shm/wvAudioBuffer"]
PRIVATE_MOUNTS = ["/var/run", "/dev/shm", "/var/lib/widevine"]
SKIP = 77

ARGS = None


def enter_private_namespace():
    if os.environ.get("WIDEVINED_PLAYBACK_PRIVATE") == "1":
        os.makedirs("/var/lib/widevine", exist_ok=True)
        for path in PRIVATE_MOUNTS:
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", path], check=True)
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: needs root and unshare for a private mount namespace")
        sys.exit(SKIP)
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("skipped: no mount namespace here")
        sys.exit(SKIP)
    os.environ["WIDEVINED_PLAYBACK_PRIVATE"] = "1"
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv)


def hashes(framemd5_text):
    """The hash column of a framemd5 listing, in order (side data hashes may follow it)."""
    return [line.split(",")[5].strip() for line in framemd5_text.splitlines()
            if line and not line.startswith("#")]


def ffmpeg_hashes(clear, stream):
    if stream == "v":
        # Decoded pictures, every one (no frame rate conversion), as I420.
        args = ["-map", "0:v", "-fps_mode", "passthrough", "-pix_fmt", "yuv420p"]
    else:
        # The packets as stored: what decryption must give back.
        args = ["-map", "0:a", "-c", "copy"]
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", clear] + args +
                         ["-f", "framemd5", "-"], check=True, capture_output=True, text=True)
    return hashes(out.stdout)


class Clip:
    def __init__(self, directory, name, options):
        self.clear = os.path.join(directory, name + "-clear.mp4")
        self.encrypted = os.path.join(directory, name + ".mp4")
        subprocess.run([ARGS.clip_maker, "--kid", KID, "--key", KEY] + options +
                       [self.clear, self.encrypted], check=True)
        self.video = ffmpeg_hashes(self.clear, "v")
        self.audio = ffmpeg_hashes(self.clear, "a") if "--audio" in options else []


class Daemon:
    """widevined in this namespace; it serves one client, then exits."""

    def __init__(self, log_path, with_cdm=True, cdm_env=None, activated=False):
        """With activated, systemd-socket-activate holds the socket and starts
        the daemon only when the client connects, as the socket unit does."""
        for name in REGIONS + [SOCKET]:
            if os.path.exists(name):
                os.unlink(name)  # left by a daemon a test killed
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        if with_cdm:
            env["LD_LIBRARY_PATH"] = ARGS.cdm_dir
        env.update(cdm_env or {})
        self.activated = activated
        self.log_path = log_path
        self.log = open(log_path, "w")
        command = [ARGS.widevined]
        if activated:
            # It hands the daemon only the variables it is told to.
            passed = [f"--setenv={name}" for name in ["LD_LIBRARY_PATH"] + list(cdm_env or {})
                      if name in env]
            command = ["systemd-socket-activate", "--seqpacket", "-l", SOCKET] + passed + command
        self.process = subprocess.Popen(command, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(SOCKET):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("widevined did not come up:\n" + self.output())
            time.sleep(0.02)

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def wait(self, timeout=30):
        try:
            return self.process.wait(timeout)
        finally:
            self.log.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.wait()


class PlaybackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="widevined-playback-")
        cls.clips = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def clip(self, name, options):
        if name not in self.clips:
            self.clips[name] = Clip(self.directory, name, options)
        return self.clips[name]

    def path(self, name):
        return os.path.join(self.directory, f"{self.id().rsplit('.', 1)[1]}-{name}")

    def wvclient(self, clip, *options, background=False):
        command = [ARGS.wvclient, "play", clip.encrypted] + list(options)
        if background:
            return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
        return subprocess.run(command, capture_output=True, text=True, timeout=300)

    def assert_daemon_left_cleanly(self, daemon):
        self.assertEqual(daemon.wait(), 0, daemon.output())
        # A socket handed over by the service manager stays its own.
        for name in REGIONS + ([] if daemon.activated else [SOCKET]):
            self.assertFalse(os.path.exists(name), name + " left behind")

    def play_and_compare(self, clip, *license_options, cdm_env=None, daemon=None):
        daemon = daemon or Daemon(self.path("daemon.log"), cdm_env=cdm_env)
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
        self.assert_daemon_left_cleanly(daemon)
        return result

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

    def test_socket_activation(self):
        if shutil.which("systemd-socket-activate") is None:
            self.skipTest("no systemd-socket-activate")
        clip = self.clip("small", ["--size", "320x240", "--frames", "25"])
        daemon = Daemon(self.path("daemon.log"), activated=True)
        self.assertFalse(any(os.path.exists(name) for name in REGIONS), "started before a client")
        self.play_and_compare(clip, "--key", f"{KID}:{KEY}", daemon=daemon)

    def test_license_server(self):
        clip = self.clip("small", ["--size", "320x240", "--frames", "25"])
        for keys, refused in [([f"{KID}:{KEY}"], False), ([f"{OTHER_KID}:{KEY}"], True)]:
            with self.subTest(refused=refused):
                server = subprocess.Popen(
                    [sys.executable, ARGS.license_server, "--port", "0"] +
                    [arg for key in keys for arg in ("--key", key)],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                try:
                    url = re.search(r"http://\S+", server.stdout.readline()).group(0)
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
                finally:
                    server.kill()
                    server.wait()

    def license_server(self, *options):
        """A license server for KID; its URL and the process."""
        server = subprocess.Popen(
            [sys.executable, ARGS.license_server, "--port", "0", "--key", f"{KID}:{KEY}"] +
            list(options), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(server.stdout.close)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        return re.search(r"http://\S+", server.stdout.readline()).group(0)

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
        daemon, player = self.start_long_playback()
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
                result = subprocess.run([ARGS.wvclient] + args, capture_output=True, text=True,
                                        timeout=30)
                self.assertEqual(result.returncode, status, result.stderr)
                usage, other = (result.stdout, result.stderr) if asked else (result.stderr,
                                                                             result.stdout)
                self.assertTrue(usage.startswith("usage: wvclient play") or
                                re.search(r"^wvclient: .+\n\nusage: wvclient play", usage), usage)
                self.assertEqual(other, "")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--widevined", "--wvclient", "--cdm-dir", "--clip-maker", "--license-server"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    enter_private_namespace()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
