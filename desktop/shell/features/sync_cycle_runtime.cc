// The sync cycle on the host: the background loop started at setup, the
// reported status, and the commands of cycles, conflicts and quarantine.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>

#include "core/command_args.h"
#include "core/log.h"
#include "core/plugins/attachments/decode_jobs.h"
#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/prefs/load.h"
#include "core/plugins/sync/cycle/cycle.h"
#include "core/plugins/sync/cycle/local_status.h"
#include "core/plugins/sync/cycle/sync_loop.h"
#include "core/plugins/sync/cycle/vault_doctor.h"
#include "core/plugins/sync/enrolment/verify_hold.h"
#include "core/plugins/sync/planes/ai_planes.h"
#include "core/plugins/sync/planes/attachment_planes.h"
#include "core/plugins/sync/planes/retired_keys_plane.h"
#include "core/plugins/sync/planes/note_files.h"
#include "core/plugins/sync/planes/settings_planes.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/state/publish.h"
#include "core/plugins/sync/state/cycle_utils.h"
#include "core/plugins/sync/state/quarantine.h"
#include "core/plugins/sync/state/sync_records.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/poke_listener.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/plugins/vault_indices/note_calendar_entry.h"
#include "desktop/host/command_table.h"
#include "desktop/shell/auto_lock_task.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/setup_slots.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/features/sync_cycle_runtime.h"
#include "desktop/shell/features/sync_runtime.h"
#include "protocol/hex.h"
#include "protocol/secure.h"
#include "protocol/utf8.h"

namespace zuvo::desktop {
namespace {

CommandResult fail(Json e) { return CommandResult(std::unexpected(std::move(e))); }
CommandResult kind(std::string_view k) { return fail(Json{{"kind", std::string(k)}}); }
CommandResult ok(Json j) { return CommandResult(std::move(j)); }

// The loop's view of the host: folders captured at start, events through
// the relay that the exit clears.
class LoopPaths final : public VaultPathProvider {
 public:
  LoopPaths(std::optional<Path> dir, std::shared_ptr<SyncEventRelay> relay) : dir_(std::move(dir)), relay_(std::move(relay)) {}
  std::optional<Path> base_dir() const override { return dir_; }
  std::optional<Path> account_dir() const override { return dir_; }
  void emit_event(std::string_view name, const nlohmann::json& payload) const override {
    std::lock_guard lock(relay_->mutex);
    if (relay_->app) relay_->app->emit(std::string(name), Json(payload));
  }

