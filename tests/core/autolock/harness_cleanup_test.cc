// The unlock tests' fixture leaves nothing in the temporary folder, also for
// a parameterised test whose name holds a "/".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/core/unlock/unlock_harness.h"

namespace zuvo::unlock_test {
namespace {

namespace fs = std::filesystem;

class FixtureProbe : public SessionFixture {
 public:
  void TestBody() override {}
  void set_up() { SetUp(); }
  void tear_down() { TearDown(); }
  const fs::path& folder() const { return base; }
};

class HarnessCleanup : public ::testing::TestWithParam<int> {};

TEST_P(HarnessCleanup, ParameterisedTestLeavesNoFolder) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  ASSERT_NE(name.find('/'), std::string::npos) << name;
  FixtureProbe probe;
  probe.set_up();
  EXPECT_TRUE(fs::is_directory(probe.folder() / "vaults"));
  // Directly in the temporary folder: removing it removes everything.
  EXPECT_EQ(probe.folder().parent_path(), fs::temp_directory_path());
  probe.tear_down();
  EXPECT_FALSE(fs::exists(probe.folder()));
}

INSTANTIATE_TEST_SUITE_P(Named, HarnessCleanup, ::testing::Values(1, 2));

}  // namespace
}  // namespace zuvo::unlock_test
