// kill -9 of zuvo_headless while it exports a backup, restores one or
// writes the backup schedule: what is left on disk is always whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "desktop/plugins/backup/schedule_store.h"
#include "format/backup_container.h"
#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::headless_test::call;

// Runs the real headless program as a child process, kills it after a series of delays and
// inspects the files it leaves. run_and_kill feeds it command lines on standard input and discards
// its output, so the tests judge by the disk alone. Within a test the rounds share one folder tree
// that is not cleaned in between, so each run also starts on whatever the killed one before it
// left. A run with a limit of 60 seconds is one that is meant to finish, for the first backup or
// the final sweep.
const std::string kVault = "01890a5d-ac96-774b-bcce-b302099a8057";

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A file that does not open as a backup gives false at once, so a failed result is never
// dereferenced; otherwise the container check decides.
bool verifies(const fs::path& p) {
  auto f = zuvo::backup::BackupFile::open(p);
  return f && zuvo::backup::verify_backup_container(*f, {}).has_value();
}

class BackupCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zuvo::headless_test::make_root("bcrash");
    // The child gets root_/data as its XDG_DATA_HOME, so this path must stay the one the program
    // derives from it.
    data_ = root_ / "data" / "quvant.desktop";
    out_ = root_ / "out";
    fs::create_directories(out_);
    fs::create_directories(root_ / "run");
    // The XDG rules ask for a runtime folder with mode 0700; owner_all sets exactly that, whatever
    // the umask left.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    vault_ = zuvo::headless_test::add_vault(root_, kVault,
                                            zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "pw"));
    fs::create_directories(vault_ / "notes");
    fs::create_directories(vault_ / "attachments");
    // 400 notes of 4 KiB and three attachments of 8 MiB, about 27 MB in all, give the kills some
    // work to land in.
    for (int i = 0; i < 400; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "01890a5d-ac96-774b-bcce-%012x.zuv", i);
      std::ofstream(vault_ / "notes" / name, std::ios::binary) << std::string(4096, static_cast<char>('a' + i % 26));
    }
    for (int i = 0; i < 3; ++i)
      std::ofstream(vault_ / "attachments" / std::string(64, static_cast<char>('a' + i)), std::ios::binary)
          << std::string(8 << 20, static_cast<char>('0' + i));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Starts the program over `lines` and kills it with SIGKILL after `delay`
  // (or lets it finish when it ends first).
  void run_and_kill(const std::vector<json>& lines, std::chrono::milliseconds delay) {
    const fs::path in = root_ / "in.jsonl";
    {
      // The inner block closes the stream, which flushes the lines to disk before the child opens
      // the file.
      std::ofstream f(in);
      for (const auto& l : lines) f << l.dump() << "\n";
    }
    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open(in.c_str(), O_RDONLY);
      dup2(fd, 0);
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      setenv("HOME", root_.c_str(), 1);
      setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
      const std::string program = std::string(ZUVO_BIN_DIR) + "/zuvo_headless";
      execl(program.c_str(), program.c_str(), (char*)nullptr);
      // Reached only when execl fails. _exit ends the child without running the exit handlers it
      // inherited from the test program.
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + delay;
    int status = 0;
    // A delay of 0 skips this loop, so the child may be killed before it has even reached execl.
    while (std::chrono::steady_clock::now() < until) {
      // This waitpid has reaped the child, so the function must return here: the pid is no longer
      // its own and must not be signalled.
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child that ended since the last poll is still an unreaped zombie, so its pid can't have
    // passed to another process. The waitpid that follows collects it either way.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  fs::path root_, data_, out_, vault_;
};

// The moments to kill at: from before the program is up to after it is done.
const std::vector<int> kDelaysMs = {0, 30, 80, 150, 250, 400, 600, 900, 1400, 2500};

TEST_F(BackupCrash, ExportLeavesTheOldOrACompleteNewBackup) {
  const fs::path dest = out_ / "b.zuvo-backup";
  const json line = call("backup|vault_export_backup", {{"vaultId", kVault}, {"destination", dest.string()}});
  run_and_kill({line}, std::chrono::seconds(60));  // a first, complete backup
  ASSERT_TRUE(verifies(dest));
  std::string previous = slurp(dest);
  for (int ms : kDelaysMs) {
    // Each round changes one note, so a new backup differs from the old.
    std::ofstream(vault_ / "notes" / "01890a5d-ac96-774b-bcce-000000000000.zuv", std::ios::binary)
        << "round " << ms;
    run_and_kill({line}, std::chrono::milliseconds(ms));
    // An export that removed the old file before the new one was in place could be caught here
    // with no backup at all.
    ASSERT_TRUE(fs::exists(dest)) << ms;
    const std::string now = slurp(dest);
    // Equal bytes mean the round was killed before the replacement, and previous has been verified
    // already. Changed bytes must be a complete backup, which then becomes the old one for the
    // next round.
    if (now != previous) {
      EXPECT_TRUE(verifies(dest)) << ms;
      previous = now;
    }
  }
  // The next export sweeps whatever an interrupted one left behind.
  run_and_kill({line}, std::chrono::seconds(60));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"b.zuvo-backup"});
  EXPECT_TRUE(verifies(dest));
}