 private:
  std::optional<Path> dir_;
  std::shared_ptr<SyncEventRelay> relay_;
};

// The planes every cycle runs besides the notes, fresh for each cycle, in
// cycle order: the agent's planes, the retired items keys (before the
// attachments, which open blobs with them), the attachments, then the
// settings stage (after the catalog planes, before the notes).
struct CyclePlanes {
  std::vector<std::unique_ptr<sync::CyclePlane>> owned = sync::make_ai_planes();
  sync::RetiredKeysPlane retired_keys;
  sync::AttachmentsPlane attachments;
  sync::SettingsPlane settings;
  std::vector<sync::CyclePlane*> list() {
    std::vector<sync::CyclePlane*> out;
    for (const auto& p : owned) out.push_back(p.get());
    out.push_back(&retired_keys);
    out.push_back(&attachments);
    out.push_back(&settings);
    return out;
  }
};

uint8_t outcome_code(const sync::CycleOutcome& o) {
  using F = sync::CycleOutcome::Form;
  if (o.form == F::Completed) return sync::kOutcomeCompleted;
  if (o.form == F::Failed) return static_cast<uint8_t>(o.kind);
  return sync::kOutcomeNotRun;
}

// "sync://changed": the changed notes, or their number.
void emit_changed(const VaultPathProvider& paths, const sync::CycleReport& r) {
  const auto& b = r.body;
  uint64_t first = b.applied_count + b.merged_note_ids.size();
  uint64_t second = b.notes_quarantined;
  if (first == 0 && second == 0) return;
  if (!b.applied_note_ids.empty() && second == 0) paths.emit_event("sync://changed", nlohmann::json(b.applied_note_ids));
  else paths.emit_event("sync://changed", nlohmann::json(static_cast<uint32_t>(first)));
}

// Whether the vault at `root` holds changes made here that wait to go out:
// one walk of its headers on a pool thread. With the vault unlocked its
// sealed stores count too (their sync ids come from its keys).
asio::awaitable<bool> holds_unsent_changes(Path root, const VaultRuntimeState* state) {
  std::shared_ptr<const ActiveVault> vault;
  if (state)
    if (auto active = state->slots.active_vault()) vault = std::make_shared<const ActiveVault>(std::move(*active));
  std::move_only_function<asio::awaitable<bool>()> walk = [root = std::move(root), vault = std::move(vault)] {
    return sync::holds_unsent_changes(local_vault_io(), root, vault.get());
  };
  auto joined = co_await run_blocking_inline<bool>(std::move(walk));
  co_return joined && *joined;
}

asio::awaitable<bool> active_vault_holds_unsent_changes(const VaultPathProvider& paths, VaultRuntimeState& state) {
  auto root = resolve_vault_root_io(paths, state.slots.active_id());
  if (!root) co_return false;
  co_return co_await holds_unsent_changes(*root, &state);
}

struct LoopSetup {
  std::shared_ptr<SyncEventRelay> relay;
  std::shared_ptr<UnlockHandles> handles;
  std::shared_ptr<SyncChangeCounter> changes;
  std::shared_ptr<FocusCounter> focus;
  std::shared_ptr<sync::ReportedSyncStatus> status;
  std::optional<Path> app_data;
  std::shared_ptr<HostClock> clock;  // the loop's time, so a test can drive it
};

asio::awaitable<void> sync_background_loop(LoopSetup s) {
  LoopPaths paths(s.app_data, s.relay);
  sync::LoopControl control;
  sync::LoopDecider decider;
  auto loop_ms = [&] { return s.clock->monotonic_ms(); };
  uint64_t seen_changes = 0, seen_focus = 0, seen_pokes = 0;
  for (;;) {
    std::shared_ptr<sync::PokeCounter> pokes;
    std::shared_ptr<live::LiveRegistry> live_sessions;
    {
      std::lock_guard lock(s.relay->mutex);
      if (!s.relay->app) co_return;
      pokes = s.relay->app->state<sync::PokeCounter>();
      live_sessions = s.relay->app->state<live::LiveRegistry>();
    }
    const uint64_t now = loop_ms();
    sync::LoopSignals sig;
    sig.vault_available = s.handles && s.handles->state && s.handles->state->slots.active_id().has_value();
    if (s.changes) {
      uint64_t v = s.changes->value.load();
      sig.local_change = v != seen_changes;
      seen_changes = v;
    }
    if (s.focus) {
      uint64_t v = s.focus->value.load();
      sig.focus = v != seen_focus;
      seen_focus = v;
    }
    if (pokes) {
      uint64_t v = pokes->value.load();
      sig.poke = v != seen_pokes;
      seen_pokes = v;
    }
    sig.hold_active = sync::verify_hold_active(sync::verify_hold_state(), paths.now_unix_ms());
    uint8_t trigger = decider.tick(control, sig, now);
    if (trigger == 1 && co_await active_vault_holds_unsent_changes(paths, *s.handles->state)) {
      // Read again after the walk: a verify hold begun while it ran keeps
      // back what it found, as it keeps back a debounced run.
      const bool held = sync::verify_hold_active(sync::verify_hold_state(), paths.now_unix_ms());
      trigger = sync::push_waiting_changes(control, trigger, held, now);
    }
    // Under way from here, so a status read from now on waits for this run;
    // and a verify hold begun since the signals were read keeps back its
    // debounced part, as one in force at the tick does.
    std::optional<sync::ReportedSyncStatus::Running> running;
    if (trigger != 0) {
      running.emplace(s.status.get());
      trigger = sync::keep_back_held_push(
          control, trigger, sync::verify_hold_active(sync::verify_hold_state(), paths.now_unix_ms()), now);
    }
    if (trigger != 0) {
      if (s.status) s.status->set_syncing();
      paths.emit_event("sync://status-changed", nullptr);
      CyclePlanes planes;
      sync::CycleHost host{paths, local_vault_io(), *s.handles->state, s.handles->hooks, planes.list(), live_sessions};
      auto outcome = co_await sync::run_sync_cycle(host, (trigger & 2) != 0);
      sync::record_cycle_outcome(control, trigger, outcome_code(outcome), loop_ms());
      if (outcome.form == sync::CycleOutcome::Form::Completed) {
        if (s.status) {
          if (outcome.report.pull_only_reason) s.status->set_uploads_blocked(*outcome.report.pull_only_reason);
          else if (auto unopened = sync::unopened_server_copies_detail(outcome.report.body.refused_note_ids))
            s.status->set_error(*unopened);
          else s.status->set_idle();
        }
        emit_changed(paths, outcome.report);
        paths.emit_event("sync://status-changed", nullptr);
      } else if (outcome.form == sync::CycleOutcome::Form::Failed) {
        emit_changed(paths, outcome.report);  // what it wrote before it failed
        if (s.status) s.status->set_error(std::string(sync::cycle_error_kind_name(outcome.kind)));
        paths.emit_event("sync://status-changed", nullptr);
      } else if (s.status) {
        s.status->set_idle();
      }
    }
    running.reset();
    co_await s.clock->wait_until(loop_ms() + 1000);
  }
}

// ---- commands

struct Root {
  Path root;
  std::shared_ptr<UnlockHandles> handles;
};

std::optional<Root> vault_root(CommandCall& call) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) return std::nullopt;
  auto root = vault_root_or_default(*handles->paths, handles->state->slots.active_id());
  if (!root) return std::nullopt;
  return Root{*root, handles};
}

