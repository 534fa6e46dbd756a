#!/usr/bin/python3
"""How fast the picture comes through playbin, in clear and through
widevined: from set_state(PLAYING) to the first picture, and from a flushing
seek (key-unit, or accurate) to the next one and to playing again,
alternating clear and encrypted runs of the same clip; then where the encrypted runs' time went,
by request kind, from the client library's WIDEVINE_CLIENT_STATS.

    start_seek_benchmark.py --widevined BIN --cdm-dir DIR --plugin-dir DIR
        --clip-maker SCRIPT [--shapes NAME,...] [--pairs 5] [--warmup 1]
        [--seconds 8] [--seek-to 5] [--play 1] [--video-only]
        [--plain-clear] [--decrypt-pause-ms MS] [--preload-cdm]
        [--cdm-decode-threads N] [--json FILE] [--keep DIR]

Runs as root in a private mount namespace (tmpfs over /var/run, /dev/shm and
/var/lib/widevine), entered as the tests do (tests/support/daemon_harness.py);
exits 77 where that is not possible. Each run is a fresh playbin in a
process of its own (start_seek_player.py), an encrypted one with a fresh
daemon, started before the player, its licenses from WIDEVINE_KEYS;
--decrypt-pause-ms gives that daemon its pause before each CDM decrypt call
(its own default without it), --preload-cdm has it open the CDM library while
it waits for the player, --cdm-decode-threads gives the development CDM's
decoder that many frame threads (1 without it).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The tests' harness: the namespace, the daemon, the clips. No bytecode cache
# written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import daemon_harness as harness  # noqa: E402

PLAYER = os.path.join(HERE, "start_seek_player.py")
# Debian's interpreter, which has PyGObject.
GI_PYTHON = "/usr/bin/python3"

# name: the clip maker's options, besides the length.
SHAPES = {
    "360p-audio": ["--size", "640x360", "--audio"],
    "360p-audio-nob": ["--size", "640x360", "--audio", "--bframes", "0"],
    "1080p-audio": ["--size", "1920x1080", "--audio"],
    "1080p-audio-nob": ["--size", "1920x1080", "--audio", "--bframes", "0"],
}
# case: (the player's options, the window's ends in its result, the picture's
# stream time in it).
CASES = {
    "start": (None, ("play", "first"), "first_time"),
    "seek key-unit": ([], ("seek", "after_seek"), "after_seek_time"),
    "seek accurate": (["--accurate"], ("seek", "after_seek"), "after_seek_time"),
    "play key-unit": ([], ("seek", "playing_again"), "after_seek_time"),
    "play accurate": (["--accurate"], ("seek", "playing_again"), "after_seek_time"),
}
# Each run also measures its start, and its seek until playing again.
RUN_KINDS = {"seek key-unit": "play key-unit", "seek accurate": "play accurate"}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("--widevined", "--cdm-dir", "--plugin-dir", "--clip-maker"):
        parser.add_argument(name, required=True)
    parser.add_argument("--shapes", default="360p-audio,360p-audio-nob,1080p-audio,1080p-audio-nob",
                        help="comma-separated, of: " + ", ".join(SHAPES))
    parser.add_argument("--pairs", type=int, default=5, help="measured pairs per case")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured pairs first")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--rate", type=int, default=25)
    parser.add_argument("--seek-to", type=float, default=5)
    parser.add_argument("--play", type=float, default=1,
                        help="seconds played between the first picture and the seek")
    parser.add_argument("--video-only", action="store_true", help="playbin flags 0x1")
    parser.add_argument("--plain-clear", action="store_true",
                        help="play the clip maker's clear output as it is, unfragmented")
    parser.add_argument("--decrypt-pause-ms", type=int,
                        help="the daemons' pause before each decrypt call (theirs: 5)")
    parser.add_argument("--preload-cdm", action="store_true",
                        help="the daemons open the CDM library while they wait for the player")
    parser.add_argument("--cdm-decode-threads", type=int,
                        help="the development CDM's decoder threads (its default: 1)")
    parser.add_argument("--json", help="write every figure to this file")
    parser.add_argument("--keep", help="leave clips, stats and daemon logs in this folder")
    args = parser.parse_args()
    args.shapes = args.shapes.split(",")
    unknown = [name for name in args.shapes if name not in SHAPES]
    if unknown:
        parser.error("unknown shape " + ", ".join(unknown))
    if args.pairs < 1:
        parser.error("--pairs must be at least 1")
    return args


def make_clip(args, directory, shape):
    """(clear, encrypted) paths: the clip maker's two outputs of one call, the
    clear one fragmented at the key frames as the encrypted one is (qtdemux
    seeks in fragmented files otherwise), the same packets either way."""
    clip = harness.Clip(directory, shape, SHAPES[shape] + [
        "--seconds", str(args.seconds), "--rate", str(args.rate), "--fragmented"])
    clear = clip.clear
    if not args.plain_clear:
        clear = os.path.join(directory, shape + "-clear-fragmented.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", clip.clear, "-map", "0",
                        "-c", "copy", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                        clear], check=True)
    return clear, clip.encrypted


def read_stats(path):
    """The requests the client library listed: (kind, entered, locked, sent, done)."""
    requests = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "request":
                requests.append((words[1],) + tuple(int(w) for w in words[2:6]))
    return requests


def overlap(start, end, window):
    return max(0, min(end, window[1]) - max(start, window[0]))


def breakdown(requests, window):
    """Per kind, within window (ns): requests out, ms the connection spent on
    them, ms they waited behind another request."""
    kinds = {}
    for kind, entered, locked, sent, done in requests:
        exchange = overlap(sent, done, window)
        waited = overlap(entered, locked, window)
        if exchange == 0 and waited == 0 and not window[0] <= sent < window[1]:
            continue
        entry = kinds.setdefault(kind, {"count": 0, "exchange_ms": 0.0, "waited_ms": 0.0})
        entry["count"] += 1
        entry["exchange_ms"] += exchange / 1e6
        entry["waited_ms"] += waited / 1e6
    return kinds


class Bench:
    def __init__(self, args, directory):
        self.args = args
        self.directory = directory
        self.env = dict(os.environ)
        self.env["GST_PLUGIN_PATH"] = args.plugin_dir
        # A registry of our own: never a stale cache of another build's plugin.
        self.env["GST_REGISTRY"] = os.path.join(directory, "registry.bin")
        self.env["WIDEVINE_KEYS"] = f"{harness.KID}:{harness.KEY}"
        for name in ("WIDEVINE_LICENSE_URL", "WIDEVINE_CLIENT_STATS", "GST_DEBUG"):
            self.env.pop(name, None)
        self.runs = 0

    def run(self, clip, encrypted, kind):
        """One playbin run in a process of its own; its result, with the
        requests of its client library when encrypted."""
        self.runs += 1
        options = CASES[kind][0] + ["--seek-to", str(self.args.seek_to),
                                    "--play", str(self.args.play)]
        if self.args.video_only:
            options.append("--video-only")
        env = dict(self.env)
        daemon = None
        if encrypted:
            stats = os.path.join(self.directory, f"stats-{self.runs}.txt")
            if os.path.exists(stats):
                os.unlink(stats)  # handles append: none of an earlier --keep run
            env["WIDEVINE_CLIENT_STATS"] = stats
            settings = {}
            if self.args.decrypt_pause_ms is not None:
                settings["WIDEVINED_DECRYPT_PAUSE_MS"] = str(self.args.decrypt_pause_ms)
            if self.args.preload_cdm:
                settings["WIDEVINED_PRELOAD_CDM"] = "1"
            if self.args.cdm_decode_threads is not None:
                settings["CLEARKEY_CDM_DECODE_THREADS"] = str(self.args.cdm_decode_threads)
            daemon = harness.Daemon(os.path.join(self.directory, f"daemon-{self.runs}.log"),
                                    cdm_env=settings)
        try:
            finished = subprocess.run([GI_PYTHON, PLAYER, "file://" + clip] + options, env=env,
                                      capture_output=True, text=True, timeout=120)
        finally:
            status = daemon.wait() if daemon else 0
        if finished.returncode != 0:
            raise RuntimeError(f"the player failed on {clip}:\n{finished.stderr}")
        result = json.loads(finished.stdout)
        if result["error"]:
            raise RuntimeError(f"{clip}: {result['error']}")
        decoders = [e for e in result["elements"] if e.startswith(("widevine", "avdec_"))]
        if encrypted != ("widevineh264dec" in decoders):
            raise RuntimeError(f"{clip} played through {', '.join(decoders) or 'no decoder'}")
        if encrypted:
            if status != 0:
                raise RuntimeError(f"widevined exited with {status}:\n{daemon.output()}")
            if not os.path.exists(stats):
                raise RuntimeError("the client library wrote no WIDEVINE_CLIENT_STATS")
            result["requests"] = read_stats(stats)
        return result

    def shape(self, shape):
        """Every case's clear and encrypted figures for one clip shape."""
        clear, encrypted = make_clip(self.args, self.directory, shape)
        figures = {case: {"clear": [], "encrypted": [], "breakdown": [], "clear_at": [],
                          "encrypted_at": []} for case in CASES}
        for pair in range(self.args.warmup + self.args.pairs):
            for kind in RUN_KINDS:
                for is_encrypted, clip in ((False, clear), (True, encrypted)):
                    result = self.run(clip, is_encrypted, kind)
                    if pair < self.args.warmup:
                        continue
                    side = "encrypted" if is_encrypted else "clear"
                    for case in ("start", kind, RUN_KINDS[kind]):
                        begin, end = (result[at] for at in CASES[case][1])
                        figures[case][side].append((end - begin) / 1e6)
                        figures[case][side + "_at"].append(result[CASES[case][2]])
                        if is_encrypted:
                            figures[case]["breakdown"].append(
                                {"window_ms": (end - begin) / 1e6,
                                 "kinds": breakdown(result["requests"], (begin, end))})
            print(f"  {shape}: pair {pair + 1 - self.args.warmup} of {self.args.pairs} done"
                  if pair >= self.args.warmup else f"  {shape}: warm-up pair done",
                  file=sys.stderr)
        return figures


