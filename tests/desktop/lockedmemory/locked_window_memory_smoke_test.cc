// What a lock leaves in the window program a person runs. By Ctrl+L: a
// vault made on the page in the real window, three notes whose words are
// typed with real keys; before the lock the window program's memory holds
// the words, once the vault screen shows after it neither the window program
// nor the page's process holds any, and every word typed is stored. A synced
// vault's notes, which another device wrote, listed in the window (one of
// them opened), then each lock: Ctrl+L, the re-key another device made,
// which the window's sync cycle meets, and the open vault's deletion; after
// each the page's process that showed the words has ended, neither the
// window program nor the fresh page holds any of them, titles included, and
// the vault screen shows the lock's sentence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/synccycle/two_devices.h"
#include "desktop/ui/window_driver.h"
#include "process_memory_scan.h"

namespace zuvo::window_test {
namespace {

using namespace std::chrono_literals;
using headless_test::json;

// Why a window run cannot go here, or empty.
std::string window_missing() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "the sanitizers' allocator keeps freed blocks unzeroed in its quarantine";
#endif
  std::string why;
  if (!window_available(&why) || !keys_available(&why)) return why;
  return "";
}

// One window run over `root` as the tests see it: its processes, the page's
// pictures ("<nn>-<step>.png" in `shots`), keys pressed on its display.
class WatchedWindow {
 public:
  WatchedWindow(fs::path root, fs::path shots) : root_(std::move(root)), shots_(std::move(shots)) {}

  std::vector<LiveProcess> running() const { return processes_of_run(root_ / "probe.json"); }
  // The window program, or 0.
  pid_t program() const {
    for (const auto& p : running())
      if (p.command.substr(0, p.command.find(' ')).ends_with("/zuvo_desktop")) return p.pid;
    return 0;
  }
  // The page's processes (the web view's), with the program as their parent.
  std::vector<pid_t> pages() const {
    std::vector<pid_t> out;
    for (const auto& p : running())
      if (p.command.find("WebKitWebProcess") != std::string::npos) out.push_back(p.pid);
    return out;
  }
  // Waits for the page's picture of `step`, while the program runs (once
  // it has started).
  bool reached(const std::string& step) const {
    bool started = false;
    for (const auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(shots_, ec))
        if (e.path().filename().string().ends_with("-" + step + ".png")) return true;
      const bool up = program() != 0;
      if (started && !up) return false;
      started = started || up;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // xdotool on the run's display, as a person's keyboard.
  void xdotool(const std::string& words) const {
    const std::string display = display_of(running());
    ASSERT_FALSE(display.empty());
    const std::string cmd =
        "DISPLAY=" + display + " XAUTHORITY=" + (root_ / "Xauthority").string() + " xdotool " + words;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The page's own fence key: the page takes it as the test's word that a
  // step is done.
  void done() const { xdotool("key XF86Launch9"); }
  std::string why_not() const { return read_text(root_ / "window.err.log").substr(0, 6000); }

  // The window program holds none of the markers.
  void expect_program_without(pid_t program, const test::Markers& markers) const {
    const test::MemoryScan locked = test::scan_process_memory(program, markers.all());
    ASSERT_EQ(locked.error, "");
    EXPECT_GT(locked.bytes_read, 0u);
    EXPECT_EQ(locked.total_copies(), 0) << locked.found().size() << " of " << markers.all().size()
                                        << " markers in the window program after the lock:\n" << locked.describe();
  }

  // The page's processes while the vault is open; each copy of a marker in
  // them counts, and some there must be.
  std::vector<pid_t> pages_showing(const test::Markers& markers) const {
    const std::vector<pid_t> open = pages();
    EXPECT_FALSE(open.empty()) << "no page process among the run's";
    int copies = 0;
    for (pid_t p : open) copies += test::scan_process_memory(p, markers.all()).total_copies();
    EXPECT_GT(copies, 0) << "the page holds none of the words it shows";
    return open;
  }
  // After the lock: the processes of `open` have ended, and the page's
  // process that shows the vault screen now holds none of the markers.
  void expect_fresh_page_without(const std::vector<pid_t>& open, const test::Markers& markers) const {
    const auto still_open = [&] {
      std::set<pid_t> left;
      for (pid_t p : pages())
        if (std::find(open.begin(), open.end(), p) != open.end()) left.insert(p);
      return left;
    };
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !still_open().empty() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(still_open().empty()) << "the page's process of the open vault still runs after the lock";
    const std::vector<pid_t> locked = pages();
    EXPECT_FALSE(locked.empty()) << "no page process shows the vault screen";
    for (pid_t p : locked) {
      const test::MemoryScan page = test::scan_process_memory(p, markers.all());
      EXPECT_EQ(page.error, "");
      EXPECT_EQ(page.total_copies(), 0) << page.found().size() << " of " << markers.all().size()
                                        << " markers in the page's process " << p << " after the lock:\n"
                                        << page.describe();
    }
  }

 private:
  fs::path root_, shots_;
};

// The lock ends the page's process as in a release build.
struct FreshPageAtLock {
  FreshPageAtLock() { ::setenv("ZUVO_SMOKE_FRESH_PAGE_AT_LOCK", "1", 1); }
  ~FreshPageAtLock() { ::unsetenv("ZUVO_SMOKE_FRESH_PAGE_AT_LOCK"); }
};

class LockedWindowMemorySmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = window_missing(); !why.empty()) GTEST_SKIP() << why;
    root_ = headless_test::make_root("locked-window");
    shots_ = shots_dir("locked-window");
  }
  void TearDown() override {
    if (!root_.empty()) remove_root(root_);
  }

