# Cross build for the boards: 64-bit Arm Linux with Debian's cross compiler.
# jansson comes from the arm64 multiarch package (libjansson-dev:arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MEMSENSE_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch-cross.cmake)
