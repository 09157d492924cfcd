# aarch64 (Debian architecture arm64), run under qemu-aarch64.
set(MALDREK_PROCESSOR aarch64)
set(MALDREK_TRIPLET aarch64-linux-gnu)
set(MALDREK_MULTIARCH aarch64-linux-gnu)
set(MALDREK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
