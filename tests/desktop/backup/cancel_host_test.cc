// backup_cancel through the application's command boundary while an export
// or a restore runs on another thread: Cancelled, no temporary file, the
// destination unchanged, no staging folder.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/shell/assemble.h"
#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace zuvo::desktop;

// Drives a fully assembled application from two threads: a worker sits in an export or restore
// command while the test thread reads its progress events and sends the cancel. SetUp fills one
// vault and assembles the app on a headless window layer, cancel_during runs one command against
// one cancel, and the test then looks at the disk. The rounds share one app and one destination,
// so each later round starts from what the cancelled one before it left.
const std::string kVault = "01890a5d-ac96-774b-bcce-b302099a8057";

class BackupCancelHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zuvo::headless_test::make_root("bcancel");
    fs::create_directories(root_ / "run");
    // Set before the app is assembled, so that the app finds the test's own runtime folder and not
    // the user's.
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    data_ = root_ / "data" / "quvant.desktop";
    vault_ = data_ / "vaults" / kVault;
    out_ = root_ / "out";
    fs::create_directories(vault_ / "notes");
    fs::create_directories(vault_ / "attachments");
    fs::create_directories(out_);
    // Phases long enough that a cancel sent after their first progress
    // event lands inside them: thousands of entries, ~100 MB of blobs.
    zuvo::headless_test::add_vault(root_, kVault, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "pw"));
    for (int i = 0; i < 4000; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "01890a5d-ac96-774b-bcce-%012x.zuv", i);
      put(vault_ / "notes" / name, std::string(2048, static_cast<char>('a' + i % 26)));
    }
    // Each name is one of the hex digits a to f, 64 times over, the form of an attachment name.
    // Six blobs of 16 MiB make 96 MiB.
    for (int i = 0; i < 6; ++i) put(vault_ / "attachments" / std::string(64, static_cast<char>('a' + i)), std::string(16 << 20, 'z'));
    auto layer = std::make_unique<HeadlessWindowLayer>();
    // Taken before the layer moves into the app; the pointer is good only as long as app_ lives.
    windows_ = layer.get();
    AppFolders folders;
    folders.app_data = data_;
    folders.local_data = root_ / "state" / "quvant.desktop";
    folders.resources = ZUVO_BIN_DIR;
    auto a = assemble_app(std::move(layer), folders, {"zuvo_desktop"});
    ASSERT_TRUE(a) << a.error();
    app_ = std::move(*a);
  }
  void TearDown() override {
    // The app goes first, while the folders it works in still exist. windows_ must not be used
    // after this.
    app_.reset();
    fs::remove_all(root_);
  }
  static void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  CommandResult invoke(const std::string& cmd, Json args) {
    InvokeRequest req;
    req.identifier = "plugin:backup|" + cmd;
    req.args = std::move(args);
    return app_->invoke(req);
  }
  // Runs `command` on a thread, cancels once a progress event of `phase`
  // arrived; answers the command's result and the phases seen, in order.
  std::pair<CommandResult, std::vector<std::string>> cancel_during(const std::string& command, Json args,
                                                                    const std::string& phase) {
    // Drops the events of earlier rounds. A leftover event of the awaited phase would otherwise
    // trigger the cancel before the new command got that far.
    windows_->take_delivered();
    CommandResult result;
    // The worker owns result until the join below; only then may this thread read it.
    std::thread worker([&] { result = invoke(command, args); });
    std::vector<std::string> phases;
    bool cancelled = false;
    // If no progress event comes for 60 seconds the loop ends without a cancel, the command runs
    // to its own end, and the caller's check for an error fails.
    while (!cancelled && windows_->wait_for_event("backup://progress", std::chrono::seconds(60))) {
      for (const auto& d : windows_->take_delivered()) {
        if (d.name != "backup://progress") continue;
        Json p = Json::parse(d.payload);
        phases.push_back(p["phase"]);
        // The batch is read to its end even after the cancel, so that phases stays complete; the
        // flag keeps a second event of the same phase from cancelling again.
        if (p["phase"] == phase && !cancelled) {
          EXPECT_EQ(invoke("backup_cancel", Json::object()), CommandResult(Json(nullptr)));
          cancelled = true;
        }
      }
    }
    worker.join();
    // Picks up events delivered between the last read and the command's end. Without them a phase
    // begun after the cancel would go unseen.
    for (const auto& d : windows_->take_delivered())
      if (d.name == "backup://progress") phases.push_back(Json::parse(d.payload)["phase"]);
    return {result, phases};
  }
  std::vector<std::string> out_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    return names;
  }
  fs::path root_, data_, vault_, out_;
  HeadlessWindowLayer* windows_ = nullptr;
  std::unique_ptr<App> app_;
};

TEST_F(BackupCancelHost, CancelInCopyBlobsAndVerifyPhases) {
  const fs::path dest = out_ / "b.zuvo-backup";
  put(dest, "old backup");
  const Json args = {{"vaultId", kVault}, {"destination", dest.string()}};
  for (const std::string phase : {"copy", "blobs", "verify"}) {
    auto [result, phases] = cancel_during("vault_export_backup", args, phase);
    ASSERT_FALSE(result.has_value()) << phase;
    EXPECT_EQ(result.error(), (Json{{"kind", "Cancelled"}})) << phase;
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), phase);
    // Phases never go back: copy, then blobs, then verify.
    std::vector<std::string> order;
    for (const auto& p : phases)
      if (order.empty() || order.back() != p) order.push_back(p);
    const std::vector<std::string> all = {"copy", "blobs", "verify"};
    // Repeats of a phase are folded into one, so a cancel in "blobs" must give copy, blobs: the
    // first two names of the list.
    EXPECT_EQ(order, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(order.size()))) << phase;
    std::ifstream f(dest);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old backup") << phase;
    EXPECT_EQ(out_files(), std::vector<std::string>{"b.zuvo-backup"}) << phase;
  }

  // A cancel sent before the export starts is lost: the export resets it.
  EXPECT_EQ(invoke("backup_cancel", Json::object()), CommandResult(Json(nullptr)));
  // Runs to its end in spite of the cancel just sent, and replaces "old backup" with the archive
  // that the restore rounds read.
  auto done = invoke("vault_export_backup", args);
  ASSERT_TRUE(done.has_value()) << done.error().dump();
  // 4000 notes, 6 attachments and vault.meta.
  EXPECT_EQ((*done)["members"], 4007);

  // Restore: cancelled while it checks and while it extracts.
  for (const std::string phase : {"verify", "restore"}) {
    auto [result, phases] = cancel_during("vault_restore_backup", {{"source", dest.string()}, {"options", {{"on_collision", "keep-both"}}}}, phase);
    ASSERT_FALSE(result.has_value()) << phase;
    EXPECT_EQ(result.error(), (Json{{"kind", "Cancelled"}})) << phase;
    // The original must be the only entry: a staging folder or a restored copy beside it would
    // fail the comparison.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data_ / "vaults")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{kVault}) << phase;
  }
}

}  // namespace
