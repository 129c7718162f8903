// Drives the real window (zuvo_desktop under Xvfb, in a private D-Bus
// session with an unlocked keyring) through its page: a steps script runs
// in the main window as the body of an async function, using the helpers
// of steps/prelude.js (clicks, typing, waits, one PNG per step), and its
// answer comes back as JSON. Pictures go to <build>/ui-shots/<name>/.
// All a run starts is one process group, ended whole however the run ends
// (process_group.h).
#pragma once


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/process_group.h"

namespace zuvo::window_test {

namespace fs = std::filesystem;

// Real key presses need xdotool, and the close key a window manager.
inline bool keys_available(std::string* why) {
  if (std::system("command -v xdotool >/dev/null && command -v openbox >/dev/null") != 0) {
    *why = "xdotool or openbox missing";
    return false;
  }
  return true;
}

inline bool window_available(std::string* why) {
  if (!fs::exists(fs::path(ZUVO_BIN_DIR) / "zuvo_desktop")) {
    *why = "zuvo_desktop was not built (no GTK/WebKitGTK)";
    return false;
  }
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null && "
                  "command -v gnome-keyring-daemon >/dev/null") != 0) {
    *why = "xvfb-run, dbus-run-session or gnome-keyring-daemon missing";
    return false;
  }
  return true;
}

using test_scratch::remove_root;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline fs::path shots_dir(const std::string& name) {
  fs::path dir = fs::path(ZUVO_BIN_DIR).parent_path() / "ui-shots" / name;
  ::zuvo::headless_test::remove_root(dir);
  fs::create_directories(dir);
  return dir;
}

struct WindowRun {
  int exit_code = -1;
  bool timed_out = false;  // the run hit its time-out and was ended
  nlohmann::json probe;  // the probe record; "steps" holds the script's answer
  std::string steps_error;
};

// A window under way; `finish()` waits for its end (its time-out at the
// latest) and reads what it reported.
struct StartedWindow {
  std::optional<ProcessGroup> processes;
  fs::path probe;
  int timeout_seconds = 0;

  WindowRun finish() { return end(processes ? processes->finish() : GroupEnded{}); }
  // Ended at once, as its time-out would end it.
  WindowRun stop_now() { return end(processes ? processes->stop_now() : GroupEnded{}); }

 private:
  WindowRun end(const GroupEnded& ended) {
    processes.reset();
    // What is left of the group is killed: a member still there after that
    // is a fault of the run.
    for (const auto& p : ended.survived) ADD_FAILURE() << "the window run left process " << p.pid << " (" << p.command << ")";
    WindowRun run;
    run.exit_code = ended.status;
    run.timed_out = ended.timed_out;
    std::ifstream in(probe);
    if (in) run.probe = nlohmann::json::parse(in, nullptr, false);
    if (run.probe.is_object() && run.probe.contains("steps_error")) run.steps_error = run.probe["steps_error"];
    if (run.timed_out && run.steps_error.empty())
      run.steps_error = "the window run hit its time-out of " + std::to_string(timeout_seconds) + " s and was ended";
    return run;
  }
};

