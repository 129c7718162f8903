// The backup schedule: the store's reading rules and pruning, and the three
// commands through zuvo_headless.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/plugins/backup/schedule_store.h"
#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace zuvo::desktop::backup;
using zuvo::headless_test::call;
using zuvo::headless_test::run_calls;

// The two ids differ in their last digit alone. The tests also use kA spelled with capitals as an
// id that must be refused, so the letters here have to stay lowercase.
const std::string kA = "01890a5d-ac96-774b-bcce-b302099a8057";
const std::string kB = "01890a5d-ac96-774b-bcce-b302099a8058";

// Dereferences the parse result without a check, so pass nothing but text known to be a valid id.
zuvo::VaultId vid(const std::string& text) { return *zuvo::parse_vault_id(text); }

// Each test gets its own root, so the store calls on base_ and the program started on root_ meet
// no state from another test. SetUp creates the backup folder but writes no schedule file, which
// lets a test begin from the state before any schedule exists.
class BackupSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zuvo::headless_test::make_root("sched");
    base_ = root_ / "data" / "quvant.desktop";
    folder_ = root_ / "backups";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path file() const { return base_ / "vaults" / "backup-schedule.json"; }
  // Returns the raw bytes, so a test can compare the exact text the store wrote. A missing file
  // reads as an empty string.
  std::string read_file() const {
    std::ifstream f(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // A stream does not create folders, hence the first step. The temporary stream closes at the end
  // of its statement, so the store finds the whole text on its next read.
  void put_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  fs::path touch(const std::string& name) {
    fs::path p = folder_ / name;
    std::ofstream(p) << "x";
    return p;
  }
  fs::path root_, base_, folder_;
};

TEST_F(BackupSchedule, ReadsLenientlyAndWritesCompactSortedJson) {
  // Without a file the store answers with its defaults, and asking must not create the file.
  auto d = schedule_for(base_, vid(kA));
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.interval, BackupInterval::Daily);
  EXPECT_EQ(d.retention, 7u);
  EXPECT_FALSE(fs::exists(file()));

  // Nearly every member here is off in some way, and each is repaired alone. "Weekly" with a
  // capital is no known interval and falls back to daily, retention 0 is raised to 1 and 1000 is
  // cut to 365, the number and the null drop out of the ledger, and a negative time reads as
  // unset. An empty target folder stays an empty string, distinct from no folder.
  put_file(R"({"version":1,"schedules":[{"id":")" + kA +
           R"(","enabled":true,"interval":"Weekly","retention_n":0,"ledger":["p1",3,null,"p2"],)"
           R"("last_backup_status":"odd","target_folder":""},{"id":")" + kB +
           R"(","retention_n":1000,"interval":"every-unlock","last_scheduled_success_at":-5}]})");
  auto a = schedule_for(base_, vid(kA));
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.interval, BackupInterval::Daily);
  EXPECT_EQ(a.retention, 1u);
  EXPECT_EQ(a.ledger, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(a.last_backup_status, BackupStatus::Never);
  EXPECT_EQ(a.target_folder, std::optional<std::string>(""));
  auto b = schedule_for(base_, vid(kB));
  EXPECT_EQ(b.retention, 365u);
  EXPECT_EQ(b.interval, BackupInterval::EveryUnlock);
  EXPECT_FALSE(b.last_scheduled_success_at);

  // The version has to be the integer 1. Another number, a string, the float 1.0 or text that is
  // not JSON makes the whole file read as no schedules.
  for (const std::string bad : {R"({"version":2,"schedules":[]})", R"({"version":"1","schedules":[]})",
                                R"({"version":1.0,"schedules":[]})", "not json"}) {
    put_file(bad);
    EXPECT_TRUE(load_schedules(base_).empty()) << bad;
  }
  // A retention of the wrong kind falls back to the default 7 instead of being clamped: -1 gives
  // 7, whereas the 0 above gave 1.
  for (const std::string r : {"-1", "2.5", "\"9\""}) {
    put_file(R"({"version":1,"schedules":[{"id":")" + kA + R"(","retention_n":)" + r + "}]}");
    EXPECT_EQ(schedule_for(base_, vid(kA)).retention, 7u) << r;
  }

  fs::remove(file());
  ASSERT_TRUE(write_settings(base_, vid(kA), {true, BackupInterval::Weekly, folder_.string(), 400}));
  // The comparison is byte for byte: sorted keys, no spaces, absent values written as null, and
  // the 400 stored already clamped to 365. The folder is pasted in unescaped, so its path must
  // hold no character that JSON escapes.
  EXPECT_EQ(read_file(), R"({"schedules":[{"enabled":true,"id":")" + kA +
                             R"(","interval":"weekly","last_backup_attempt_at":null,"last_backup_status":"never",)"
                             R"("last_scheduled_success_at":null,"ledger":[],"retention_n":365,"target_folder":")" +
                             folder_.string() + R"("}],"version":1})");
}

