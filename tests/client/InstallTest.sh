#!/usr/bin/env bash
# Installs the client library from a build tree into a scratch prefix, then
# builds a C program against it with nothing but pkg-config, and a C++ one
# through its CMake package, and runs both.
#   InstallTest.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr

for component in client client-dev; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
libdir=$(dirname "$(find "$prefix" -name widevine-client.pc)")/..

# The headers pull in nothing of the tree: only the installed folder is seen.
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Wextra -Werror "$here/installed/user.c" -o "$scratch/user-c" \
  $(pkg-config --cflags --libs widevine-client)
LD_LIBRARY_PATH=$libdir "$scratch/user-c"

cmake -S "$here/installed" -B "$scratch/cmake-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/cmake-build/user"

# Nothing but the public names leaves the library.
if nm -D --defined-only "$libdir"/libwidevine-client.so.1 | c++filt |
    grep -E ' (wire::|widevine::(clearkey|ClientConnection|SharedRegion|base64|annexB))'; then
  echo "internal names exported" >&2
  exit 1
fi
echo "installed library: ok"
