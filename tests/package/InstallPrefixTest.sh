#!/usr/bin/env bash
# The installed service starts the binary where it was installed: with
# --prefix, and with DESTDIR (which must not show in ExecStart), and
# systemd accepts the installed units.
#   InstallPrefixTest.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# install root | prefix | what ExecStart must run
cases=(
  "|$scratch/prefix|$scratch/prefix/sbin/widevined --cdm-call-timeout 5"
  "$scratch/destdir|/opt/widevined|/opt/widevined/sbin/widevined --cdm-call-timeout 5"
)
for c in "${cases[@]}"; do
  IFS='|' read -r destdir prefix want <<<"$c"
  DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" --component daemon >/dev/null
  units=$destdir$prefix/lib/systemd/system
  got=$(sed -n 's/^ExecStart=//p' "$units/widevined.service")
  if [ "$got" != "$want" ]; then
    echo "FAIL: DESTDIR='$destdir' --prefix $prefix: ExecStart=$got, not $want" >&2
    failures=$((failures + 1))
  fi
done

# verify needs the binary at ExecStart: the --prefix install has it there.
if ! out=$(systemd-analyze verify --man=no "$scratch/prefix/lib/systemd/system/widevined.socket" \
    "$scratch/prefix/lib/systemd/system/widevined.service" 2>&1) || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify: $out" >&2
  failures=$((failures + 1))
fi
((failures == 0)) || exit 1
echo "installed units: ok"