TEST_F(BackupSchedule, AnElementWithABadIdCostsNobodyTheirEntry) {
  const std::string bad = R"({"id":"01890A5D-AC96-774B-BCCE-B302099A8057","enabled":true})";
  put_file(R"({"version":1,"schedules":[)" + bad + R"(,{"id":")" + kB + R"(","enabled":true,"ledger":["keep"]}]})");
  EXPECT_TRUE(schedule_for(base_, vid(kB)).enabled);
  // This vault has no entry yet, so the call adds one and rewrites a file that also holds the
  // unreadable element and the other vault's entry. Both must come through.
  ASSERT_TRUE(record_failure(base_, vid(kA), 42));
  const std::string text = read_file();
  // The element came in with "id" first. It is kept with its values unchanged, but its keys are
  // sorted like the rest of the file.
  EXPECT_NE(text.find(R"({"enabled":true,"id":"01890A5D-AC96-774B-BCCE-B302099A8057"})"), std::string::npos) << text;
  auto b = schedule_for(base_, vid(kB));
  EXPECT_TRUE(b.enabled);
  EXPECT_EQ(b.ledger, std::vector<std::string>{"keep"});
  auto a = schedule_for(base_, vid(kA));
  EXPECT_EQ(a.last_backup_status, BackupStatus::Failed);
  EXPECT_EQ(a.last_backup_attempt_at, 42u);
  // Recording a result for a vault without an entry must not switch its schedule on.
  EXPECT_FALSE(a.enabled);
}

TEST_F(BackupSchedule, PruningDeletesOnlyOldLedgerBackups) {
  ASSERT_TRUE(write_settings(base_, vid(kA), {true, BackupInterval::Daily, folder_.string(), 2}));
  const auto p1 = touch("1.zuvo-backup"), p2 = touch("2.zuvo-backup"), p3 = touch("3.zuvo-backup");
  // Has the right suffix and lies in the target folder, but is never recorded, so no pruning may
  // touch it.
  const auto by_hand = touch("by-hand.zuvo-backup");
  ASSERT_TRUE(record_success(base_, vid(kA), p1.string(), 1));
  ASSERT_TRUE(record_success(base_, vid(kA), p2.string(), 2));
  // The same path again (the default name changes once a minute): one copy,
  // so pruning never reaches the newest backup.
  ASSERT_TRUE(record_success(base_, vid(kA), p2.string(), 3));
  // With retention 2 the ledger is still p1, p2 here. Had the repeated p2 been listed twice, the
  // ledger would have held three entries and p1 would already be deleted.
  EXPECT_TRUE(fs::exists(p1) && fs::exists(p2));
  // The third distinct path makes p1, p2, p3, one more than the retention, so the oldest entry
  // goes together with its file.
  ASSERT_TRUE(record_success(base_, vid(kA), p3.string(), 4));
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_TRUE(fs::exists(p2) && fs::exists(p3) && fs::exists(by_hand));
  auto a = schedule_for(base_, vid(kA));
  EXPECT_EQ(a.ledger, (std::vector<std::string>{p2.string(), p3.string()}));
  EXPECT_EQ(a.last_scheduled_success_at, 4u);

  // Ledger paths that are no regular backup file are never removed.
  fs::create_directories(folder_ / "dir.zuvo-backup");
  const auto target = touch("target.zuvo-backup");
  fs::create_symlink(target, folder_ / "link.zuvo-backup");
  const auto other = touch("notes.txt");
  // Retention 1 pushes the previous entry out at each record below, so the folder, the link and
  // the text file all reach the pruning step. p3 comes last and stays as the newest. Each record
  // must still succeed although nothing was deleted.
  ASSERT_TRUE(write_settings(base_, vid(kB), {true, BackupInterval::Daily, folder_.string(), 1}));
  for (const auto& p : {folder_ / "dir.zuvo-backup", folder_ / "link.zuvo-backup", other, p3})
    ASSERT_TRUE(record_success(base_, vid(kB), p.string(), 5));
  EXPECT_TRUE(fs::is_directory(folder_ / "dir.zuvo-backup"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "link.zuvo-backup"));
  EXPECT_TRUE(fs::exists(target) && fs::exists(other));
  // Vault A's ledger is untouched by B's pruning.
  EXPECT_EQ(schedule_for(base_, vid(kA)).ledger.size(), 2u);
}

