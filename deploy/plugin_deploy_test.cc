#include "deploy/plugin_deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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
  kReplaced,      // copied to the staging file and moved over the target
  kReadOnly,      // the target is read-only: nothing is staged
  kNoStaging,     // GetTempFileNameA fails
  kCopyFails,     // the copy fails before it makes anything (no source)
  kCopyBreaks,    // the copy makes the staging file and fails partway
  kClearFails,    // the staging file cannot be made writable
  kMoveFails,     // the staging file cannot be moved over the target
  kEveryNameTaken,  // every staging name is taken
};

// How a file's staged copy ends, after passing over `taken` staging names
// that exist already.
// `error` is what GetLastError gives after a failed copy.
struct Outcome {
  Ending ending = Ending::kReplaced;
  unsigned taken = 0;
  DWORD error = 0;
};

// How many staging names the program tries for one file.
constexpr unsigned kStagingTries = 256;

// The calls that put `name` into `folder` through a staging file, passing
// over the first `taken` staging names, which exist already.
std::vector<std::string> StagedCopy(const std::string& folder,
                                    const std::string& name,
                                    const Outcome& outcome) {
  const Ending ending = outcome.ending;
  const unsigned taken = outcome.taken;
  const std::string target = folder + "\\" + name;
  std::vector<std::string> calls = {"GetFileAttributesA(" + Quoted(target) + ")"};
  if (ending == Ending::kReadOnly) return calls;
  const unsigned tries =
      ending == Ending::kEveryNameTaken ? kStagingTries : taken + 1;
  std::string staging;
  for (unsigned number = 1; number <= tries; ++number) {
    staging = fake_platform::StagingPath(folder, "pd", number);
    const std::string temp = "GetTempFileNameA(" + Quoted(folder) +
                             ", \"pd\", " + std::to_string(number) + ") = ";
    if (ending == Ending::kNoStaging) {
      calls.push_back(temp + "0");
      return calls;
    }
    calls.push_back(temp + Quoted(staging));
    calls.push_back("CopyFileA(" + Quoted(name) + ", " + Quoted(staging) +
                    ", TRUE)");
    if (number <= taken || ending == Ending::kEveryNameTaken) {
      calls.push_back("GetLastError() = 80");
    }
  }
  if (ending == Ending::kEveryNameTaken) return calls;
  const std::string error = "GetLastError() = " + std::to_string(outcome.error);
  if (ending == Ending::kCopyFails) {
    calls.push_back(error);
    return calls;
  }
  if (ending == Ending::kCopyBreaks) {
    calls.push_back(error);
  } else {
    calls.push_back("SetFileAttributesA(" + Quoted(staging) + ", 0x80)");
    if (ending != Ending::kClearFails) {
      calls.push_back("MoveFileExA(" + Quoted(staging) + ", " +
                      Quoted(target) + ", 0x1)");
    }
    if (ending == Ending::kReplaced) return calls;
  }
  calls.push_back("SetFileAttributesA(" + Quoted(staging) + ", 0x80)");
  calls.push_back("DeleteFileA(" + Quoted(staging) + ")");
  return calls;
}

