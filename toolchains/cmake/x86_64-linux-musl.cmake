# The amd64 musl build, with this machine's own compiler (see musl.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MEMSENSE_TRIPLET x86_64-linux-gnu)
set(MEMSENSE_MUSL_TRIPLET x86_64-linux-musl)
set(MEMSENSE_MUSL_ARCH amd64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
