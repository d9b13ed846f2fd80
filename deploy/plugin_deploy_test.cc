#include "deploy/plugin_deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/expected_deployment.h"
#include "tests/support/fake_platform.h"

namespace {

using ::testing::ElementsAreArray;
using expected::Faults;
using expected::FileFaults;
using expected::FolderFaults;
using fake_platform::Function;

class PluginDeployTest : public ::testing::Test {
 protected:
  // Deploys below `host` on a stand-in that fails as `faults` say, in a
  // buffer whose bytes past the text are stale, and checks the calls
  // against the model's.
  void DeployAndCheck(const std::string& host, const Faults& faults = {},
                      const std::string& what = "") {
    expected::Arrange({}, host, faults);
    std::memset(folder_.text, 'S', sizeof folder_.text);
    std::memcpy(folder_.text, host.c_str(), host.size() + 1);
    DeployPluginFiles(&folder_);
    EXPECT_THAT(fake_platform::DescribeCalls(),
                ElementsAreArray(expected::Describe(expected::Deployment(host, faults))))
        << what;
  }

  PathBuffer folder_;
};

TEST_F(PluginDeployTest, CreatesEachFolderBeforeWhatGoesIntoIt) {
  DeployAndCheck("C:\\Host");
  EXPECT_STREQ(folder_.text, "C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons");
}

TEST_F(PluginDeployTest, FailuresNeitherStopNorShortenTheSequence) {
  Faults faults;
  // Each folder is there already, and its creation fails.
  faults.folders_fail = true;
  faults.every_folder.planted = FILE_ATTRIBUTE_DIRECTORY;
  faults.every_file.break_error = ERROR_DISK_FULL;
  faults.every_folder.clears_fail = true;
  faults.every_folder.deletes_fail = true;
  DeployAndCheck("C:\\Host", faults);
}

// Faults of one kind (FileFaults or FolderFaults) with one field set.
template <typename Of, typename Value>
Of With(Value Of::*field, Value value) {
  Of faults;
  faults.*field = value;
  return faults;
}
FileFaults ReadOnlyTarget(DWORD attributes) {
  return With(&FileFaults::target_attributes, attributes);
}
FileFaults CopyFails(DWORD error) { return With(&FileFaults::copy_error, error); }
FileFaults CopyBreaks(DWORD error) { return With(&FileFaults::break_error, error); }
FolderFaults Taken(unsigned count) { return With(&FolderFaults::taken, count); }

// Faults for one payload file, or for the staging files of one folder
// (WMDM or Icons), and both together.
Faults ForFile(const char* name, const FileFaults& file) {
  Faults faults;
  faults.files[name] = file;
  return faults;
}
Faults ForFolder(const char* name, const FolderFaults& folder) {
  Faults faults;
  faults.folders[name] = folder;
  return faults;
}
Faults Both(Faults faults, const Faults& more) {
  faults.files.insert(more.files.begin(), more.files.end());
  faults.folders.insert(more.folders.begin(), more.folders.end());
  return faults;
}

// Whichever step of one file's staged copy fails, the older target is left
// alone, the staging file is removed if this run made it and left alone if
// not, and the other files are still put in place. A staging name that is
// taken is passed over and never touched: it may be another run's file in
// progress, or a link that someone planted.
TEST_F(PluginDeployTest, AFailedStepKeepsTheTargetAndRemovesOnlyWhatTheRunMade) {
  const FolderFaults no_staging = With(&FolderFaults::staging_fails, true);
  const FolderFaults no_clearing = With(&FolderFaults::clears_fail, true);
  const FileFaults no_moving = With(&FileFaults::move_fails, true);
  const struct {
    const char* name;
    Faults faults;
  } cases[] = {
      {"read-only library",
       ForFile("Sorvalin.dll", ReadOnlyTarget(FILE_ATTRIBUTE_READONLY))},
      {"read-only open bitmap, archive bit set",
       ForFile("Varnostelle_open.bmp", ReadOnlyTarget(DWORD{0x21}))},
      {"an older target that is not read-only is replaced",
       ForFile("Varnostelle_closed.bmp", ReadOnlyTarget(DWORD{0x20}))},
      {"no staging name in WMDM", ForFolder("WMDM", no_staging)},
      {"no staging name in Icons", ForFolder("Icons", no_staging)},
      {"the closed bitmap is missing: its copy makes nothing",
       ForFile("Varnostelle_closed.bmp", CopyFails(ERROR_FILE_NOT_FOUND))},
      {"the library's copy breaks off on a full disk",
       ForFile("Sorvalin.dll", CopyBreaks(ERROR_DISK_FULL))},
      {"the open bitmap's copy breaks off past the size limit",
       ForFile("Varnostelle_open.bmp", CopyBreaks(ERROR_GEN_FAILURE))},
      {"the library's staging file cannot be made writable",
       ForFolder("WMDM", no_clearing)},
      {"the library cannot be moved into place",
       ForFile("Sorvalin.dll", no_moving)},
      {"the open bitmap cannot be moved into place",
       ForFile("Varnostelle_open.bmp", no_moving)},
      {"the first two staging names in WMDM are taken",
       ForFolder("WMDM", Taken(2))},
      // The copy opens its source before it looks at its target, so it fails
      // at the taken name, which must then be left alone.
      {"a missing bitmap where a staging name is taken",
       Both(ForFile("Varnostelle_open.bmp", CopyFails(ERROR_FILE_NOT_FOUND)),
            ForFolder("Icons", Taken(1)))},
      {"a taken name, then the copy breaks off",
       Both(ForFile("Varnostelle_closed.bmp", CopyBreaks(ERROR_HANDLE_DISK_FULL)),
            ForFolder("Icons", Taken(1)))},
      {"every staging name in Icons is taken",
       ForFolder("Icons", Taken(expected::STAGING_TRIES))},
      {"only the last name tried is free",
       ForFolder("WMDM", Taken(expected::STAGING_TRIES - 1))},
  };
  for (const auto& c : cases) DeployAndCheck("C:\\Host", c.faults, c.name);
}

// Once made, each folder of the chain is looked at, and nothing goes into or
// below one that is not a plain folder: a link or a junction to a folder
// elsewhere, a link to a file, a file, or nothing at all. A folder that was
// there already is as good as a new one. A target that is a folder or a
// reparse point is left as it is, like a read-only one.
TEST_F(PluginDeployTest, FollowsNoLinkAndReplacesNoFolder) {
  const std::string host = "C:\\Host";
  for (const expected::Step& step : expected::STEPS) {
    if (step.payload != nullptr) continue;
    const std::string folder = host + step.path;
    for (const DWORD planted : {DWORD{0x410}, DWORD{0x420}, DWORD{0x20},
                                DWORD{0x10}, INVALID_FILE_ATTRIBUTES}) {
      Faults faults;
      faults.folders[expected::FolderName(step)].planted = planted;
      // Nothing there, and it cannot be made.
      if (planted == INVALID_FILE_ATTRIBUTES) faults.folders_fail = true;
      const std::string what = folder + " " + std::to_string(planted);
      DeployAndCheck(host, faults, what);
      const bool plain = planted == 0x10;
      for (const fake_platform::Call& call : fake_platform::Calls()) {
        const bool below = call.text.compare(0, folder.size() + 1, folder + "\\") == 0;
        EXPECT_TRUE(plain || !below) << what << ": " << fake_platform::Describe(call);
      }
    }
  }
  for (const DWORD kept : {DWORD{0x10}, DWORD{0x410}, DWORD{0x420}, DWORD{0x421}}) {
    DeployAndCheck(host,
                   ForFile("Sorvalin.dll",
                           With(&FileFaults::target_attributes, kept)),
                   std::to_string(kept));
    for (const fake_platform::Call& call : fake_platform::Calls()) {
      EXPECT_FALSE(call.function == Function::kGetTempFileNameA &&
                   call.text == host + "\\Plugins\\Portable2004\\WMDM")
          << kept << ": the library was staged for";
    }
  }
}

// Host texts are taken byte for byte: a trailing separator doubles, and a
// double-byte character whose trail byte is 0x5C is not a separator to trim.
TEST_F(PluginDeployTest, ComposesPathsByPlainAppending) {
  for (const std::string host :
       {"C:\\Host\\", "C:/", "\\\\", "\\\\server\\share", "C:\\%ProgramFiles%\\Host",
        "C:\\\x83\x5C", "C:\\Host\\."}) {
    DeployAndCheck(host, {}, host);
  }
}

// A path that would not fit MAX_PATH is never composed: a file is skipped,
// and a folder that cannot be appended is given up with all below it. A
// staging file is asked for only where its target fits, so its folder is
// always short enough for GetTempFileNameA and its path never longer than
// the target's.
TEST_F(PluginDeployTest, SkipsWhatWouldNotFitAndTruncatesNothing) {
  for (const expected::LengthBoundary& boundary : expected::HOST_LENGTH_BOUNDARIES) {
    const std::string length = std::to_string(boundary.host_length);
    EXPECT_EQ(expected::StepsThatFit(boundary.host_length), boundary.steps)
        << length;
    DeployAndCheck("C:\\" + std::string(boundary.host_length - 3, 'h'), {},
                   length);
    for (const fake_platform::Call& call : fake_platform::Calls()) {
      EXPECT_TRUE(call.terminated) << length;
      EXPECT_LE(call.text.size(), PATH_TEXT_CAPACITY) << length;
      if (call.function == Function::kMoveFileExA) {
        EXPECT_LE(call.source.size(), call.text.size()) << length;
      }
    }
  }
}

}  // namespace
