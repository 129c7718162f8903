#include "desktop/shell/run_events.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/shell/core_runtime.h"

namespace zuvo::desktop {

namespace {
std::string_view phase_name(SidecarPhase p) {
  switch (p) {
    case SidecarPhase::Starting: return "Starting";
    case SidecarPhase::Ready: return "Ready";
    case SidecarPhase::Failed: return "Failed";
    case SidecarPhase::Stopped: return "Stopped";
  }
  return "Stopped";
}
}  // namespace

void set_sidecar_phase(TorSidecarSupervisor& s, SidecarPhase phase) {
  if (s.phase == phase) return;
  s.phase = phase;
  if (s.gate) {
    std::unique_lock lock(s.gate->mutex);
    s.gate->phase = phase;
  }
  log_event(LogLevel::Info, "zuvo_desktop_lib::tor_sidecar", "",
            {{"event", "tor_sidecar_phase"}, {"phase", std::string(phase_name(phase))}});
}

void stop_tor_sidecar(TorSidecarSupervisor& s) {
  s.start_generation.fetch_add(1);
  std::lock_guard lock(s.mutex);
  set_sidecar_phase(s, SidecarPhase::Stopped);
  s.proxy_port.reset();
  std::optional<SidecarChild> child = std::move(s.child);
  s.child.reset();
  if (!child) return;
  if (child->pid > 0) {
    ::kill(child->pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(child->pid, &status, WNOHANG);
      if (r != 0) break;  // ended, or the question failed
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (int fd : {child->stdin_fd, child->stdout_fd, child->stderr_fd})
    if (fd >= 0) ::close(fd);
}

void on_run_event(App& app, RunEvent event) {
  if (event == RunEvent::ExitRequested || event == RunEvent::Exit)
    if (auto supervisor = app.state<TorSidecarSupervisor>()) stop_tor_sidecar(*supervisor);
  if (event == RunEvent::ExitRequested) persist_search_on_exit(app);
}

void apply_note_attachment_refs(AttachmentRefRegistry& registry, const std::string& note_id,
                                const std::vector<std::string>& attachment_ids) {
  std::set<std::string> set(attachment_ids.begin(), attachment_ids.end());
  std::lock_guard lock(registry.mutex);
  if (set.empty()) registry.refs.erase(note_id);
  else registry.refs[note_id] = std::move(set);
}

}  // namespace zuvo::desktop
