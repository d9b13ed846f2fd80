/*
 * Checks appending at the capacity limit, refusal without side effects and copying over longer
 * text, on buffers that Holding first fills with non-NUL bytes.
 */
#include "deploy/path_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

PathBuffer Holding(const std::string& text) {
  PathBuffer path;
  // With this filler, a terminator that an operation fails to write shows up instead of being
  // hidden by a stray zero.
  std::memset(path.text, '#', sizeof path.text);
  std::memcpy(path.text, text.c_str(), text.size() + 1);
  return path;
}

TEST(PathBufferTest, AppendsUpToTheLastByteOfText) {
  PathBuffer path = Holding(std::string(250, 'a'));
  EXPECT_TRUE(PathBufferAppend(&path, "\\Plugins"));  // 258
  EXPECT_TRUE(PathBufferAppend(&path, "\\"));         // 259: full
  EXPECT_EQ(PathBufferLength(path), PATH_TEXT_CAPACITY);
  EXPECT_EQ(path.text[PATH_TEXT_CAPACITY], '\0');
  EXPECT_TRUE(PathBufferAppend(&path, ""));
  EXPECT_EQ(std::string(path.text), std::string(250, 'a') + "\\Plugins\\");
}

TEST(PathBufferTest, RefusedAppendLeavesEveryByteAsItWas) {
  // The 8-byte piece misses by one byte at 252 (260 against 259); at 259 there is no room at all.
  for (std::size_t length : {252u, 258u, 259u}) {
    PathBuffer path = Holding(std::string(length, 'a'));
    const PathBuffer before = path;
    EXPECT_FALSE(PathBufferAppend(&path, "\\Plugins")) << length;
    EXPECT_EQ(std::memcmp(path.text, before.text, sizeof path.text), 0)
        << length;
  }
}

TEST(PathBufferTest, CopyTakesTheTextAndItsTerminator) {
  const PathBuffer source = Holding("C:\\Host\\");
  // The old text is longer than the new, so a copy without the NUL would leave z's after it.
  PathBuffer target = Holding(std::string(100, 'z'));
  PathBufferCopy(&target, source);
  EXPECT_STREQ(target.text, "C:\\Host\\");
}

}  // namespace
