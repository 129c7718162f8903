// The "sync" plug-in on the host: its dispatcher over the command tables of
// sync_runtime.cc, enrol_runtime.cc, sync_cycle_runtime.cc, person_runtime.cc
// and names_runtime.cc, the endpoint and Tor routing commands, and the start
// of the sidecar.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/net/endpoint_url.h"
#include "core/net/tor_gate.h"
#include "core/plugins/live/registry.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/planes/live_awareness.h"
#include "core/plugins/sync/transport/awareness_listener.h"
#include "core/plugins/sync/transport/awareness_shared.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/poke_listener.h"
#include "core/plugins/sync/transport/tls_transport.h"
#include "core/task.h"
#include "core/tor_routing.h"
#include "desktop/host/command_table.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/features/enrol_runtime.h"
#include "desktop/shell/features/names_runtime.h"
#include "desktop/shell/features/person_runtime.h"
#include "desktop/shell/features/sync_cycle_runtime.h"
#include "desktop/shell/features/sync_runtime.h"
#include "desktop/shell/run_events.h"
#include "desktop/shell/setup_slots.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::desktop {
namespace fs = std::filesystem;

// The names go out to readers: start_supervisor logs them as error_kind and sidecar_error sends
// them as the reply's reason, so a changed spelling changes both.
std::string_view start_error_name(StartError e) {
  switch (e) {
    case StartError::SidecarMissing: return "SidecarMissing";
    case StartError::StateDirUnwritable: return "StateDirUnwritable";
    case StartError::NoPort: return "NoPort";
    case StartError::SpawnFailed: return "SpawnFailed";
    case StartError::NotBuiltForThisPlatform: return "NotBuiltForThisPlatform";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a newly added one.
  return "NotBuiltForThisPlatform";
}

// Both folders are worked out without starting or looking for a sidecar: SidecarMissing here means
// the program's own location could not be read, and StateDirUnwritable that no local data folder
// is known. The program folder is tried first, so its error wins when both are absent.
Result<SidecarLaunchContext, StartError> sidecar_launch_context(App& app) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::unexpected(StartError::SidecarMissing);
  if (!app.folders().local_data) return std::unexpected(StartError::StateDirUnwritable);
  return SidecarLaunchContext{exe.parent_path(), *app.folders().local_data};
}

// The mutex is held from the first phase change to the return, so two starts cannot interleave
// their phases.
Result<void, StartError> start_tor_sidecar(TorSidecarSupervisor& supervisor, const SidecarLaunchContext&) {
  std::lock_guard lock(supervisor.mutex);
#ifdef ZUVO_TEST_HOOKS
  // Test builds can stand a local SOCKS5 proxy in for the Tor client.
  if (const char* port = std::getenv("ZUVO_TEST_TOR_PROXY_PORT"); port && *port) {
    // The port is stored before the phase turns Ready, so Ready is never set ahead of the port
    // that belongs to it.
    supervisor.proxy_port = static_cast<uint16_t>(std::atoi(port));
    set_sidecar_phase(supervisor, SidecarPhase::Starting);
    set_sidecar_phase(supervisor, SidecarPhase::Ready);
    return {};
  }
#endif
  // The phase is recorded before the error is returned, so the failure stays visible even when a
  // caller only logs the error, as start_supervisor does.
  set_sidecar_phase(supervisor, SidecarPhase::Failed);
  return std::unexpected(StartError::NotBuiltForThisPlatform);
}

