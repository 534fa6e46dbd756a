# Cross-build for 32-bit ARM hard-float with Debian's cross toolchain
# (g++-arm-linux-gnueabihf) and multiarch armhf -dev packages.
#
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#     -DCMAKE_PREFIX_PATH=/path/to/armhf-gtest
#
# Extra armhf prefixes (e.g. a GoogleTest built with this file) can also be
# given in the environment variable WIDEVINED_ARMHF_PREFIX (':'-separated).

set(CMAKE_SYSTEM_PROCESSOR arm)
set(WIDEVINED_CROSS_TRIPLE arm-linux-gnueabihf)
set(WIDEVINED_CROSS_QEMU qemu-arm)
set(WIDEVINED_CROSS_PREFIX_ENV WIDEVINED_ARMHF_PREFIX)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)

# GCC notes that std::vector iterators are passed differently since GCC 7.1;
# only code built by an older GCC could notice, and the CDM takes no C++
# library types across its interface.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
