# Cross-build for 32-bit ARM hard-float with Debian's cross toolchain
# (g++-arm-linux-gnueabihf) and multiarch armhf -dev packages.
#
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#     -DCMAKE_PREFIX_PATH=/path/to/armhf-gtest
#
# Extra armhf prefixes (e.g. a GoogleTest built with this file) can also be
# given in the environment variable WIDEVINED_ARMHF_PREFIX (':'-separated);
# the environment survives into try_compile, cache variables do not.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(WIDEVINED_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${WIDEVINED_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WIDEVINED_CROSS_TRIPLE}-g++)
# Multiarch: armhf libraries live in <prefix>/lib/arm-linux-gnueabihf, so
# this keeps find_library/find_package away from the x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${WIDEVINED_CROSS_TRIPLE})

# Debian has no armhf sysroot: the cross toolchain's own files sit in
# /usr/${triple}, and multiarch -dev packages (libsystemd-dev:armhf) install
# into the host's /usr/lib/${triple} and /usr/include, hence "/" as a root.
set(CMAKE_FIND_ROOT_PATH /usr/${WIDEVINED_CROSS_TRIPLE} /)
if(DEFINED ENV{WIDEVINED_ARMHF_PREFIX} AND NOT "$ENV{WIDEVINED_ARMHF_PREFIX}" STREQUAL "")
  string(REPLACE ":" ";" _widevined_armhf_prefixes "$ENV{WIDEVINED_ARMHF_PREFIX}")
  list(PREPEND CMAKE_FIND_ROOT_PATH ${_widevined_armhf_prefixes})
  list(APPEND CMAKE_PREFIX_PATH ${_widevined_armhf_prefixes})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host pkg-config, but reading only the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${WIDEVINED_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest and gtest_discover_tests run the armhf binaries through qemu; -L lets
# qemu find the armhf dynamic loader and libstdc++ of the cross toolchain.
# The C library must come from the same place as the loader: through the
# host's ld.so.cache the armhf multiarch libc would be mixed with the cross
# toolchain's loader, and threads crash.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${WIDEVINED_CROSS_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${WIDEVINED_CROSS_TRIPLE}/lib)