std::optional<notes::NoteKeys> unlocked_keys(UnlockHandles& h) {
  auto av = h.state->slots.active_vault();
  if (!av) return std::nullopt;
  return notes::NoteKeys{av->items_key.copy(), av->meta_vault_id.bytes};
}

}  // namespace

std::optional<sync::CycleOutcome> sync_cycle_now(CommandCall& call) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) return std::nullopt;
  CyclePlanes planes;
  sync::CycleHost host{*handles->paths, local_vault_io(), *handles->state, handles->hooks,
                       planes.list(),   call.app.state<live::LiveRegistry>()};
  return run_to_end(sync::run_sync_cycle(host, true));
}

std::optional<sync::ServedDeletions> sync_served_deletions(CommandCall& call) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) return sync::ServedDeletions{};
  CyclePlanes planes;
  sync::CycleHost host{*handles->paths, local_vault_io(), *handles->state, handles->hooks,
                       planes.list(),   call.app.state<live::LiveRegistry>()};
  return run_to_end(sync::served_deletions_on_record(host));
}

namespace {

CommandResult sync_now(CommandCall& call) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles || !handles->state || !handles->paths) return ok(Json{{"state", "not_enrolled"}});
  DesktopPathProvider& paths = *handles->paths;
  auto outcome = *sync_cycle_now(call);
  auto status = call.app.state<sync::ReportedSyncStatus>();
  sync::SyncStatus answer;
  using F = sync::CycleOutcome::Form;
  if (outcome.form == F::NotConfigured) {
    answer.state = "disabled";
  } else if (outcome.form == F::NotReady) {
    answer.state = "not_enrolled";
    if (auto root = vault_root_or_default(paths, handles->state->slots.active_id())) {
      auto token = run_to_end(sync::load_sync_token(local_vault_io(), *root));
      bool has_token = token && *token;
      auto state = run_to_end(sync::load_sync_state(local_vault_io(), *root));
      if (state && state->device_id_hex && !has_token) answer.state = "pending";
    }
  } else if (outcome.form == F::Completed) {
    emit_changed(paths, outcome.report);
    if (outcome.report.pull_only_reason) {
      // Only this answer carries a stamp: an idle one leaves the file unread.
      auto stamps = run_to_end(sync::cycle_precheck(paths, local_vault_io(), *handles->state));
      if (status) status->set_uploads_blocked(*outcome.report.pull_only_reason);
      paths.emit_event("sync://status-changed", nullptr);
      return ok(Json(sync::build_cycle_status(outcome.report.pull_only_reason, stamps.last_upload_at_ms)));
    } else if (auto unopened = sync::unopened_server_copies_detail(outcome.report.body.refused_note_ids)) {
      auto stamps = run_to_end(sync::cycle_precheck(paths, local_vault_io(), *handles->state));
      answer = {"error", *unopened, stamps.last_success_at_ms, {}, {}};
      if (status) status->set_error(*unopened);
    } else {
      if (status) status->set_idle();
      paths.emit_event("sync://status-changed", nullptr);
      return ok(Json(sync::build_cycle_status(std::nullopt, std::nullopt)));
    }
  } else {
    if (outcome.form == F::Failed) emit_changed(paths, outcome.report);  // what it wrote before it failed
    auto stamps = run_to_end(sync::cycle_precheck(paths, local_vault_io(), *handles->state));
    answer = {"error", std::string(sync::cycle_error_kind_name(outcome.kind)), stamps.last_success_at_ms, {}, {}};
    if (status) status->set_error(*answer.detail);
  }
  paths.emit_event("sync://status-changed", nullptr);
  return ok(Json(sync::sync_status_json(answer)));
}

