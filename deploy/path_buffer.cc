/*
 * Finds the end of the text by scanning for its NUL on each call, so the path read or extended
 * must already be terminated.
 */
#include "deploy/path_buffer.h"

#include <cstring>

std::size_t PathBufferLength(const PathBuffer& path) {
  return std::strlen(path.text);
}

bool PathBufferAppend(PathBuffer* path, const char* piece) {
  const std::size_t length = PathBufferLength(*path);
  const std::size_t piece_length = std::strlen(piece);
  // With 252 bytes used, 7 remain, so an 8-byte piece is refused; the subtraction cannot wrap
  // while length is at most 259.
  if (piece_length > PATH_TEXT_CAPACITY - length) return false;
  std::memcpy(path->text + length, piece, piece_length + 1);
  return true;
}

void PathBufferCopy(PathBuffer* target, const PathBuffer& source) {
  std::memcpy(target->text, source.text, PathBufferLength(source) + 1);
}
