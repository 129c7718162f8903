/*
 * Runs a Markdown export as two blocking jobs and turns its progress and results into JSON for the
 * interface. vault_export_markdown builds the progress channel and the sink, then awaits
 * run_export, which takes the auth permit, clears the cancel flag and starts the first job. That
 * job picks the Unlocked slot under the slot table's write lock, copies its keys and walks the
 * notes into a staging folder. The second job, outside that lock, copies the attachments and moves
 * the staging folder to the destination. vault_export_cancel may be called meanwhile; it reaches
 * the jobs through the shared flag in ExportRuntime.
 */
#include "core/plugins/export/commands.h"

#include "core/log.h"
#include "core/progress_forwarder.h"
#include "core/task.h"
#include "core/vault_io.h"
#include "format/export_file.h"
#include "format/export_naming.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::exporting {
namespace fs = std::filesystem;
namespace {

using K = VaultExportErrorKind;

// What the first job hands to the second: its outcome and the key copies.
struct FirstPhase {
  ExportOutcome outcome;
  fs::path vault_root;
  Key32 items_key;
  MetaVaultId items_key_id{};
};

// False also when the file cannot be read; vault_export and the walk look at "vault.meta" again
// and report such a failure themselves.
bool meta_is_v2_family(const fs::path& vault_root) {
  auto bytes = fs_sync::read_file(vault_root / "vault.meta");
  return bytes && vault_meta_is_v2_family(*bytes);
}

// Under the slot table's write lock: the Unlocked slot's keys, then the walk.
Result<FirstPhase, VaultExportError> first_phase(SlotMap& slots, const fs::path& base,
                                                 const std::optional<VaultId>& requested, const fs::path& destination,
                                                 const std::optional<std::vector<std::string>>& scope,
                                                 const ExportProgressSink& sink) {
  const auto active = smallest_slot_of_kind(slots, SlotKind::Unlocked);
  if (!active) {
    log_event(LogLevel::Debug, kCommandsTarget,
              {{"message", "vault_export rejected: no unlocked vault"}, {"stage", "slot_check"},
               {"outcome", "vault_locked"}});
    return std::unexpected(VaultExportError{K::VaultNotUnlocked});
  }
  // The keys are the Unlocked vault's: another vault's folder is never
  // walked with them.
  if (requested && *requested != *active) {
    log_event(LogLevel::Debug, kCommandsTarget,
              {{"message", "vault_export rejected: the named vault is not the unlocked one"}, {"stage", "slot_check"},
               {"outcome", "vault_mismatch"}});
    return std::unexpected(VaultExportError{K::VaultNotUnlocked});
  }
  const auto& slot = std::get<UnlockedSlot>(slots.at(*active));
  ExportRequest rq;
  rq.vault_root = vault_root_in(base, *active);
  rq.protected_roots = {base, rq.vault_root};
  rq.destination = destination;
  rq.scope = scope;
  // A copy, because the attachment job uses the key after the slot table's lock is released, when
  // the slot may already have changed.
  rq.items_key = slot.items_key.copy();
  rq.items_key_id = slot.meta_vault_id;
  rq.tier = slot_key_tier(slot);
  rq.v2_labels = meta_is_v2_family(rq.vault_root);
  auto outcome = vault_export(rq, sink);
  if (!outcome) return std::unexpected(outcome.error());
  return FirstPhase{std::move(*outcome), rq.vault_root, std::move(rq.items_key), rq.items_key_id};
}

// Steps from the permit on; the permit is held until the answer.
asio::awaitable<Result<ExportSummary, VaultExportError>> run_export(VaultRuntimeState& state, fs::path base,
                                                                   std::optional<VaultId> requested,
                                                                   fs::path destination,
                                                                   std::optional<std::vector<std::string>> scope,
                                                                   ExportProgressSink sink) {
  // Taken without waiting: when no permit is free the export is refused at once. As a local of the
  // coroutine it covers both jobs.
  auto permit = state.auth_permits.try_take();
  if (!permit) co_return std::unexpected(VaultExportError{K::AuthOperationInProgress});
  // Comes after the permit: a refused call must not clear the flag, or it would undo a cancel just
  // requested for the run that holds the permit.
  sink.reset();
  auto first = [&state, base, requested, destination, scope, sink] {
    return state.slots.with_write(
        [&](SlotMap& slots) { return first_phase(slots, base, requested, destination, scope, sink); });
  };
  auto phase1 = co_await run_blocking(std::move(first));
  if (!phase1) {
    // No outcome came back, so the staging path is worked out again from the destination. It
    // depends on that and the process id alone, so it names the folder the job would have made.
    if (auto staging = export_staging_path(destination)) remove_dir_tree_quiet(*staging);
    co_return std::unexpected(VaultExportError{K::JoinFailure});
  }
  if (!*phase1) co_return std::unexpected(phase1->error());
  // Copied before the first phase's value is moved into the next job; the failure branch below
  // still needs it.
  const fs::path staging = (*phase1)->outcome.staging;
  // Declared mutable so that the outcome can be moved out of the captured phase.
  auto second = [p = std::move(**phase1), sink]() mutable {
    return export_attachment(std::move(p.outcome), p.vault_root, p.items_key, p.items_key_id, sink);
  };
  auto phase2 = co_await run_blocking(std::move(second));
  if (!phase2) {
    remove_dir_tree_quiet(staging);
    co_return std::unexpected(VaultExportError{K::JoinFailure});
  }
  co_return std::move(*phase2);
}

}  // namespace