// Whether the person's sign-in record holds a token; an unreadable record
// holds none.
asio::awaitable<bool> holds_person_token(const VaultPathProvider& paths) {
  auto path = sync::person_auth_file(paths);
  if (!path) co_return false;
  auto loaded = co_await sync::load_person_auth(local_vault_io(), *path);
  if (!loaded || !*loaded) co_return false;
  sync::PersonAuth& auth = **loaded;
  const bool held = !auth.token_hex.empty();
  secure_wipe(auth.token_hex.data(), auth.token_hex.size());
  if (auth.device_secret_hex) secure_wipe(auth.device_secret_hex->data(), auth.device_secret_hex->size());
  co_return held;
}

CommandResult sync_status(CommandCall& call) {
  auto status = call.app.state<sync::ReportedSyncStatus>();
  sync::ReportedSyncStatus::Value reported = status ? status->snapshot() : sync::ReportedSyncStatus::Value{};
  DesktopPathProvider paths(call.app);
  auto config_path = run_to_end(sync::sync_config_path(paths, local_vault_io()));
  if (!config_path) {
    sync::log_reported_status(std::nullopt);
    return fail(Json(sync::sync_config_error_json(config_path.error())));
  }
  auto config = run_to_end(sync::load_sync_config(local_vault_io(), *config_path));
  if (!config) {
    sync::log_reported_status(std::nullopt);
    return fail(Json(sync::sync_config_error_json(config.error())));
  }
  bool has_token = false, has_device = false, person_token = false;
  uint32_t conflicts = 0;
  std::optional<uint64_t> success, upload;
  std::optional<std::string> unfinished;
  const auto r = vault_root(call);
  if (r) {
    auto token = run_to_end(sync::load_sync_token(local_vault_io(), r->root));
    has_token = token && *token;
    if (auto state = run_to_end(sync::load_sync_state(local_vault_io(), r->root))) {
      has_device = state->device_id_hex.has_value();
      unfinished = sync::unfinished_removals_detail(state->unfinished_removals);
      success = state->last_success_at_ms;
      upload = state->last_upload_at_ms;
      // A vault in a person's namespace syncs on the person's token.
      if (state->namespace_hex) person_token = run_to_end(holds_person_token(paths));
    }
    conflicts = static_cast<uint32_t>(run_to_end(sync::list_pending_conflicts(local_vault_io(), r->root)).size());
  }
  const bool enrolled = has_token || person_token, known = person_token || has_device;
  sync::SyncStatus base;
  if (!config->endpoint_url) base.state = "disabled";
  else if (enrolled && known) base.state = "idle";
  else if (known) base.state = "pending";
  else base.state = "not_enrolled";
  sync::SyncStatus combined = sync::combine_status(base, reported, conflicts, success, upload);
  // A removal cut before its rotation committed: the member is off the
  // server yet still listed, until the person removes it again.
  if (unfinished && (combined.state == "idle" || combined.state == "conflicts"))
    combined = {"error", unfinished, success, {}, {}};
  // Changes made here that have not gone out yet (kept from before a
  // restart, waiting for the debounce, a verify hold or a loop that has not
  // ticked yet): the loop sends them, and nothing is idle until it has.
  if (r && combined.state == "idle" && run_to_end(holds_unsent_changes(r->root, r->handles->state.get())))
    combined = {"syncing", {}, {}, {}, {}};
  sync::log_reported_status(combined);
  return ok(Json(sync::sync_status_json(combined)));
}

