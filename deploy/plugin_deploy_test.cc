#include "deploy/plugin_deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/fake_platform.h"

namespace {

using ::testing::ElementsAreArray;
using fake_platform::Function;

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

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// How one payload file's staged copy ends.
enum class Ending {
  kReplaced,    // copied to the staging file and moved over the target
  kReadOnly,    // the target is read-only: nothing is staged
  kNoStaging,   // GetTempFileNameA fails
  kCopyFails,   // the copy into the staging file fails
  kMoveFails,   // the staging file cannot be moved over the target
};

// The calls that put `name` into `folder` through the `number`th staging
// file of the run.
std::vector<std::string> StagedCopy(const std::string& folder,
                                    const std::string& name, unsigned number,
                                    Ending ending) {
  const std::string target = folder + "\\" + name;
  const std::string staging = fake_platform::StagingPath(folder, "pd", number);
  std::vector<std::string> calls = {"GetFileAttributesA(" + Quoted(target) + ")"};
  if (ending == Ending::kReadOnly) return calls;
  const std::string temp = "GetTempFileNameA(" + Quoted(folder) + ", \"pd\", 0) = ";
  if (ending == Ending::kNoStaging) {
    calls.push_back(temp + "0");
    return calls;
  }
  calls.push_back(temp + Quoted(staging));
  calls.push_back("CopyFileA(" + Quoted(name) + ", " + Quoted(staging) +
                  ", FALSE)");
  if (ending != Ending::kCopyFails) {
    calls.push_back("MoveFileExA(" + Quoted(staging) + ", " + Quoted(target) +
                    ", 0x1)");
  }
  if (ending == Ending::kReplaced) return calls;
  calls.push_back("SetFileAttributesA(" + Quoted(staging) + ", 0x80)");
  calls.push_back("DeleteFileA(" + Quoted(staging) + ")");
  return calls;
}

// The steps of a deployment below `host`, as the platform sees them:
// P, R, W, I: the Plugins, Portable2004, WMDM and Icons folders made;
// L, C, O: the library and the closed and open bitmaps put in place.
// `steps` names the steps taken, in this order; `endings` how each file's
// staged copy ends, when not replaced.
std::vector<std::string> Deployment(const std::string& host,
                                    const std::string& steps = "PRWLICO",
                                    std::map<char, Ending> endings = {}) {
  const std::string wmdm = host + "\\Plugins\\Portable2004\\WMDM";
  const std::string icons = wmdm + "\\Icons";
  const std::map<char, std::string> folders = {
      {'P', host + "\\Plugins"},
      {'R', host + "\\Plugins\\Portable2004"},
      {'W', wmdm},
      {'I', icons}};
  const std::map<char, std::pair<std::string, std::string>> files = {
      {'L', {wmdm, "Sorvalin.dll"}},
      {'C', {icons, "Varnostelle_closed.bmp"}},
      {'O', {icons, "Varnostelle_open.bmp"}}};
  std::vector<std::string> calls;
  unsigned staging_files = 0;
  for (const char step : steps) {
    if (folders.count(step) != 0) {
      calls.push_back("CreateDirectoryA(" + Quoted(folders.at(step)) +
                      ", null)");
      continue;
    }
    const Ending ending =
        endings.count(step) != 0 ? endings[step] : Ending::kReplaced;
    if (ending != Ending::kReadOnly && ending != Ending::kNoStaging) {
      ++staging_files;
    }
    const auto& [folder, name] = files.at(step);
    for (const std::string& call : StagedCopy(folder, name, staging_files, ending)) {
      calls.push_back(call);
    }
  }
  return calls;
}

TEST_F(PluginDeployTest, CreatesEachFolderBeforeWhatGoesIntoIt) {
  Deploy("C:\\Host");
  EXPECT_THAT(fake_platform::DescribeCalls(),
              ElementsAreArray(Deployment("C:\\Host")));
  EXPECT_STREQ(folder_.text, "C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons");
}

TEST_F(PluginDeployTest, FailuresNeitherStopNorShortenTheSequence) {
  fake_platform::FailEvery(Function::kCreateDirectoryA);
  fake_platform::FailEvery(Function::kCopyFileA);
  fake_platform::FailEvery(Function::kSetFileAttributesA);
  fake_platform::FailEvery(Function::kDeleteFileA);
  Deploy("C:\\Missing");
  EXPECT_THAT(fake_platform::DescribeCalls(),
              ElementsAreArray(Deployment("C:\\Missing", "PRWLICO",
                                          {{'L', Ending::kCopyFails},
                                           {'C', Ending::kCopyFails},
                                           {'O', Ending::kCopyFails}})));
}

// Whichever step of one file's staged copy fails, the older target is left
// alone, the staging file (if one was made) is removed, and the other files
// are still put in place.
TEST_F(PluginDeployTest, AFailedStepKeepsTheTargetAndRemovesTheStagingFile) {
  const std::string wmdm = "C:\\Host\\Plugins\\Portable2004\\WMDM";
  const std::string icons = wmdm + "\\Icons";
  const struct {
    const char* name;
    void (*arrange)(const std::string& wmdm, const std::string& icons);
    std::map<char, Ending> endings;
  } cases[] = {
      {"read-only library",
       [](const std::string& w, const std::string&) {
         fake_platform::SetAttributes(w + "\\Sorvalin.dll",
                                      FILE_ATTRIBUTE_READONLY);
       },
       {{'L', Ending::kReadOnly}}},
      {"read-only open bitmap, archive bit set",
       [](const std::string&, const std::string& i) {
         fake_platform::SetAttributes(i + "\\Varnostelle_open.bmp", 0x21);
       },
       {{'O', Ending::kReadOnly}}},
      {"an older target that is not read-only is replaced",
       [](const std::string&, const std::string& i) {
         fake_platform::SetAttributes(i + "\\Varnostelle_closed.bmp", 0x20);
       },
       {}},
      {"no staging file in WMDM",
       [](const std::string& w, const std::string&) {
         fake_platform::Fail(Function::kGetTempFileNameA, w);
       },
       {{'L', Ending::kNoStaging}}},
      {"no staging file in Icons",
       [](const std::string&, const std::string& i) {
         fake_platform::Fail(Function::kGetTempFileNameA, i);
       },
       {{'C', Ending::kNoStaging}, {'O', Ending::kNoStaging}}},
      {"the closed bitmap's copy fails",
       [](const std::string&, const std::string&) {
         fake_platform::Fail(Function::kCopyFileA, "Varnostelle_closed.bmp");
       },
       {{'C', Ending::kCopyFails}}},
      {"the library cannot be moved into place",
       [](const std::string& w, const std::string&) {
         fake_platform::Fail(Function::kMoveFileExA, w + "\\Sorvalin.dll");
       },
       {{'L', Ending::kMoveFails}}},
      {"the open bitmap cannot be moved into place",
       [](const std::string&, const std::string& i) {
         fake_platform::Fail(Function::kMoveFileExA,
                             i + "\\Varnostelle_open.bmp");
       },
       {{'O', Ending::kMoveFails}}},
  };
  for (const auto& c : cases) {
    fake_platform::Reset();
    c.arrange(wmdm, icons);
    Deploy("C:\\Host");
    EXPECT_THAT(fake_platform::DescribeCalls(),
                ElementsAreArray(Deployment("C:\\Host", "PRWLICO", c.endings)))
        << c.name;
  }
}

// Host texts are taken byte for byte: a trailing separator doubles, and a
// double-byte character whose trail byte is 0x5C is not a separator to trim.
TEST_F(PluginDeployTest, ComposesPathsByPlainAppending) {
  for (const std::string host :
       {"C:\\Host\\", "C:", "\\\\", "\\\\server\\share", "%ProgramFiles%\\Host",
        "C:\\\x83\x5C", "C:\\Host\\."}) {
    fake_platform::Reset();
    Deploy(host);
    EXPECT_THAT(fake_platform::DescribeCalls(),
                ElementsAreArray(Deployment(host)))
        << host;
  }
}

// A path that would not fit MAX_PATH is never composed: a file is skipped,
// and a folder that cannot be appended is given up with all below it. A
// staging file is asked for only where its target fits, so its folder is
// always short enough for GetTempFileNameA and its path never longer than
// the target's.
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
  for (const auto& c : cases) {
    fake_platform::Reset();
    const std::string host(c.host_length, 'h');
    Deploy(host);
    EXPECT_THAT(fake_platform::DescribeCalls(),
                ElementsAreArray(Deployment(host, c.steps)))
        << c.host_length;
    for (const fake_platform::Call& call : fake_platform::Calls()) {
      EXPECT_TRUE(call.terminated) << c.host_length;
      EXPECT_LE(call.text.size(), PATH_TEXT_CAPACITY) << c.host_length;
      if (call.function == Function::kMoveFileExA) {
        EXPECT_LE(call.source.size(), call.text.size()) << c.host_length;
      }
    }
  }
}

}  // namespace
