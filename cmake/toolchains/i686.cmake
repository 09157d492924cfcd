# i686 (Debian architecture i386), run natively on x86-64.
set(MALDREK_PROCESSOR i686)
set(MALDREK_TRIPLET i686-linux-gnu)
set(MALDREK_MULTIARCH i386-linux-gnu)
set(MALDREK_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