CommandResult head_fingerprint(CommandCall& call) {
  auto r = vault_root(call);
  if (!r) return kind("Internal");
  auto state = run_to_end(sync::load_sync_state(local_vault_io(), r->root));
  if (!state) return kind("Internal");
  if (state->vv_log.empty()) return ok(nullptr);
  auto text = sync::format_head_fingerprint(state->vv_log.back().head_id_hex);
  if (!text) return kind("Internal");
  return ok(*text);
}

// Never an error record: an unresolvable vault root answers null.
CommandResult vault_doctor(CommandCall& call) {
  auto r = vault_root(call);
  if (!r) return ok(nullptr);
  return ok(run_to_end(sync::run_vault_doctor(*r->handles->paths, local_vault_io(), r->root, *r->handles->state)));
}

CommandResult mark_tombstone(CommandCall& call) {
  auto r = vault_root(call);
  if (!r) return kind("Internal");
  auto id = arg_string(call, "noteIdHex");
  if (!id) return fail(id.error());
  if (!parse_hex_16(*id)) return kind("BadRequest");
  std::string lower = *id;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!run_to_end(sync::add_note_tombstone(local_vault_io(), r->root, lower))) return kind("Internal");
  return ok(nullptr);
}

// Conflict ids are matched in the lowercase form the cycle writes. A text
// that is no id answers none; a missing or ill-typed argument is the
// framework's argument failure.
Result<std::optional<std::string>, Json> conflict_id(CommandCall& call) {
  auto id = TRY(arg_string(call, "originalIdHex"));
  if (!parse_hex_16(id)) return std::optional<std::string>{};
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::optional<std::string>(std::move(id));
}

CommandResult pending_conflicts(CommandCall& call) {
  auto r = vault_root(call);
  if (!r) return kind("Internal");
  Json list = Json::array();
  for (const auto& s : run_to_end(sync::list_pending_conflicts(local_vault_io(), r->root))) list.push_back(s);
  return ok(list);
}

std::optional<std::string> open_text(UnlockHandles& h, const Bytes& record, const notes::NoteId& id) {
  auto keys = unlocked_keys(h);
  if (!keys) return std::nullopt;
  auto job = [k = std::move(*keys), record, id]() mutable {
    return attachments::decode_sync_note_text_job(std::move(record), id, std::move(k.items_key), k.items_key_id);
  };
  auto joined = run_to_end(run_blocking(std::move(job)));
  if (!joined || !*joined) return std::nullopt;
  return std::move(**joined);
}

