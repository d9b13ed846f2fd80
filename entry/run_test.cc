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
const char OPEN[] =
    "RegOpenKeyExA(HKEY_LOCAL_MACHINE, "
    "\"Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp\", 0, 1)";
const char QUERY[] = "RegQueryValueExA(key, \"AppPath\", null, null, size 260)";
const char CLOSE[] = "RegCloseKey(key)";

// The run below C:\Host, written out call by call: the error mode first,
// the key closed before the first folder is made, each folder made and
// looked at before what goes into it, and each file staged, made writable
// and moved.
const std::vector<std::string> DEPLOYED_BELOW_HOST = {
    ERROR_MODE, OPEN, QUERY, CLOSE,
    "CreateDirectoryA(\"C:\\Host\\Plugins\", null)",
    "GetFileAttributesA(\"C:\\Host\\Plugins\")",
    "CreateDirectoryA(\"C:\\Host\\Plugins\\Portable2004\", null)",
    "GetFileAttributesA(\"C:\\Host\\Plugins\\Portable2004\")",
    "CreateDirectoryA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\", null)",
    "GetFileAttributesA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\")",
    "GetFileAttributesA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Sorvalin.dll\")",
    "GetTempFileNameA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\", \"pd\", 1) = "
    "\"C:\\Host\\Plugins\\Portable2004\\WMDM\\pd1.tmp\"",
    "CopyFileA(\"Sorvalin.dll\", \"C:\\Host\\Plugins\\Portable2004\\WMDM\\pd1.tmp\", "
    "TRUE)",
    "SetFileAttributesA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\pd1.tmp\", 0x80)",
    "MoveFileExA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\pd1.tmp\", "
    "\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Sorvalin.dll\", 0x1)",
    "CreateDirectoryA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\", null)",
    "GetFileAttributesA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\")",
    "GetFileAttributesA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\"
    "Varnostelle_closed.bmp\")",
    "GetTempFileNameA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\", \"pd\", 1) = "
    "\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\pd1.tmp\"",
    "CopyFileA(\"Varnostelle_closed.bmp\", "
    "\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\pd1.tmp\", TRUE)",
    "SetFileAttributesA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\pd1.tmp\", "
    "0x80)",
    "MoveFileExA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\pd1.tmp\", "
    "\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\Varnostelle_closed.bmp\", 0x1)",
    "GetFileAttributesA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\"
    "Varnostelle_open.bmp\")",
    "GetTempFileNameA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\", \"pd\", 1) = "
    "\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\pd1.tmp\"",
    "CopyFileA(\"Varnostelle_open.bmp\", "
    "\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\pd1.tmp\", TRUE)",
    "SetFileAttributesA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\pd1.tmp\", "
    "0x80)",
    "MoveFileExA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\pd1.tmp\", "
    "\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\Varnostelle_open.bmp\", 0x1)",
};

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
       EXIT_DEPLOYED, DEPLOYED_BELOW_HOST},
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
              ElementsAreArray(DEPLOYED_BELOW_HOST));
}

}  // namespace
