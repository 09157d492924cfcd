# s390x (Debian architecture s390x), run under qemu-s390x.
set(MALDREK_PROCESSOR s390x)
set(MALDREK_TRIPLET s390x-linux-gnu)
set(MALDREK_MULTIARCH s390x-linux-gnu)
set(MALDREK_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
