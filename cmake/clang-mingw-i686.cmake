# Cross-build for 32-bit Windows with Debian's default clang (clang), on
# MinGW-w64's headers, C runtime and GNU linker (g++-mingw-w64-i686,
# binutils-mingw-w64-i686): the same program from a second compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(MINGW_TRIPLE i686-w64-mingw32)
set(MINGW_ROOT /usr/${MINGW_TRIPLE})
find_program(CMAKE_CXX_COMPILER NAMES clang++ REQUIRED)
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})
find_program(CMAKE_RC_COMPILER NAMES ${MINGW_TRIPLE}-windres REQUIRED)
find_program(MINGW_LINKER NAMES ${MINGW_TRIPLE}-ld REQUIRED)

# clang does not find Debian's MinGW GCC by itself: it cannot read the
# version in /usr/lib/gcc/i686-w64-mingw32/12-win32, and would then take the
# host's C++ headers from /usr/include. So the libstdc++ headers, libgcc and
# the crtbegin/crtend objects are named here (mingw-gcc.cmake), and the
# sysroot keeps /usr/include out.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-gcc.cmake)

set(CMAKE_SYSROOT ${MINGW_ROOT})
set(CMAKE_CXX_FLAGS_INIT
    "-stdlib++-isystem ${MINGW_CXX_HEADERS} -stdlib++-isystem ${MINGW_CXX_HEADERS}/${MINGW_TRIPLE} -stdlib++-isystem ${MINGW_CXX_HEADERS}/backward")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "--ld-path=${MINGW_LINKER} -B${MINGW_GCC_DIR} -L${MINGW_GCC_DIR}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${CMAKE_EXE_LINKER_FLAGS_INIT})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${CMAKE_EXE_LINKER_FLAGS_INIT})

set(CMAKE_FIND_ROOT_PATH ${MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
