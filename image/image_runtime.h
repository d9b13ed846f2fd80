// The C library functions that the Windows image defines itself, since it
// links no C runtime: the three that the logic calls (std::memcpy,
// std::strlen, std::memchr), which are also all that GCC and clang emit calls
// to for it. A call the compilers start to emit shows as an undefined symbol
// when the image links.
//
// Only the Windows image links them. The host tests, the sanitizers and the
// fuzzer keep the C library's; the host test of this file builds it with
// IMAGE_RUNTIME_UNDER_TEST, which gives each function a name of its own so
// that it sits beside the C library's and is compared with it.
#ifndef PLUGINDEPLOY_IMAGE_IMAGE_RUNTIME_H_
#define PLUGINDEPLOY_IMAGE_IMAGE_RUNTIME_H_

#include <cstddef>

#if defined(IMAGE_RUNTIME_UNDER_TEST)
#define IMAGE_RUNTIME_NAME(name) image_runtime_##name
#else
#define IMAGE_RUNTIME_NAME(name) name
#endif

extern "C" {
void* IMAGE_RUNTIME_NAME(memcpy)(void* target, const void* source,
                                 std::size_t size);
std::size_t IMAGE_RUNTIME_NAME(strlen)(const char* text);
void* IMAGE_RUNTIME_NAME(memchr)(const void* bytes, int value,
                                 std::size_t size);
}

#endif  // PLUGINDEPLOY_IMAGE_IMAGE_RUNTIME_H_
