// What a lock leaves in the window program a person runs: a vault made on
// the page in the real window, three notes whose words are typed with real
// keys, the lock by Ctrl+L. Before the lock the window program's memory
// holds the words; once the vault screen shows after it, neither the window
// program nor the page's process holds any, and every word typed is stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"
#include "process_memory_scan.h"

namespace zuvo::window_test {
namespace {

using namespace std::chrono_literals;
using headless_test::json;

class LockedWindowMemorySmoke : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator keeps freed blocks unzeroed in its quarantine";
#endif
    std::string why;
    if (!window_available(&why) || !keys_available(&why)) GTEST_SKIP() << why;
    // The lock ends the page's process as in a release build.
    ::setenv("ZUVO_SMOKE_FRESH_PAGE_AT_LOCK", "1", 1);
    root_ = headless_test::make_root("locked-window");
    shots_ = shots_dir("locked-window");
  }
  void TearDown() override {
    ::unsetenv("ZUVO_SMOKE_FRESH_PAGE_AT_LOCK");
    if (!root_.empty()) remove_root(root_);
  }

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

  std::string why_not() const {
    return read_text(root_ / "window.err.log").substr(0, 6000);
  }

  fs::path root_, shots_;
};

TEST_F(LockedWindowMemorySmoke, ALockByCtrlLLeavesNoneOfTheTypedWordsInTheWindowsProcesses) {
  test::Markers markers;
  StartedWindow window = start_window(root_, "locked_memory.js", "", shots_, 420, "", true);
  std::vector<std::string> bodies;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(reached("ready-" + std::to_string(n))) << "note " << n << " never opened\n" << why_not();
    const std::string first = markers.next(), second = markers.next();
    bodies.push_back("Words of " + first + " and " + second + " typed here.");
    xdotool("type --delay 40 '" + bodies.back() + "'");
    done();
  }
  ASSERT_TRUE(reached("typed")) << why_not();

  // Open: the scan finds what was typed.
  const pid_t program_pid = program();
  ASSERT_GT(program_pid, 0);
  const test::MemoryScan open = test::scan_process_memory(program_pid, markers.all());
  ASSERT_EQ(open.error, "");
  EXPECT_FALSE(open.found().empty()) << "the window program holds none of the typed words while the vault is open";
  const std::vector<pid_t> pages_open = pages();
  ASSERT_FALSE(pages_open.empty()) << "no page process among the run's";
  int page_copies_open = 0;
  for (pid_t p : pages_open) page_copies_open += test::scan_process_memory(p, markers.all()).total_copies();
  EXPECT_GT(page_copies_open, 0) << "the page holds none of the words it shows";

  xdotool("key ctrl+l");
  ASSERT_TRUE(reached("locked")) << "the vault screen never showed after Ctrl+L\n" << why_not();
  // The lock ended the page's process: the vault screen shows in a fresh one.
  const auto still_open = [&] {
    std::set<pid_t> left;
    for (pid_t p : pages())
      if (std::find(pages_open.begin(), pages_open.end(), p) != pages_open.end()) left.insert(p);
    return left;
  };
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !still_open().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(still_open().empty()) << "the page's process of the open vault still runs after the lock";
  const std::vector<pid_t> pages_locked = pages();
  EXPECT_FALSE(pages_locked.empty()) << "no page process shows the vault screen";

  const test::MemoryScan locked = test::scan_process_memory(program_pid, markers.all());
  ASSERT_EQ(locked.error, "");
  EXPECT_GT(locked.bytes_read, 0u);
  EXPECT_EQ(locked.total_copies(), 0) << locked.found().size() << " of " << markers.all().size()
                                      << " markers in the window program after the lock:\n" << locked.describe();
  for (pid_t p : pages_locked) {
    const test::MemoryScan page = test::scan_process_memory(p, markers.all());
    EXPECT_EQ(page.error, "");
    EXPECT_EQ(page.total_copies(), 0) << page.found().size() << " of " << markers.all().size()
                                      << " markers in the page's process " << p << " after the lock:\n"
                                      << page.describe();
  }
  done();

  const WindowRun run = window.finish();
  ASSERT_TRUE(run.steps_error.empty()) << run.steps_error << "\n" << why_not();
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

}  // namespace
}  // namespace zuvo::window_test
