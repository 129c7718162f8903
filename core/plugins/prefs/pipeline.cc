// The one read-modify-write of the preferences document.
#include "core/plugins/prefs/pipeline.h"

#include <algorithm>

#include "core/log.h"
#include "core/plugins/prefs/document.h"
#include "core/plugins/prefs/guards.h"
#include "core/plugins/prefs/view.h"
#include "core/session/state.h"
#include "core/singleton_quiesce.h"
#include "core/task.h"

#ifdef ZUVO_TEST_HOOKS
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#endif

namespace zuvo::prefs {

#ifdef ZUVO_TEST_HOOKS
asio::awaitable<void> test_hold(const char* setting_name, const std::string& field) {
  const char* setting = std::getenv(setting_name);
  if (!setting) co_return;
  const std::string_view s(setting);
  // The split is at the first colon, so the gate path may itself contain colons but the field name
  // may not.
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.substr(0, colon) != field) co_return;
  // The gate path is copied into the lambda, which therefore does not depend on the environment
  // text while it waits.
  auto hold = [gate = std::filesystem::path(std::string(s.substr(colon + 1)))] {
    // The marker is written before the first check of the gate, so a test that sees it knows the
    // run has reached this point.
    std::ofstream(gate.string() + ".held") << "held\n";
    std::error_code ec;
    while (!std::filesystem::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  };
  // The sleeping loop is handed to `run_blocking` instead of sleeping in the coroutine itself.
  co_await run_blocking(std::move(hold));
}
#endif

// log_event takes a fixed list; the events here have at most eight fields.
void log_prefs_event(LogLevel level, const LogFields& fields) {
  // The views borrow from `fields` and are used only before this function returns. Fields after
  // the eighth are dropped, so callers put the important ones first.
  std::pair<std::string_view, std::string_view> f[8];
  const size_t n = std::min<size_t>(fields.size(), 8);
  for (size_t i = 0; i < n; ++i) f[i] = {fields[i].first, fields[i].second};
  // The length of a braced list is fixed when compiled, hence one call for each count.
  switch (n) {
    case 0: log_event(level, kPrefsLogTarget, {}); break;
    case 1: log_event(level, kPrefsLogTarget, {f[0]}); break;
    case 2: log_event(level, kPrefsLogTarget, {f[0], f[1]}); break;
    case 3: log_event(level, kPrefsLogTarget, {f[0], f[1], f[2]}); break;
    case 4: log_event(level, kPrefsLogTarget, {f[0], f[1], f[2], f[3]}); break;
    case 5: log_event(level, kPrefsLogTarget, {f[0], f[1], f[2], f[3], f[4]}); break;
    case 6: log_event(level, kPrefsLogTarget, {f[0], f[1], f[2], f[3], f[4], f[5]}); break;
    case 7: log_event(level, kPrefsLogTarget, {f[0], f[1], f[2], f[3], f[4], f[5], f[6]}); break;
    default: log_event(level, kPrefsLogTarget, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]}); break;
  }
}

namespace {

// Used for the refusals that stop a run before it changes anything: a root of another vault and a
// document that could not be read. Other errors are only returned to the caller.
void log_refusal(std::string_view message, std::string_view reason) {
  log_event(LogLevel::Warn, kPrefsLogTarget,
            {{"message", message}, {"event", "prefs_write_refused"}, {"reason", reason}});
}

// Maps a failed probe to the writer's error; only `Io` carries a failure class along.
PrefsWriteError from_read(const PrefsReadError& e) {
  switch (e.kind) {
    case PrefsReadErrorKind::SlotNotUnlocked: return write_error(PrefsWriteErrorKind::SlotNotUnlocked);
    case PrefsReadErrorKind::Io: return write_error(PrefsWriteErrorKind::Io, e.io);
    case PrefsReadErrorKind::InvalidVaultMeta: return write_error(PrefsWriteErrorKind::InvalidVaultMeta);
  }
  // Reached only by a value outside the enum, which is reported as an unclassified I/O failure.
  return write_error(PrefsWriteErrorKind::Io, IoFailureKind::Other);
}

}  // namespace

