// The legacy single-vault folder moved into the vaults folder, as real
// start-ups of zuvo_headless: once; after a failure at the retiring rename
// and two restarts; after the process is killed before each step, one
// restart always leaves exactly one vault and no legacy folder; and a file
// that cannot be read fails the copy under its own class.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/vault_registry.h"
#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using zuvo::unlock_test::Gen;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class LegacyMigrationStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zuvo::headless_test::make_root("legacy");
    const fs::path legacy = app() / "vault";
    fs::create_directories(legacy / "notes");
    auto written = zuvo::unlock_test::write_vault(Gen::ZUV5, "pw", zuvo::unlock_test::smallest_kdf(), 3);
    meta_.assign(written.meta.begin(), written.meta.end());
    std::ofstream(legacy / "vault.meta", std::ios::binary) << meta_;
    std::ofstream(legacy / "notes" / "01900000-0000-7000-8000-000000000001.zuv") << "sealed note";
  }
  void TearDown() override { zuvo::headless_test::remove_root(root_); }
  fs::path app() const { return root_ / "data" / "quvant.desktop"; }

  // One start-up with no commands, its program run through `runner` when
  // given; answers the raw wait status.
  int start(const std::string& env = "", const std::string& runner = "") {
    fs::create_directories(root_ / "run");
    const std::string cmd = runner + (runner.empty() ? "" : " ") + "HOME=" + root_.string() +
                            " XDG_DATA_HOME=" + (root_ / "data").string() + " XDG_STATE_HOME=" + (root_ / "state").string() + " XDG_RUNTIME_DIR=" +
                            (root_ / "run").string() + " " + env + " " + ZUVO_BIN_DIR + "/zuvo_headless < /dev/null > " +
                            (root_ / "out.jsonl").string() + " 2>> " + (root_ / "err.log").string();
    return std::system(cmd.c_str());
  }
  // The vault folders, and whether anything else lies in the vaults folder.
  std::vector<fs::path> vaults(bool* leftovers = nullptr) const {
    std::vector<fs::path> out;
    if (leftovers) *leftovers = false;
    std::error_code ec;
    for (fs::directory_iterator it(app() / "vaults", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (zuvo::parse_vault_id(it->path().filename().string())) out.push_back(it->path());
      else if (leftovers) *leftovers = true;
    }
    return out;
  }
  // Exactly one vault, holding the legacy vault's files, and nothing else.
  void expect_one_migrated_vault(const std::string& when) {
    bool leftovers = true;
    auto found = vaults(&leftovers);
    ASSERT_EQ(found.size(), 1u) << when;
    EXPECT_FALSE(leftovers) << when;
    EXPECT_FALSE(fs::exists(app() / "vault")) << when;
    EXPECT_EQ(slurp(found[0] / "vault.meta"), meta_) << when;
    EXPECT_EQ(slurp(found[0] / "notes" / "01900000-0000-7000-8000-000000000001.zuv"), "sealed note") << when;
    EXPECT_NE(found[0].filename(), std::string(zuvo::LEGACY_VAULT_ID_STR)) << when;
  }

  fs::path root_;
  std::string meta_;
};

TEST_F(LegacyMigrationStartup, MigratesOnceAndStaysPut) {
  ASSERT_EQ(start(), 0);
  expect_one_migrated_vault("first start");
  const fs::path first = vaults()[0];
  ASSERT_EQ(start(), 0);
  expect_one_migrated_vault("second start");
  EXPECT_EQ(vaults()[0], first);
  EXPECT_NE(zuvo::headless_test::read_log(root_).find("vault_migration_complete"), std::string::npos);
}

TEST_F(LegacyMigrationStartup, AFailedRetireThenTwoRestartsLeavesOneVault) {
  ASSERT_EQ(start("ZUVO_TEST_MIGRATION_STOP=fail:5"), 0);
  EXPECT_EQ(vaults().size(), 1u);  // copied into place, legacy folder still there
  EXPECT_TRUE(fs::exists(app() / "vault"));
  EXPECT_NE(zuvo::headless_test::read_log(root_).find("vault_migration_failed"), std::string::npos);
  ASSERT_EQ(start(), 0);
  expect_one_migrated_vault("first restart");
  ASSERT_EQ(start(), 0);
  expect_one_migrated_vault("second restart");
}

TEST_F(LegacyMigrationStartup, KilledBeforeEachStepThenRestartedLeavesOneVault) {
  const std::string legacy_meta = meta_;
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step));
    int status = start("ZUVO_TEST_MIGRATION_STOP=kill:" + std::to_string(step));
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) != 0) << status;
    // Never two vaults and never none at the moment of the kill.
    const size_t visible = vaults().size() + (fs::exists(app() / "vault") ? 1 : 0);
    EXPECT_GE(visible, 1u);
    ASSERT_EQ(start(), 0);
    expect_one_migrated_vault("after the restart");
    // Put the legacy vault back for the next step.
    fs::remove_all(app() / "vaults");
    fs::create_directories(app() / "vault" / "notes");
    std::ofstream(app() / "vault" / "vault.meta", std::ios::binary) << legacy_meta;
    std::ofstream(app() / "vault" / "notes" / "01900000-0000-7000-8000-000000000001.zuv") << "sealed note";
  }
}

// A file of the legacy folder that cannot be read ends the copy with that
// read's own error, which the failure names. Permissions do not apply to
// root, so the unreadable file's case runs as an unprivileged user.
TEST_F(LegacyMigrationStartup, AnUnreadableFileFailsTheCopyWithItsOwnClass) {
  const fs::path notes = app() / "vault" / "notes";
  struct Case {
    const char* what;
    bool as_user;
    std::string kind;
  } cases[] = {{"a dangling link", false, "NotFound"}, {"a file its owner may not read", true, "PermissionDenied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_ / "err.log");
    fs::remove_all(app() / "vaults");
    std::string prefix;
    if (c.as_user) {
      if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        std::printf("skipped %s: needs root and setpriv to run as another user\n", c.what);
        continue;
      }
      std::ofstream(notes / "01900000-0000-7000-8000-000000000002.zuv") << "sealed";
      fs::permissions(notes / "01900000-0000-7000-8000-000000000002.zuv", fs::perms::none);
      fs::permissions(root_, fs::perms(0755));
      fs::create_directories(root_ / "run");
      ASSERT_EQ(std::system(("chown -R 65534:65534 '" + root_.string() + "'").c_str()), 0);
      prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups env";
    } else {
      fs::create_symlink(root_ / "nowhere", notes / "01900000-0000-7000-8000-000000000003.zuv");
    }
    ASSERT_EQ(start("", prefix), 0);
    EXPECT_TRUE(fs::exists(app() / "vault" / "vault.meta"));
    EXPECT_TRUE(vaults().empty());
    const std::string log = zuvo::headless_test::read_log(root_);
    const size_t at = log.find("stage=\"vault_migration_failed\"");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("io_failure_kind=\"" + c.kind + "\""), std::string::npos) << line;
    fs::remove(notes / "01900000-0000-7000-8000-000000000003.zuv");
    fs::remove(notes / "01900000-0000-7000-8000-000000000002.zuv");
  }
}

}  // namespace
