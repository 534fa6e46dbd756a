#!/usr/bin/env bash
# The daemon as the units run it, playing a small clip with the development
# CDM:
#   UnitSandboxTest.sh mdwe BUILD_DIR SOURCE_DIR
#     under systemd-socket-activate with the kernel's refusal of writable
#     executable memory (PR_SET_MDWE), which is what MemoryDenyWriteExecute=
#     enforces: whether the development CDM could run with it. Needs root for
#     a private mount namespace (the socket and regions have fixed names).
#   UnitSandboxTest.sh systemd BUILD_DIR SOURCE_DIR
#     the installed units under the machine's systemd, sandbox and all:
#     socket 0660 for the group widevine, the daemon as widevine; then a CDM
#     crashing at every frame, more times in a row than systemd's default
#     start limit, after which the socket still starts a daemon that plays.
#     Only where PID 1 is systemd and no widevined.socket is in use.
# Exits 77 (skipped) with the reason where it cannot run.
set -euo pipefail
mode=$1 build=$(cd "$2" && pwd) src=$(cd "$3" && pwd)
KID=0102030405060708090a0b0c0d0e0f10
KEY=00112233445566778899aabbccddeeff
SOCKET=/var/run/widevine_socket

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root"

make_clip() {
  "$src/tools/clips/make-encrypted-clip" --kid "$KID" --key "$KEY" --size 320x240 --frames 10 \
    "$1/clear.mp4" "$1/clip.mp4" >/dev/null 2>&1
}

play() {
  "$build/tools/wvclient/wvclient" play "$1/clip.mp4" --key "$KID:$KEY" --framemd5 "$1/out.md5"
  [ "$(grep -vc '^#' "$1/out.md5")" -eq 10 ] || { echo "FAIL: not 10 pictures" >&2; return 1; }
}

case $mode in
  mdwe)
    if [ "${WIDEVINED_UNIT_TEST_PRIVATE:-}" != 1 ]; then
      unshare -m true 2>/dev/null || skip "no mount namespace here"
      WIDEVINED_UNIT_TEST_PRIVATE=1 exec unshare -m --propagation private "$0" "$@"
    fi
    mkdir -p /var/lib/widevine
    for dir in /var/run /dev/shm /var/lib/widevine; do mount -t tmpfs tmpfs "$dir"; done
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    make_clip "$scratch"
    # Sets the rule, proves it holds, then becomes the daemon (same pid, as
    # LISTEN_PID wants).
    cat >"$scratch/mdwe.py" <<'PY'
import ctypes, mmap, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(65, 1, 0, 0, 0) != 0:  # PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN
    sys.exit(77)
try:
    mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    sys.exit("writable executable memory still allowed")
except PermissionError:
    pass
os.execv(sys.argv[1], sys.argv[1:])
PY
    systemd-socket-activate --seqpacket -E LD_LIBRARY_PATH="$build/devcdm" -l "$SOCKET" \
      python3 "$scratch/mdwe.py" "$build/widevined" >"$scratch/daemon.log" 2>&1 &
    daemon=$!
    for _ in $(seq 100); do [ -S "$SOCKET" ] && break; sleep 0.05; done
    if ! play "$scratch"; then
      kill "$daemon" 2>/dev/null || true
      wait "$daemon" || true
      cat "$scratch/daemon.log" >&2
      exit 1
    fi
    status=0
    wait "$daemon" || status=$?
    [ "$status" -ne 77 ] || skip "this kernel has no PR_SET_MDWE (Linux 6.3)"
    [ "$status" -eq 0 ] || { cat "$scratch/daemon.log" >&2; echo "FAIL: daemon exit $status" >&2; exit 1; }
    echo "development CDM under MemoryDenyWriteExecute: ok"
    ;;
  systemd)
    [ -d /run/systemd/system ] && [ "$(ps -p 1 -o comm=)" = systemd ] ||
      skip "PID 1 is not systemd ($(ps -p 1 -o comm=))"
    if systemctl is-active --quiet widevined.socket || [ -e /run/widevine_socket ]; then
      skip "widevined.socket is in use on this machine"
    fi
    prefix=$(mktemp -d -p /opt widevined-unit-test.XXXXXX)
    scratch=$(mktemp -d)
    units=/run/systemd/system
    cleanup() {
      systemctl stop widevined.socket widevined.service 2>/dev/null || true
      rm -rf "$units/widevined.socket" "$units/widevined.service" "$units/widevined.service.d"
      systemctl daemon-reload || true
      rm -rf "$prefix" "$scratch"
    }
    trap cleanup EXIT
    chmod 755 "$prefix"
    for component in daemon devcdm; do
      cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
    done
    systemd-sysusers "$prefix/lib/sysusers.d/widevined.conf"
    cp "$prefix/lib/systemd/system/widevined.socket" "$prefix/lib/systemd/system/widevined.service" "$units/"
    mkdir -p "$units/widevined.service.d"
    cp "$prefix/share/widevined-devcdm/devcdm.conf" "$units/widevined.service.d/"
    systemctl daemon-reload
    systemctl start widevined.socket
    [ "$(stat -c '%a %U:%G' /run/widevine_socket)" = "660 root:widevine" ] ||
      { echo "FAIL: socket is $(stat -c '%a %U:%G' /run/widevine_socket)" >&2; exit 1; }
    make_clip "$scratch"
    play "$scratch" || { journalctl -u widevined.service -n 50 --no-pager >&2; exit 1; }
    for _ in $(seq 100); do
      systemctl is-active --quiet widevined.service || break
      sleep 0.1
    done
    result=$(systemctl show widevined.service -p Result --value)
    [ "$result" = success ] || { echo "FAIL: service result $result" >&2; exit 1; }

    printf '[Service]\nEnvironment=CLEARKEY_CDM_FAULT=crash:decode:1\n' \
      >"$units/widevined.service.d/fault.conf"
    systemctl daemon-reload
    for attempt in $(seq 7); do
      if "$build/tools/wvclient/wvclient" play "$scratch/clip.mp4" --key "$KID:$KEY" \
          --framemd5 "$scratch/crashed.md5" 2>/dev/null; then
        echo "FAIL: attempt $attempt played through a crashing CDM" >&2
        exit 1
      fi
      for _ in $(seq 100); do
        systemctl is-active --quiet widevined.service || break
        sleep 0.1
      done
      result=$(systemctl show widevined.service -p Result --value)
      case $result in
        signal | core-dump) ;;
        *) echo "FAIL: attempt $attempt: crashed service result $result" >&2; exit 1 ;;
      esac
    done
    systemctl is-active --quiet widevined.socket ||
      { echo "FAIL: the socket stopped after the crashes" >&2; exit 1; }
    rm "$units/widevined.service.d/fault.conf"
    systemctl daemon-reload
    play "$scratch" || { journalctl -u widevined.service -n 50 --no-pager >&2; exit 1; }
    echo "units under systemd: ok"
    ;;
  *) echo "usage: UnitSandboxTest.sh mdwe|systemd BUILD_DIR SOURCE_DIR" >&2; exit 2 ;;
esac
