#include "entry/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "entry/exit_status.h"
#include "platform/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using fake_platform::Function;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_platform::Reset(); }
};

const char ERROR_MODE[] = "SetErrorMode(0x8001)";

TEST_F(RunTest, LooksUpThenDeploysThenReportsDeployed) {
  fake_platform::Registry().value = std::string("C:\\Host\0", 8);
  EXPECT_EQ(RunDeployment(), EXIT_DEPLOYED);
  const auto calls = fake_platform::DescribeCalls();
  // The error mode first, then the lookup, then four folders and three
  // staged copies of five calls each.
  ASSERT_THAT(calls, SizeIs(1 + 3 + 4 + 3 * 5));
  EXPECT_EQ(calls[0], ERROR_MODE);
  // The key is closed before the first folder is made.
  EXPECT_EQ(calls[3], "RegCloseKey(key)");
  EXPECT_EQ(calls[4], "CreateDirectoryA(\"C:\\Host\\Plugins\", null)");
  EXPECT_EQ(calls.back(),
            "MoveFileExA(\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\"
            "pd1.tmp\", \"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\"
            "Varnostelle_open.bmp\", 0x1)");
}

TEST_F(RunTest, HostNotFoundTouchesNoFile) {
  const struct {
    const char* name;
    LONG open_status;
    std::string value;
    std::size_t calls;
  } cases[] = {
      {"key missing", ERROR_FILE_NOT_FOUND, "C:\\Host", 2},
      {"value too long", ERROR_SUCCESS, std::string(300, 'a'), 4},
      {"empty value", ERROR_SUCCESS, std::string("\0", 1), 4},
      {"lone separator", ERROR_SUCCESS, "\\", 4},
  };
  for (const auto& c : cases) {
    fake_platform::Reset();
    fake_platform::Registry().open_status = c.open_status;
    fake_platform::Registry().value = c.value;
    EXPECT_EQ(RunDeployment(), EXIT_HOST_NOT_FOUND) << c.name;
    const auto calls = fake_platform::DescribeCalls();
    EXPECT_THAT(calls, SizeIs(c.calls)) << c.name;
    EXPECT_EQ(calls[0], ERROR_MODE) << c.name;
  }
}

TEST_F(RunTest, FailedDeploymentStillReportsDeployed) {
  fake_platform::Registry().value = "C:\\Missing";
  fake_platform::FailEvery(Function::kCreateDirectoryA);
  fake_platform::FailEvery(Function::kGetTempFileNameA);
  EXPECT_EQ(RunDeployment(), EXIT_DEPLOYED);
  EXPECT_THAT(fake_platform::Calls(), SizeIs(1 + 3 + 4 + 3 * 2));
}

}  // namespace
