#include "deploy/host_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/expected_deployment.h"
#include "tests/support/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string OPEN = std::string("RegOpenKeyExA(HKEY_LOCAL_MACHINE, \"") +
                         expected::HOST_KEY + "\", 0, 1)";
const std::string QUERY = std::string("RegQueryValueExA(key, \"") +
                          expected::HOST_VALUE + "\", null, null, size 260)";
// The value as the registry keeps it, its type asked for, read only once
// the narrow text names a folder.
const std::string STORED = std::string("RegQueryValueExW(key, L\"") +
                           expected::HOST_VALUE + "\", null, type, size 520)";
const char CLOSE[] = "RegCloseKey(key)";

// The text taken back to UTF-16, to be compared with the stored one.
std::string Widened(const std::string& text) {
  return "MultiByteToWideChar(0, 0x8, \"" + text + "\", " +
         std::to_string(text.size()) + ", size 260)";
}

class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_platform::Reset(); }

  // Runs the lookup on a buffer of its own on the stack, so that a read or
  // write past its end is caught, and which starts out full of stale bytes.
  bool Locate() {
    PathBuffer folder;
    std::memset(folder.text, 'S', sizeof folder.text);
    const bool found = LocateHostFolder(&folder);
    terminated_ = std::memchr(folder.text, '\0', sizeof folder.text) != nullptr;
    text_ = terminated_ ? folder.text : "";
    return found;
  }

  bool terminated_ = false;
  std::string text_;
};

TEST_F(HostFolderTest, ReadsTheValueAndClosesTheKey) {
  fake_platform::Registry().value = std::string("C:\\Program Files\\Host\0", 23);
  ASSERT_TRUE(Locate());
  EXPECT_EQ(text_, "C:\\Program Files\\Host");
  EXPECT_THAT(fake_platform::DescribeCalls(),
              ElementsAre(OPEN, QUERY, STORED, CLOSE, Widened("C:\\Program Files\\Host")));
}

TEST_F(HostFolderTest, FailedOpenClosesNothing) {
  for (LONG status : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED}) {
    fake_platform::Reset();
    fake_platform::Registry().open_status = status;
    EXPECT_FALSE(Locate()) << status;
    EXPECT_THAT(fake_platform::DescribeCalls(), ElementsAre(OPEN)) << status;
  }
}

TEST_F(HostFolderTest, FailedReadClosesTheKeyOnce) {
  for (LONG status : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, 1234}) {
    fake_platform::Reset();
    fake_platform::Registry().query_status = status;
    EXPECT_FALSE(Locate()) << status;
    EXPECT_THAT(fake_platform::DescribeCalls(), ElementsAre(OPEN, QUERY, CLOSE))
        << status;
  }
}

struct ValueCase {
  const char* name;
  std::string data;
  bool terminate_if_room;  // as Windows does for string types
  bool found;
  std::string text;
};

std::string Bytes(const char* data, std::size_t size) {
  return std::string(data, size);
}

// What host text each stored value gives. The text ends at the first NUL of
// the bytes returned, or where they end; it never takes a byte the read did
// not return, and it must fit 259 bytes with its terminator.
const ValueCase VALUE_CASES[] = {
    {"terminated", Bytes("C:\\Host\0", 8), false, true, "C:\\Host"},
    {"unterminated", "C:\\Host", false, true, "C:\\Host"},
    {"unterminated, NUL added", "C:\\Host", true, true, "C:\\Host"},
    {"zero length", "", false, false, ""},
    {"zero length, NUL added", "", true, false, ""},
    {"only a terminator", Bytes("\0", 1), false, false, ""},
    {"NUL first, text after it", Bytes("\0C:\\Host\0", 9), false, false, ""},
    {"embedded NUL", Bytes("C:\\Ho\0st\0", 9), false, true, "C:\\Ho"},
    {"NUL right after the drive", Bytes("C:\0\\Host\0", 9), false, false, ""},
    {"259 bytes and NUL", "C:\\" + std::string(256, 'a') + '\0', false, true,
     "C:\\" + std::string(256, 'a')},
    {"259 bytes unterminated", "C:\\" + std::string(256, 'a'), false, true,
     "C:\\" + std::string(256, 'a')},
    {"260 bytes unterminated", "C:\\" + std::string(257, 'a'), false, false, ""},
    {"260 bytes and NUL", "C:\\" + std::string(257, 'a') + '\0', false, false,
     ""},
    {"260 bytes, NUL inside",
     "C:\\" + std::string(97, 'a') + '\0' + std::string(159, 'b'), false, true,
     "C:\\" + std::string(97, 'a')},
    {"far too long", "C:\\" + std::string(4000, 'a'), true, false, ""},
};