TEST_F(BackupCrash, RestoreShowsNoPartialVault) {
  const fs::path backup = out_ / "b.zuvo-backup";
  run_and_kill({call("backup|vault_export_backup", {{"vaultId", kVault}, {"destination", backup.string()}})},
               std::chrono::seconds(60));
  ASSERT_TRUE(verifies(backup));
  std::set<std::string> expected;
  // Paths relative to the vault make the set comparable with a vault restored under another folder
  // name.
  for (const auto& e : fs::recursive_directory_iterator(vault_))
    if (e.is_regular_file()) expected.insert(fs::relative(e.path(), vault_).string());
  const std::string meta = slurp(vault_ / "vault.meta");
  const json line = call("backup|vault_restore_backup", {{"source", backup.string()}, {"options", {{"on_collision", "keep-both"}}}});
  for (int ms : kDelaysMs) {
    run_and_kill({line}, std::chrono::milliseconds(ms));
    // keep-both lets a finished restore add a vault next to the original, so this looks at the
    // original, the copies from earlier rounds and a new one, if there is one.
    for (const auto& e : fs::directory_iterator(data_ / "vaults")) {
      const std::string name = e.path().filename().string();
      if (!zuvo::parse_vault_id(name)) continue;  // staging folders are not vaults
      std::set<std::string> files;
      for (const auto& f : fs::recursive_directory_iterator(e.path()))
        if (f.is_regular_file()) files.insert(fs::relative(f.path(), e.path()).string());
      // Compares file names, not contents; a folder with a valid vault id must hold the full set,
      // whenever the kill came.
      EXPECT_EQ(files, expected) << name << " after " << ms << " ms";
    }
    EXPECT_EQ(slurp(vault_ / "vault.meta"), meta);
  }
  // A later restore by another process sweeps the staging folders.
  run_and_kill({line}, std::chrono::seconds(60));
  // rfind from position 0 tests only the start of the name, so a result of 0 means that it has the
  // staging prefix.
  for (const auto& e : fs::directory_iterator(data_ / "vaults"))
    EXPECT_NE(e.path().filename().string().rfind(".restore-staging-", 0), 0u) << e.path();
}

TEST_F(BackupCrash, ScheduleWritesKeepEveryVaultsEntry) {
  using namespace zuvo::desktop::backup;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    char buf[64];
    // %02d makes the ids end in 00 to 05.
    std::snprintf(buf, sizeof buf, "01890a5d-ac96-774b-bcce-b302099a80%02d", i);
    ids.push_back(buf);
    ASSERT_TRUE(write_settings(data_, *zuvo::parse_vault_id(ids.back()), {true, BackupInterval::Weekly, "/b", 3}));
  }
  std::vector<json> lines;
  // 300 lines over 6 ids write each id 50 times. As 6 is even, an id keeps its parity: 0, 2 and 4
  // always get weekly, 1, 3 and 5 always daily.
  for (int k = 0; k < 300; ++k)
    lines.push_back(call("backup|backup_schedule_write",
                         {{"vaultId", ids[static_cast<size_t>(k) % ids.size()]},
                          {"settings", {{"enabled", true}, {"interval", k % 2 ? "daily" : "weekly"},
                                        {"targetFolder", "/b"}, {"retentionN", 3}}}}));
  for (int ms : kDelaysMs) {
    run_and_kill(lines, std::chrono::milliseconds(ms));
    auto list = load_schedules(data_);
    // Each command writes one vault's settings, yet all six entries must survive a kill: its own
    // in the old or the new form, and the other five.
    ASSERT_EQ(list.size(), ids.size()) << ms;
    for (const auto& id : ids) EXPECT_TRUE(schedule_for(data_, *zuvo::parse_vault_id(id)).enabled) << id << " " << ms;
  }
}

}  // namespace
