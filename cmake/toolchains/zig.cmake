# The zig tool chain, which compiles and links from Linux for other systems
# with their own headers and C libraries:
# - macOS (x86_64-macos, aarch64-macos): Mach-O binaries, built here and
#   never run here (no Mac);
# - Linux with musl (x86_64-linux-musl): one static-pie binary that runs on
#   any Linux, needing no shared library at all.
#   cmake -DCMAKE_TOOLCHAIN_FILE=zig.cmake -DMALDREK_ZIG=/path/to/zig -DMALDREK_ZIG_TARGET=TARGET
if(MALDREK_ZIG_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
else()
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-pie")
endif()
# The compiler checks read this file again in a project of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MALDREK_ZIG MALDREK_ZIG_TARGET)
if(NOT MALDREK_ZIG OR NOT MALDREK_ZIG_TARGET)
  message(FATAL_ERROR "zig-macos.cmake needs MALDREK_ZIG and MALDREK_ZIG_TARGET")
endif()
if(MALDREK_ZIG_TARGET MATCHES "^aarch64" AND CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(MALDREK_ZIG_TARGET MATCHES "^aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
endif()
# CMake wants one program per tool: small scripts in front of "zig c++" and
# the rest, written into the build folder.
# zig's caches stay beside zig (its folder of the build tree) and in the
# build folder, never in the user's ~/.cache.
set(wrappers ${CMAKE_BINARY_DIR}/zig-wrappers)
file(MAKE_DIRECTORY ${wrappers})
get_filename_component(zig_folder ${MALDREK_ZIG} DIRECTORY)
set(zig_caches "ZIG_GLOBAL_CACHE_DIR='${zig_folder}/global-cache' ZIG_LOCAL_CACHE_DIR='${CMAKE_BINARY_DIR}/zig-cache'")
foreach(tool IN ITEMS cc c++ ar ranlib)
  file(WRITE ${wrappers}/${tool} "#!/bin/sh\nexport ${zig_caches}\n")
  if(tool STREQUAL "cc" OR tool STREQUAL "c++")
    file(APPEND ${wrappers}/${tool} "exec '${MALDREK_ZIG}' ${tool} -target ${MALDREK_ZIG_TARGET} \"$@\"\n")
  else()
    file(APPEND ${wrappers}/${tool} "exec '${MALDREK_ZIG}' ${tool} \"$@\"\n")
  endif()
  file(CHMOD ${wrappers}/${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER ${wrappers}/cc)
set(CMAKE_CXX_COMPILER ${wrappers}/c++)
set(CMAKE_AR ${wrappers}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${wrappers}/ranlib CACHE FILEPATH "" FORCE)
# No SDK lookup through xcrun: zig brings the headers and the libraries.
if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
  set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