TEST_F(BackupSchedule, ConcurrentChangesAllSurvive) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    char buf[64];
    // Two decimal digits complete the last group, giving ids ending in 8000 to 8007, all valid and
    // distinct.
    std::snprintf(buf, sizeof buf, "01890a5d-ac96-774b-bcce-b302099a80%02d", i);
    ids.push_back(buf);
  }
  std::vector<std::thread> threads;
  for (const auto& id : ids)
    threads.emplace_back([&, id] {
      // The vaults share one file, so each call has to read, change and replace it without losing
      // what another thread stored in between. A lost update shows below as a missing entry, a
      // disabled schedule or an attempt time under 9, the last k.
      for (int k = 0; k < 10; ++k) {
        EXPECT_TRUE(write_settings(base_, vid(id), {true, BackupInterval::Weekly, folder_.string(), 3}));
        EXPECT_TRUE(record_failure(base_, vid(id), static_cast<uint64_t>(k)));
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) {
    auto s = schedule_for(base_, vid(id));
    EXPECT_TRUE(s.enabled) << id;
    EXPECT_EQ(s.last_backup_attempt_at, 9u) << id;
  }
  // The store may use helper files while it writes, but none may remain beside the schedule.
  for (const auto& e : fs::directory_iterator(base_ / "vaults"))
    EXPECT_EQ(e.path().filename(), "backup-schedule.json") << "left over: " << e.path();
}

TEST(BackupSchedulePath, AcceptsOnlyBackupsInsideTheTargetFolder) {
  const std::optional<std::string> folder = "/home/u/Backups";
  struct Case {
    std::string path;
    bool ok;
  };
  // The test creates none of these paths. A "." part and a doubled slash are harmless, while ".."
  // is refused. The suffix is case-sensitive and needs a name before it. "Backups2" begins with
  // the folder's text but is a different folder, so a plain prefix comparison would wrongly accept
  // it.
  const std::vector<Case> cases = {
      {"/home/u/Backups/Zuvo backup 2026-01-31 0930.zuvo-backup", true},
      {"/home/u/Backups/sub/x.zuvo-backup", true},
      {"/home/u/Backups/./x.zuvo-backup", true},
      {"/home/u/Backups//x.zuvo-backup", true},
      {"/home/u/Backups/x.zuvo-BACKUP", false},
      {"/home/u/Backups/x.zip", false},
      {"/home/u/Backups/.zuvo-backup", false},
      {"/home/u/Backups2/x.zuvo-backup", false},
      {"/home/u/Backups/../x.zuvo-backup", false},
      {"/home/u/x.zuvo-backup", false},
      {"home/u/Backups/x.zuvo-backup", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_scheduled_backup_path(c.path, folder), c.ok) << c.path;
  EXPECT_FALSE(is_scheduled_backup_path("/x/a.zuvo-backup", std::nullopt));
  EXPECT_FALSE(is_scheduled_backup_path("/x/a.zuvo-backup", std::string()));
  // Windows paths follow the same rule wherever the test runs: both slashes separate, and the
  // drive letter ignores case. The rest does not, so B and b differ in the next check.
  EXPECT_TRUE(is_scheduled_backup_path("c:\\B\\a.zuvo-backup", std::string("C:/B")));
  EXPECT_FALSE(is_scheduled_backup_path("C:\\b\\a.zuvo-backup", std::string("C:/B")));
}

TEST_F(BackupSchedule, CommandsThroughTheHost) {
  const std::string folder = folder_.string();
  const std::string written = (folder_ / "Zuvo backup 2026-01-31 0930.zuvo-backup").string();
  std::ofstream(written) << "x";
  // The replies come back in call order, and the numbers used below are positions in this list. A
  // call added in the middle shifts all that follow.
  auto a = run_calls(root_, {
      call("backup|backup_schedule_read", {{"vaultId", kA}}),
      call("backup|backup_schedule_read", {{"vaultId", "01890A5D-AC96-774B-BCCE-B302099A8057"}}),
      call("backup|backup_schedule_write",
           {{"vaultId", kA},
            {"settings", {{"enabled", true}, {"interval", "Daily"}, {"targetFolder", folder}, {"retentionN", 2}}}}),
      call("backup|backup_schedule_write",
           {{"vaultId", kA}, {"settings", json::array({true, "daily", folder, 2})}}),
      call("backup|backup_schedule_record_result", {{"vaultId", kA}, {"success", true}, {"writtenPath", nullptr}}),
      call("backup|backup_schedule_record_result",
           {{"vaultId", kA}, {"success", true}, {"writtenPath", "/elsewhere/x.zuvo-backup"}}),
      call("backup|backup_schedule_record_result", {{"vaultId", kA}, {"success", true}, {"writtenPath", written}}),
      call("backup|backup_schedule_record_result", {{"vaultId", kB}, {"success", false}, {"writtenPath", written}}),
      call("backup|backup_schedule_read", {{"vaultId", kA}}),
      call("backup|backup_schedule_read", {{"vaultId", kB}}),
      call("backup|backup_default_filename", {{"year", 999}, {"month", 12}, {"day", 5}, {"hour", 0}, {"minute", 0}}),
      call("backup|backup_default_filename",
           {{"year", 12345}, {"month", 13}, {"day", 1}, {"hour", 1}, {"minute", 1}}),
      call("backup|backup_default_filename", {{"year", 70000}, {"month", 1}, {"day", 1}, {"hour", 1}, {"minute", 1}}),
      call("backup|Backup_cancel", json::object()),
  });
  ASSERT_EQ(a.size(), 14u);
  // ordered_json compares members in sequence, so this fixes their order in the reply as well as
  // their values.
  EXPECT_EQ(a[0], (json{{"ok",
                         {{"enabled", false},
                          {"interval", "daily"},
                          {"targetFolder", nullptr},
                          {"retentionN", 7},
                          {"lastScheduledSuccessAt", nullptr},
                          {"lastBackupAttemptAt", nullptr},
                          {"lastBackupStatus", "never"},
                          {"trackedBackups", 0}}}}));
  EXPECT_EQ(a[1], (json{{"error", {{"kind", "invalidVaultId"}}}}));
  // The command is stricter than the store: "Daily" is an error here, while an unknown interval in
  // the file falls back to daily.
  EXPECT_EQ(a[2], (json{{"error", {{"kind", "invalidInterval"}}}}));
  // Settings are also accepted as an array, in the order enabled, interval, target folder,
  // retention.
  EXPECT_EQ(a[3], (json{{"ok", nullptr}}));
  // A success needs a path that passes the folder check, so null and a file elsewhere give the
  // same error, and neither counts towards the one tracked backup below.
  EXPECT_EQ(a[4], (json{{"error", {{"kind", "missingBackupPath"}}}}));
  EXPECT_EQ(a[5], (json{{"error", {{"kind", "missingBackupPath"}}}}));
  EXPECT_EQ(a[6], (json{{"ok", nullptr}}));
  // A failure needs no usable path: this vault has no target folder, yet the call succeeds, and
  // the path it was given is not tracked.
  EXPECT_EQ(a[7], (json{{"ok", nullptr}}));
  EXPECT_EQ(a[8]["ok"]["lastBackupStatus"], "success");
  EXPECT_EQ(a[8]["ok"]["trackedBackups"], 1);
  EXPECT_EQ(a[8]["ok"]["lastScheduledSuccessAt"], a[8]["ok"]["lastBackupAttemptAt"]);
  EXPECT_EQ(a[9]["ok"]["lastBackupStatus"], "failed");
  EXPECT_EQ(a[9]["ok"]["enabled"], false);
  EXPECT_EQ(a[9]["ok"]["trackedBackups"], 0);
  // The year is padded to four digits and the other parts to two. The next reply shows that a
  // longer year is kept whole and that month 13 is not rejected.
  EXPECT_EQ(a[10], (json{{"ok", "Zuvo backup 0999-12-05 0000.zuvo-backup"}}));
  EXPECT_EQ(a[11], (json{{"ok", "Zuvo backup 12345-13-01 0101.zuvo-backup"}}));
  // 70000 does not fit in 16 bits. It is refused with an error that names the member, not wrapped
  // to a smaller year.
  ASSERT_TRUE(a[12].contains("error"));
  EXPECT_NE(a[12]["error"].dump().find("year"), std::string::npos) << a[12].dump();
  EXPECT_TRUE(a[13].contains("error")) << a[13].dump();
}

}  // namespace