  FreshPageAtLock fresh_;
  fs::path root_, shots_;
};

TEST_F(LockedWindowMemorySmoke, ALockByCtrlLLeavesNoneOfTheTypedWordsInTheWindowsProcesses) {
  test::Markers markers;
  const WatchedWindow w(root_, shots_);
  StartedWindow window = start_window(root_, "locked_memory.js", "", shots_, 420, "", true);
  std::vector<std::string> bodies;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(w.reached("ready-" + std::to_string(n))) << "note " << n << " never opened\n" << w.why_not();
    const std::string first = markers.next(), second = markers.next();
    bodies.push_back("Words of " + first + " and " + second + " typed here.");
    w.xdotool("type --delay 40 '" + bodies.back() + "'");
    w.done();
  }
  ASSERT_TRUE(w.reached("typed")) << w.why_not();

  // Open: the scan finds what was typed.
  const pid_t program_pid = w.program();
  ASSERT_GT(program_pid, 0);
  const test::MemoryScan open = test::scan_process_memory(program_pid, markers.all());
  ASSERT_EQ(open.error, "");
  EXPECT_FALSE(open.found().empty()) << "the window program holds none of the typed words while the vault is open";
  const std::vector<pid_t> pages_open = w.pages_showing(markers);

  w.xdotool("key ctrl+l");
  ASSERT_TRUE(w.reached("locked")) << "the vault screen never showed after Ctrl+L\n" << w.why_not();
  w.expect_fresh_page_without(pages_open, markers);
  w.expect_program_without(program_pid, markers);
  w.done();

  const WindowRun run = window.finish();
  ASSERT_TRUE(run.steps_error.empty()) << run.steps_error << "\n" << w.why_not();
  const json& s = run.probe["steps"];
  EXPECT_EQ(s["freshVaultScreen"], true) << s.dump();
  EXPECT_EQ(s["freshPasswordEmpty"], true) << s.dump();

  // Every word typed was stored before the lock.
  const json unlock = headless_test::call("vault-unlock|unlock", {{"password", "locked memory password"}});
  const auto listed = headless_test::run_calls(root_, {unlock, headless_test::call("notes|note_list")});
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_TRUE(listed[1].contains("ok")) << json(listed).dump();
  std::vector<json> reads{unlock};
  for (const auto& note : listed[1]["ok"])
    reads.push_back(headless_test::call("notes|note_read", {{"noteId", note.is_object() ? note["id"] : note}}));
  const auto texts = headless_test::run_calls(root_, reads);
  std::string stored;
  for (std::size_t i = 1; i < texts.size(); ++i) stored += texts[i].value("ok", "") + "\n";
  for (const auto& body : bodies) EXPECT_NE(stored.find(body), std::string::npos) << body << " not in\n" << stored;
}

