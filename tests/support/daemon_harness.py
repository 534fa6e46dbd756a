"""What the end-to-end tests (tests/playback/, tests/gst/) share: the key,
the daemon's fixed names, a private mount namespace to run in, widevined
started and stopped, clips made by the clip maker, FFmpeg's framemd5 of the
clear clip, and the development license server. Standard library only: the
tests run under whichever python3 CMake found.

A test script calls main() with its own options; they are then in ARGS.
"""

import argparse
import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

KID = "0102030405060708090a0b0c0d0e0f10"
KEY = "00112233445566778899aabbccddeeff"
OTHER_KID = "f0e0d0c0b0a090807060504030201000"
SOCKET = "/var/run/widevine_socket"
REGIONS = ["/dev/shm/wvVideoInput", "/dev/shm/wvVideoOutput", "/dev/shm/wvAudioBuffer"]
PRIVATE_MOUNTS = ["/var/run", "/dev/shm", "/var/lib/widevine"]
SKIP = 77
# Set in the re-executed test, inside its namespace.
PRIVATE_MARK = "WIDEVINED_TEST_PRIVATE"

ARGS = None


def enter_private_namespace():
    """Re-executes this script under unshare, then mounts tmpfs over the
    daemon's paths, so that the machine's own are never touched; exits with
    SKIP where that is not possible."""
    if os.environ.get(PRIVATE_MARK) == "1":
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
    os.environ[PRIVATE_MARK] = "1"
    os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv)


def main(required, optional=()):
    """Parses the test's options (the rest goes to unittest), enters the
    namespace and runs the tests of __main__."""
    global ARGS
    parser = argparse.ArgumentParser()
    for name in required:
        parser.add_argument(name, required=True)
    for name in optional:
        parser.add_argument(name)
    ARGS, rest = parser.parse_known_args()
    enter_private_namespace()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def framemd5_rows(listing):
    """The rows of a framemd5 listing, split at the commas (the hash is
    column 5; side data hashes may follow it)."""
    return [line.split(",") for line in listing.splitlines() if line and not line.startswith("#")]


def hashes(listing):
    """The hash column of a framemd5 listing, in order."""
    return [row[5].strip() for row in framemd5_rows(listing)]


def ffmpeg_framemd5(clear, stream):
    """FFmpeg's framemd5 listing of a clear clip: for "video" the decoded
    pictures, every one (no frame rate conversion), as I420; for "audio" and
    "video-packets" the packets as stored, what decryption must give back."""
    if stream == "video":
        args = ["-map", "0:v", "-fps_mode", "passthrough", "-pix_fmt", "yuv420p"]
    else:
        args = ["-map", "0:a" if stream == "audio" else "0:v", "-c", "copy"]
    return subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", clear] +
                          args + ["-f", "framemd5", "-"], check=True, capture_output=True,
                          text=True).stdout


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    """Serves files without a log line per request."""

    def log_message(self, *args):
        pass


class Clip:
    """A clear clip and its 'cenc' copy under KID and KEY, made by the clip
    maker with its options (--size, --frames, --audio, --fragmented, ...)."""

    def __init__(self, directory, name, options):
        self.clear = os.path.join(directory, name + "-clear.mp4")
        self.encrypted = os.path.join(directory, name + ".mp4")
        subprocess.run([ARGS.clip_maker, "--kid", KID, "--key", KEY] + options +
                       [self.clear, self.encrypted], check=True)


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
        self.await_socket("widevined")

    def await_socket(self, what):
        """Until the socket is there; what did not come up is killed."""
        deadline = time.monotonic() + 10
        while not os.path.exists(SOCKET):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.kill()
                raise AssertionError(f"{what} did not come up:\n" + self.output())
            time.sleep(0.02)

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def wait(self, timeout=30):
        """The exit status; a daemon still running after timeout seconds is
        killed."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()
        finally:
            self.log.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.wait()


class Supervised:
    """widevined under supervisor.py, which holds the socket and starts a
    fresh daemon whenever a client connects and none runs, as the socket
    unit does; faults[i] is CLEARKEY_CDM_FAULT of the i-th daemon,
    every_start that of all of them."""

    def __init__(self, log_path, faults=(), every_start=None, arguments=(), cdm_env=None):
        for name in REGIONS + [SOCKET]:
            if os.path.exists(name):
                os.unlink(name)
        env = dict(os.environ, LD_LIBRARY_PATH=ARGS.cdm_dir, **(cdm_env or {}))
        command = [sys.executable, os.path.join(os.path.dirname(__file__), "supervisor.py"),
                   "--socket", SOCKET] + [f"--fault={fault}" for fault in faults]
        if every_start:
            command.append(f"--every-start={every_start}")
        self.activated = True
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(command + ["--", ARGS.widevined] + list(arguments),
                                        env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.await_socket("the supervisor")

    await_socket = Daemon.await_socket
    output = Daemon.output

    def starts(self):
        return self.output().count("supervisor: started ")

    def stop(self):
        """Stops the supervisor (and a daemon still running); its log."""
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        return self.output()

    kill = stop


class DaemonTestCase(unittest.TestCase):
    """A scratch directory for the class, its clips made once each, and
    license servers stopped after each test."""

    clip_type = Clip
    directory_prefix = "widevined-test-"

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix=cls.directory_prefix)
        cls.clips = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def clip(self, name, options):
        if name not in self.clips:
            self.clips[name] = self.clip_type(self.directory, name, options)
        return self.clips[name]

    def http_server(self, directory):
        """The URL of an HTTP server on loopback serving directory, stopped after the test."""
        handler = functools.partial(_QuietHandler, directory=directory)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}"

    def license_server(self, *options, kid=KID):
        """The URL of a license server with a key for kid, stopped after the test."""
        server = subprocess.Popen([sys.executable, ARGS.license_server, "--port", "0", "--key",
                                   f"{kid}:{KEY}"] + list(options), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        self.addCleanup(server.stdout.close)
        return re.search(r"http://\S+", server.stdout.readline()).group(0)

    def assert_daemon_left_cleanly(self, daemon):
        self.assertEqual(daemon.wait(), 0, daemon.output())
        # A socket handed over by the service manager stays its own.
        for name in REGIONS + ([] if daemon.activated else [SOCKET]):
            self.assertFalse(os.path.exists(name), name + " left behind")
