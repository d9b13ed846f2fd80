#include "deploy/plugin_deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/expected_deployment.h"
#include "tests/support/fake_platform.h"

namespace {

using ::testing::ElementsAreArray;
using expected::Faults;
using expected::FileFaults;
using expected::FolderFaults;
using expected::Name;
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

  // Deploys below `host` as the stand-in is arranged now.
  void Deploy(const std::string& host) {
    std::memset(folder_.text, 'S', sizeof folder_.text);
    std::memcpy(folder_.text, host.c_str(), host.size() + 1);
    DeployPluginFiles(&folder_);
  }

  PathBuffer folder_;
};

TEST_F(PluginDeployTest, CreatesEachFolderBeforeWhatGoesIntoIt) {
  DeployAndCheck("C:\\Host");
  const expected::Step& last = std::end(expected::STEPS)[-1];
  EXPECT_EQ(folder_.text, "C:\\Host" + expected::FolderOf(last));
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
FileFaults Placed(FileFaults::Placed placed) { return With(&FileFaults::placed, placed); }

// Faults for one payload file, or for the staging files of the folder that
// a file goes into, by the model's letter of the file, and both together.
Faults ForFile(char file, const FileFaults& faults_of_file) {
  Faults faults;
  faults.files[Name(file)] = faults_of_file;
  return faults;
}
Faults ForFolderOf(char file, const FolderFaults& folder) {
  const std::string path = expected::FolderOf(file);
  Faults faults;
  faults.folders[path.substr(path.rfind('\\') + 1)] = folder;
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
      {"read-only library", ForFile('L', ReadOnlyTarget(FILE_ATTRIBUTE_READONLY))},
      {"read-only open bitmap, archive bit set",
       ForFile('O', ReadOnlyTarget(DWORD{0x21}))},
      {"an older target that is not read-only is replaced",
       ForFile('C', ReadOnlyTarget(DWORD{0x20}))},
      {"no staging name in the library's folder", ForFolderOf('L', no_staging)},
      {"no staging name in the open bitmap's folder", ForFolderOf('O', no_staging)},
      {"the closed bitmap is missing: its copy makes nothing",
       ForFile('C', CopyFails(ERROR_FILE_NOT_FOUND))},
      {"the library's copy breaks off on a full disk",
       ForFile('L', CopyBreaks(ERROR_DISK_FULL))},
      {"the open bitmap's copy breaks off past the size limit",
       ForFile('O', CopyBreaks(ERROR_GEN_FAILURE))},
      {"the staging files in the library's folder cannot be made writable",
       ForFolderOf('L', no_clearing)},
      {"the library cannot be moved into place", ForFile('L', no_moving)},
      {"the staging files in the library's folder cannot be written through "
       "to the disk",
       ForFolderOf('L', With(&FolderFaults::flushes_fail, true))},
      {"the staging files in the closed bitmap's folder cannot be written "
       "through to the disk",
       ForFolderOf('C', With(&FolderFaults::flushes_fail, true))},
      // What the rename put in place is not the run's own file: its name
      // goes again, and the file itself stays as it is.
      {"a second name of another file took the library's place",
       ForFile('L', Placed(FileFaults::Placed::kSecondName))},
      {"a link took the open bitmap's place",
       ForFile('O', Placed(FileFaults::Placed::kReparsePoint))},
      {"the closed bitmap cannot be opened where it was put",
       ForFile('C', Placed(FileFaults::Placed::kCannotOpen))},
      {"the open bitmap cannot be moved into place", ForFile('O', no_moving)},
      {"the first two staging names in the library's folder are taken",
       ForFolderOf('L', Taken(2))},
      // The copy opens its source before it looks at its target, so it fails
      // at the taken name, which must then be left alone.
      {"a missing bitmap where a staging name is taken",
       Both(ForFile('O', CopyFails(ERROR_FILE_NOT_FOUND)), ForFolderOf('O', Taken(1)))},
      {"a taken name, then the copy breaks off",
       Both(ForFile('C', CopyBreaks(ERROR_HANDLE_DISK_FULL)),
            ForFolderOf('C', Taken(1)))},
      {"every staging name in the open bitmap's folder is taken",
       ForFolderOf('O', Taken(expected::STAGING_TRIES))},
      {"only the last name tried is free",
       ForFolderOf('L', Taken(expected::STAGING_TRIES - 1))},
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
    if (step.file) continue;
    const std::string folder = host + expected::FolderOf(step);
    for (const DWORD planted : {DWORD{0x410}, DWORD{0x420}, DWORD{0x20},
                                DWORD{0x10}, INVALID_FILE_ATTRIBUTES}) {
      Faults faults;
      faults.folders[step.name].planted = planted;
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
  // A folder that cannot be held, or whose handle tells nothing, is given up
  // with all below it, and let go of at once.
  for (const expected::Step& step : expected::STEPS) {
    if (step.file) continue;
    for (const auto fault : {&FolderFaults::hold_fails, &FolderFaults::check_fails}) {
      Faults faults;
      faults.folders[step.name].*fault = true;
      const std::string folder = host + expected::FolderOf(step);
      DeployAndCheck(host, faults, folder);
      for (const fake_platform::Call& call : fake_platform::Calls()) {
        EXPECT_NE(call.text.compare(0, folder.size() + 1, folder + "\\"), 0)
            << folder << ": " << fake_platform::Describe(call);
      }
      EXPECT_EQ(fake_platform::OpenHandles(), 0u) << folder;
    }
  }
  // (Other files may share the library's folder, so the library's own copy
  // and rename are what must not happen.)
  const std::string library = host + expected::PathOf(expected::StepOf('L'));
  for (const DWORD kept : {DWORD{0x10}, DWORD{0x410}, DWORD{0x420}, DWORD{0x421}}) {
    DeployAndCheck(host,
                   ForFile('L', With(&FileFaults::target_attributes, kept)),
                   std::to_string(kept));
    for (const fake_platform::Call& call : fake_platform::Calls()) {
      EXPECT_FALSE((call.function == Function::kCopyFileA && call.source == Name('L')) ||
                   (call.function == Function::kMoveFileExA && call.text == library))
          << kept << ": the library was staged for";
    }
  }
}

// Someone who may write in the plug-in folders races the run: the moment
// before each of its calls, they rename a folder of the chain away and
// leave nothing, a link or another folder in its place, or swap the staging
// file the run made last for a second name of a file of their own. Each
// folder is held from its check until the run is done below it, so no call
// ever reaches below a folder that changed after the run checked it; every
// handle is let go of; and a file that the rename put in place but the run
// did not make loses that name again.
TEST_F(PluginDeployTest, NoRacerTurnsTheRunElsewhere) {
  using fake_platform::Action;
  const std::string host = "C:\\Host";
  expected::Arrange({}, host, {});
  Deploy(host);
  const std::size_t calls = fake_platform::Calls().size();
  unsigned refused = 0;
  unsigned acted = 0;
  for (std::size_t before = 0; before <= calls; ++before) {
    const auto check = [&](const std::string& what) {
      acted += fake_platform::Acted() ? 1u : 0u;
      refused += fake_platform::Acted() ? 0u : 1u;
      for (const fake_platform::Call& call : fake_platform::Calls()) {
        EXPECT_FALSE(call.below_changed_folder)
            << what << ", before call " << before << ": " << fake_platform::Describe(call);
      }
      EXPECT_EQ(fake_platform::OpenHandles(), 0u) << what << ", before call " << before;
      EXPECT_TRUE(fake_platform::ForeignNames().empty())
          << what << ", before call " << before << ": "
          << *fake_platform::ForeignNames().begin();
    };
    for (const expected::Step& step : expected::STEPS) {
      if (step.file) continue;
      for (const Action action : {Action::kRenameAway, Action::kPutLink, Action::kPutFolder}) {
        expected::Arrange({}, host, {});
        fake_platform::ActBefore(before, action, host + expected::FolderOf(step));
        Deploy(host);
        check(std::string(step.name) + " " + std::to_string(static_cast<int>(action)));
      }
    }
    expected::Arrange({}, host, {});
    fake_platform::ActBefore(before, Action::kSwapStaging);
    Deploy(host);
    check("the staging file swapped");
  }
  // Neither half is empty: some moments find a folder or a staging file
  // held, others one that the run has not yet reached or already let go.
  EXPECT_GT(acted, 0u);
  EXPECT_GT(refused, 0u);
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
  for (const std::size_t host_length : expected::HostLengthBoundaries()) {
    const std::string length = std::to_string(host_length);
    DeployAndCheck("C:\\" + std::string(host_length - 3, 'h'), {}, length);
    for (const fake_platform::Call& call : fake_platform::Calls()) {
      EXPECT_TRUE(call.terminated) << length;
      EXPECT_LE(call.text.size(), PATH_TEXT_CAPACITY) << length;
      if (call.function == Function::kMoveFileExA) {
        EXPECT_LE(call.source.size(), call.text.size()) << length;
      }
    }
  }
  // Below the longest host text that a step fits under, the run names its
  // path whole, at the full MAX_PATH - 1 bytes: the limit is the buffer's,
  // not one byte short of it.
  for (const expected::Step& step : expected::STEPS) {
    const std::string host(expected::LongestHostFor(step), 'h');
    DeployAndCheck(host, {}, step.name);
    const std::vector<fake_platform::Call>& calls = fake_platform::Calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const fake_platform::Call& call) {
      return call.text == host + expected::PathOf(step) &&
             call.text.size() == PATH_TEXT_CAPACITY;
    })) << step.name;
  }
}

// A fault or an expectation that names a file or folder the model does not
// have would leave its case checking a run without that fault: the model
// refuses it at once.
TEST(ExpectedDeploymentDeathTest, RefusesNamesItDoesNotHave) {
  Faults file;
  file.files[std::string(Name('L')) + ".old"] = CopyFails(ERROR_FILE_NOT_FOUND);
  EXPECT_DEATH(expected::Arrange({}, std::string("C:\\Host"), file), "no payload file");
  EXPECT_DEATH(expected::Deployment("C:\\Host", file), "no payload file");
  Faults folder;
  folder.folders[expected::Name('P')] = Taken(1);  // receives no file
  EXPECT_DEATH(expected::Deployment("C:\\Host", folder), "no folder");
  Faults unknown;
  unknown.folders[std::string(Name('P')) + ".old"].planted = FILE_ATTRIBUTE_DIRECTORY;
  EXPECT_DEATH(expected::Arrange({}, std::string("C:\\Host"), unknown), "no folder");
  EXPECT_DEATH(Name('X'), "no step");
}

}  // namespace
