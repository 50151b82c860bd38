# Cross build for RISC-V boards: 64-bit RISC-V Linux (riscv64, in Debian's
# archive from trixie on) with Debian's cross compiler. jansson comes from
# the riscv64 multiarch package (libjansson-dev:riscv64).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(MEMSENSE_TRIPLET riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch-cross.cmake)
