// The window driver itself: a run ends every process it started however
// it ends, and keys reach the page as typed, each once, before the step
// that typed them is done, also on a loaded machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/desktop/ui/window_driver.h"

namespace zuvo::window_test {
namespace {

using namespace std::chrono_literals;

std::string listed(const std::vector<LiveProcess>& ps) {
  std::string out;
  for (const auto& p : ps) out += "\n  " + std::to_string(p.pid) + " " + p.command;
  return out;
}

// The process a display's lock file names, or 0 when there is none.
pid_t lock_holder(const fs::path& lock) {
  std::ifstream in(lock);
  long pid = 0;
  return in >> pid ? static_cast<pid_t>(pid) : 0;
}

template <typename Pred>
bool within(std::chrono::seconds limit, Pred pred) {
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

class WindowDriverSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!window_available(&why) || !keys_available(&why)) GTEST_SKIP() << why;
    root_ = headless_test::make_root("window-driver");
    // A folder of each test's own: the driver's tests may run side by side,
    // and each empties its folder first.
    shots_ = shots_dir(std::string("window-driver-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { remove_root(root_); }
  StartedWindow start(const std::string& mode) {
    return start_window(root_, "driver.js", "const MODE = '" + mode + "';", shots_, 240, "", true);
  }
  // Waits for the step's picture, then answers the run's display.
  std::string up(const std::string& picture) {
    EXPECT_TRUE(within(120s, [&] { return fs::exists(shots_ / picture); }))
        << "the window never came up" << listed(processes_of_run(probe())) << "\n"
        << read_text(root_ / "window.err.log");
    return display_of(processes_of_run(probe()));
  }
  fs::path probe() const { return root_ / "probe.json"; }
  fs::path root_, shots_;
};

TEST_F(WindowDriverSmoke, ARunEndsEveryProcessItStartedHoweverItEnds) {
  enum class End { TimeOut, TestProcessKilled };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"its time-out strikes", End::TimeOut}, {"the test process is killed", End::TestProcessKilled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(shots_ / "01-up.png");
    std::optional<StartedWindow> window;
    pid_t tester = 0;
    if (c.end == End::TimeOut) {
      window.emplace(start("stay"));
    } else {
      // A test process of its own, running the window to its end.
      tester = ::fork();
      ASSERT_GE(tester, 0);
      if (tester == 0) {
        start("stay").finish();
        ::_exit(0);
      }
    }
    // Up: its page painted, under the window manager, on an X server.
    const std::string display = up("01-up.png");
    const auto running = processes_of_run(probe());
    ASSERT_FALSE(display.empty()) << "no X server among the run's processes" << listed(running);
    for (const char* name : {"openbox", "zuvo_desktop", "dbus-daemon"}) {
      EXPECT_TRUE(std::any_of(running.begin(), running.end(),
                              [&](const LiveProcess& p) { return p.command.find(name) != std::string::npos; }))
          << name << " not among" << listed(running);
    }

    if (window) {
      const WindowRun run = window->stop_now();
      EXPECT_TRUE(run.timed_out);
      EXPECT_NE(run.steps_error.find("time-out"), std::string::npos) << run.steps_error;
    } else {
      ASSERT_EQ(::kill(tester, SIGKILL), 0);
      ASSERT_EQ(::waitpid(tester, nullptr, 0), tester);
    }

    // Well before the run's own watchdog would end what is left.
    EXPECT_TRUE(within(60s, [&] { return processes_of_run(probe()).empty(); }))
        << "still running after the run ended:" << listed(processes_of_run(probe()));
    // The run's X server let its display go: another run's, started since,
    // may hold it now.
    const auto server = std::find_if(running.begin(), running.end(),
                                     [](const LiveProcess& p) { return p.command.starts_with("Xvfb "); });
    ASSERT_NE(server, running.end());
    const fs::path lock = "/tmp/.X" + display.substr(1) + "-lock";
    EXPECT_TRUE(within(10s, [&] { return lock_holder(lock) != server->pid; }))
        << lock << " is still held by the run's X server " << server->pid;
  }
}

// A key held down longer than the X server waits before repeating it, as
// xdotool holds one when a loaded machine does not run it for a while.
TEST_F(WindowDriverSmoke, AKeyHeldDownTypesItOnce) {
  StartedWindow window = start("held");
  const std::string display = up("01-ready.png");
  ASSERT_FALSE(display.empty());
  const std::string x = "DISPLAY=" + display + " XAUTHORITY=" + (root_ / "Xauthority").string() + " xdotool ";
  ASSERT_EQ(std::system((x + "keydown a").c_str()), 0);
  std::this_thread::sleep_for(1500ms);  // past the repeat delay (660 ms)
  ASSERT_EQ(std::system((x + "keyup a").c_str()), 0);
  const WindowRun run = window.finish();
  ASSERT_TRUE(run.steps_error.empty()) << run.steps_error;
  EXPECT_EQ(run.probe["steps"]["downs"], 1);
}

// The page's thread kept busy while keys are typed: the step that typed
// them is done once the page has every key, not when xdotool is.
TEST_F(WindowDriverSmoke, KeysAreAllInThePageWhenTheStepThatTypedThemIsDone) {
  const WindowRun run = start("busy").finish();
  ASSERT_TRUE(run.steps_error.empty()) << run.steps_error;
  EXPECT_EQ(run.probe["steps"]["whenDone"], 10) << run.probe["steps"].dump();
  EXPECT_EQ(run.probe["steps"]["inTheEnd"], 10);
}

}  // namespace
}  // namespace zuvo::window_test
