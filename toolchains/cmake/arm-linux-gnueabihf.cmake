# Cross build for 32-bit Arm userlands (armhf), which many boards still run
# on a 64-bit kernel. jansson comes from the armhf multiarch package
# (libjansson-dev:armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MEMSENSE_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch-cross.cmake)
