# The armhf musl build, with Debian's armhf cross compiler (see musl.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MEMSENSE_TRIPLET arm-linux-gnueabihf)
set(MEMSENSE_MUSL_TRIPLET arm-linux-musleabihf)
set(MEMSENSE_MUSL_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
