# Cross-build for 64-bit ARM (aarch64) with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and multiarch arm64 -dev packages.
#
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DCMAKE_PREFIX_PATH=/path/to/arm64-gtest
#
# Extra arm64 prefixes (e.g. a GoogleTest built with this file) can also be
# given in the environment variable WIDEVINED_ARM64_PREFIX (':'-separated).

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WIDEVINED_CROSS_TRIPLE aarch64-linux-gnu)
set(WIDEVINED_CROSS_QEMU qemu-aarch64)
set(WIDEVINED_CROSS_PREFIX_ENV WIDEVINED_ARM64_PREFIX)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
