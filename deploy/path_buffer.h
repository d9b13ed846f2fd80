// A narrow (ANSI code page) path in a fixed buffer of MAX_PATH bytes: at most
// MAX_PATH - 1 bytes of text and its terminating NUL.
//
// A path is only ever built by copying and appending whole pieces. An append
// that would not fit is refused and leaves the path exactly as it was, so a
// path that reaches the platform is never a truncated one.
#ifndef PLUGINDEPLOY_DEPLOY_PATH_BUFFER_H_
#define PLUGINDEPLOY_DEPLOY_PATH_BUFFER_H_

#include <cstddef>

#include "platform/platform.h"

struct PathBuffer {
  char text[MAX_PATH];
};

// Longest text a PathBuffer holds, in bytes (a double-byte character counts
// two).
constexpr std::size_t PATH_TEXT_CAPACITY = MAX_PATH - 1;

// Length of the text in bytes. Precondition: the text is terminated.
std::size_t PathBufferLength(const PathBuffer& path);

// Appends `piece` byte for byte. Returns false, and leaves `path` unchanged,
// when the result would exceed PATH_TEXT_CAPACITY.
bool PathBufferAppend(PathBuffer* path, const char* piece);

// Makes `target` a copy of `source`.
void PathBufferCopy(PathBuffer* target, const PathBuffer& source);

#endif  // PLUGINDEPLOY_DEPLOY_PATH_BUFFER_H_
