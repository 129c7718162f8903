// Stopping the program from its terminal (Ctrl-C, a kill, the terminal
// going away) in the real window: text typed just before is kept, the open
// note comes back, and the instance lock and socket are released.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;
using namespace std::chrono_literals;

// The zuvo_desktop process whose home is `root` (tests run side by side).
std::optional<pid_t> desktop_of(const fs::path& root) {
  std::error_code ec;
  // The exe links under /proc hold resolved paths, so the program's own path is resolved before
  // the two are compared.
  const fs::path program = fs::canonical(fs::path(ZUVO_BIN_DIR) / "zuvo_desktop", ec);
  const std::string home = "HOME=" + root.string();
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Process folders in /proc are named by digits alone; the other entries are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    // The link cannot be read for a process that has just ended or belongs to another user. The
    // error code keeps that from throwing in the middle of the scan.
    if (fs::read_symlink(e.path() / "exe", lec) != program) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Entries in environ are separated by NUL bytes. Matching the NUL on both sides keeps /tmp/a
    // from matching /tmp/ab, and the first entry has no NUL before it, so it is tested apart.
    if (env.find(std::string(1, '\0') + home + '\0') != std::string::npos || env.starts_with(home + '\0'))
      return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// The picture "<nn>-typed-<page ms>.png" the steps leave once the text is in.
std::optional<long long> typed_at(const fs::path& shots) {
  // While the folder does not exist yet, the iterator is simply empty and the caller polls again.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(shots, ec)) {
    const std::string name = e.path().filename().string();
    const auto at = name.find("-typed-");
    if (at == std::string::npos || !name.ends_with(".png")) continue;
    // For "03-typed-1700.png" the mark is at 2 and the size is 17, so the number starts at 9 and
    // has 17 - 4 - 2 - 7 = 4 characters: 1700.
    return std::stoll(name.substr(at + 7, name.size() - 4 - at - 7));
  }
  return std::nullopt;
}

// Wall-clock time, because it is compared with a time the page took in another process.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(StopSignalSmoke, AStopSignalSavesTheTypedTextAndReleasesTheInstance) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  // The leading space joins it to the note's last line, so the reopened note should end in "First
  // line. Typed just before the stop."
  const std::string typed = " Typed just before the stop.";
  for (const auto& [name, signal_number] : {std::pair{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(name);
    const auto page = wt::page_vault_with_note(std::string("stop-") + name, "# Harbour\n\nFirst line.");
    ASSERT_FALSE(page.note_id.empty());
    // The parameters are script text, and dump() turns the string into a quoted, escaped literal.
    const std::string params = page.params + " const TYPED = " + nlohmann::json(typed).dump() + ";";
    const fs::path shots = wt::shots_dir(std::string("stop-") + name);
    // run_window returns only when the program has ended, so it runs on its own thread while this
    // one watches for the text and sends the signal.
    auto first = std::async(std::launch::async,
                            [&] { return wt::run_window(page.root, "stop_typed.js", params, shots, 180); });
    std::optional<long long> typed_ms;
    std::optional<pid_t> pid;
    // Ends when both values are known, at the deadline, or when the run is over early. The 10 ms
    // wait on the future is also the pause between two looks.
    for (auto deadline = std::chrono::steady_clock::now() + 150s;
         !(typed_ms && pid) && std::chrono::steady_clock::now() < deadline &&
         first.wait_for(10ms) != std::future_status::ready;) {
      if (!typed_ms) typed_ms = typed_at(shots);
      if (typed_ms && !pid) pid = desktop_of(page.root);
    }
    ASSERT_TRUE(typed_ms && pid) << "the text was never typed: " << wt::read_text(page.root / "window.err.log");
    // The signal goes to the program itself and not to the wrappers that started it.
    ASSERT_EQ(::kill(*pid, signal_number), 0);
    // Well inside the pause in typing after which the page saves by itself.
    EXPECT_LT(now_ms() - *typed_ms, 1500) << "the stop came too late to tell";
    // Waits for the program to end; the socket and the lock can be judged only after that.
    const auto run = first.get();
    EXPECT_EQ(run.exit_code, 0) << "the program ends as a closed window does: "
                                << wt::read_text(page.root / "window.err.log");

    const fs::path instance = page.root / "run" / "quvant.desktop";
    EXPECT_FALSE(fs::exists(instance / "instance.sock")) << "the socket is removed";
    const int lock = ::open((instance / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
    // A lock file that is gone counts as released too. LOCK_NB makes a lock still held fail at
    // once instead of blocking the test.
    if (lock >= 0) {
      EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the instance lock is released";
      ::close(lock);
    }

    // The first run's own log, shown when the text did not come back.
    const std::string first_log = wt::read_text(page.root / "window.out.log");
    // The same root is used again, so this start opens the vault and workspace that the stopped
    // one left.
    auto again = wt::run_window(page.root, "stop_reopened.js", page.params, shots, 180);
    EXPECT_EQ(again.exit_code, 0);
    ASSERT_TRUE(again.probe.contains("steps")) << again.probe.dump() << again.steps_error;
    EXPECT_EQ(again.probe["steps"]["text"], "# Harbour\n\nFirst line." + typed) << run.probe.dump() << "\n" << first_log;
    EXPECT_EQ(again.probe["steps"]["reopened"], true) << "the workspace kept the open note";
    ht::remove_root(page.root);
  }
}

TEST(StopSignalSmoke, ASecondSignalEndsTheProgramAtOnce) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("stop-twice");
  const fs::path shots = wt::shots_dir("stop-twice");
  // A future from std::async waits in its destructor, so a failed ASSERT still lets the run finish
  // before the test returns.
  auto run = std::async(std::launch::async, [&] { return wt::run_window(root, "stop_stuck.js", "", shots, 180); });
  // Polls until found() answers true. It gives up when the run ends, since nothing more can appear
  // then, or after 150 s.
  auto seen = [&](auto&& found) {
    for (auto deadline = std::chrono::steady_clock::now() + 150s; std::chrono::steady_clock::now() < deadline;) {
      if (found()) return true;
      if (run.wait_for(10ms) == std::future_status::ready) return false;
    }
    return false;
  };
  std::optional<pid_t> pid;
  ASSERT_TRUE(seen([&] {
    std::error_code ec;
    if (!fs::exists(shots / "01-stuck.png", ec)) return false;
    pid = desktop_of(root);
    return pid.has_value();
  })) << wt::read_text(root / "window.err.log");
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  // The first signal is being handled: the page is asked to save, and its
  // answer never comes.
  ASSERT_TRUE(seen([&] { return wt::read_text(root / "window.out.log").find("stop signal") != std::string::npos; }));
  // Sent only once the log shows the first signal, so that it arrives as a second one during the
  // wait for the page.
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  const auto ended = run.get();
  // A finished save would end in 0, as in the test above, so any other code shows that the wait
  // was cut short.
  EXPECT_NE(ended.exit_code, 0) << "the second signal ended it, not the wait for the page";
  EXPECT_FALSE(desktop_of(root).has_value());
  ht::remove_root(root);
}

}  // namespace
