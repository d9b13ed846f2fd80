// Plain byte loops: the program copies, measures and searches a few hundred
// bytes once per run, so nothing faster would show.
//
// This file is built without the compiler's built-in knowledge of these
// functions (-fno-builtin, /Oi- for Visual C++). With it, GCC recognises the
// loop of strlen as strlen and compiles it to a jump to itself.
#include "image/image_runtime.h"

#if defined(_MSC_VER) && !defined(__clang__)
// Visual C++ may still treat these as intrinsics, which cannot be defined.
// clang-cl takes /Oi- at its word, and then has no intrinsic for the pragma
// to turn off: clang 15 and later warn that it names none, clang 14 does
// not know the pragma.
#pragma function(memcpy, strlen)
#endif

extern "C" {

void* IMAGE_RUNTIME_NAME(memcpy)(void* target, const void* source,
                                 std::size_t size) {
  unsigned char* to = static_cast<unsigned char*>(target);
  const unsigned char* from = static_cast<const unsigned char*>(source);
  for (; size != 0; --size) *to++ = *from++;
  return target;
}

std::size_t IMAGE_RUNTIME_NAME(strlen)(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

void* IMAGE_RUNTIME_NAME(memchr)(const void* bytes, int value,
                                 std::size_t size) {
  const unsigned char* at = static_cast<const unsigned char*>(bytes);
  const unsigned char wanted = static_cast<unsigned char>(value);
  for (; size != 0; --size, ++at) {
    if (*at == wanted) return const_cast<unsigned char*>(at);
  }
  return nullptr;
}

}  // extern "C"
