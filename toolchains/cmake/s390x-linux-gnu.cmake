# Cross build for a big-endian 64-bit Linux (s390x), to run the end-to-end
# suite on the other byte order under qemu-user. Not a board: the binary is
# static, so that qemu needs no s390x system around it.
#
# Debian's s390x jansson cannot be installed here (its libc6 would have to
# match the host's), so toolchains/cross.sh unpacks libjansson-dev into the build
# tree, and pkg-config is pointed there. The C library is the cross
# compiler's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Where the target's packages were unpacked; handed on to try_compile, which
# reads this file again from another binary directory.
if(NOT MEMSENSE_TARGET_ROOT)
  set(MEMSENSE_TARGET_ROOT "${CMAKE_BINARY_DIR}/target-root")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MEMSENSE_TARGET_ROOT)

# pkg-config must see the target's .pc files, never the host's, and give the
# flags of a static link.
set(ENV{PKG_CONFIG_LIBDIR} "${MEMSENSE_TARGET_ROOT}/usr/lib/s390x-linux-gnu/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${MEMSENSE_TARGET_ROOT}")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