// The steps of a deployment below `host`, as the platform sees them:
// P, R, W, I: the Plugins, Portable2004, WMDM and Icons folders made;
// L, C, O: the library and the closed and open bitmaps put in place.
// `steps` names the steps taken, in this order; `outcomes` how each file's
// staged copy ends, when not replaced at the first staging name.
std::vector<std::string> Deployment(const std::string& host,
                                    const std::string& steps = "PRWLICO",
                                    std::map<char, Outcome> outcomes = {}) {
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
  for (const char step : steps) {
    if (folders.count(step) != 0) {
      calls.push_back("CreateDirectoryA(" + Quoted(folders.at(step)) +
                      ", null)");
      continue;
    }
    const Outcome outcome = outcomes[step];
    const auto& [folder, name] = files.at(step);
    for (const std::string& call : StagedCopy(folder, name, outcome)) {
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
  fake_platform::FailEveryMidway(ERROR_DISK_FULL);
  fake_platform::FailEvery(Function::kSetFileAttributesA);
  fake_platform::FailEvery(Function::kDeleteFileA);
  Deploy("C:\\Missing");
  EXPECT_THAT(fake_platform::DescribeCalls(),
              ElementsAreArray(Deployment("C:\\Missing", "PRWLICO",
                                          {{'L', {Ending::kCopyBreaks, 0, 112}},
                                           {'C', {Ending::kCopyBreaks, 0, 112}},
                                           // The closed bitmap's staging file stays.
                                           {'O', {Ending::kCopyBreaks, 1, 112}}})));
}

// Whichever step of one file's staged copy fails, the older target is left
// alone, the staging file is removed if this run made it and left alone if
// not, and the other files are still put in place. A staging name that is
// taken is passed over and never touched: it may be another run's file in
// progress, or a link that someone planted.
TEST_F(PluginDeployTest, AFailedStepKeepsTheTargetAndRemovesOnlyWhatTheRunMade) {
  const std::string wmdm = "C:\\Host\\Plugins\\Portable2004\\WMDM";
  const std::string icons = wmdm + "\\Icons";
  const auto staging = [](const std::string& folder, unsigned number) {
    return fake_platform::StagingPath(folder, "pd", number);
  };
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::map<char, Outcome> outcomes;
  } cases[] = {
      {"read-only library",
       [&] {
         fake_platform::SetAttributes(wmdm + "\\Sorvalin.dll",
                                      FILE_ATTRIBUTE_READONLY);
       },
       {{'L', {Ending::kReadOnly}}}},
      {"read-only open bitmap, archive bit set",
       [&] { fake_platform::SetAttributes(icons + "\\Varnostelle_open.bmp", 0x21); },
       {{'O', {Ending::kReadOnly}}}},
      {"an older target that is not read-only is replaced",
       [&] { fake_platform::SetAttributes(icons + "\\Varnostelle_closed.bmp", 0x20); },
       {}},
      {"no staging name in WMDM",
       [&] { fake_platform::Fail(Function::kGetTempFileNameA, wmdm); },
       {{'L', {Ending::kNoStaging}}}},
      {"no staging name in Icons",
       [&] { fake_platform::Fail(Function::kGetTempFileNameA, icons); },
       {{'C', {Ending::kNoStaging}}, {'O', {Ending::kNoStaging}}}},
      {"the closed bitmap is missing: its copy makes nothing",
       [] {
         fake_platform::Fail(Function::kCopyFileA, "Varnostelle_closed.bmp",
                             ERROR_FILE_NOT_FOUND);
       },
       {{'C', {Ending::kCopyFails, 0, 2}}}},
      {"the library's copy breaks off on a full disk",
       [] { fake_platform::FailMidway("Sorvalin.dll", ERROR_DISK_FULL); },
       {{'L', {Ending::kCopyBreaks, 0, 112}}}},
      {"the library's staging file cannot be made writable",
       [&] { fake_platform::Fail(Function::kSetFileAttributesA, staging(wmdm, 1)); },
       {{'L', {Ending::kClearFails}}}},
      {"the library cannot be moved into place",
       [&] { fake_platform::Fail(Function::kMoveFileExA, wmdm + "\\Sorvalin.dll"); },
       {{'L', {Ending::kMoveFails}}}},
      {"the open bitmap cannot be moved into place",
       [&] {
         fake_platform::Fail(Function::kMoveFileExA,
                             icons + "\\Varnostelle_open.bmp");
       },
       {{'O', {Ending::kMoveFails}}}},
      {"the first two staging names in WMDM are taken",
       [&] {
         fake_platform::Plant(staging(wmdm, 1));
         fake_platform::Plant(staging(wmdm, 2));
       },
       {{'L', {Ending::kReplaced, 2}}}},
      // The copy opens its source before it looks at its target, so it fails
      // at the taken name, which must then be left alone.
      {"a missing bitmap where a staging name is taken",
       [&] {
         fake_platform::Plant(staging(icons, 1));
         fake_platform::Fail(Function::kCopyFileA, "Varnostelle_open.bmp",
                             ERROR_FILE_NOT_FOUND);
       },
       {{'C', {Ending::kReplaced, 1}}, {'O', {Ending::kCopyFails, 0, 2}}}},
      {"a taken name, then the copy breaks off",
       [&] {
         fake_platform::Plant(staging(icons, 1));
         fake_platform::FailMidway("Varnostelle_closed.bmp", ERROR_HANDLE_DISK_FULL);
       },
       {{'C', {Ending::kCopyBreaks, 1, 39}}, {'O', {Ending::kReplaced, 1}}}},
      {"every staging name in Icons is taken",
       [&] {
         for (unsigned number = 1; number <= kStagingTries; ++number) {
           fake_platform::Plant(staging(icons, number));
         }
       },
       {{'C', {Ending::kEveryNameTaken}}, {'O', {Ending::kEveryNameTaken}}}},
      {"only the last name tried is free",
       [&] {
         for (unsigned number = 1; number < kStagingTries; ++number) {
           fake_platform::Plant(staging(wmdm, number));
         }
       },
       {{'L', {Ending::kReplaced, kStagingTries - 1}}}},
  };
  for (const auto& c : cases) {
    fake_platform::Reset();
    c.arrange();
    Deploy("C:\\Host");
    EXPECT_THAT(fake_platform::DescribeCalls(),
                ElementsAreArray(Deployment("C:\\Host", "PRWLICO", c.outcomes)))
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