namespace {

// Routing on goes into the gate that connections consult; the Tor client
// cannot be started on this platform, so the proxy never becomes ready and
// routed connections stay refused.
class GateSwitch final : public TorRoutingSwitch {
 public:
  // The launch context arrives as a Result, not a plain value: a failed lookup must not prevent
  // set_routing_on from raising the flag, and its error only matters once start_supervisor runs.
  GateSwitch(std::shared_ptr<TorRoutingGate> gate, std::shared_ptr<TorSidecarSupervisor> supervisor,
             Result<SidecarLaunchContext, StartError> context)
      : gate_(std::move(gate)), supervisor_(std::move(supervisor)), context_(std::move(context)) {}
  void set_routing_on() override {
    net::set_tor_routing_flag(*gate_, true);
    log_event(LogLevel::Info, "zuvo_desktop_lib", "", {{"event", "tor_routing_on"}});
  }
  void start_supervisor() override {
    // Without a supervisor nothing is started, and the routing flag keeps the value it has.
    if (!supervisor_) return;
    // The failure shows in the gate's sidecar state; it is not reported further.
    auto started = context_ ? start_tor_sidecar(*supervisor_, *context_)
                            : Result<void, StartError>(std::unexpected(context_.error()));
    if (!started)
      log_event(LogLevel::Warn, "zuvo_desktop_lib", "",
                {{"event", "tor_sidecar_start_failed"}, {"error_kind", std::string(start_error_name(started.error()))}});
  }

 private:
  std::shared_ptr<TorRoutingGate> gate_;
  std::shared_ptr<TorSidecarSupervisor> supervisor_;
  Result<SidecarLaunchContext, StartError> context_;
};

}  // namespace

// A Tor client that cannot be launched still leaves the stored setting in
// the gate: routing on with no proxy refuses connections instead of making
// them directly.
void restore_tor_routing_into(App& app, const std::shared_ptr<TorRoutingGate>& gate) {
  // paths and routing live on this stack and are lent to the coroutine by reference. run_to_end
  // returns only once the coroutine has finished, so neither may be handed to work that goes on
  // after it.
  DesktopPathProvider paths(app);
  GateSwitch routing(gate, app.state<TorSidecarSupervisor>(), sidecar_launch_context(app));
  bool on = run_to_end(restore_tor_routing(paths, local_vault_io(), routing));
  log_event(LogLevel::Info, "zuvo_desktop_lib", "",
            {{"event", "tor_routing_restored"}, {"enabled", on ? "true" : "false"}});
}

