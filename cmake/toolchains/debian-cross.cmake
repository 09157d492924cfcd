# A build for another architecture with Debian's cross compilers, included by
# the files that name the target. The binaries are linked statically, so they
# need no libraries of the target at run time: i686 runs here natively, the
# others under qemu-user. The target's libvterm comes unpacked from Debian's
# package into $MALDREK_TARGET_ROOT (tests/run-cross.sh puts it there).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MALDREK_PROCESSOR})
set(CMAKE_C_COMPILER ${MALDREK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MALDREK_TRIPLET}-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

if(MALDREK_QEMU)
  find_program(MALDREK_QEMU_PATH ${MALDREK_QEMU} REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MALDREK_QEMU_PATH})
endif()

if(DEFINED ENV{MALDREK_TARGET_ROOT})
  set(ENV{PKG_CONFIG_LIBDIR} "$ENV{MALDREK_TARGET_ROOT}/usr/lib/${MALDREK_MULTIARCH}/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "$ENV{MALDREK_TARGET_ROOT}")
  set(CMAKE_FIND_ROOT_PATH "$ENV{MALDREK_TARGET_ROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
