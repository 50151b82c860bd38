# The arm64 musl build, with Debian's arm64 cross compiler (see musl.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MEMSENSE_TRIPLET aarch64-linux-gnu)
set(MEMSENSE_MUSL_TRIPLET aarch64-linux-musl)
set(MEMSENSE_MUSL_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
