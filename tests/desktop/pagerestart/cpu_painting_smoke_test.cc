// The program on a virtual display of its own, started as scripts/run
// starts it where there is no display, paints its page on the CPU by itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "desktop/headless_driver.h"
#include "desktop/pagerestart/page_processes.h"
#include "desktop/ui/process_group.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;
using namespace std::chrono_literals;
using wt::environ_has;
using wt::file_text;
using wt::logs;
using wt::page_process;
using wt::processes;
using wt::seen;
using wt::shot_taken;

// Whether a GPU's render node is here for this user: then the page may
// paint on it.
bool render_node_usable() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD") && ::access(e.path().c_str(), R_OK | W_OK) == 0)
      return true;
  return false;
}

TEST(CpuPaintingSmoke, TheProgramOnAVirtualDisplayOfItsOwnPaintsItsPageOnTheCpu) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb missing";
  if (render_node_usable()) GTEST_SKIP() << "a GPU's render node is usable here: the page may paint on it";
  const fs::path root = ht::make_root("cpu-painting");
  const fs::path shots = wt::shots_dir("cpu-painting");
  const fs::path probe = root / "probe.json";
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  {
    const fs::path steps = fs::path(ZUVO_SOURCE_DIR) / "tests" / "desktop" / "ui" / "steps";
    std::ofstream(root / "steps.js") << wt::read_text(steps / "prelude.js") << "\n"
                                     << wt::read_text(steps / "cpu_painting.js");
  }
  // As scripts/run does where no display is named: a virtual X server of
  // its own, the program in a session bus with an unlocked keyring, and
  // nothing in the environment about painting.
  {
    std::ofstream(root / "start.sh")
        << "exec 3>display\n"
           "Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >xvfb.log 2>&1 &\n"
           "x=$!\n"
           "exec 3>&-\n"
           "n=0; until grep -q . display 2>/dev/null || [ $n -ge 600 ]; do n=$((n+1)); sleep 0.1; done\n"
           "export DISPLAY=:$(cat display)\n"
           "dbus-run-session -- sh -c 'eval $(printf keyring-pw | gnome-keyring-daemon --unlock "
           "--components=secrets) >/dev/null; exec \"$0\"' "
        << (fs::path(ZUVO_BIN_DIR) / "zuvo_desktop").string()
        << "\ncode=$?\nkill $x\nexit $code\n";
  }
  const std::string cmd = "cd " + root.string() + " && env -u DISPLAY -u WAYLAND_DISPLAY -u " +
                          "WEBKIT_SKIA_ENABLE_CPU_RENDERING HOME=" + root.string() + " XDG_DATA_HOME=" +
                          (root / "data").string() + " XDG_STATE_HOME=" + (root / "state").string() +
                          " XDG_RUNTIME_DIR=" + (root / "run").string() + " ZUVO_SMOKE_PROBE=" + probe.string() +
                          " ZUVO_SMOKE_STEPS=" + (root / "steps.js").string() + " ZUVO_SMOKE_SHOTS=" + shots.string() +
                          " sh start.sh > window.out.log 2> window.err.log";
  auto run = std::async(std::launch::async, [&] { return wt::run_group(cmd, 240s).status; });

  std::optional<pid_t> page;
  ASSERT_TRUE(seen(run, [&] { return shot_taken(shots, "painted") && (page = page_process(probe)); }))
      << "the page never painted\n" << logs(root);
  const fs::path task = fs::path("/proc") / std::to_string(*page) / "task";
  auto thread_names = [&] {
    std::multiset<std::string> names;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(task, ec)) {
      std::string c = file_text(t.path() / "comm");
      if (!c.empty() && c.back() == '\n') c.pop_back();
      names.insert(c);
    }
    return names;
  };
  EXPECT_TRUE(environ_has(file_text(fs::path("/proc") / std::to_string(*page) / "environ"),
                          "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"));
  // It painted (the picture is taken), with the CPU's painting threads and
  // none of the GPU's.
  EXPECT_TRUE(seen(run, [&] { return thread_names().contains("SkiaCPUWorker"); }, 60s));
  EXPECT_FALSE(thread_names().contains("SkiaGPUWorker"));

  // Ended as a person ends it from the terminal.
  const auto program_pid = processes("zuvo_desktop", "ZUVO_SMOKE_PROBE=" + probe.string());
  ASSERT_EQ(program_pid.size(), 1u);
  ASSERT_EQ(::kill(*program_pid.begin(), SIGTERM), 0);
  EXPECT_EQ(run.get(), 0) << logs(root);
  ht::remove_root(root);
}

}  // namespace
