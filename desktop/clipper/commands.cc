// The "clipper-pairing" plug-in: pairing decisions, dispatch completion and the install switch.
#include "desktop/clipper/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/plugins/prefs/load.h"
#include "core/plugins/prefs/pipeline.h"
#include "core/vault_io.h"
#include "desktop/clipper/dispatch.h"
#include "desktop/clipper/install.h"
#include "desktop/clipper/listener.h"
#include "desktop/clipper/pairing_registry.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"
#include "desktop/runtime/logging.h"

namespace zuvo::desktop {

namespace {

// Answers interface commands from a name table, each handler looking up the shared state it needs
// in the app and returning JSON or a JSON error. Accepting and revoking share one path: align the
// in-memory pairing registry with the active vault, change it there, then write its whole list
// into that vault's preferences. Dispatch completions take a waiting channel by request id and
// send the outcome to whoever waits on it. The set-up step creates the registries these handlers
// look up, so it has to run before they can find them.
constexpr std::string_view kPairingTarget = "zuvo_desktop_lib::clipper_pairing";
constexpr std::string_view kDispatchTarget = "zuvo_desktop_lib::relay_app";

// Builds the field list with stage and outcome first, then moves the extra fields in behind them.
// The extras in use here are counts; ids and tokens are not passed in.
void pairing_event(const char* outcome, std::vector<LogField> more = {}) {
  std::vector<LogField> fields{{"stage", "ext_pairing"}, {"outcome", outcome}};
  for (auto& f : more) fields.push_back(std::move(f));
  log_event(LogLevel::Debug, kPairingTarget, "", std::move(fields));
}

Json pairing_error(ClipperPairingError e) { return Json{{"kind", name(e)}}; }

// Reads leniently: an input that is not an array gives an empty list, an element that is not an
// object is skipped, and a missing or wrongly typed field keeps the struct's default. An element
// {"extension_id": "a", "revoked": "yes"} therefore still yields an entry for "a", with the string
// ignored because it is not a boolean.
std::vector<PairedExtension> paired_from_json(const nlohmann::json& list) {
  std::vector<PairedExtension> out;
  if (!list.is_array()) return out;
  for (const auto& j : list) {
    if (!j.is_object()) continue;
    PairedExtension p;
    if (auto it = j.find("extension_id"); it != j.end() && it->is_string()) p.extension_id = it->get<std::string>();
    if (auto it = j.find("token_value"); it != j.end() && it->is_string()) p.token_value = it->get<std::string>();
    if (auto it = j.find("revoked"); it != j.end() && it->is_boolean()) p.revoked = it->get<bool>();
    // A negative or fractional number is not unsigned, so it leaves the time as it was by default.
    if (auto it = j.find("paired_at"); it != j.end() && it->is_number_unsigned()) p.paired_at = it->get<uint64_t>();
    out.push_back(std::move(p));
  }
  return out;
}

void load_into(ClipperPairingRegistry& registry, std::optional<VaultId> vault, std::vector<PairedExtension> list) {
  // Counted before the list is moved into the registry on the next line; afterwards its contents
  // can no longer be relied on.
  const size_t live = live_pairings(list);
  registry.load_pairing_registry(vault, std::move(list));
  log_event(LogLevel::Debug, kPairingTarget, "",
            {{"event", "clipper_pairing_registry_loaded"}, {"live_pairings", std::to_string(live)}});
}

// The vault a decision is stored into: the active one, with the registry
// holding that vault's own list (reloaded from it when another vault was
// loaded last), so one vault's list never lands in another's document.
std::optional<VaultId> decision_target(App& app, UnlockHandles& h, ClipperPairingRegistry& registry) {
  // The vault and the app data folder are both needed to find the document; without either there
  // is no target, and persist_pairings later answers false for it.
  auto vault = h.state->slots.active_id();
  auto base = app.folders().app_data;
  if (!vault || !base) return std::nullopt;
  // A matching registry is used as it stands, so its in-memory list is not replaced by a fresh
  // read.
  if (registry.loaded_vault() == vault) return vault;
  auto prefs = prefs::read_prefs_if_readable(vault_root_for_id(*base, *vault), *h.state);
  // When the preferences cannot be read the registry keeps what it held and no target is given, so
  // the decision that follows cannot be stored.
  if (!prefs) return std::nullopt;
  load_into(registry, vault, std::move(prefs->paired_extensions));
  return vault;
}

// Writes the registry's whole list into `vault`'s document, if that is
// still the active vault and the list is still that vault's.
bool persist_pairings(App& app, UnlockHandles& h, const std::shared_ptr<ClipperPairingRegistry>& registry,
                      const std::optional<VaultId>& vault) {
  // An empty target from decision_target ends here as a failed write, which is how the callers
  // learn of it.
  auto base = app.folders().app_data;
  if (!vault || !base) return false;
  prefs::PrefsWriteContext ctx{*h.state, h.hooks, local_vault_io(), *h.paths};
  // Shared by the two lambdas below: the mutation fills it in and the log callback reads it, and
  // shared ownership keeps it alive for as long as either callback exists.
  auto count = std::make_shared<size_t>(0);
  prefs::PrefsWrite write{"paired_extensions",
                          [registry, vault, count](Prefs& p, prefs::PrefsLoadStatus) {
                            // Checked inside the mutation, not before the write is queued, because
                            // another vault's list may be loaded into the registry in between. The
                            // decision then declines and the document's list is left untouched.
                            if (registry->loaded_vault() != vault) return prefs::MutationDecision{false, false};
                            p.paired_extensions = registry->snapshot_pairing_state();
                            *count = p.paired_extensions.size();
                            return prefs::MutationDecision{};
                          },
                          [count] { return prefs::LogFields{{"count", std::to_string(*count)}}; }};
  auto r = run_to_end(prefs::prefs_read_modify_write(ctx, vault_root_for_id(*base, *vault), std::move(write)));
  // Any result other than Written, an error included, counts as not stored.
  return r && *r == prefs::PrefsWriteOutcome::Written;
}

// Pads to six digits with leading zeros, so 42 becomes "000042". A larger value is printed in
// full; the longest uint32_t has ten digits, which fits the buffer with its terminator.
std::string challenge_text(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06u", code);
  return buf;
}

std::filesystem::path home_folder() {
  // getenv gives null when the variable is unset, and a path must not be built from null, so that
  // case becomes an empty path.
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) : std::filesystem::path();
}

CommandResult install_status(CommandCall& call) {
  auto folder = call.app.folders().app_data;
  const std::string stage(call.command);
  if (!folder) {
    log_event(LogLevel::Error, "zuvo_desktop_lib::clipper_install", "", {{"stage", stage}, {"outcome", "app_data_unavailable"}});
    return std::unexpected(install_error_json(InstallError::AppDataUnavailable));
  }
  return install_status_json(clipper_install_status(*folder, home_folder()));
}

CommandResult install_set_enabled(CommandCall& call) {
  auto folder = call.app.folders().app_data;
  const std::string stage(call.command);
  auto enabled = arg_bool(call, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  if (!folder) {
    log_event(LogLevel::Error, "zuvo_desktop_lib::clipper_install", "", {{"stage", stage}, {"outcome", "app_data_unavailable"}});
    return std::unexpected(install_error_json(InstallError::AppDataUnavailable));
  }
  // The result is kept and not returned at once, since the listener has to be brought in line
  // before an error is reported.
  auto status = clipper_install_set_enabled(*folder, home_folder(), *enabled);
  // The listener follows the switch as stored, also when a browser manifest
  // failed after the switch was written.
  if (auto listener = call.app.state<ClipperListener>()) {
    // Reads the flag back from storage instead of using the argument, so the listener matches what
    // was really written.
    if (read_clipper_install_flag(*folder)) listener->start();
    else listener->stop();
  }
  if (!status) return std::unexpected(install_error_json(status.error()));
  return install_status_json(*status);
}

// The arguments both dispatch completions take.
struct DispatchCompletion {
  std::string request_id;
  std::string outcome;
};

// The request id is checked first, so a call lacking both arguments is answered with the error for
// requestId.
Result<DispatchCompletion, Json> completion_args(CommandCall& call) {
  auto request_id = arg_string(call, "requestId");
  if (!request_id) return std::unexpected(request_id.error());
  auto outcome = arg_string(call, "outcome");
  if (!outcome) return std::unexpected(outcome.error());
  return DispatchCompletion{std::move(*request_id), std::move(*outcome)};
}

// Gives a null success even for "no_registry" and "no_pending": a completion arriving after its
// dispatch timed out is logged, not reported to the interface as an error.
Json completion_logged(CommandCall& call, const char* what) {
  log_event(LogLevel::Debug, kDispatchTarget, "", {{"stage", call.command}, {"outcome", what}});
  return Json(nullptr);
}

CommandResult clip_dispatch_complete(CommandCall& call) {
  auto args = completion_args(call);
  if (!args) return std::unexpected(args.error());
  auto registry = call.app.state<ClipDispatchRegistry>();
  if (!registry) return completion_logged(call, "no_registry");
  // Taking removes the entry, so a second completion with the same id finds nothing and ends as
  // "no_pending". Arguments are parsed before this point, so a malformed call leaves the dispatch
  // waiting.
  auto channel = registry->take_pending(args->request_id);
  if (!channel) return completion_logged(call, "no_pending");
  channel->send(clip_outcome_from(args->outcome));
  return completion_logged(call, "delivered");
}

CommandResult pairing_dispatch_complete(CommandCall& call) {
  auto args = completion_args(call);
  if (!args) return std::unexpected(args.error());
  // Read before the entry is taken, so a token of the wrong type does not use up the pending
  // dispatch.
  auto token = arg_optional_string(call, "token");
  if (!token) return std::unexpected(token.error());
  auto registry = call.app.state<PairingDispatchRegistry>();
  if (!registry) return completion_logged(call, "no_registry");
  auto channel = registry->take_pending(args->request_id);
  if (!channel) return completion_logged(call, "no_pending");
  // An "accepted" outcome without a non-empty token is not delivered as an acceptance;
  // pairing_outcome_from turns it into PairingOther carrying the text "accepted".
  channel->send(pairing_outcome_from(args->outcome, std::move(*token)));
  return completion_logged(call, "delivered");
}

// The pairing registry a decision or view reads; its absence is the
// command's answer.
Result<std::shared_ptr<ClipperPairingRegistry>, Json> pairing_registry(CommandCall& call) {
  auto registry = call.app.state<ClipperPairingRegistry>();
  if (!registry) return std::unexpected(missing_state(call, "state"));
  return registry;
}

CommandResult pairing_pending(CommandCall& call) {
  auto registry = pairing_registry(call);
  if (!registry) return std::unexpected(registry.error());
  auto p = (*registry)->pending_pairing();
  // Having no pairing under way is a normal answer for this view, null and not an error.
  if (!p) return Json(nullptr);
  Json v = Json::object();
  v["extension_id"] = p->extension_id;
  v["challenge"] = challenge_text(p->code);
  v["request_id"] = p->request_id ? Json(*p->request_id) : Json(nullptr);
  return v;
}

CommandResult pairing_list_paired(CommandCall& call) {
  auto registry = pairing_registry(call);
  if (!registry) return std::unexpected(registry.error());
  std::vector<PairedExtension> live;
  for (auto& p : (*registry)->snapshot_pairing_state())
    if (!p.revoked) live.push_back(std::move(p));
  // Sorting brings equal ids together for the duplicate check below, and stability keeps their
  // registry order, so the earliest entry is the one listed. Live entries b, a (paired at 10), a
  // (paired at 20) become a, a, b, and the answer holds a with 10, then b.
  std::stable_sort(live.begin(), live.end(),
                   [](const PairedExtension& a, const PairedExtension& b) { return a.extension_id < b.extension_id; });
  Json list = Json::array();
  for (size_t i = 0; i < live.size(); ++i) {
    if (i > 0 && live[i].extension_id == live[i - 1].extension_id) continue;
    // The answer is built field by field, which keeps token_value out of it.
    Json v = Json::object();
    v["extension_id"] = live[i].extension_id;
    v["paired_at"] = live[i].paired_at ? Json(*live[i].paired_at) : Json(nullptr);
    list.push_back(std::move(v));
  }
  return list;
}

// Touches the pending session alone, so it needs neither an active vault nor a write.
CommandResult pairing_reject(CommandCall& call) {
  auto registry = pairing_registry(call);
  if (!registry) return std::unexpected(registry.error());
  if ((*registry)->reject_pending_pairing()) {
    pairing_event("rejected");
    return Json(nullptr);
  }
  pairing_event("reject_no_session");
  return std::unexpected(pairing_error(ClipperPairingError::NoPendingPairing));
}

// A stored decision's registry and vault handles, looked up in that order.
struct DecisionState {
  std::shared_ptr<ClipperPairingRegistry> registry;
  std::shared_ptr<UnlockHandles> handles;
};

// The pairing registry is looked up first, so its error is the one given when both states are
// absent.
Result<DecisionState, Json> decision_state(CommandCall& call) {
  auto registry = pairing_registry(call);
  if (!registry) return std::unexpected(registry.error());
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return std::unexpected(missing_state(call, "vaultState"));
  return DecisionState{std::move(*registry), std::move(handles)};
}

CommandResult pairing_revoke(CommandCall& call) {
  auto state = decision_state(call);
  if (!state) return std::unexpected(state.error());
  auto& [registry, handles] = *state;
  auto extension = arg_string(call, "extensionId");
  if (!extension) return std::unexpected(extension.error());
  // Must come before the revocation: it may replace the registry's list with the stored one, which
  // would discard a change already made in memory.
  auto target = decision_target(call.app, *handles, *registry);
  // The count goes to the log alone; an id that matches no pairing is not treated as an error
  // here.
  const size_t count = registry->revoke_pairing(*extension);
  if (!persist_pairings(call.app, *handles, registry, target))
    return std::unexpected(pairing_error(ClipperPairingError::PersistFailed));
  pairing_event("revoked", {{"count", std::to_string(count)}});
  return Json(nullptr);
}

CommandResult pairing_accept(CommandCall& call) {
  auto state = decision_state(call);
  if (!state) return std::unexpected(state.error());
  auto& [registry, handles] = *state;
  auto target = decision_target(call.app, *handles, *registry);
  // Copied before accepting, because undo_acceptance needs the pending session's details if the
  // write fails.
  const auto pending = registry->pending_pairing();
  auto accepted = registry->accept_pending_pairing();
  if (!accepted) {
    if (accepted.error() == ClipperPairingError::NoPendingPairing) pairing_event("accept_no_session");
    return std::unexpected(pairing_error(accepted.error()));
  }
  // The token is handed out only after the list holding it has been stored. On failure the
  // acceptance is undone with the saved session, so memory does not keep a pairing the caller was
  // told had failed.
  if (!persist_pairings(call.app, *handles, registry, target)) {
    if (pending) registry->undo_acceptance(*pending, accepted->token);
    pairing_event("accept_persist_failed");
    return std::unexpected(pairing_error(ClipperPairingError::PersistFailed));
  }
  pairing_event("accepted");
  return Json(accepted->token);
}

// The plug-in's commands.
constexpr CommandEntry<CallHandler> kCommands[] = {
    {"clip_dispatch_complete", clip_dispatch_complete},
    {"clipper_install_set_enabled", install_set_enabled},
    {"clipper_install_status", install_status},
    {"pairing_accept", pairing_accept},
    {"pairing_dispatch_complete", pairing_dispatch_complete},
    {"pairing_list_paired", pairing_list_paired},
    {"pairing_pending", pairing_pending},
    {"pairing_reject", pairing_reject},
    {"pairing_revoke", pairing_revoke},
};

}  // namespace

void load_pairing_registry(App& app, const nlohmann::json& paired_extensions) {
  auto registry = app.state<ClipperPairingRegistry>();
  if (!registry) return;
  std::optional<VaultId> vault;
  // Without vault handles the list is loaded under no vault id.
  if (auto handles = app.state<UnlockHandles>()) vault = handles->state->slots.active_id();
  load_into(*registry, vault, paired_from_json(paired_extensions));
}

std::vector<std::string_view> clipper_pairing_command_names() { return command_names(kCommands); }

// Built from the same table as the command names, so a new row in kCommands reaches both the
// dispatcher and the catalogue.
Dispatcher clipper_pairing_dispatcher() { return table_dispatcher(kCommands); }

SetupStep clipper_pairing_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto clips = std::make_shared<ClipDispatchRegistry>();
    auto pairings = std::make_shared<PairingDispatchRegistry>();
    app.manage(std::make_shared<ClipperPairingRegistry>());
    app.manage(clips);
    app.manage(pairings);
    // Receives the same two registries that the app manages, so a dispatch the listener registers
    // is found by the completion commands.
    auto listener = std::make_shared<ClipperListener>(app, clips, pairings);
    app.manage(listener);
    // Started last, once the state it works with is in place; with no app data folder the switch
    // cannot be read and the listener stays off.
    if (app.folders().app_data && read_clipper_install_flag(*app.folders().app_data)) listener->start();
    return {};
  };
}

}  // namespace zuvo::desktop