// Runs the window over `root` (its home and data folders) with `script`
// (a file under tests/desktop/ui/steps/) after the prelude; `preamble` is
// JavaScript put before it (test parameters); `args` follow the program on
// its command line (quoted by the caller).
// With `window_manager`, openbox runs on the display first, so windows get
// decorations, focus and the close key (Alt+F4) as on a desktop.
// `session_bus`, an address, replaces the private session bus with the
// test's own (where the test plays a desktop service).
inline StartedWindow start_window(const fs::path& root, const std::string& script, const std::string& preamble,
                                  const fs::path& shots, int timeout_seconds = 240, const std::string& args = "",
                                  bool window_manager = false, const std::string& session_bus = "") {
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const fs::path steps_dir = fs::path(ZUVO_SOURCE_DIR) / "tests" / "desktop" / "ui" / "steps";
  {
    std::ofstream f(root / "steps.js");
    f << preamble << "\n" << read_text(steps_dir / "prelude.js") << "\n" << read_text(steps_dir / script);
  }
  const fs::path probe = root / "probe.json";
  fs::remove(probe);
  // The window comes up once openbox manages the display (it then names its
  // desktops), for at most a minute: started alongside, it may not be yet.
  const std::string wm = window_manager ? "openbox >wm.log 2>&1 & n=0; until xdotool get_num_desktops >/dev/null 2>&1 "
                                          "|| [ $n -ge 600 ]; do n=$((n+1)); sleep 0.1; done; "
                                        : "";
  const std::string inner = wm + "eval $(printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets) >/dev/null; "
                            "exec " + (fs::path(ZUVO_BIN_DIR) / "zuvo_desktop").string() +
                            (args.empty() ? "" : " " + args);
  // The X cookie is kept in the root: the folder xvfb-run would make for it
  // stays behind when xvfb-run is killed.
  // No key repeats by itself ("-r"): xdotool holds each key it types for a
  // moment, and one it holds longer (not run for a while on a loaded
  // machine) would type its letter again and again.
  const std::string cmd = "cd " + root.string() + " && env HOME=" + root.string() +
                          " XDG_DATA_HOME=" + (root / "data").string() +
                          " XDG_STATE_HOME=" + (root / "state").string() + " XDG_RUNTIME_DIR=" +
                          (root / "run").string() + " ZUVO_SMOKE_PROBE=" + probe.string() + " " + headless_test::kTestWindowEnv +
                          " ZUVO_SMOKE_STEPS=" + (root / "steps.js").string() + " ZUVO_SMOKE_SHOTS=" +
                          shots.string() + " xvfb-run -a -f " + (root / "Xauthority").string() + " -s '-screen 0 1280x800x24 -r' " +
                          (session_bus.empty() ? "dbus-run-session --" : "env DBUS_SESSION_BUS_ADDRESS=" + session_bus) +
                          " sh -c '" +
                          inner + "' > window.out.log 2> window.err.log";
  StartedWindow started{ProcessGroup::start(cmd, std::chrono::seconds(timeout_seconds)), probe, timeout_seconds};
  EXPECT_TRUE(started.processes.has_value()) << "the window run could not start";
  return started;
}

inline WindowRun run_window(const fs::path& root, const std::string& script, const std::string& preamble,
                            const fs::path& shots, int timeout_seconds = 240, const std::string& args = "",
                            bool window_manager = false, const std::string& session_bus = "") {
  return start_window(root, script, preamble, shots, timeout_seconds, args, window_manager, session_bus).finish();
}

// The live processes of the run whose probe is `probe`: each inherits the
// run's environment, also one that left the run's process group.
inline std::vector<LiveProcess> processes_of_run(const fs::path& probe) {
  const std::string mark = "ZUVO_SMOKE_PROBE=" + probe.string();
  return live_processes([&](const fs::path& proc, pid_t) {
    const std::string env = proc_file(proc / "environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, mark) == 0) return true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return false;
  });
}

// The display an Xvfb of the run serves (":99"), or "".
inline std::string display_of(const std::vector<LiveProcess>& ps) {
  for (const auto& p : ps) {
    if (!p.command.starts_with("Xvfb ")) continue;
    const auto at = p.command.find(" :");
    if (at == std::string::npos) continue;
    return p.command.substr(at + 1, p.command.find(' ', at + 1) - at - 1);
  }
  return "";
}

// A private root with one vault (password "page password") holding one
// note of `text`, made through the command channel; `params` declares
// VAULT, NOTE and PASSWORD for the steps script.
struct PageVault {
  fs::path root, vault_dir;
  std::string vault_id, note_id, params;
};
inline PageVault page_vault_with_note(const std::string& tag, const std::string& text) {
  namespace ht = headless_test;
  PageVault v;
  v.root = ht::make_root(tag);
  v.vault_id = vault_id_to_string(*new_uuid_v7());
  v.vault_dir = ht::add_vault(v.root, v.vault_id, unlock_test::write_vault(unlock_test::Gen::ZUV5, "page password"));
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  auto made = ht::run_calls(v.root, {unlock, ht::call("notes|note_create", {{"plaintext", text}})});
  EXPECT_TRUE(made.size() == 2 && made[1].contains("ok")) << nlohmann::json(made).dump();
  if (made.size() == 2 && made[1].contains("ok")) v.note_id = made[1]["ok"];
  v.params = "const VAULT = " + nlohmann::json(v.vault_id).dump() + ", NOTE = " + nlohmann::json(v.note_id).dump() +
             ", PASSWORD = 'page password';";
  return v;
}

}  // namespace zuvo::window_test