namespace {

CommandResult fail(Json e) { return CommandResult(std::unexpected(std::move(e))); }

Json config_error(const sync::SyncConfigError& e) { return Json(sync::sync_config_error_json(e)); }

// The reply has two levels, a fixed kind of "Io" and the particular failure under
// detail.io_error_kind, so a caller can branch on the first without knowing the second.
Json io_error(zuvo::IoFailureKind kind) {
  Json e = Json::object();
  e["kind"] = "Io";
  e["detail"] = Json{{"io_error_kind", std::string(io_failure_kind_name(kind))}};
  return e;
}

Json sidecar_error(StartError reason) {
  Json e = Json::object();
  e["kind"] = "SidecarStartFailed";
  e["detail"] = Json{{"reason", std::string(start_error_name(reason))}};
  return e;
}

// The probe of a new endpoint: only https is contacted; any refusal of the
// URL counts as unreachable.
Result<void, sync::SyncConfigError> probe_endpoint(const std::string& url) {
  using K = sync::SyncConfigError::Kind;
  if (!net::validate_endpoint_url(url)) return std::unexpected(sync::SyncConfigError{K::Unreachable});
  auto parsed = net::parse_endpoint_url(url);
  if (!parsed) return std::unexpected(sync::SyncConfigError{K::Unreachable});
  // A URL that passed validation with another scheme is accepted here without a connection, so
  // success does not prove that such an endpoint answers.
  if (parsed->scheme != "https") return {};
  // Host and port are captured by value, and the transport is built inside the job, so the
  // blocking work shares no objects with this function.
  auto job = [host = parsed->host, port = parsed->port]() {
    sync::TlsTransport t(host, port);
    return sync::probe_tls_endpoint(t);
  };
  // The result has two layers: the outer one tells whether the job itself completed, the inner one
  // what the probe found. An outer failure counts as Unreachable.
  auto joined = run_to_end(run_blocking(std::move(job)));
  if (!joined) return std::unexpected(sync::SyncConfigError{K::Unreachable});
  // Only a Tls error keeps its own kind; every other transport error is folded into Unreachable.
  if (!*joined)
    return std::unexpected(
        sync::SyncConfigError{joined->error() == sync::TransportError::Tls ? K::TlsFailure : K::Unreachable});
  return {};
}

// All arguments are read before anything is contacted, and the probe comes before the store, so a
// bad argument or failed probe returns before store_sync_endpoint is called. Each argument is a
// Result around an optional: the outer layer is a malformed argument, the inner one an absent
// value. An absent endpointUrl skips the probe and clears the endpoint.
CommandResult set_endpoint(CommandCall& call) {
  auto url = arg_optional_string(call, "endpointUrl");
  if (!url) return fail(url.error());
  auto confirmed = arg_optional_string(call, "confirmedFingerprint");  // accepted, not used
  if (!confirmed) return fail(confirmed.error());
  auto invite = arg_optional_string(call, "inviteCode");
  if (!invite) return fail(invite.error());
  if (*url)
    if (auto probed = probe_endpoint(**url); !probed) return fail(config_error(probed.error()));
  DesktopPathProvider paths(call.app);
  // A cleared endpoint discards the given invite code.
  auto stored = run_to_end(sync::store_sync_endpoint(paths, local_vault_io(), *url, *url ? *invite : std::nullopt));
  if (!stored) return fail(config_error(stored.error()));
  return CommandResult(Json(sync::endpoint_pin_json(*stored)));
}

CommandResult get_endpoint(CommandCall& call) {
  DesktopPathProvider paths(call.app);
  auto view = run_to_end(sync::read_sync_endpoint(paths, local_vault_io()));
  if (!view) return fail(config_error(view.error()));
  return CommandResult(Json(*view));
}

// One routing change at a time, so the file and the gate never disagree.
std::mutex& tor_routing_command_mutex() {
  // A function-local static is initialised once even when threads race to the first call, and
  // every caller then gets the same mutex.
  static std::mutex m;
  return m;
}

// Creates the account folder on the way, so the write that follows has somewhere to put the file.
// The arguments are references held across a suspension, so both must outlive the coroutine;
// set_tor_routing ensures this by running it to its end.
asio::awaitable<Result<Path, zuvo::IoFailureKind>> tor_routing_config_path(const VaultPathProvider& paths, VaultIo& io) {
  auto dir = paths.account_dir();
  if (!dir) co_return std::unexpected(zuvo::IoFailureKind::Other);
  auto made = co_await io.create_dir_all(*dir);
  if (!made) co_return std::unexpected(made.error());
  co_return *dir / kTorRoutingFileName;
}

// The path is taken by value and so lives in the coroutine's own frame, whatever the caller does
// with its copy.
asio::awaitable<IoResult<void>> write_tor_routing(VaultIo& io, Path path, bool enabled) {
  std::string text = encode_tor_routing_file({enabled});
  co_return co_await io.write(path, Bytes(text.begin(), text.end()), WriteOptions::replace());
}

CommandResult set_tor_routing(CommandCall& call) {
  auto enabled = arg_bool(call, "enabled");
  if (!enabled) return fail(enabled.error());
  auto gate = call.app.state<TorRoutingGate>();
  if (!gate) return fail(missing_state(call, "gate"));
  auto supervisor = call.app.state<TorSidecarSupervisor>();
  if (!supervisor) return fail(missing_state(call, "sidecar"));
  // Held until the reply is built, across the file work too, so nothing run below may call
  // set_tor_routing again. get_tor_state does not take this mutex and can observe a change half
  // way through.
  std::lock_guard serial(tor_routing_command_mutex());
  DesktopPathProvider paths(call.app);
  auto path = run_to_end(tor_routing_config_path(paths, local_vault_io()));
  if (!path) return fail(io_error(path.error()));
  // Derived before the write, so a failure here leaves both the file and the gate as they were.
  auto context = sidecar_launch_context(call.app);
  if (!context) return fail(sidecar_error(context.error()));
  // Written first, applied after: on goes flag then start, off goes stop
  // then flag, so routing is never meant on while a connection goes direct.
  auto written = run_to_end(write_tor_routing(local_vault_io(), *path, *enabled));
  // A failed write returns before the gate is touched, so the running setting stays as it was.
  if (!written) return fail(io_error(written.error()));
  if (*enabled) {
    net::set_tor_routing_flag(*gate, true);
    // A failed start does not undo the change: the file and the flag already say on, and
    // connections are refused rather than made directly. Outside the test proxy path the start
    // answers NotBuiltForThisPlatform, so turning routing on replies with SidecarStartFailed while
    // routing is in fact on.
    if (auto started = start_tor_sidecar(*supervisor, *context); !started) return fail(sidecar_error(started.error()));
  } else {
    stop_tor_sidecar(*supervisor);
    net::set_tor_routing_flag(*gate, false);
  }
  return CommandResult(Json{{"enabled", *enabled}});
}

// Only the ready state carries a port: Ready with port 9050 gives kind "ready" and socksPort 9050,
// while the other states give the kind alone.
Json tor_state_json(const net::TorRoute& r) {
  using S = net::TorSidecarState;
  switch (r.state) {
    case S::Starting: return Json{{"kind", "starting"}};
    case S::Ready: return Json{{"kind", "ready"}, {"socksPort", r.port}};
    case S::Failed: return Json{{"kind", "failed"}};
    case S::Stopped: return Json{{"kind", "stopped"}};
  }
  return Json{{"kind", "stopped"}};
}

CommandResult get_tor_state(CommandCall& call) {
  auto gate = net::global_tor_gate();
  bool exempt = false;
  // The endpoint is looked up only while routing is on. With routing off, exempt is false even for
  // a loopback endpoint, and no config is read.
  if (net::gate_enabled(*gate)) {
    DesktopPathProvider paths(call.app);
    // The lambda is a coroutine that reaches paths through its closure, so the closure must stay
    // alive until the coroutine ends. Naming it task and finishing it with run_to_end ensures
    // that; calling a temporary lambda and keeping its awaitable would not.
    auto task = [&paths]() -> asio::awaitable<std::optional<std::string>> {
      auto path = co_await sync::sync_config_path(paths, local_vault_io());
      if (!path) co_return std::nullopt;
      auto config = co_await sync::load_sync_config(local_vault_io(), *path);
      if (!config) co_return std::nullopt;
      co_return config->endpoint_url;
    };
    auto url = run_to_end(task());
    // A config that cannot be found or loaded, or that holds no URL, counts as not exempt.
    exempt = url && net::is_loopback_endpoint(*url);
  }
  // Both enabled and state come from this one snapshot, so they describe the same moment. exempt
  // rests on the earlier look at the flag and may be older.
  auto route = net::gate_route(*gate);
  Json reply = Json::object();
  reply["enabled"] = route.enabled;
  reply["state"] = tor_state_json(route);
  reply["exempt"] = exempt;
  return CommandResult(reply);
}

// The listeners' view of the host. It holds the folders and states it needs,
// and reaches the App only through the relay, which the exit clears, so a
// tick during exit touches nothing freed. The live sessions are found
// through the relay too: they are registered after the listeners start.
class DesktopListenerHost final : public sync::AwarenessHost {
 public:
  DesktopListenerHost(std::optional<Path> app_data, std::shared_ptr<VaultRuntimeState> state,
                      std::shared_ptr<sync::PokeCounter> counter, std::shared_ptr<sync::AwarenessShared> shared,
                      std::shared_ptr<SyncEventRelay> relay)
      : paths_(std::move(app_data)), state_(std::move(state)), counter_(std::move(counter)),
        shared_(std::move(shared)), relay_(std::move(relay)) {}
  std::shared_ptr<sync::AwarenessShared> shared() override { return shared_; }
  std::shared_ptr<sync::LiveSessionRegistry> live_sessions() override {
    // The search is repeated on each call until the registry turns up, and the wrapper is then
    // kept. Callers must therefore accept null early on, and once it is found the relay is no
    // longer needed for it.
    if (!sessions_) {
      std::lock_guard lock(relay_->mutex);
      if (relay_->app)
        if (auto registry = relay_->app->state<live::LiveRegistry>())
          sessions_ = std::make_shared<sync::LiveAwarenessSessions>(std::move(registry));
    }
    return sessions_;
  }
  std::optional<sync::KeyTier> key_tier() override {
    // A host without vault state is treated like one with no vault unlocked: both give none.
    auto av = state_ ? state_->slots.active_vault() : std::nullopt;
    if (!av) return std::nullopt;
    // Two types named KeyTier meet here: the unqualified one describes the vault's tier, and
    // sync::KeyTier is the answer. Every kind other than Group maps to OwnerHeld, so a newly added
    // kind would silently be treated as owner-held.
    const auto source =
        av->tier.kind == KeyTier::Kind::Group ? AwarenessKeySource::GroupTier : AwarenessKeySource::OwnerHeld;
    return sync::KeyTier{source, av->tier.key.copy()};
  }
  // The vault id of the active vault's "vault.meta", and its group-key
  // epoch when the file is of an extended generation.
  asio::awaitable<std::optional<AwarenessAadContext>> aad_context() override {
    // Each missing step, from no active vault to an unreadable or unparsable file, ends in none.
    // The file is read anew on each call, so a rewritten vault.meta takes effect at the next one.
    auto id = state_ ? state_->slots.active_id() : std::nullopt;
    auto folder = id ? vault_root_for(paths_, *id) : std::nullopt;
    if (!folder) co_return std::nullopt;
    auto bytes = co_await local_vault_io().read(*folder / "vault.meta");
    if (!bytes) co_return std::nullopt;
    auto meta = parse_vault_meta(*bytes);
    if (!meta) co_return std::nullopt;
    AwarenessAadContext ctx;
    ctx.vault_id = meta->vault_id.bytes;
    // Failing to parse as an extended generation is not an error: the context is still returned,
    // with the epoch left at its default.
    if (auto ext = parse_vault_meta_ext(*bytes)) ctx.group_key_epoch = ext->group_key_epoch;
    co_return ctx;
  }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The lock covers both the test and the use of app, so the pointer cannot be cleared between
    // them by code that takes the same mutex. Once it is cleared, events are dropped silently.
    std::lock_guard lock(relay_->mutex);
    if (relay_->app) relay_->app->emit(std::string(event), Json(payload));
  }
  bool vault_active() override { return state_ && state_->slots.active_id().has_value(); }
  asio::awaitable<std::optional<sync::ListenerIdentity>> resolve_identity() override {
    // Unlike aad_context, having no active vault does not end the call: the empty folder is passed
    // on, and resolve_listener_identity decides what that means.
    std::optional<Path> folder;
    if (auto id = state_ ? state_->slots.active_id() : std::nullopt) folder = vault_root_for(paths_, *id);
    co_return co_await sync::resolve_listener_identity(paths_, local_vault_io(), folder);
  }
  std::shared_ptr<sync::PokeCounter> poke_counter() override { return counter_; }

