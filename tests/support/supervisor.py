#!/usr/bin/env python3
"""Does for the tests what widevined's socket unit does: holds the listening
socket, and whenever a client connects while no daemon runs, starts a fresh
daemon with the socket as descriptor 3 (LISTEN_FDS=1). A daemon that crashed
is followed by the next on the next connection, as systemd does.

    supervisor.py --socket PATH [--fault FAULT ...] [--every-start FAULT] -- COMMAND...

Each --fault is CLEARKEY_CDM_FAULT for one start, in order (the first daemon
gets the first); later daemons run clean. --every-start gives every daemon
the same fault. Prints "supervisor: started N" and "supervisor: daemon N
ended with STATUS" (negative: the signal) on standard output. Ends the daemon
and itself on SIGTERM or SIGINT.
"""

import argparse
import os
import select
import signal
import socket
import subprocess
import sys


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--socket", required=True)
    parser.add_argument("--fault", action="append", default=[])
    parser.add_argument("--every-start")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    if args.command and args.command[0] == "--":
        args.command = args.command[1:]
    if not args.command:
        parser.error("no daemon command")
    return args


def _set_listen_pid():
    # sd_listen_fds() takes the descriptors only when LISTEN_PID is its own.
    os.environ["LISTEN_PID"] = str(os.getpid())


def run(args):
    stopping = []

    def stop(signum, frame):
        stopping.append(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(args.socket)
    listener.listen(16)
    if listener.fileno() != 3:
        os.dup2(listener.fileno(), 3, inheritable=True)
    else:
        os.set_inheritable(3, True)
    print("supervisor: listening", flush=True)
    starts = 0
    daemon = None
    while not stopping:
        if daemon is None:
            try:
                ready, _, _ = select.select([3], [], [], 0.5)
            except InterruptedError:
                continue
            if not ready:
                continue
            fault = args.fault[starts] if starts < len(args.fault) else args.every_start
            env = dict(os.environ, LISTEN_FDS="1")
            env.pop("CLEARKEY_CDM_FAULT", None)
            if fault:
                env["CLEARKEY_CDM_FAULT"] = fault
            starts += 1
            os.environ.clear()
            os.environ.update(env)
            # env=None: the child's environment as _set_listen_pid leaves it.
            daemon = subprocess.Popen(args.command, pass_fds=[3], preexec_fn=_set_listen_pid)
            pidfd = os.pidfd_open(daemon.pid)
            print(f"supervisor: started {starts}" + (f" with {fault}" if fault else ""),
                  flush=True)
        else:
            # Woken by the daemon's end itself: systemd starts the next one
            # as soon, and a recovery's stall counts it.
            try:
                ready, _, _ = select.select([pidfd], [], [], 0.5)
            except InterruptedError:
                continue
            if not ready:
                continue
            status = daemon.wait()
            os.close(pidfd)
            print(f"supervisor: daemon {starts} ended with {status}", flush=True)
            daemon = None
    if daemon is not None and daemon.poll() is None:
        daemon.terminate()
        try:
            daemon.wait(5)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
    os.unlink(args.socket)
    return 0


if __name__ == "__main__":
    sys.exit(run(parse_args(sys.argv[1:])))
