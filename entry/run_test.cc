#include "entry/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "entry/exit_status.h"
#include "platform/fake_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_platform::Reset(); }
};

TEST_F(RunTest, LooksUpThenDeploysThenReportsDeployed) {
  fake_platform::Registry().value = std::string("C:\\Host\0", 8);
  EXPECT_EQ(RunDeployment(), EXIT_DEPLOYED);
  const auto calls = fake_platform::DescribeCalls();
  ASSERT_THAT(calls, SizeIs(10));
  // The key is closed before the first folder is made.
  EXPECT_EQ(calls[2], "RegCloseKey(key)");
  EXPECT_EQ(calls[3], "CreateDirectoryA(\"C:\\Host\\Plugins\", null)");
  EXPECT_EQ(calls[9],
            "CopyFileA(\"Varnostelle_open.bmp\", "
            "\"C:\\Host\\Plugins\\Portable2004\\WMDM\\Icons\\"
            "Varnostelle_open.bmp\", FALSE)");
}

TEST_F(RunTest, HostNotFoundTouchesNoFile) {
  fake_platform::Registry().open_status = ERROR_FILE_NOT_FOUND;
  EXPECT_EQ(RunDeployment(), EXIT_HOST_NOT_FOUND);
  EXPECT_THAT(fake_platform::Calls(), SizeIs(1));

  fake_platform::Reset();
  fake_platform::Registry().value = std::string(300, 'a');
  EXPECT_EQ(RunDeployment(), EXIT_HOST_NOT_FOUND);
  EXPECT_THAT(fake_platform::Calls(), SizeIs(3));
}

TEST_F(RunTest, FailedDeploymentStillReportsDeployed) {
  fake_platform::Registry().value = "C:\\Missing";
  fake_platform::FailAllDirectories();
  fake_platform::FailAllCopies();
  EXPECT_EQ(RunDeployment(), EXIT_DEPLOYED);
  EXPECT_THAT(fake_platform::Calls(), SizeIs(10));
}

}  // namespace