 private:
  // A path provider that owns its folder instead of asking the App, so a listener can go on using
  // it during exit. Base and account folder are the same directory, and emit_event does nothing
  // because the listeners' events go through the host's emit.
  struct Folders final : VaultPathProvider {
    explicit Folders(std::optional<Path> d) : dir(std::move(d)) {}
    std::optional<Path> base_dir() const override { return dir; }
    std::optional<Path> account_dir() const override { return dir; }
    void emit_event(std::string_view, const nlohmann::json&) const override {}
    std::optional<Path> dir;
  } paths_;
  std::shared_ptr<VaultRuntimeState> state_;
  std::shared_ptr<sync::PokeCounter> counter_;
  std::shared_ptr<sync::AwarenessShared> shared_;
  std::shared_ptr<SyncEventRelay> relay_;
  // Null until live_sessions first finds the registry.
  std::shared_ptr<sync::LiveSessionRegistry> sessions_;
};

}  // namespace

// Call this after sync_setup's step has run and the vault state and poke counter are registered:
// they are looked up once here and kept, so anything registered later is not picked up. Absent
// UnlockHandles leave a null state, which the host reports as no active vault.
void start_sync_listeners(App& app) {
  auto handles = app.state<UnlockHandles>();
  auto relay = sync_event_relay(app);
  auto host = std::make_shared<DesktopListenerHost>(app.folders().app_data, handles ? handles->state : nullptr,
                                                    app.state<sync::PokeCounter>(), app.state<sync::AwarenessShared>(),
                                                    relay);
  // Both listeners share one host, and each holds a reference to it, so it lives as long as either
  // needs it. They are detached: nothing here waits for them or receives a result.
  asio::co_spawn(core_io(), sync::poke_listener(host), asio::detached);
  asio::co_spawn(core_io(), sync::awareness_listener(host), asio::detached);
}

