#include "deploy/plugin_deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class PluginDeployTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_platform::Reset(); }

  // Deploys below `host`, in a buffer whose bytes past the text are stale.
  void Deploy(const std::string& host) {
    std::memset(folder_.text, 'S', sizeof folder_.text);
    std::memcpy(folder_.text, host.c_str(), host.size() + 1);
    DeployPluginFiles(&folder_);
  }

  PathBuffer folder_;
};

// The whole sequence below `host`, as the platform sees it.
std::vector<std::string> FullDeployment(const std::string& host) {
  const std::string wmdm = host + "\\Plugins\\Portable2004\\WMDM";
  const std::string icons = wmdm + "\\Icons";
  return {
      "CreateDirectoryA(\"" + host + "\\Plugins\", null)",
      "CreateDirectoryA(\"" + host + "\\Plugins\\Portable2004\", null)",
      "CreateDirectoryA(\"" + wmdm + "\", null)",
      "CopyFileA(\"Sorvalin.dll\", \"" + wmdm + "\\Sorvalin.dll\", FALSE)",
      "CreateDirectoryA(\"" + icons + "\", null)",
      "CopyFileA(\"Varnostelle_closed.bmp\", \"" + icons +
          "\\Varnostelle_closed.bmp\", FALSE)",
      "CopyFileA(\"Varnostelle_open.bmp\", \"" + icons +
          "\\Varnostelle_open.bmp\", FALSE)",
  };
}

TEST_F(PluginDeployTest, CreatesEachFolderBeforeWhatGoesIntoIt) {
  Deploy("C:\\Host");
  EXPECT_THAT(fake_platform::DescribeCalls(),
              ElementsAreArray(FullDeployment("C:\\Host")));
  EXPECT_STREQ(folder_.text, "C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons");
}

TEST_F(PluginDeployTest, FailuresNeitherStopNorShortenTheSequence) {
  fake_platform::FailAllDirectories();
  fake_platform::FailAllCopies();
  Deploy("C:\\Missing");
  EXPECT_THAT(fake_platform::DescribeCalls(),
              ElementsAreArray(FullDeployment("C:\\Missing")));
}

TEST_F(PluginDeployTest, OneFailedCopyLeavesTheOthers) {
  fake_platform::FailCopyTo(
      "C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\Varnostelle_closed.bmp");
  fake_platform::FailDirectory("C:\\Host\\Plugins");
  Deploy("C:\\Host");
  EXPECT_THAT(fake_platform::DescribeCalls(),
              ElementsAreArray(FullDeployment("C:\\Host")));
}

// Host texts are taken byte for byte: a trailing separator doubles, an empty
// text starts every path at the separator, and a double-byte character whose
// trail byte is 0x5C is not a separator to trim.
TEST_F(PluginDeployTest, ComposesPathsByPlainAppending) {
  for (const std::string host :
       {"C:\\Host\\", "", "\\\\server\\share", "%ProgramFiles%\\Host",
        "C:\\\x83\x5C", "C:\\Host\\."}) {
    fake_platform::Reset();
    Deploy(host);
    EXPECT_THAT(fake_platform::DescribeCalls(),
                ElementsAreArray(FullDeployment(host)))
        << host;
  }
}

// A path that would not fit MAX_PATH is never composed: a copy is skipped,
// and a folder that cannot be appended is given up with all below it.
// P, R, W, I: the Plugins, Portable2004, WMDM and Icons folders;
// L: the library copy; C, O: the closed and open bitmap copies.
TEST_F(PluginDeployTest, SkipsWhatWouldNotFitAndTruncatesNothing) {
  const struct {
    std::size_t host_length;
    const char* steps;
  } cases[] = {
      {204, "PRWLICO"}, {205, "PRWLIO"}, {206, "PRWLIO"}, {207, "PRWLI"},
      {220, "PRWLI"},   {221, "PRWI"},   {227, "PRWI"},   {228, "PRW"},
      {233, "PRW"},     {234, "PR"},     {238, "PR"},     {239, "P"},
      {251, "P"},       {252, ""},       {259, ""},
  };
  const std::string letters = "PRWLICO";
  for (const auto& c : cases) {
    fake_platform::Reset();
    const std::string host(c.host_length, 'h');
    Deploy(host);
    std::vector<std::string> expected;
    for (const char* step = c.steps; *step != '\0'; ++step) {
      expected.push_back(FullDeployment(host)[letters.find(*step)]);
    }
    EXPECT_THAT(fake_platform::DescribeCalls(), ElementsAreArray(expected))
        << c.host_length;
    for (const fake_platform::Call& call : fake_platform::Calls()) {
      EXPECT_TRUE(call.terminated) << c.host_length;
      EXPECT_LE(call.text.size(), PATH_TEXT_CAPACITY) << c.host_length;
    }
  }
}

}  // namespace
