#include "entry/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry/exit_status.h"
#include "tests/support/expected_deployment.h"
#include "tests/support/fake_platform.h"

namespace {

using ::testing::ElementsAreArray;

const char ERROR_MODE[] = "SetErrorMode(0x8001)";
const std::string OPEN = std::string("RegOpenKeyExA(HKEY_LOCAL_MACHINE, \"") +
                         expected::HOST_KEY + "\", 0, 1)";
const std::string QUERY = std::string("RegQueryValueExA(key, \"") +
                          expected::HOST_VALUE + "\", null, null, size 260)";
const std::string STORED = std::string("RegQueryValueExW(key, L\"") +
                           expected::HOST_VALUE + "\", null, type, size 520)";
const char CLOSE[] = "RegCloseKey(key)";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The run below C:\Host, written out call by call for the model's steps:
// the error mode first; the value read narrow and as the registry keeps it,
// the key closed before the first folder is made, and the text compared
// with the stored one; each folder made, looked at, held and looked at
// through its handle before what goes into it, and let go of innermost
// first at the end; and each file staged, made writable, written through,
// moved and then opened where it landed.
std::vector<std::string> DeployedBelowHost() {
  const std::string host = "C:\\Host";
  std::vector<std::string> calls = {
      ERROR_MODE, OPEN, QUERY, STORED, CLOSE,
      "MultiByteToWideChar(0, 0x8, " + Quoted(host) + ", 7, size 260)"};
  std::vector<std::string> held;
  for (const expected::Step& step : expected::STEPS) {
    const std::string folder = Quoted(host + expected::FolderOf(step));
    if (!step.file) {
      calls.push_back("CreateDirectoryA(" + folder + ", null)");
      calls.push_back("GetFileAttributesA(" + folder + ")");
      calls.push_back("CreateFileA(" + folder + ", 0x1, 0x3, null, 3, 0x2200000, null)");
      calls.push_back("GetFileInformationByHandle(" + folder + ")");
      held.push_back(folder);
      continue;
    }
    const std::string target = Quoted(host + expected::PathOf(step));
    const std::string staging = Quoted(host + expected::FolderOf(step) + "\\pd1.tmp");
    calls.push_back("GetFileAttributesA(" + target + ")");
    calls.push_back("GetTempFileNameA(" + folder + ", \"pd\", 1) = " + staging);
    calls.push_back("CopyFileA(" + Quoted(step.name) + ", " + staging + ", TRUE)");
    calls.push_back("SetFileAttributesA(" + staging + ", 0x80)");
    calls.push_back("CreateFileA(" + staging + ", 0x40000000, 0x3, null, 3, 0x200000, null)");
    calls.push_back("FlushFileBuffers(" + staging + ")");
    calls.push_back("CloseHandle(" + staging + ")");
    calls.push_back("MoveFileExA(" + staging + ", " + target + ", 0x1)");
    calls.push_back("CreateFileA(" + target + ", 0x80, 0x3, null, 3, 0x200000, null)");
    calls.push_back("GetFileInformationByHandle(" + target + ")");
    calls.push_back("CloseHandle(" + target + ")");
  }
  for (auto folder = held.rbegin(); folder != held.rend(); ++folder) {
    calls.push_back("CloseHandle(" + *folder + ")");
  }
  return calls;
}

expected::Registry Value(const std::string& value) {
  expected::Registry registry;
  registry.value = value;
  return registry;
}

expected::Registry KeyMissing() {
  expected::Registry registry = Value("C:\\Host");
  registry.key_missing = true;
  return registry;
}

expected::Faults EverythingFails() {
  expected::Faults faults;
  faults.folders_fail = true;
  faults.every_folder.staging_fails = true;
  return faults;
}

TEST(RunTest, EachRunMakesExactlyItsCallsAndReportsItsStatus) {
  const struct {
    const char* name;
    expected::Registry registry;
    expected::Faults faults;
    int status;
    std::vector<std::string> calls;
  } cases[] = {
      {"deployed below the host folder", Value(std::string("C:\\Host\0", 8)), {},
       EXIT_DEPLOYED, DeployedBelowHost()},
      {"key missing: nothing read, nothing closed", KeyMissing(), {},
       EXIT_HOST_NOT_FOUND, {ERROR_MODE, OPEN}},
      {"value too long", Value(std::string(300, 'a')), {}, EXIT_HOST_NOT_FOUND,
       {ERROR_MODE, OPEN, QUERY, CLOSE}},
      {"empty value", Value(std::string("\0", 1)), {}, EXIT_HOST_NOT_FOUND,
       {ERROR_MODE, OPEN, QUERY, CLOSE}},
      {"lone separator", Value("\\"), {}, EXIT_HOST_NOT_FOUND,
       {ERROR_MODE, OPEN, QUERY, CLOSE}},
      {"relative host: nothing touched", Value(std::string(".\0", 2)), {},
       EXIT_HOST_NOT_FOUND, {ERROR_MODE, OPEN, QUERY, CLOSE}},
      {"every folder and staging name fails: still deployed",
       Value("C:\\Missing"), EverythingFails(), EXIT_DEPLOYED,
       expected::Describe(expected::Run(Value("C:\\Missing"), EverythingFails()))},
  };
  for (const auto& c : cases) {
    expected::Arrange(c.registry, expected::HostText(c.registry), c.faults);
    EXPECT_EQ(RunDeployment(), c.status) << c.name;
    EXPECT_THAT(fake_platform::DescribeCalls(), ElementsAreArray(c.calls)) << c.name;
  }
}

// The literal run above is the model's too, so the model that the other
// tests and the fuzzer trust is itself held to a run written out by hand.
TEST(RunTest, TheModelAgreesWithTheRunWrittenOut) {
  EXPECT_THAT(expected::Describe(expected::Run(Value(std::string("C:\\Host\0", 8)))),
              ElementsAreArray(DeployedBelowHost()));
}

}  // namespace
