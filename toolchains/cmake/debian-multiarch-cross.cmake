# What the cross builds for Arm boards share: Debian's cross compiler for
# MEMSENSE_TRIPLET and the target's libraries from Debian's multiarch
# packages (libjansson-dev:ARCH). Included by the toolchain files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MEMSENSE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MEMSENSE_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# pkg-config must see the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${MEMSENSE_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