namespace {

CommandResult awareness_stats(CommandCall& call) {
  auto shared = call.app.state<sync::AwarenessShared>();
  if (!shared) return fail(missing_state(call, "signal"));
  return CommandResult(Json(sync::awareness_stats_json(shared->stats())));
}

// The plug-in's commands answered in this file.
constexpr CommandEntry<CallHandler> kOwnCommands[] = {
    {"sync_awareness_stats", awareness_stats}, {"sync_set_endpoint", set_endpoint},
    {"sync_get_endpoint", get_endpoint},       {"sync_set_tor_routing", set_tor_routing},
    {"sync_get_tor_state", get_tor_state},
};

std::optional<CommandResult> own_command(CommandCall& call) { return run_from_table(kOwnCommands, call); }
std::vector<std::string_view> own_command_names() { return command_names(kOwnCommands); }

// The plug-in's command tables, each with the handlers beside it. A name is
// in at most one of them (the catalogue's entry, their sorted union, is
// checked for repeats), so the order they are tried in does not matter.
struct SyncCommandGroup {
  // The two functions of a group must agree: a name handled by command but absent from names would
  // work without appearing in sync_command_names.
  std::optional<CommandResult> (*command)(CommandCall&);
  std::vector<std::string_view> (*names)();
};
constexpr SyncCommandGroup kSyncCommandGroups[] = {
    {own_command, own_command_names},
    {enrol_command, enrol_command_names},
    {sync_cycle_command, sync_cycle_command_names},
    {person_command, person_command_names},
    {names_sync_command, names_sync_command_names},
};

}  // namespace

// An answer that holds an error is still an answer: the optional is engaged, so a failed command
// ends the search instead of falling through to the next group. None means that no group knows the
// command.
Dispatcher sync_dispatcher() {
  return [](CommandCall& call) -> std::optional<CommandResult> {
    for (const auto& group : kSyncCommandGroups)
      if (auto answer = group.command(call)) return answer;
    return std::nullopt;
  };
}

// The names come in table order, unsorted. Only views are gathered, so the text behind them must
// outlive the list, as the string literals in kOwnCommands do.
std::vector<std::string_view> sync_command_names() {
  std::vector<std::string_view> out;
  for (const auto& group : kSyncCommandGroups) {
    auto names = group.names();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

// The returned step does its work only when it is run with the App. It registers the
// AwarenessShared that awareness_stats and start_sync_listeners look up, so it has to run before
// either of them.
SetupStep sync_setup() {
  return [](App& app) -> Result<void, std::string> {
    app.manage(std::make_shared<sync::AwarenessShared>());
    sync::apply_person_kdf_test_switch();
    return {};
  };
}

}  // namespace zuvo::desktop
