// The Tor sidecar's stop path and the run-event handler with the save at exit.
#include "desktop/shell/run_events.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/paths.h"
#include "core/plugins/sync/state/cycle_utils.h"
#include "core/session/state.h"
#include "core/singleton_quiesce.h"
#include "core/task.h"
#include "desktop/clipper/listener.h"
#include "desktop/door/door.h"
#include "desktop/shell/core_runtime.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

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
    // Only Ready carries a port; Ready without one is no proxy at all.
    using net::TorSidecarState;
    if (phase == SidecarPhase::Ready && s.proxy_port)
      net::publish_tor_sidecar_state(*s.gate, TorSidecarState::Ready, *s.proxy_port);
    else if (phase == SidecarPhase::Ready || phase == SidecarPhase::Failed)
      net::publish_tor_sidecar_state(*s.gate, TorSidecarState::Failed, 0);
    else
      net::publish_tor_sidecar_state(*s.gate, TorSidecarState::Stopped, 0);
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

namespace {
// Past the exit's limit: the process ends at once, as a kill would end it,
// and nothing that work under way still uses is destroyed.
[[noreturn]] void end_process_now(std::string_view event, size_t jobs) {
  std::vector<LogField> fields{{"event", event},
                               {"waited_ms", static_cast<uint64_t>(std::chrono::milliseconds(kExitWorkWait).count())}};
  if (jobs > 0) fields.emplace_back("jobs", static_cast<uint64_t>(jobs));
  log_event(LogLevel::Warn, "zuvo_desktop_lib", "", fields);
  std::fflush(nullptr);
  std::_Exit(0);
}
}  // namespace

void on_run_event(App& app, RunEvent event) {
  if (event == RunEvent::Exit)
    if (auto relay = app.state<SyncEventRelay>()) {
      std::lock_guard lock(relay->mutex);
      relay->app = nullptr;
    }
  // The clipper listener's connections end before anything they use goes.
  if (event == RunEvent::ExitRequested || event == RunEvent::Exit)
    if (auto listener = app.state<ClipperListener>()) listener->stop();
  if (event == RunEvent::ExitRequested || event == RunEvent::Exit)
    if (auto door = app.state<McpDoor>()) door->stop();
  if (event == RunEvent::ExitRequested || event == RunEvent::Exit)
    if (auto supervisor = app.state<TorSidecarSupervisor>()) stop_tor_sidecar(*supervisor);
  if (event == RunEvent::ExitRequested)
    if (auto state = app.state<VaultRuntimeState>()) (void)persist_on_exit(app, std::move(state));
}

void end_run(App& app, const std::function<void()>& pump) {
  on_run_event(app, RunEvent::Exit);
  const auto until = std::chrono::steady_clock::now() + kExitWorkWait;
  // A sync cycle does its work on a worker of the blocking pool, which the
  // process never joins. One under way ends first, so what it was taking or
  // sending lands, and it takes no step once what it uses is destroyed. Its
  // lock, held from here on, lets no other begin.
  SemaphoreGuard cycle = sync::sync_cycle_lock().try_lock();
  while (!cycle && std::chrono::steady_clock::now() < until) {
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cycle = sync::sync_cycle_lock().try_lock();
  }
  stop_core_loop(pump);
  // Still under way (a slow server): the process ends here, as a kill would
  // end it, before anything the cycle still uses is destroyed. Every file
  // it writes is whole or not written; the next start takes up the rest.
  if (!cycle) end_process_now("exit_with_sync_cycle_under_way", 0);
  // The other work of the pools (an OCR pass, a search index being saved)
  // ends the same way: the loop is stopped, so none starts after it, and
  // what runs ends before the program's objects go.
  size_t jobs = process_pool_jobs_under_way();
  if (jobs > 0)
    log_event(LogLevel::Info, "zuvo_desktop_lib", "",
              {{"event", "exit_waits_for_pool_jobs"}, {"jobs", static_cast<uint64_t>(jobs)}});
  while (jobs > 0 && std::chrono::steady_clock::now() < until) {
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    jobs = process_pool_jobs_under_way();
  }
  if (jobs > 0) end_process_now("exit_with_pool_jobs_under_way", jobs);
}

std::shared_ptr<ExitPersistSlots> exit_persist_slots(App& app) {
  if (auto s = app.state<ExitPersistSlots>()) return s;
  app.manage(std::make_shared<ExitPersistSlots>());
  return app.state<ExitPersistSlots>();
}