asio::awaitable<Result<ExportSummary, VaultExportError>> vault_export_markdown(ExportContext& ctx,
                                                                              std::optional<std::string> vault_id,
                                                                              std::string destination_text,
                                                                              std::optional<std::string> scope_text) {
  const std::optional<VaultId> requested = parse_vault_id(vault_id);
  const std::optional<Path> base = ctx.paths.base_dir();
  if (!base) co_return std::unexpected(VaultExportError{K::Io});
  const fs::path destination(destination_text);

  auto channel = std::make_shared<ProgressForwarder<ExportProgress>>([emit = ctx.emit](const ExportProgress& p) {
    nlohmann::ordered_json payload;
    payload["done"] = p.done;
    payload["total"] = p.total;
    payload["phase"] = p.phase;
    if (emit) emit(kProgressEvent, payload);
  });
  // The sink holds the forwarder weakly: once the forwarder is gone, a late report from a job's
  // copy of the sink is dropped instead of keeping it alive.
  std::weak_ptr<ProgressForwarder<ExportProgress>> weak = channel;
  ExportProgressSink sink([weak](const ExportProgress& p) {
    if (auto c = weak.lock()) c->push(p);
  }, ctx.runtime.cancel);

  auto outcome = co_await run_export(ctx.state, *base, requested, destination, parse_export_scope(scope_text), sink);
  sink.release();
  channel->close();

  if (!outcome) {
    log_event(LogLevel::Warn, kCommandsTarget,
              {{"message", "vault markdown export failed"}, {"stage", "vault_export_markdown"},
               {"error_kind", vault_export_error_name(outcome.error().kind)}});
    co_return outcome;
  }
  const ExportSummary& s = *outcome;
  // Counts go to the log, but no titles, paths or folder names.
  log_event(LogLevel::Info, kCommandsTarget,
            {{"message", "vault markdown export published"}, {"event", "vault_exported_markdown"},
             {"notes", std::to_string(s.notes)}, {"attachments", std::to_string(s.attachments)},
             {"folders", std::to_string(s.folders)}, {"excluded_trashed", std::to_string(s.excluded_trashed)},
             {"excluded_snapshots", std::to_string(s.excluded_snapshots)}});
  co_return outcome;
}

// Takes effect at the next check_cancelled of the running jobs. With no run active the flag stays
// set until the next run_export clears it, so an old cancel does not stop a later export.
void vault_export_cancel(ExportRuntime& runtime) {
  runtime.cancel->store(true, std::memory_order_relaxed);
  log_event(LogLevel::Info, kCommandsTarget, {{"event", "vault_export_cancel_requested"}});
}

nlohmann::ordered_json export_summary_json(const ExportSummary& s) {
  nlohmann::ordered_json j;
  j["notes"] = s.notes;
  j["attachments"] = s.attachments;
  j["folders"] = s.folders;
  j["excluded_trashed"] = s.excluded_trashed;
  j["excluded_snapshots"] = s.excluded_snapshots;
  j["failed"] = s.failed;
  j["trashed"] = s.trashed;
  j["snapshots"] = s.snapshots;
  return j;
}

nlohmann::ordered_json vault_export_error_json(const VaultExportError& e) {
  nlohmann::ordered_json j;
  j["kind"] = vault_export_error_name(e.kind);
  // The detail is tied to Io: errors of other kinds carry an `io` value that says nothing about
  // them.
  if (e.kind == K::Io) j["detail"] = {{"io_error_kind", io_failure_kind_name(e.io)}};
  return j;
}

}  // namespace zuvo::exporting
