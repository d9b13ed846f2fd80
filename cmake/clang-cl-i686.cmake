# Cross-build for 32-bit Windows through CMake's MSVC platform: clang-cl and
# lld-link, the MSVC-compatible drivers of Debian's LLVM (clang-tools-N,
# lld-N, llvm-N, of the version N that tools/llvm-version.sh picks), on
# MinGW-w64's headers. The build takes the MSVC branch that Visual Studio
# takes, with its flags and the MSVC ABI; it cannot stand in for cl.exe,
# link.exe or the Windows SDK.
#
# Without the SDK there are neither its import libraries nor an MSVC C
# runtime. PLUGINDEPLOY_NO_WINDOWS_SDK tells the build to make the import
# libraries from the list of the program's platform calls, with
# llvm-dlltool, and to build nothing that needs the C runtime.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

execute_process(
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tools/llvm-version.sh
  OUTPUT_VARIABLE llvm OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
find_program(CMAKE_CXX_COMPILER NAMES clang-cl-${llvm} REQUIRED)
set(CMAKE_CXX_COMPILER_TARGET i686-pc-windows-msvc)
find_program(CMAKE_LINKER NAMES lld-link-${llvm} REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib-${llvm} REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc-${llvm} REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt-${llvm} REQUIRED)
find_program(PLUGINDEPLOY_DLLTOOL NAMES llvm-dlltool-${llvm} REQUIRED)
set(PLUGINDEPLOY_NO_WINDOWS_SDK ON)

# CMake's test program would link the C runtime, which is not there.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# MinGW-w64's headers in place of the SDK's (and libstdc++'s for <cstring>
# and the rest), as system headers, with what they expect of GCC that
# clang-cl does not give them (clang-cl-mingw-headers.h).
set(MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-gcc.cmake)
set(CMAKE_CXX_FLAGS_INIT
    "/FI${CMAKE_CURRENT_LIST_DIR}/clang-cl-mingw-headers.h /imsvc/usr/${MINGW_TRIPLE}/include /imsvc${MINGW_CXX_HEADERS} /imsvc${MINGW_CXX_HEADERS}/${MINGW_TRIPLE}")
set(CMAKE_RC_FLAGS_INIT "/I/usr/${MINGW_TRIPLE}/include")