// Device B of an account whose vault device A made, with A's notes pulled:
// the window runs over B's folders, which a zuvo_headless run enrolled.
class SyncedVaultLockedWindow : public synccycle_test::TwoDevices {
 protected:
  void SetUp() override {
    if (const std::string why = window_missing(); !why.empty()) GTEST_SKIP() << why;
    TwoDevices::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    enrol_a(kCheap);
    ASSERT_FALSE(HasFatalFailure());
    join_b(kCheap);
    // A word in each title and in each body; the page is never told them.
    for (const char* name : {"Harbour", "Orchard", "Meadow"}) {
      const std::string title = std::string(name) + " " + markers_.next();
      notes_.push_back(a_->create("# " + title + "\n\nthe " + markers_.next() + " by the water\n"));
    }
    ASSERT_EQ(a_->sync()["state"], "idle");
    ASSERT_EQ(b_->sync()["state"], "idle");
    for (const auto& id : notes_) ASSERT_NE(b_->read(id), "") << "B did not pull " << id;
  }

  // The window lists the notes and opens the first; then `from_outside`
  // runs and the page makes or awaits the lock LOCK names ("ctrl-l" is
  // pressed by the test). After it neither the window program nor the
  // page's process holds any of their words and the vault screen says
  // `sentence`. Answers what the fresh page reported.
  json shown_then_locked(const std::string& lock, const std::function<void()>& from_outside,
                         const std::string& sentence) {
    const fs::path shots = shots_dir("locked-window-" + lock);
    const WatchedWindow w(dir_ / "b", shots);
    const std::string params = "const VAULT = " + json(id_b_).dump() + ", PASSWORD = " +
                               json(synccycle_test::kPassword).dump() + ", NOTES = " + std::to_string(notes_.size()) +
                               ", LOCK = " + json(lock).dump() + ";";
    StartedWindow window = start_window(dir_ / "b", "shown_then_locked.js", params, shots, 420, "", true);
    EXPECT_TRUE(w.reached("shown")) << "the notes never showed\n" << w.why_not();
    if (::testing::Test::HasFailure()) return window.stop_now().probe;
    const pid_t program = w.program();
    EXPECT_GT(program, 0);
    const std::vector<pid_t> pages_open = w.pages_showing(markers_);
    from_outside();
    w.done();
    if (lock == "ctrl-l") w.xdotool("key ctrl+l");
    EXPECT_TRUE(w.reached("locked")) << "the vault screen never showed after the lock\n" << w.why_not();
    w.expect_fresh_page_without(pages_open, markers_);
    if (program > 0) w.expect_program_without(program, markers_);
    w.done();
    const WindowRun run = window.finish();
    EXPECT_TRUE(run.steps_error.empty()) << run.steps_error << "\n" << w.why_not();
    const json s = run.probe.value("steps", json::object());
    EXPECT_EQ(s.value("status", ""), sentence) << s.dump();
    return s;
  }

  inline static const std::vector<std::string> kCheap = {"ZUVO_TEST_PERSON_KDF=cheap"};
  FreshPageAtLock fresh_;
  test::Markers markers_;
  std::vector<std::string> notes_;
};

TEST_F(SyncedVaultLockedWindow, ALockByCtrlLLeavesNoneOfTheListedNotesWordsInTheWindowsProcesses) {
  // B's running host would take the window's start for a second instance.
  b_.reset();
  const json s = shown_then_locked("ctrl-l", [] {}, "");
  EXPECT_EQ(s.value("listed", json::array()), json::array({id_b_})) << s.dump();
}

TEST_F(SyncedVaultLockedWindow, AReKeyMadeOnAnotherDeviceEndsThePageThatShowedTheNotes) {
  one_person_on_both_devices();
  ASSERT_FALSE(HasFatalFailure());
  const json s = shown_then_locked(
      "rekeyed", [&] { share_vault_from_a(); },
      "This vault was re-keyed on another device and is locked: unlock it with its password to go on syncing.");
  EXPECT_EQ(s.value("listed", json::array()), json::array({id_b_})) << s.dump();
  EXPECT_EQ(s.value("passwordFocused", false), true) << s.dump();
}

TEST_F(SyncedVaultLockedWindow, TheOpenVaultsDeletionEndsThePageThatShowedTheNotes) {
  b_.reset();
  const json s = shown_then_locked("deleted", [] {}, "Vault deleted");
  EXPECT_EQ(s.value("listed", json(nullptr)), json::array()) << s.dump();
  EXPECT_FALSE(fs::exists(dir_ / "b" / "data" / "quvant.desktop" / "vaults" / id_b_ / "vault.meta"))
      << "the vault is still there";
}

}  // namespace
}  // namespace zuvo::window_test