CommandResult take_conflict(CommandCall& call) {
  auto arg = conflict_id(call);
  if (!arg) return fail(std::move(arg.error()));
  auto r = vault_root(call);
  if (!r) return kind("Internal");
  const auto& id = *arg;
  if (!id) return kind("BadRequest");
  auto bytes = run_to_end(local_vault_io().read(sync::conflicts_dir(r->root) / (*id + ".zuv")));
  if (!bytes) return kind("BadRequest");
  auto text = open_text(*r->handles, *bytes, *parse_hex_16(*id));
  if (!text) return kind("Internal");
  return ok(*text);
}

CommandResult resolve_conflict(CommandCall& call) {
  auto arg = conflict_id(call);
  if (!arg) return fail(std::move(arg.error()));
  auto r = vault_root(call);
  if (!r) return kind("Internal");
  const auto& id = *arg;
  if (!id) return kind("BadRequest");
  // Between cycles: one under way read the note's record before the resolve
  // and would set the note aside again beside the server's copy.
  auto between_cycles = run_to_end(sync::sync_cycle_lock().lock());
  const Path dir = sync::conflicts_dir(r->root);
  auto meta = run_to_end(local_vault_io().read(dir / (*id + ".meta")));
  if (meta) {
    std::string text(meta->begin(), meta->end());
    if (is_valid_utf8(text)) {
      // The version line, then the nonce line alone: any lines after it
      // are no part of the nonce.
      const size_t end_first = text.find('\n');
      std::string first = text.substr(0, end_first);
      std::string nonce;
      if (end_first != std::string::npos) {
        const size_t end_second = text.find('\n', end_first + 1);
        nonce = text.substr(end_first + 1, end_second == std::string::npos ? std::string::npos : end_second - end_first - 1);
      }
      auto version = http::parse_decimal_u64(first);
      if (!version) return kind("Internal");
      // The note now stands on the copy set aside. A record that already
      // names that copy (a cycle since took it, as an open live session
      // does with a deletion) keeps the document heads it holds: without
      // them a file the session sealed again looks edited, and its next
      // cycle would push it over a newer copy as a change made here.
      auto updated = run_to_end(sync::update_sync_state(local_vault_io(), r->root, [&](sync::SyncState& s) {
        auto held = s.blobs.find(*id);
        if (held != s.blobs.end() && held->second.version == *version && held->second.content_nonce_hex == nonce)
          return false;
        s.blobs[*id] = sync::BlobSyncState{nonce, {}, *version};
        return true;
      }));
      if (!updated) return kind("Internal");
    }
  }
  (void)run_to_end(local_vault_io().remove_file(dir / (*id + ".zuv")));
  (void)run_to_end(local_vault_io().remove_file(dir / (*id + ".meta")));
  // The note kept here now goes out over the server's copy, as a local
  // change does.
  note_local_sync_change(call.app);
  return ok(nullptr);
}

