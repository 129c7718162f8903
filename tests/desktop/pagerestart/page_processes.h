// What the window tests see of a running window's processes: the page's
// process WebKit started for it, its environment and threads, and the cues
// its steps leave as pictures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "desktop/ui/window_driver.h"

namespace zuvo::window_test {

namespace fs = std::filesystem;

inline std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether `env`, a process's environment as /proc holds it, has `entry`.
inline bool environ_has(const std::string& env, const std::string& entry) {
  return env.starts_with(entry + '\0') || env.find('\0' + entry + '\0') != std::string::npos;
}

// The running processes named `comm` whose environment holds `entry` (the
// window's probe file names one run among those side by side).
inline std::set<pid_t> processes(const std::string& comm, const std::string& entry) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string c = file_text(e.path() / "comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    if (c == comm && environ_has(file_text(e.path() / "environ"), entry)) out.insert(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The page's process of the window whose probe file is `probe` (the kernel
// keeps 15 letters of its name).
inline std::optional<pid_t> page_process(const fs::path& probe) {
  auto found = processes("WebKitWebProces", "ZUVO_SMOKE_PROBE=" + probe.string());
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

// Whether the steps left their picture "<nn>-<step>.png".
inline bool shot_taken(const fs::path& shots, const std::string& step) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(shots, ec))
    if (e.path().filename().string().ends_with("-" + step + ".png")) return true;
  return false;
}

// Waits until `found()` holds while `run` goes on, for at most `limit`.
template <class Run, class Found>
bool seen(Run& run, Found&& found, std::chrono::seconds limit = std::chrono::seconds(200)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (found()) return true;
    if (run.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return found();
  }
  return false;
}

// Both logs of a window run, for a failure's message.
inline std::string logs(const fs::path& root) {
  return read_text(root / "window.err.log") + "\n" + read_text(root / "window.out.log");
}

}  // namespace zuvo::window_test