// These texts become the "kind" of the serialized error, so changing one changes what readers of
// that JSON receive.
const char* name(PrefsWriteErrorKind kind) {
  switch (kind) {
    case PrefsWriteErrorKind::SlotNotUnlocked: return "SlotNotUnlocked";
    case PrefsWriteErrorKind::Io: return "Io";
    case PrefsWriteErrorKind::InvalidVaultMeta: return "InvalidVaultMeta";
    case PrefsWriteErrorKind::VaultTargetMismatch: return "VaultTargetMismatch";
    case PrefsWriteErrorKind::PrefsEncodeFailed: return "PrefsEncodeFailed";
    case PrefsWriteErrorKind::InvalidValue: return "InvalidValue";
    case PrefsWriteErrorKind::PrefsUnreadable: return "PrefsUnreadable";
  }
  return "Io";
}

// Drops `io` for every kind but `Io`. Errors are compared member by member, so a stray class would
// otherwise make two errors of the same kind unequal.
PrefsWriteError write_error(PrefsWriteErrorKind kind, std::optional<IoFailureKind> io) {
  return PrefsWriteError{kind, kind == PrefsWriteErrorKind::Io ? io : std::nullopt};
}

// The ordered object keeps insertion order, so "detail" is added before "kind" to come out first.
// An `Io` error without a class is written as `Other`.
nlohmann::ordered_json serialize_prefs_write_error(const PrefsWriteError& error) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (error.kind == PrefsWriteErrorKind::Io)
    j["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(error.io.value_or(IoFailureKind::Other)))}};
  j["kind"] = name(error.kind);
  return j;
}

// Takes no lock, so the active vault may change between this call and the write.
// `prefs_read_modify_write` compares the root with the active vault again under its guard.
Result<Path, PrefsWriteError> resolve_target_root(PrefsWriteContext& ctx) {
  auto root = resolve_vault_root_io(ctx.provider, ctx.state.slots.active_id());
  if (!root) return std::unexpected(write_error(PrefsWriteErrorKind::Io, classify_io_error(root.error())));
  return std::move(*root);
}

