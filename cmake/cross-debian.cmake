# Shared part of the Debian cross toolchain files (arm-linux-gnueabihf.cmake,
# aarch64-linux-gnu.cmake). The including file sets:
#   CMAKE_SYSTEM_PROCESSOR
#   WIDEVINED_CROSS_TRIPLE       Debian triple, e.g. aarch64-linux-gnu
#   WIDEVINED_CROSS_QEMU         qemu-user binary, e.g. qemu-aarch64
#   WIDEVINED_CROSS_PREFIX_ENV   environment variable that lists extra target
#                                prefixes (':'-separated); the environment
#                                survives into try_compile, cache variables
#                                do not

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${WIDEVINED_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${WIDEVINED_CROSS_TRIPLE}-g++)
# Multiarch: target libraries live in <prefix>/lib/${triple}, so this keeps
# find_library/find_package away from the x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${WIDEVINED_CROSS_TRIPLE})

# Debian has no sysroot for the target: the cross toolchain's own files sit
# in /usr/${triple}, and multiarch -dev packages (libsystemd-dev:armhf,
# :arm64) install into the host's /usr/lib/${triple} and /usr/include, hence
# "/" as a root.
set(CMAKE_FIND_ROOT_PATH /usr/${WIDEVINED_CROSS_TRIPLE} /)
set(_widevined_prefix_env "${WIDEVINED_CROSS_PREFIX_ENV}")
if(DEFINED ENV{${_widevined_prefix_env}} AND NOT "$ENV{${_widevined_prefix_env}}" STREQUAL "")
  string(REPLACE ":" ";" _widevined_cross_prefixes "$ENV{${_widevined_prefix_env}}")
  list(PREPEND CMAKE_FIND_ROOT_PATH ${_widevined_cross_prefixes})
  list(APPEND CMAKE_PREFIX_PATH ${_widevined_cross_prefixes})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host pkg-config, but reading only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${WIDEVINED_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest and gtest_discover_tests run the target binaries through qemu; -L
# lets qemu find the target's dynamic loader and the cross toolchain's
# libstdc++. The C library must come from the same place as the loader:
# through the host's ld.so.cache the multiarch libc (pulled in by the :armhf
# or :arm64 -dev packages) would be mixed with the cross toolchain's loader,
# and threads crash.
set(CMAKE_CROSSCOMPILING_EMULATOR ${WIDEVINED_CROSS_QEMU} -L /usr/${WIDEVINED_CROSS_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${WIDEVINED_CROSS_TRIPLE}/lib)