// Which host texts the lookup takes: only a fully qualified one, a drive
// letter, a colon and a separator, or two leading separators. Anything else
// is resolved against the current directory or drive, where the host never
// looks. What it takes, it takes as stored: trailing separators and dots,
// environment references and double-byte characters included.
const struct {
  const char* text;
  bool found;
} HOST_TEXTS[] = {
    {"C:\\Host", true},
    {"c:/Host", true},
    {"Z:\\", true},
    {"C:\\Host\\", true},
    {"C:\\Host\\.", true},
    {"C:\\%ProgramFiles%\\Host", true},
    {"\\\\server\\share", true},
    {"//server/share", true},
    {"\\/server\\share", true},
    {"\\\\?\\C:\\Host", true},
    {"\\\\.\\C:\\Host", true},
    // Two separators and nothing after them: a share without a name, which
    // fails its calls, but no relative path.
    {"\\\\", true},
    {"//", true},
    {"\\", false},
    {"/", false},
    {"\\Host", false},
    {"/Host", false},
    {"C:", false},
    {"C:Host", false},
    {"C:.", false},
    {"C:..\\Host", false},
    {".", false},
    {"..", false},
    {".\\Host", false},
    {"Host", false},
    {"h", false},
    {"%ProgramFiles%\\Host", false},
    {"1:\\Host", false},
    {"@:\\Host", false},
    {"[:\\Host", false},
    {"`:\\Host", false},
    {"{:\\Host", false},
    {"CC:\\Host", false},
    {"C;\\Host", false},
    {" C:\\Host", false},
    // In code page 932 0x83 0x5C is one character: the drive is followed by
    // a name, not by a separator, and a lead byte is no drive letter.
    {"C:\x83\x5C", false},
    {"\x83\x5C\\Host", false},
    {"C:\\\x83\x5C", true},
};

TEST_F(HostFolderTest, TakesOnlyAFullyQualifiedHostText) {
  for (const auto& c : HOST_TEXTS) {
    expected::Registry registry;
    registry.value = std::string(c.text) + '\0';
    fake_platform::Reset();
    fake_platform::Registry().value = registry.value;
    EXPECT_EQ(Locate(), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(text_, c.text);
    }
    // The model that the other tests and the fuzzer trust follows the same
    // rule, worked out on its own.
    EXPECT_EQ(expected::HostText(registry).has_value(), c.found)
        << "the model, " << c.text;
  }
}

TEST_F(HostFolderTest, ValueShapes) {
  for (const ValueCase& c : VALUE_CASES) {
    fake_platform::Reset();
    fake_platform::Registry().value = c.data;
    fake_platform::Registry().terminate_if_room = c.terminate_if_room;
    const bool found = Locate();
    EXPECT_EQ(found, c.found) << c.name;
    if (found && c.found) {
      ASSERT_TRUE(terminated_) << c.name;
      EXPECT_EQ(text_, c.text) << c.name;
      EXPECT_THAT(fake_platform::DescribeCalls(),
                  ElementsAre(OPEN, QUERY, STORED, CLOSE, Widened(c.text)))
          << c.name;
    } else {
      EXPECT_THAT(fake_platform::DescribeCalls(), ElementsAre(OPEN, QUERY, CLOSE))
          << c.name;
    }
  }
}

