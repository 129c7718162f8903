// The restore's sweep of staging folders: only other processes' folders of
// the staging pattern go; the own process's, other names and names that are
// not text stay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "desktop/headless_driver.h"
#include "desktop/plugins/backup/restore.h"

namespace {

namespace fs = std::filesystem;

TEST(RestoreStagingSweep, RemovesOnlyOtherProcessesStagingFolders) {
  const fs::path vaults = zuvo::headless_test::make_root("staging");
  ASSERT_FALSE(vaults.empty());
  const std::string own = ".restore-staging-" + std::to_string(::getpid()) + "-";
  struct Case {
    std::string name;
    bool swept;
  };
  const Case cases[] = {
      {".restore-staging-1-0", true},
      {".restore-staging-", true},  // 17 bytes: the prefix alone
      {own + "3", false},
      {".restore-staging", false},
      {"x.restore-staging-1-0", false},
      {std::string(".restore-staging-\xff") + "-1", false},
      {"01890a5d-ac96-774b-bcce-b302099a8057", false},
  };
  for (const auto& c : cases) fs::create_directories(vaults / c.name / "notes");
  zuvo::desktop::backup::sweep_restore_staging(vaults);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(vaults / c.name), !c.swept) << c.name;
  fs::remove_all(vaults);
}

}  // namespace