CommandResult list_quarantine(CommandCall& call) {
  auto r = vault_root(call);
  if (!r) return kind("Internal");
  const Path dir = sync::quarantine_dir(r->root);
  std::vector<std::string> names;
  if (auto entries = run_to_end(local_vault_io().list_dir(dir)))
    for (const auto& e : *entries)
      if (sync::note_id_from_file_name(e.name)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  Json rows = Json::array();
  for (const auto& n : names) {
    std::error_code ec;
    auto size = std::filesystem::file_size(dir / n, ec);
    Json row = Json::object();
    row["file_name"] = n;
    row["note_id_hex"] = n.substr(0, 36);
    row["size"] = ec ? 0 : size;
    auto modified = run_to_end(local_vault_io().modified_ms(dir / n));
    row["modified_epoch_ms"] = nullptr;
    if (modified)
      if (auto* ms = std::get_if<uint64_t>(&*modified)) row["modified_epoch_ms"] = *ms;
    rows.push_back(row);
  }
  return ok(rows);
}

Result<std::string, std::string> read_quarantined(const Root& r, const std::string& name) {
  auto text = run_to_end(sync::read_quarantined_file(local_vault_io(), r.root, *r.handles->state, name));
  if (!text) return std::unexpected(std::string(sync::sync_command_error_name(text.error())));
  return std::move(*text);
}

CommandResult read_quarantine(CommandCall& call) {
  auto file = arg_string(call, "fileName");
  if (!file) return fail(file.error());
  auto r = vault_root(call);
  if (!r) return kind("Internal");
  auto text = read_quarantined(*r, *file);
  if (!text) return kind(text.error());
  return ok(*text);
}

CommandResult restore_quarantine(CommandCall& call) {
  auto file = arg_string(call, "fileName");
  if (!file) return fail(file.error());
  auto r = vault_root(call);
  if (!r) return kind("Internal");
  if (!resolve_notes_dir(r->root)) return kind("Internal");
  auto text = read_quarantined(*r, *file);
  if (!text) return kind(text.error());
  auto state = r->handles->state;
  notes::NotesContext ctx{*r->handles->state, r->handles->hooks, local_vault_io(), *r->handles->paths, {}, {},
                          [state](const Path& root) { return prefs::read_prefs_if_readable(root, *state); },
                          vault_indices::note_calendar_entry};
  auto created = run_to_end(notes::write_new_note(ctx, *text));
  if (!created) {
    secure_wipe(text->data(), text->size());
    return kind("Internal");
  }
  // The file leaves the quarantine before the note is announced. A note
  // whose file could not be removed is in the vault all the same, so it is
  // still indexed and counted before the failure is answered.
  const bool removed = run_to_end(local_vault_io().remove_file(sync::quarantine_dir(r->root) / *file)).has_value();
  run_to_end(notes::announce_new_note(ctx, *created, *text));
  secure_wipe(text->data(), text->size());
  if (!removed) return kind("Internal");
  return ok(*created);
}

// A read-only view: a root that does not resolve is a vault never published.
CommandResult published_state(CommandCall& call) {
  auto r = vault_root(call);
  if (!r) return ok(Json(sync::published_state_json({})));
  return ok(Json(sync::published_state_json(run_to_end(sync::published_state(local_vault_io(), r->root)))));
}

CommandResult delete_quarantine(CommandCall& call) {
  auto r = vault_root(call);
  if (!r) return kind("Internal");
  if (!r->handles->state->slots.active_vault()) return kind("Internal");
  auto file = arg_string(call, "fileName");
  if (!file) return fail(file.error());
  if (!sync::note_id_from_file_name(*file)) return kind("BadRequest");
  if (!run_to_end(local_vault_io().remove_file(sync::quarantine_dir(r->root) / *file)))
    return kind("Internal");
  return ok(nullptr);
}

CommandResult unsynced_edits(CommandCall& call) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles || !handles->state) return ok(Json(sync::unsynced_edits_json({})));
  DesktopPathProvider paths(call.app);
  auto edits = run_to_end(sync::unsynced_edits(paths, local_vault_io(), *handles->state));
  if (!edits) return fail(Json(sync::sync_config_error_json(edits.error())));
  return ok(Json(sync::unsynced_edits_json(*edits)));
}

CommandResult materialisation_progress() {
  return ok(Json::parse(sync::progress_counts_json(sync::reconcile_progress_snapshot())));
}

CommandResult reset_local(CommandCall& call) {
  auto handles = call.app.state<UnlockHandles>();
  if (!handles || !handles->state) return kind("Internal");
  DesktopPathProvider paths(call.app);
  auto root = resolve_vault_root_io(paths, handles->state->slots.active_id());
  if (!root) return kind("Internal");
  if (!run_to_end(sync::reset_local_sync(local_vault_io(), *root))) return kind("Internal");
  paths.emit_event("sync://enrollment-changed", nullptr);
  return ok(nullptr);
}

// The cycle lock is held for a whole cycle; a re-key waits this long and
// otherwise leaves the upload to the next cycle.
constexpr std::chrono::seconds kRepublishWait{10};