asio::awaitable<Result<PrefsWriteOutcome, PrefsWriteError>> prefs_read_modify_write(PrefsWriteContext& ctx, Path root,
                                                                                   PrefsWrite write) {
  // Held from before the read until after the write, so two runs cannot read the same document and
  // then overwrite each other's change.
  auto write_permit = co_await prefs_write_lock().lock();
  auto quiesce_permit = co_await quiesce_shared();

  // One lookup gives the active vault's id and key together, and its read
  // guard, held until the file is written: a lock or unlock of any vault
  // waits for this write rather than ending while it still seals and writes.
  auto keys = ctx.state.slots.active_vault(GuardHold::Keep);
  // A root resolved before the active vault changed is refused here, before this vault's key could
  // be used on another vault's file. When no vault is unlocked, the next check reports it.
  if (keys && keys->id != vault_id_for_root(root)) {
    log_refusal("prefs write targeted a vault that is not the active one", "vault_target_mismatch");
    co_return std::unexpected(write_error(PrefsWriteErrorKind::VaultTargetMismatch));
  }
  if (!keys) co_return std::unexpected(write_error(PrefsWriteErrorKind::SlotNotUnlocked));

  // The probe supplies the family and vault id, which go into deriving the subkey, opening the
  // file and sealing it again; all three must use the same values.
  auto probe = co_await probe_vault_generation(ctx.io, root / std::string(kVaultMetaFileName));
  if (!probe) co_return std::unexpected(from_read(probe.error()));
  Key32 subkey = singleton_subkey(keys->tier, probe->zuv_family, subkey_label::kPreferences);
  // The guard is moved out first so that `keys` can be dropped at once while the slot stays
  // guarded. From here on only the subkey is needed.
  std::optional<SlotReadGuard> guard(std::move(keys->guard));
  keys.reset();

  const Path prefs_path = root / std::string(kPrefsFileName);
  LoadedPrefs loaded = co_await load_prefs_or_defaults(ctx.io, prefs_path, subkey.span(), probe->vault_id);
  // A degraded load holds defaults in place of the stored document, so nothing may be written from
  // it. Any other status goes on, and the mutation receives it.
  if (loaded.load_status == PrefsLoadStatus::Degraded) {
    log_refusal("prefs write refused: the read degraded to defaults and writing would persist them",
                "prefs_unreadable");
    co_return std::unexpected(write_error(PrefsWriteErrorKind::PrefsUnreadable));
  }

  Prefs& document = loaded.document;
  // The copy must be taken before the mutation runs: the clock stamping and the check for synced
  // changes both compare against it.
  Prefs before = clone_prefs(document);
  // The provider key is key material: both copies are wiped however the run ends.
  struct KeyWipe {
    Prefs& a;
    Prefs& b;
    // `key_wipe` is declared after both documents, so its destructor runs before theirs and the
    // references are still valid. This covers early returns and exceptions too.
    ~KeyWipe() {
      wipe_provider_key(a);
      wipe_provider_key(b);
    }
  } key_wipe{document, before};
  // The mutation runs with the write lock and the slot guard held and edits the loaded document in
  // place. If it declines the write, its edits are discarded with that document.
  const MutationDecision decision = write.mutation(document, loaded.load_status);
  if (!decision.write) co_return PrefsWriteOutcome::NotWritten;

  if (decision.stamp_clocks) stamp_field_clocks(before, document, ctx.provider.now_unix_ms());
  // Follows the stamping, which can add clocks and so make the document larger, and comes before
  // sealing so that the shortened document is the one written.
  if (const uint64_t shed = shed_removal_clocks(document); shed > 0) {
    const std::string count = std::to_string(shed);
    log_event(LogLevel::Warn, kPrefsLogTarget,
              {{"message", "the prefs blob was over the plaintext cap; shed the oldest removal clocks to keep it writable"},
               {"stage", "prefs"},
               {"event", "retained_clocks_shed"},
               {"count", count},
               {"retained_clocks_shed", count}});
  }
  // Compared after stamping and shedding, so it judges the document as it will be stored. A change
  // outside the shared subset is still written but does not bump the change counter.
  const bool synced_change = shared_subset_bytes(document) != shared_subset_bytes(before);

#ifdef ZUVO_TEST_HOOKS
  co_await test_hold("ZUVO_TEST_PREFS_WRITE_HOLD", write.field);
#endif
  auto sealed = seal_prefs_blob(probe->zuv_family, subkey.span(), probe->vault_id, document);
  if (!sealed) co_return std::unexpected(write_error(PrefsWriteErrorKind::PrefsEncodeFailed));
  auto written = co_await ctx.io.write(prefs_path, std::move(*sealed), WriteOptions::replace());
  if (!written) co_return std::unexpected(write_error(PrefsWriteErrorKind::Io, written.error()));
  // Bumped only once the write has succeeded, so a failed one announces nothing. The hooks may be
  // null.
  if (synced_change && ctx.hooks) ctx.hooks->bump_change_counter();

  // Released in the reverse of the order they were taken, and before logging, so the caller's
  // `log_fields` runs without these locks.
  guard.reset();
  quiesce_permit.release();
  write_permit.release();

  if (!write.logged) co_return PrefsWriteOutcome::Written;
  // These two fields come first and `log_prefs_event` stops at eight, so up to six further fields
  // from the caller are logged.
  LogFields fields = {{"event", "prefs_written"}, {"field", write.field}};
  if (write.log_fields)
    for (auto& f : write.log_fields()) fields.push_back(std::move(f));
  log_prefs_event(LogLevel::Info, fields);
  co_return PrefsWriteOutcome::Written;
}

}  // namespace zuvo::prefs
