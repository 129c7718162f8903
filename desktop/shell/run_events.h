// The Tor sidecar supervisor's stop path, the run-event handler and the
// registry of attachment references that the desktop hooks fill.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/shell/shell.h"

namespace zuvo::desktop {

struct SidecarChild {
  pid_t pid = -1;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
};

struct TorSidecarSupervisor {
  explicit TorSidecarSupervisor(std::shared_ptr<TorRoutingGate> g) : gate(std::move(g)) {}
  std::shared_ptr<TorRoutingGate> gate;
  std::atomic<std::uint64_t> start_generation{0};
  std::mutex mutex;
  SidecarPhase phase = SidecarPhase::Stopped;
  std::optional<std::uint16_t> proxy_port;
  std::optional<SidecarChild> child;
};

// Publishes the phase to the gate and logs a change; the same phase again is
// no change.
void set_sidecar_phase(TorSidecarSupervisor& supervisor, SidecarPhase phase);
// Terminates the child (if any), waits up to 5 s polling every 20 ms, closes
// its descriptors.
void stop_tor_sidecar(TorSidecarSupervisor& supervisor);

enum class RunEvent { Ready, ExitRequested, Exit, Other };
void on_run_event(App& app, RunEvent event);

struct AttachmentRefRegistry {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> refs;  // note id -> attachment ids
};
void apply_note_attachment_refs(AttachmentRefRegistry& registry, const std::string& note_id,
                                const std::vector<std::string>& attachment_ids);

}  // namespace zuvo::desktop