def median_breakdown(runs):
    """Per kind: median count, ms and share of the window over the runs
    (a kind a run did not send counts as 0 there)."""
    kinds = sorted({kind for run in runs for kind in run["kinds"]})
    rows = {}
    for kind in kinds:
        entries = [run["kinds"].get(kind, {"count": 0, "exchange_ms": 0.0, "waited_ms": 0.0})
                   for run in runs]
        rows[kind] = {
            "count": statistics.median(e["count"] for e in entries),
            "exchange_ms": statistics.median(e["exchange_ms"] for e in entries),
            "share": statistics.median(e["exchange_ms"] / run["window_ms"]
                                       for e, run in zip(entries, runs)),
            "waited_ms": statistics.median(e["waited_ms"] for e in entries),
        }
    idle = [1 - sum(e["exchange_ms"] for e in run["kinds"].values()) / run["window_ms"]
            for run in runs]
    return rows, statistics.median(idle), statistics.median(r["window_ms"] for r in runs)


def report(args, results):
    print()
    flags = "flags 0x1 (video only)" if args.video_only else "default flags"
    if args.decrypt_pause_ms is not None:
        flags += f", decrypt pause {args.decrypt_pause_ms} ms"
    if args.preload_cdm:
        flags += ", CDM preloaded"
    if args.cdm_decode_threads is not None:
        flags += f", CDM decoding on {args.cdm_decode_threads} threads"
    print(f"Time to picture through playbin ({flags}), medians of {args.pairs} pairs, "
          f"ms (start: both runs of each pair)")
    print(f"{'shape':<17} {'case':<15} {'clear':>9} {'encrypted':>10} {'ratio':>7} "
          f"{'picture at s':>13}")
    summary = {}
    for shape, figures in results.items():
        for case, values in figures.items():
            clear = statistics.median(values["clear"])
            encrypted = statistics.median(values["encrypted"])
            ratio = encrypted / clear if clear > 0 else float("inf")
            # Where the picture was, clear/encrypted: a seek must land alike.
            at = "/".join(f"{statistics.median(values[side + '_at']):.2f}"
                          for side in ("clear", "encrypted"))
            print(f"{shape:<17} {case:<15} {clear:9.1f} {encrypted:10.1f} {ratio:7.2f} {at:>13}")
            summary.setdefault(shape, {})[case] = {
                "clear_ms": clear, "encrypted_ms": encrypted, "ratio": ratio,
                "clear_runs_ms": values["clear"], "encrypted_runs_ms": values["encrypted"],
                "clear_picture_s": values["clear_at"],
                "encrypted_picture_s": values["encrypted_at"]}
    for shape, figures in results.items():
        for case, values in figures.items():
            rows, idle, window = median_breakdown(values["breakdown"])
            print()
            print(f"{shape}, {case}, encrypted ({window:.1f} ms): the connection's time, "
                  f"medians by request kind")
            print(f"{'request':<18} {'count':>6} {'ms':>9} {'share':>7} {'waited ms':>10}")
            for kind, row in sorted(rows.items(), key=lambda item: -item[1]["exchange_ms"]):
                print(f"{kind:<18} {row['count']:6g} {row['exchange_ms']:9.1f} "
                      f"{row['share']:7.1%} {row['waited_ms']:10.1f}")
            print(f"{'(no request out)':<18} {'':>6} {idle * window:9.1f} {idle:7.1%}")
            summary[shape][case]["breakdown"] = {"kinds": rows, "idle_share": idle,
                                                 "runs": values["breakdown"]}
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"options": {k: v for k, v in vars(args).items()}, "results": summary}, f,
                      indent=1)


def main():
    args = parse_args()
    harness.ARGS = args
    harness.enter_private_namespace()
    directory = args.keep or tempfile.mkdtemp(prefix="widevined-startbench-")
    os.makedirs(directory, exist_ok=True)
    try:
        bench = Bench(args, directory)
        results = {}
        for shape in args.shapes:
            print(f"{shape}: making the clip", file=sys.stderr)
            results[shape] = bench.shape(shape)
        report(args, results)
    finally:
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
