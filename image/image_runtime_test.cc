// The Windows image's own string functions against the C library's, on the
// host. Each input sits in a heap block of exactly its size, so that
// AddressSanitizer catches a read one byte past it.
#include "image/image_runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// A heap block holding exactly `bytes`.
std::unique_ptr<unsigned char[]> Exactly(const std::string& bytes) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[bytes.size()]);
  std::memcpy(block.get(), bytes.data(), bytes.size());
  return block;
}

// Bytes of every kind a path holds: ASCII, NUL, the 0x5C trail byte of a
// double-byte character, bytes with the top bit set.
std::string Sample(std::size_t size) {
  const char kinds[] = "C:\\\x83\x5c\xff\x80\0z";
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += kinds[i % (sizeof kinds)];
  return bytes;
}

TEST(ImageRuntimeTest, MemcpyWritesExactlyTheBytesAsked) {
  // Room around the copy, so that a byte written short of it or past it
  // shows.
  constexpr std::size_t kGuard = 4;
  for (std::size_t size : {0u, 1u, 2u, 7u, 8u, 9u, 260u}) {
    for (std::size_t offset : {0u, 1u, 3u}) {
      const std::string source = Sample(size + offset);
      const auto block = Exactly(source);
      std::string expected(size + 2 * kGuard, '#');
      std::string got = expected;
      std::memcpy(&expected[kGuard], block.get() + offset, size);
      void* result =
          image_runtime_memcpy(&got[kGuard], block.get() + offset, size);
      EXPECT_EQ(got, expected) << size << " bytes from offset " << offset;
      EXPECT_EQ(result, &got[kGuard]);
    }
  }
}

TEST(ImageRuntimeTest, StrlenCountsUpToTheFirstNul) {
  const std::string texts[] = {
      std::string("\0", 1),
      std::string("a\0", 2),
      std::string("C:\\Host\0", 8),
      std::string("ab\0cd\0", 6),
      std::string("\x83\x5c\xff\x80\0", 5),
      std::string(259, 'a') + '\0',
  };
  for (const std::string& text : texts) {
    const auto block = Exactly(text);
    const char* chars = reinterpret_cast<const char*>(block.get());
    EXPECT_EQ(image_runtime_strlen(chars), std::strlen(chars)) << text;
  }
}

TEST(ImageRuntimeTest, MemchrFindsTheFirstMatchWithinTheSize) {
  const struct {
    std::string bytes;
    int value;
    std::size_t size;
  } cases[] = {
      {std::string("C:\\Host\0SS", 10), 0, 10},  // the host text's end
      {std::string("abc\0", 4), 0, 3},            // the match just past size
      {"abcdef", 'z', 6},                         // no match at all
      {"a\\b\\", '\\', 4},                        // the first of two
      {"abcd", 'd', 4},                           // the last byte
      {"a", 'a', 0},                              // nothing to search
      {"\x83\x5c", 0x83, 2},                      // a byte with the top bit
      {"ab\\", 0x15C, 3},                         // only the low byte counts
      {"ab\xff", -1, 3},
      {Sample(260), 0x80, 260},
  };
  for (const auto& c : cases) {
    const auto block = Exactly(c.bytes);
    const void* expected = std::memchr(block.get(), c.value, c.size);
    EXPECT_EQ(image_runtime_memchr(block.get(), c.value, c.size), expected)
        << "value " << c.value << " in " << c.size << " bytes of \"" << c.bytes
        << "\"";
  }
}

}  // namespace
