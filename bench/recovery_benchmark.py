#!/usr/bin/python3
"""What a crash of the CDM costs during playback: wvclient plays a clip
through widevined under a supervisor that starts a fresh daemon on the next
connection (as the socket unit does), the development CDM crashes at a
chosen decode, and wvclient's recovery reports the stall, from the call that
found the daemon gone to its answer from the new one, and its parts: the new
daemon's start, Hello and InitCdm, licensing again, InitVideoDecoder, and
the frames since the key frame decoded again (their bytes are what the
replay buffer held). Every picture is checked against FFmpeg's decode.

    recovery_benchmark.py --widevined BIN --wvclient BIN --cdm-dir DIR
        --clip-maker SCRIPT [--size 1920x1080] [--seconds 8] [--runs 3]
        [--at 60,75,90,99] [--realtime] [--json FILE]

--at lists the decodes the CDM crashes at (the clip has a key frame every 50
frames: 60 is 10 frames into the second group, 99 its last). Runs as root in
a private mount namespace (tmpfs over /var/run, /dev/shm and
/var/lib/widevine), entered as the tests do; exits 77 where that is not
possible.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import daemon_harness as harness  # noqa: E402

PARTS = ["stall", "reconnect", "bring-up", "licenses", "decoder", "replay"]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name in ("--widevined", "--wvclient", "--cdm-dir", "--clip-maker"):
        parser.add_argument(name, required=True)
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--runs", type=int, default=3, help="runs per crash point")
    parser.add_argument("--at", default="60,75,90,99")
    parser.add_argument("--realtime", action="store_true", help="wvclient --realtime")
    parser.add_argument("--json", help="write every figure to this file")
    args = parser.parse_args()
    args.at = [int(n) for n in args.at.split(",")]
    return args


def recovery_line(stdout):
    match = re.search(r"^recovery: (.*)$", stdout, re.M)
    if not match:
        return None
    figures = {}
    for part in match.group(1).split(", "):
        name, value = part.replace(" ms", "").rsplit(" ", 1)
        figures[name] = float(value)
    return figures


def main():
    args = parse_args()
    harness.ARGS = args
    harness.enter_private_namespace()
    directory = tempfile.mkdtemp(prefix="widevined-recovery-bench-")
    try:
        clip = harness.Clip(directory, "clip", ["--size", args.size, "--seconds",
                                                str(args.seconds), "--audio"])
        reference = harness.hashes(harness.ffmpeg_framemd5(clip.clear, "video"))
        results = {}
        for at in args.at:
            for run in range(args.runs):
                daemons = harness.Supervised(os.path.join(directory, "daemons.log"),
                                             [f"crash:decode:{at}"])
                framemd5 = os.path.join(directory, "video.framemd5")
                command = [args.wvclient, "play", clip.encrypted, "--key",
                           f"{harness.KID}:{harness.KEY}", "--bench", "--framemd5", framemd5]
                if args.realtime:
                    command.append("--realtime")
                try:
                    played = subprocess.run(command, capture_output=True, text=True, timeout=300)
                finally:
                    log = daemons.stop()
                figures = recovery_line(played.stdout)
                if played.returncode != 0 or figures is None:
                    sys.exit(f"run at decode {at} failed:\n{played.stderr}\n{log}")
                with open(framemd5) as f:
                    lost = sum(a != b for a, b in zip(harness.hashes(f.read()), reference))
                    f.seek(0)
                    lost += abs(len(harness.hashes(f.read())) - len(reference))
                figures["pictures wrong or lost"] = lost
                results.setdefault(at, []).append(figures)
        print(f"{args.size}, {args.seconds:g} s, key frame every 50 frames, {args.runs} runs "
              "per crash point; medians, ms")
        header = ["crash at decode"] + PARTS + ["frames", "replay buffer", "wrong/lost"]
        print("  ".join(f"{h:>15}" for h in header))
        for at, runs in results.items():
            med = {name: statistics.median(r[name] for r in runs) for name in runs[0]}
            row = [str(at)] + [f"{med[p]:.1f}" for p in PARTS] + [
                f"{med['frames']:.0f}", f"{max(r['bytes'] for r in runs) / 1e6:.2f} MB",
                str(max(r["pictures wrong or lost"] for r in runs))]
            print("  ".join(f"{c:>15}" for c in row))
        if args.json:
            with open(args.json, "w") as f:
                json.dump({str(at): runs for at, runs in results.items()}, f, indent=1)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
