# The riscv64 musl build, with Debian's riscv64 cross compiler (see musl.cmake).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(MEMSENSE_TRIPLET riscv64-linux-gnu)
set(MEMSENSE_MUSL_TRIPLET riscv64-linux-musl)
set(MEMSENSE_MUSL_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