namespace {

constexpr std::string_view kWorkspaceTarget = "zuvo_core::plugins::workspace::commands";

// The base folder taken once, so an abandoned job never reaches the App.
class FixedPathProvider final : public VaultPathProvider {
 public:
  explicit FixedPathProvider(std::optional<Path> base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override { return base_; }
  std::optional<Path> account_dir() const override { return base_; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}

 private:
  std::optional<Path> base_;
};

struct ExitJob {
  App* app;
  std::shared_ptr<VaultRuntimeState> state;
  std::optional<Path> base;
  std::function<asio::awaitable<void>(App&)> persist_search_index;
  std::function<std::optional<StagedDescriptor>()> take_staged;
  std::function<asio::awaitable<std::shared_ptr<void>>()> lock_workspace;
  std::size_t subkey_label = 0;
  std::function<std::optional<Bytes>(const Key32&, const std::array<std::uint8_t, 16>&, ByteView)> seal;
  WriteOptions options;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

// Steps after the descriptor is taken; answers the skip reason, or none
// after a save.
asio::awaitable<std::optional<std::string_view>> save_workspace(ExitJob& job, const Path& root,
                                                                const VaultId& staged_for,
                                                                const SecretBytes& descriptor) {
  std::shared_ptr<void> workspace_lock;
  if (job.lock_workspace) workspace_lock = co_await job.lock_workspace();
  if (job.abandoned->load()) co_return std::nullopt;
  QuiesceGuard permit = co_await quiesce_shared();
  if (job.abandoned->load()) co_return std::nullopt;
  // The key of the vault the descriptor was staged for, read under its
  // guard: that vault locked meanwhile writes nothing, and no other vault's
  // key ever seals it.
  SlotReadGuard guard = job.state->slots.read(staged_for);
  const auto* slot = std::get_if<UnlockedSlot>(&job.state->slots.lookup(guard));
  if (!slot) co_return "slot_not_unlocked";
  const KeyTier tier = slot_key_tier(*slot);
  auto copies = co_await local_vault_io().candidates(root / "vault.meta");
  if (job.abandoned->load()) co_return std::nullopt;
  if (!copies || copies->empty()) co_return "io";
  const Bytes* winner = nullptr;
  std::optional<VaultMeta> meta;
  for (const auto& c : *copies) {
    if (auto parsed = parse_vault_meta(c)) {
      winner = &c;
      meta = std::move(*parsed);
      break;
    }
  }
  if (!winner) co_return "invalid_vault_meta";
  if (!job.seal) co_return "encode_failed";
  Key32 subkey = singleton_subkey(tier, vault_meta_is_v2_family(*winner), job.subkey_label);
  auto sealed = job.seal(subkey, meta->vault_id.bytes, descriptor.view());
  if (!sealed) co_return "encode_failed";
  auto written = co_await local_vault_io().write(root / "vault.workspace", std::move(*sealed), job.options);
  if (job.abandoned->load()) co_return std::nullopt;
  if (!written) co_return "io";
  log_event(LogLevel::Info, kWorkspaceTarget, "", {{"event", "workspace_written"}});
  co_return std::nullopt;
}

asio::awaitable<std::string> exit_job(std::shared_ptr<ExitJob> job) {
  if (job->persist_search_index) co_await job->persist_search_index(*job->app);
  if (job->abandoned->load() || !job->take_staged) co_return "nothing_staged";
  std::optional<StagedDescriptor> staged = job->take_staged();
  if (!staged) co_return "nothing_staged";
  const std::optional<VaultId> id = staged->vault;
  FixedPathProvider paths(job->base);
  auto root = resolve_vault_root_io(paths, id);
  if (!root) co_return "root_unresolved";  // the descriptor is dropped (and wiped)
  std::optional<std::string_view> skipped = "slot_not_unlocked";
  if (id) skipped = co_await save_workspace(*job, *root, *id, staged->descriptor);
  // The lock and the permit are released by now.
  if (job->abandoned->load()) co_return "timed_out";
  if (!skipped) co_return "written";
  log_event(LogLevel::Warn, kWorkspaceTarget, "",
            {{"event", "workspace_persist_on_exit_skipped"}, {"reason", *skipped}});
  co_return std::string(*skipped);
}

}  // namespace

std::string persist_on_exit(App& app, std::shared_ptr<VaultRuntimeState> state, std::chrono::milliseconds limit) {
  auto job = std::make_shared<ExitJob>();
  job->app = &app;
  job->state = std::move(state);
  job->base = app.folders().app_data;
  {
    auto slots = exit_persist_slots(app);
    std::lock_guard lock(slots->mutex);
    job->persist_search_index = slots->persist_search_index;
    job->take_staged = slots->take_staged_workspace;
    job->lock_workspace = slots->lock_workspace;
    job->subkey_label = slots->workspace_subkey_label;
    job->seal = slots->seal_workspace_blob;
    job->options = slots->workspace_write_options;
  }
  auto done = asio::co_spawn(core_io(), exit_job(job), asio::use_future);
  if (done.wait_for(limit) == std::future_status::ready) {
    try {
      return done.get();
    } catch (...) {
      return "failed";  // a failing step never fails the exit
    }
  }
  // The job stops at its next waiting point, dropping what it holds.
  job->abandoned->store(true);
  log_event(LogLevel::Warn, "zuvo_desktop_lib", "", {{"event", "exit_persist_timed_out"}});
  return "timed_out";
}

}  // namespace zuvo::desktop
