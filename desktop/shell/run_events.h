// The Tor sidecar supervisor's stop path and the run-event handler with the
// save at exit.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/vault_io.h"
#include "desktop/host/app.h"
#include "desktop/shell/shell.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo {
class VaultRuntimeState;
}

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

// The sync listeners' way to the App's events; cleared at exit.
struct SyncEventRelay {
  std::mutex mutex;
  App* app = nullptr;
};

enum class RunEvent { Ready, ExitRequested, Exit, Other };
void on_run_event(App& app, RunEvent event);

// The program's last step before its application goes, once no command runs
// any more: the exit event, then the core loop stops (stop_core_loop with
// `pump`), so no background task holding the application takes a step while
// it is destroyed. A sync cycle under way is waited for first, and every job
// still under way in the process pools after the loop stopped, together for
// at most kExitWorkWait (calling `pump` meanwhile); work that runs on past it
// ends the process at once (exit status 0), without destroying what that
// work still uses.
inline constexpr std::chrono::seconds kExitWorkWait{10};
void end_run(App& app, const std::function<void()>& pump = {});

// A staged workspace descriptor and the vault that was active when it was
// staged (none: it belongs to no vault and is never written).
struct StagedDescriptor {
  SecretBytes descriptor;
  std::optional<VaultId> vault;
};

// What the search and workspace features supply for the save at exit. With
// a slot empty its step does nothing: no search index to persist, nothing
// staged, no way to seal (then a staged descriptor is lost as "encode_failed").
struct ExitPersistSlots {
  std::mutex mutex;  // guards the members; calls run on copies
  std::function<asio::awaitable<void>(App&)> persist_search_index;
  std::function<std::optional<StagedDescriptor>()> take_staged_workspace;
  // The process-wide workspace write lock; the answer holds it until dropped.
  std::function<asio::awaitable<std::shared_ptr<void>>()> lock_workspace;
  std::size_t workspace_subkey_label = 0;
  std::function<std::optional<Bytes>(const Key32& subkey, const std::array<std::uint8_t, 16>& vault_id,
                                     ByteView descriptor)>
      seal_workspace_blob;
  WriteOptions workspace_write_options = WriteOptions::replace();
};
std::shared_ptr<ExitPersistSlots> exit_persist_slots(App& app);

// Saves the search index and a staged workspace descriptor, for at most the
// given time (5 s at exit); never fails. The descriptor goes only into the
// vault it was staged for, and only while that vault is unlocked. Answers what happened: "written",
// "nothing_staged", "root_unresolved", "timed_out", "failed", or the skip
// reason ("slot_not_unlocked", "io", "invalid_vault_meta", "encode_failed").
std::string persist_on_exit(App& app, std::shared_ptr<VaultRuntimeState> state,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zuvo::desktop
