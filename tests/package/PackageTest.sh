#!/usr/bin/env bash
# Checks the amd64 packages in DIST without installing them on the machine:
# control fields, the data tars' owners, modes and file lists, then the
# packages unpacked into a scratch root, where the maintainer scripts run
# against it (DPKG_ROOT, with deb-systemd-helper and systemctl stubbed), the
# units are verified and the programs run from the tree.
#   PackageTest.sh DIST [SOURCE_DIR]
set -euo pipefail
dist=$1
src=${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
arch=amd64
triplet=x86_64-linux-gnu
version=$(sed -nE 's/^project\(widevined VERSION ([0-9.]+).*/\1/p' "$src/CMakeLists.txt")-1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# package | a path it must hold
expected=(
  "widevined|./usr/sbin/widevined"
  "widevined|./lib/systemd/system/widevined.service"
  "widevined|./lib/systemd/system/widevined.socket"
  "widevined|./usr/lib/sysusers.d/widevined.conf"
  "widevined|./usr/lib/tmpfiles.d/widevined.conf"
  "widevined|./usr/share/man/man8/widevined.8.gz"
  "libwidevine-client1|./usr/lib/$triplet/libwidevine-client.so.1"
  "libwidevine-client-dev|./usr/lib/$triplet/libwidevine-client.so"
  "libwidevine-client-dev|./usr/include/widevine-client/widevine_client.h"
  "libwidevine-client-dev|./usr/lib/$triplet/pkgconfig/widevine-client.pc"
  "libwidevine-client-dev|./usr/lib/$triplet/cmake/WidevineClient/WidevineClientConfig.cmake"
  "gstreamer1.0-widevine|./usr/lib/$triplet/gstreamer-1.0/libgstwidevine.so"
  "widevined-devcdm|./usr/lib/$triplet/widevined-devcdm/libwidevinecdm.so"
  "widevined-devcdm|./usr/share/widevined-devcdm/devcdm.conf"
  "widevined-devcdm|./usr/bin/widevined-clearkey-license-server"
  "widevined-devcdm|./usr/bin/wvclient"
)
# The checker is packaged with the daemon where its sources are in the tree.
if [ -f "$src/tools/check-cdm/CMakeLists.txt" ]; then
  expected+=("widevined|./usr/bin/widevined-check-cdm")
fi

mkdir -p "$root"
for pkg in widevined libwidevine-client1 libwidevine-client-dev gstreamer1.0-widevine widevined-devcdm; do
  deb=$dist/${pkg}_${version}_$arch.deb
  if [ ! -f "$deb" ]; then fail "$deb missing"; continue; fi
  for field in "Package=$pkg" "Version=$version" "Architecture=$arch" "Source=widevined"; do
    [ "$(dpkg-deb -f "$deb" "${field%%=*}")" = "${field#*=}" ] || fail "$pkg: not $field"
  done
  case $pkg in
    libwidevine-client*) [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$pkg: not Multi-Arch: same" ;;
  esac
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$pkg: no maintainer"
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' || [ "$pkg" = libwidevine-client-dev ] ||
    fail "$pkg: no library dependencies (dpkg-shlibdeps)"

  # Owners root/root; directories 0755; files 0644 but the programs 0755.
  dpkg-deb -c "$deb" >"$scratch/$pkg.list"
  while read -r mode owner _ _ _ path _; do
    [ "$owner" = root/root ] || fail "$pkg: $path owned by $owner"
    case $mode in
      d*) want=drwxr-xr-x ;;
      l*) continue ;;
      *) case $path in
           ./usr/bin/* | ./usr/sbin/*) want=-rwxr-xr-x ;;
           *) want=-rw-r--r-- ;;
         esac ;;
    esac
    [ "$mode" = "$want" ] || fail "$pkg: $path is $mode, not $want"
  done <"$scratch/$pkg.list"
  for path in /usr/share/doc/$pkg/copyright /usr/share/doc/$pkg/changelog.Debian.gz; do
    grep -q " \.$path\$" "$scratch/$pkg.list" || fail "$pkg: no $path"
  done
  dpkg-deb -x "$deb" "$root"
done
for entry in "${expected[@]}"; do
  pkg=${entry%%|*} path=${entry#*|}
  grep -qE " $(sed 's/[.]/[.]/g' <<<"$path")( ->.*)?\$" "$scratch/$pkg.list" 2>/dev/null ||
    fail "$pkg does not hold $path"
done
# The development CDM never lies where the loader finds it by default.
if find "$root/usr/lib/$triplet" "$root/usr/lib" "$root/lib" -maxdepth 1 -name 'libwidevinecdm.so*' |
    grep -q .; then
  fail "libwidevinecdm.so in the loader's default path"
fi

# ELF files: stripped, no RPATH or RUNPATH.
while IFS= read -r -d '' f; do
  file -b "$f" | grep -q '^ELF' || continue
  file -b "$f" | grep -q 'not stripped' && fail "${f#$root} not stripped"
  readelf -d "$f" | grep -qE '\((RPATH|RUNPATH)\)' && fail "${f#$root} has an RPATH"
done < <(find "$root" -type f -print0)

# The units: ExecStart is the packaged binary, and systemd accepts them.
unit=$root/lib/systemd/system/widevined.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = "/usr/sbin/widevined --cdm-call-timeout 5" ] || fail "ExecStart=$exec_start"
[ -x "$root${exec_start%% *}" ] || fail "ExecStart binary not in the package"
# A crashed daemon must not use up starts: the socket would fail with it.
grep -qx 'StartLimitIntervalSec=0' "$unit" || fail "the service has a start limit"
# The decrypt pause is stated at its default, where a drop-in can change it.
grep -qx 'Environment=WIDEVINED_DECRYPT_PAUSE_MS=5' "$unit" || fail "the unit states no decrypt pause"
grep -qx 'ListenSequentialPacket=/run/widevine_socket' "$root/lib/systemd/system/widevined.socket" ||
  fail "the socket is not /run/widevine_socket (/var/run/widevine_socket)"
# systemd's own targets stand in for the base system the root lacks.
verify_root=$scratch/verify-root
cp -a "$root" "$verify_root"
cp -n /lib/systemd/system/*.target "$verify_root/lib/systemd/system/"
if ! out=$(systemd-analyze verify --root="$verify_root" --man=no \
    /lib/systemd/system/widevined.socket /lib/systemd/system/widevined.service 2>&1) ||
    [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi

# postinst configure into the scratch root: the user and the state folder
# for real (systemd-sysusers and systemd-tmpfiles work on another root),
# the socket enabled through deb-systemd-helper.
mkdir -p "$root/etc" "$scratch/stubs"
for stub in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$stub" "$scratch" >"$scratch/stubs/$stub"
  chmod +x "$scratch/stubs/$stub"
done
dpkg-deb -e "$dist/widevined_${version}_$arch.deb" "$scratch/control"
maint() { DPKG_ROOT=$root PATH=$scratch/stubs:$PATH sh "$scratch/control/$1" "${@:2}" >/dev/null; }
# systemd-sysusers reads the file from the root's /usr/lib/sysusers.d.
maint postinst configure "" || fail "postinst configure failed"
grep -q '^widevine:x:[0-9]*:[0-9]*:Widevine CDM host:/var/lib/widevine:/usr/sbin/nologin$' \
  "$root/etc/passwd" || fail "no user widevine in the root: $(cat "$root/etc/passwd" 2>&1)"
grep -q '^widevine:x:' "$root/etc/group" || fail "no group widevine in the root"
uid=$(awk -F: '$1 == "widevine" {print $3}' "$root/etc/passwd")
state=$(stat -c '%a %u' "$root/var/lib/widevine" 2>&1) || true
[ "$state" = "700 $uid" ] || fail "/var/lib/widevine is '$state', not '700 $uid'"
grep -qx 'deb-systemd-helper enable widevined.socket' "$scratch/calls" ||
  fail "postinst did not enable the socket: $(cat "$scratch/calls")"
maint prerm remove || fail "prerm failed"
maint postrm remove || fail "postrm remove failed"
grep -qx 'deb-systemd-helper mask widevined.socket' "$scratch/calls" || fail "postrm remove did not mask"
[ -d "$root/var/lib/widevine" ] || fail "remove took the CDM's files"
maint postrm purge || fail "postrm purge failed"
grep -qx 'deb-systemd-helper purge widevined.socket' "$scratch/calls" || fail "postrm purge did not purge"
[ ! -e "$root/var/lib/widevine" ] || fail "purge left /var/lib/widevine"

# The programs run from the tree, against its own libraries.
libs=$root/usr/lib/$triplet
LD_LIBRARY_PATH=$libs "$root/usr/bin/wvclient" --help >/dev/null || fail "wvclient --help"
PATH=/usr/bin:/bin python3 "$root/usr/bin/widevined-clearkey-license-server" --help >/dev/null ||
  fail "license server --help"
grep -qx "Environment=LD_LIBRARY_PATH=/usr/lib/$triplet/widevined-devcdm" \
  "$root/usr/share/widevined-devcdm/devcdm.conf" || fail "drop-in does not name the CDM's folder"
if command -v gst-inspect-1.0 >/dev/null; then
  LD_LIBRARY_PATH=$libs GST_REGISTRY=$scratch/gst-registry.bin GST_PLUGIN_SYSTEM_PATH= \
    GST_PLUGIN_PATH=$libs/gstreamer-1.0 gst-inspect-1.0 widevineh264dec >/dev/null ||
    fail "GStreamer does not load the packaged plugin"
fi
# The -dev package alone builds a C user through pkg-config.
export PKG_CONFIG_PATH=$libs/pkgconfig
cc -std=c99 -Wall -Wextra -Werror "$src/tests/client/installed/user.c" -o "$scratch/user" \
  $(pkg-config --cflags --libs widevine-client) || fail "building against the -dev package"
if [ -x "$root/usr/bin/widevined-check-cdm" ]; then
  verdict=$("$root/usr/bin/widevined-check-cdm" --no-load "$libs/widevined-devcdm/libwidevinecdm.so" |
    tail -n 1) || fail "widevined-check-cdm refuses the development CDM: $verdict"
  [[ $verdict == verdict:* ]] || fail "widevined-check-cdm: last line '$verdict'"
fi

if ((failures)); then
  echo "packages: $failures failures" >&2
  exit 1
fi
echo "packages: ok"
