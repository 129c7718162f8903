// The window listener as the real host registers it: a window that gains
// the focus, the main window or a detached one, makes the device's own sync
// loop run a cycle once 10 seconds have passed since its last run; a focus
// loss, or a gain sooner than that, runs nothing. The device runs on a clock
// that stands still, so only the test moves its loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class FocusListener : public TwoDevices {
 protected:
  // The cycles the server saw since the log was last cleared.
  size_t pulls() {
    server_->settle_log();
    const auto paths = server_->logged_paths();
    return static_cast<size_t>(std::count_if(paths.begin(), paths.end(),
                                             [](const std::string& p) { return p.starts_with("/sync/pull"); }));
  }
  void clear() { server_->clear_log(); }
  void advance(uint64_t ms) { ASSERT_TRUE(a_->advance(ms).contains("ok")); }
  void drive(json line) { ASSERT_EQ(a_->driver(std::move(line)), (json{{"ok", nullptr}})); }
  void focus(const std::string& window) { drive({{"driver", "focus"}, {"window", window}}); }
  void blur() { drive({{"driver", "blur"}}); }
};

TEST_F(FocusListener, AFocusGainOnAnyWindowWakesTheLoopOnceTenSecondsHavePassed) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Seen on focus\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  restart_on_manual_clock(a_, "a", id_a_);
  a_->ok("detached-window|detached_window_open", {{"noteId", note}});
  const std::string detached = "note-" + note;
  blur();
  // The loop's first tick with the vault open runs a cycle; then nothing
  // runs before its 30-second period is up.
  advance(1000);
  clear();
  advance(11000);
  EXPECT_EQ(pulls(), 0u) << "no focus, no cycle";

  struct Step {
    const char* what;
    std::function<void()> act;
    size_t cycles;
  };
  const Step steps[] = {
      {"focus lost", [&] { blur(); }, 0},
      {"main window gains the focus", [&] { focus("main"); }, 1},
      {"detached window gains it 1 s after that cycle", [&] { focus(detached); }, 0},
      {"main window regains it 12 s after that cycle", [&] { advance(10000); focus("main"); }, 1},
      {"focus lost again", [&] { advance(10000); blur(); }, 0},
      {"detached window gains it", [&] { focus(detached); }, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clear();
    s.act();
    ASSERT_FALSE(HasFatalFailure());
    advance(1000);  // the loop's next tick
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(pulls(), s.cycles);
  }
}

}  // namespace
}  // namespace zuvo::synccycle_test