class SyncRekeyRole final : public RekeyRole {
 public:
  explicit SyncRekeyRole(const VaultPathProvider& paths) : paths_(paths) {}
  asio::awaitable<void> keep_replaced_vault_meta(const std::filesystem::path& root,
                                                 const std::string& replaced_hex) override {
    auto kept = co_await sync::keep_replaced_vault_meta(local_vault_io(), root, replaced_hex);
    if (!kept)
      log_event(LogLevel::Warn, "zuvo_desktop_lib::sync",
                {{"message", "the record a re-key replaced could not be kept as the sync baseline"},
                 {"stage", "keep_replaced_vault_meta"},
                 {"error", sync::sync_state_error_name(kept.error())}});
  }
  asio::awaitable<void> republish_vault_meta(const std::filesystem::path& root) override {
    auto outcome = co_await sync::republish_vault_meta(paths_, local_vault_io(), root, kRepublishWait);
    if (outcome == sync::RepublishOutcome::LockBusy || outcome == sync::RepublishOutcome::Refused)
      log_event(LogLevel::Warn, "zuvo_desktop_lib::sync",
                {{"message", "the new vault.meta waits for the next sync cycle"}, {"stage", "republish_vault_meta"},
                 {"outcome", outcome == sync::RepublishOutcome::LockBusy ? "lock_busy" : "refused"}});
  }

 private:
  const VaultPathProvider& paths_;
};

// The cycle, conflict and quarantine commands of the sync plug-in.
constexpr CommandEntry<CallHandler> kCycleCommands[] = {
    {"sync_now", sync_now},
    {"sync_status", sync_status},
    {"sync_head_fingerprint", head_fingerprint},
    {"sync_vault_doctor", vault_doctor},
    {"sync_mark_tombstone", mark_tombstone},
    {"sync_pending_conflicts", pending_conflicts},
    {"sync_take_conflict", take_conflict},
    {"sync_resolve_conflict", resolve_conflict},
    {"sync_list_quarantine", list_quarantine},
    {"sync_read_quarantine", read_quarantine},
    {"sync_restore_quarantine", restore_quarantine},
    {"sync_delete_quarantine", delete_quarantine},
    {"sync_published_state", published_state},
    {"sync_unsynced_edits", unsynced_edits},
    {"sync_materialisation_progress", [](CommandCall&) { return materialisation_progress(); }},
    {"sync_reset_local", reset_local},
};

}  // namespace

std::shared_ptr<RekeyRole> sync_rekey_role(const VaultPathProvider& paths) {
  return std::make_shared<SyncRekeyRole>(paths);
}

std::shared_ptr<SyncEventRelay> sync_event_relay(App& app) {
  if (auto r = app.state<SyncEventRelay>()) return r;
  auto relay = std::make_shared<SyncEventRelay>();
  relay->app = &app;
  app.manage(relay);
  return relay;
}

void register_sync_run_status(App& app) { app.manage(std::make_shared<sync::ReportedSyncStatus>()); }

void start_sync_background_loop(App& app) {
  LoopSetup s;
  s.relay = sync_event_relay(app);
  auto handles = app.state<UnlockHandles>();
  if (!handles) return;
  s.handles = handles;
  s.changes = app.state<SyncChangeCounter>();
  s.focus = app.state<FocusCounter>();
  s.status = app.state<sync::ReportedSyncStatus>();
  s.app_data = app.folders().app_data;
  s.clock = host_clock(app);
  s.clock->task_started();
  asio::co_spawn(core_io(), sync_background_loop(std::move(s)), asio::detached);
}

void note_local_sync_change(App& app) {
  if (auto changes = app.state<SyncChangeCounter>()) changes->value.fetch_add(1);
}

std::optional<CommandResult> sync_cycle_command(CommandCall& call) { return run_from_table(kCycleCommands, call); }

std::vector<std::string_view> sync_cycle_command_names() { return command_names(kCycleCommands); }

}  // namespace zuvo::desktop