TEST_F(HostFolderTest, TrustsOnlyTheSizeTheReadReports) {
  struct {
    const char* name;
    std::string value;
    DWORD reported;
    bool found;
    std::string text;
  } cases[] = {
      // The rest of the written bytes were not returned...
      {"shorter than the data", "C:\\Host", 4, true, "C:\\H"},
      // ...not even when a NUL lies among them, past the reported size.
      {"shorter than a terminated text", "C:\\Host\\Extra" + std::string(1, '\0'),
       7, true, "C:\\Host"},
      {"nothing returned: an empty text", "C:\\Host", 0, false, ""},
      {"more than the buffer: nothing past it is read", "C:\\Host", 261, false, ""},
  };
  for (const auto& c : cases) {
    fake_platform::Reset();
    fake_platform::Registry().value = c.value;
    fake_platform::Registry().override_reported_size = true;
    fake_platform::Registry().reported_size = c.reported;
    // Bytes, which no stored text is compared with: a text cut short would
    // not be the stored one.
    fake_platform::Registry().type = REG_BINARY;
    EXPECT_EQ(Locate(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(text_, c.text) << c.name;
    }
  }
}

// The narrow read hands over a text in the ANSI code page; where the
// registry keeps characters the code page lacks, Windows gives close
// matches instead, which name another folder (full-width dots become a
// parent folder, letters lose their accents, other scripts become question
// marks). The text is taken only when it is exactly what the registry
// keeps, for the string types up to the first string's end, and only when
// its last character is whole: a lone lead byte of a double-byte code page
// would take the separator appended next.
TEST_F(HostFolderTest, TakesOnlyTheExactStoredText) {
  using fake_platform::CodePage;
  const struct {
    const char* name;
    std::string narrow;  // what the narrow read returns
    DWORD type;
    std::optional<std::u16string> stored;  // what the registry keeps
    CodePage code_page;
    bool found;
  } cases[] = {
      {"a name the code page holds", Bytes("X:\\Caf\xE9\0", 8), REG_SZ,
       u"X:\\Caf\u00E9", CodePage::kSingleByte, true},
      {"full-width dots as dots", Bytes("X:\\h\\..\\elsewhere\0", 18), REG_SZ,
       u"X:\\h\\\uFF0E\uFF0E\\elsewhere", CodePage::kSingleByte, false},
      {"letters without their marks", Bytes("X:\\L\xF3" "dz\0", 8), REG_SZ,
       u"X:\\\u0141\u00F3d\u017A", CodePage::kSingleByte, false},
      {"another script as question marks", Bytes("X:\\??\0", 6), REG_SZ,
       u"X:\\\u65E5\u672C", CodePage::kSingleByte, false},
      {"an expandable string", Bytes("X:\\%TEMP%\\Lodz\0", 15), REG_EXPAND_SZ,
       u"X:\\%TEMP%\\\u0141odz", CodePage::kSingleByte, false},
      {"the first of several strings", Bytes("X:\\Lodz\0X:\\b\0\0", 14),
       REG_MULTI_SZ, u"X:\\\u0141odz\0X:\\b\0", CodePage::kSingleByte, false},
      {"only a later string has close matches", Bytes("X:\\b\0X:\\Lodz\0\0", 14),
       REG_MULTI_SZ, u"X:\\b\0X:\\\u0141odz\0", CodePage::kSingleByte, true},
      {"stored text longer", Bytes("X:\\Host\0", 8), REG_SZ, u"X:\\Host2",
       CodePage::kSingleByte, false},
      {"stored text shorter", Bytes("X:\\Host\0", 8), REG_SZ, u"X:\\Hos",
       CodePage::kSingleByte, false},
      {"stored text unterminated", Bytes("X:\\Host", 7), REG_SZ, u"X:\\Host",
       CodePage::kSingleByte, true},
      {"stored text too long to read", Bytes("X:\\Host\0", 8), REG_SZ,
       u"X:\\Host" + std::u16string(300, u'x'), CodePage::kSingleByte, false},
      {"binary data are bytes", Bytes("X:\\L\xF3" "dz\0", 8), REG_BINARY, u"",
       CodePage::kSingleByte, true},
      {"a double-byte character ending in 0x5C", Bytes("X:\\\x83\x5C\0", 6), REG_SZ,
       std::nullopt, CodePage::kDoubleByte, true},
      {"a lone lead byte at the end", Bytes("X:\\h\x83\0", 6), REG_BINARY,
       std::nullopt, CodePage::kDoubleByte, false},
      {"a lone lead byte, unterminated", Bytes("X:\\h\x83", 5), REG_BINARY,
       std::nullopt, CodePage::kDoubleByte, false},
      {"a whole double-byte character in binary data", Bytes("X:\\h\x83\x5C", 6),
       REG_BINARY, std::nullopt, CodePage::kDoubleByte, true},
      {"a lead byte and its trail byte, then a lone one",
       Bytes("X:\\\x83\x83\x83\0", 7), REG_BINARY, std::nullopt,
       CodePage::kDoubleByte, false},
      {"a single-byte character from 0xA1 at the end", Bytes("X:\\h\xB6\0", 6),
       REG_BINARY, std::nullopt, CodePage::kDoubleByte, true},
      {"the same byte in a single-byte code page", Bytes("X:\\h\x83\0", 6), REG_BINARY,
       std::nullopt, CodePage::kSingleByte, true},
  };
  for (const auto& c : cases) {
    expected::Registry registry;
    registry.value = c.narrow;
    registry.type = c.type;
    registry.stored = c.stored;
    registry.double_byte = c.code_page == CodePage::kDoubleByte;
    expected::Arrange(registry, std::nullopt, {});
    EXPECT_EQ(Locate(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(text_, c.narrow.substr(0, c.narrow.find('\0'))) << c.name;
    }
    EXPECT_EQ(expected::HostText(registry).has_value(), c.found) << "the model, " << c.name;
    // The same calls as the model's, up to the deployment.
    std::vector<std::string> lookup = expected::Describe(expected::Run(registry));
    lookup.resize(std::min(lookup.size(), fake_platform::Calls().size() + 1));
    EXPECT_THAT(std::vector<std::string>(lookup.begin() + 1, lookup.end()),
                ElementsAreArray(fake_platform::DescribeCalls()))
        << c.name;
  }
}

TEST_F(HostFolderTest, AFailedWideReadFindsNothing) {
  expected::Registry registry;
  registry.value = std::string("C:\\Host\0", 8);
  registry.wide_read_fails = true;
  expected::Arrange(registry, std::nullopt, {});
  EXPECT_FALSE(Locate());
  EXPECT_THAT(fake_platform::DescribeCalls(), ElementsAre(OPEN, QUERY, STORED, CLOSE));
  EXPECT_FALSE(expected::HostText(registry).has_value());
}

}  // namespace
