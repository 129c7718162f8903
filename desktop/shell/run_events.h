// The Tor sidecar supervisor's stop path, the run-event handler with the
// save at exit, and the registry of attachment references that the desktop hooks fill.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
// it is destroyed.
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

// Which attachments each note of the unlocked vault embeds. The rebuild
// after an unlock runs on in the background once the unlock has answered;
// whoever asks the registry waits until it has ended, so no answer comes
// from a registry half filled.
struct AttachmentRefRegistry {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> refs;  // note id -> attachment ids
  std::condition_variable rebuilds_ended;
  size_t rebuilds_running = 0;
  // Moved on by each lock: a rebuild begun before it applies nothing.
  std::atomic<uint64_t> era{0};
  // Notes the interface replaced or removed while a rebuild ran: what it
  // tells is newer than what the rebuild read, so the rebuild leaves them.
  std::set<std::string> replaced;
  // Readers on an event loop, resumed when the last rebuild ends.
  std::vector<std::move_only_function<void()>> waiters;
};
// The interface's replace of one note's set (an empty list removes it).
void apply_note_attachment_refs(AttachmentRefRegistry& registry, const std::string& note_id,
                                const std::vector<std::string>& attachment_ids);
// The registry's lock, taken once no rebuild is running.
std::unique_lock<std::mutex> read_attachment_refs(AttachmentRefRegistry& registry);
// The registry's lock for a reader on an event loop, which must not block
// it waiting for a rebuild that may need that loop.
asio::awaitable<std::unique_lock<std::mutex>> read_attachment_refs_async(std::shared_ptr<AttachmentRefRegistry> registry);
// A rebuild under way: begun before its task starts, so that a reader
// asking right after the unlock waits for it; ended whatever way it ends.
class AttachmentRefRebuild {
 public:
  explicit AttachmentRefRebuild(std::shared_ptr<AttachmentRefRegistry> registry);
  ~AttachmentRefRebuild();
  AttachmentRefRebuild(const AttachmentRefRebuild&) = delete;
  AttachmentRefRebuild& operator=(const AttachmentRefRebuild&) = delete;
  // False once a lock came after the rebuild began.
  bool current() const;
  // The pairs the scan found, each note's set replaced unless the
  // interface replaced it meanwhile; nothing after a lock. Answers how many
  // were applied.
  size_t apply(const std::vector<std::pair<std::string, std::vector<std::string>>>& pairs);

 private:
  std::shared_ptr<AttachmentRefRegistry> registry_;
  uint64_t era_;
};

}  // namespace zuvo::desktop
