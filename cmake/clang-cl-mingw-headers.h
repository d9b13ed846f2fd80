// Included before every source that clang-cl compiles (cmake/clang-cl-i686.cmake):
// what MinGW-w64's headers take from GCC and clang-cl does not define.
#ifndef PLUGINDEPLOY_CMAKE_CLANG_CL_MINGW_HEADERS_H_
#define PLUGINDEPLOY_CMAKE_CLANG_CL_MINGW_HEADERS_H_

// GCC defines the architecture macro; the SDK's windows.h derives it from
// _M_IX86, MinGW-w64's does not.
#define _X86_ 1

// winnt.h's MemoryBarrier for x86 without SSE2 uses this macro, which
// MinGW-w64 defines only for GCC.
#define __buildmemorybarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

#endif  // PLUGINDEPLOY_CMAKE_CLANG_CL_MINGW_HEADERS_H_
