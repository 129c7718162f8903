// The "backup" plug-in's dispatcher and command bodies.
#include "desktop/plugins/backup/commands.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/destination_guard.h"
#include "core/paths.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/prefs/pipeline.h"
#include "core/progress_forwarder.h"
#include "core/singleton_quiesce.h"
#include "core/task.h"
#include "core/vault_io.h"
#include "desktop/host/command_request.h"
#include "desktop/host/command_table.h"
#include "desktop/plugins/backup/export.h"
#include "desktop/plugins/backup/restore.h"
#include "desktop/plugins/backup/schedule_store.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"
#include "desktop/runtime/hook_slots.h"
#include "desktop/runtime/logging.h"
#include "desktop/services/secret_export.h"

namespace zuvo::desktop::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCommandsTarget = "zuvo_desktop_lib::plugins::backup::commands";
constexpr std::string_view kRestoreTarget = "zuvo_desktop_lib::plugins::backup::restore";
constexpr std::string_view kScheduleTarget = "zuvo_desktop_lib::plugins::backup::schedule";

using ProgressForwarder = zuvo::ProgressForwarder<BackupProgress>;

// "backup://progress" {done, total, phase}, in the order the jobs reported.
std::shared_ptr<ProgressForwarder> progress_forwarder(App& app) {
  // Holds the App by reference, so the App must outlive the forwarder and whatever still pushes to
  // it.
  return std::make_shared<ProgressForwarder>([&app](const BackupProgress& p) {
    Json payload = Json::object();
    payload["done"] = p.done;
    payload["total"] = p.total;
    payload["phase"] = p.phase;
    app.emit("backup://progress", payload);
  });
}

// Ties a job to its progress and cancel channels. The observer is copied into worker jobs, so it
// holds the forwarder weakly: once the command has let go of it, late reports are dropped instead
// of keeping it alive. The cancel flag is shared, and a store by backup_cancel is seen through the
// same object.
ContainerObserver observer_for(const std::shared_ptr<ProgressForwarder>& forwarder,
                               const std::shared_ptr<std::atomic<bool>>& flag) {
  ContainerObserver o;
  std::weak_ptr<ProgressForwarder> weak = forwarder;
  o.progress = [weak](const BackupProgress& p) {
    if (auto f = weak.lock()) f->push(p);
  };
  o.cancel = flag;
  return o;
}

uint64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when cast; 0
  // is returned instead.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The strict note id check decides which spellings are accepted, and parse_vault_id then makes the
// value. Text that fails either step gives no id, so no folder path is built from it.
std::optional<VaultId> strict_vault_id(std::string_view text) {
  if (!notes::strict_parse_note_id(text)) return std::nullopt;
  return parse_vault_id(text);
}

// ---------------------------------------------------------------- export

BackupExportError export_error(BackupExportErrorKind kind, zuvo::IoFailureKind io = zuvo::IoFailureKind::Other) {
  return {kind, io};
}

// Runs after the backup is already in place, so nothing here can fail the export: a refused write
// ends in a debug record. The value is in whole seconds, so 1700000000123 ms is stored as
// 1700000000.
asio::awaitable<void> record_last_backup_at(UnlockHandles& handles, fs::path vault_dir) {
  const uint64_t ms = now_unix_ms();
  // Under one second the division would store 0, so nothing is written.
  if (ms < 1000) co_return;
  const uint64_t seconds = ms / 1000;
  prefs::PrefsWriteContext ctx{*handles.state, handles.hooks, local_vault_io(), *handles.paths};
  prefs::PrefsWrite w{"last_backup_at", [seconds](Prefs& p, prefs::PrefsLoadStatus) {
                        p.last_backup_at = seconds;
                        return prefs::MutationDecision{};
                      },
                      nullptr};
  auto r = co_await prefs::prefs_read_modify_write(ctx, std::move(vault_dir), std::move(w));
  if (r) co_return;
  // Expected when the vault is locked: the export itself can run, but these preferences cannot be
  // written. The record tells this apart from a real write failure.
  const bool locked = r.error().kind == prefs::PrefsWriteErrorKind::SlotNotUnlocked;
  log_event(LogLevel::Debug, kCommandsTarget, "last_backup_at not recorded",
            {{"stage", "record_last_backup_at"}, {"outcome", locked ? "locked_export" : "write_failed"}});
}

asio::awaitable<Result<BackupCounts, BackupExportError>> export_steps(App& app, UnlockHandles& handles,
                                                                     fs::path vault_dir, fs::path destination,
                                                                     ContainerObserver observer,
                                                                     std::shared_ptr<std::atomic<bool>> flag) {
  // Held until this coroutine ends, so a second export is refused instead of queued.
  // cancel_backup_and_wait watches this same permit to learn that the work is over.
  auto permit = handles.state->auth_permits.try_take();
  if (!permit) co_return std::unexpected(export_error(BackupExportErrorKind::AuthOperationInProgress));
  // Cleared only once the permit is held: a second export that is turned away must not wipe a
  // cancel meant for the running one. It also drops a cancel left from an earlier run.
  flag->store(false, std::memory_order_relaxed);
  // A destination inside the program's folders (a vault among them) is
  // refused: the final move could otherwise replace a vault's own file.
  const std::string dest_text = destination.string();
  // System calls stop at a null byte, so "/a/b\0c" would be checked as one path and opened as
  // "/a/b". Such text is refused before the folder check.
  if (dest_text.find('\0') != std::string::npos ||
      destination_in_vault_tree(destination, protected_folders(app)) != DestinationVerdict::OutsideRoots)
    co_return std::unexpected(export_error(BackupExportErrorKind::InvalidDestination));

  // The stores staged into the container are of one epoch: an adoption of
  // a rotation re-seals them under the exclusive guard.
  QuiesceGuard quiesce = quiesce_lock()->try_acquire(1);
  // The try comes first only so that a wait gets a log record; both ways end with the guard held
  // before anything is staged.
  if (!quiesce) {
    log_event(LogLevel::Info, kCommandsTarget, "the backup waits for the vault's stores to be re-sealed",
              {{"stage", "export_backup"}, {"event", "backup_waits_for_reseal"}});
    quiesce = co_await quiesce_shared();
  }
  auto counts = co_await run_export_steps(*handles.state, vault_dir, destination, std::move(observer));
  // Held through staging, verifying and moving, and given back before the preferences write, which
  // is not part of the container.
  quiesce.release();
  if (!counts) co_return std::unexpected(counts.error());
  co_await record_last_backup_at(handles, vault_dir);
  co_return *counts;
}

// Checks the arguments and the needed state, then runs export_steps to its end and turns the
// outcome into the command's answer. Malformed arguments use the general argument errors; what
// goes wrong later uses the export error form.
CommandResult vault_export_backup(CommandCall& call) {
  auto vault_id = arg_string(call, "vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  auto destination = arg_string(call, "destination");
  if (!destination) return std::unexpected(destination.error());
  auto id = strict_vault_id(*vault_id);
  // Text that is no vault id is answered like an unknown vault; the export has no error kind of
  // its own for it.
  if (!id) return std::unexpected(serialize_backup_export_error(export_error(BackupExportErrorKind::VaultNotFound)));
  const auto& base = call.app.folders().app_data;
  if (!base) return std::unexpected(serialize_backup_export_error(export_error(BackupExportErrorKind::Io)));
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return std::unexpected(missing_state(call, "state"));
  auto runtime = call.app.state<BackupRuntime>();
  if (!runtime) return std::unexpected(missing_state(call, "BackupRuntime"));
  const fs::path vault_dir = vault_root_for_id(*base, *id);

  auto forwarder = progress_forwarder(call.app);
  auto observer = observer_for(forwarder, runtime->cancel_flag);
  // Blocks the calling thread until the export ends, which is why the coroutine may borrow the App
  // and the handles by reference.
  auto result = run_to_end(export_steps(call.app, *handles, vault_dir, fs::path(*destination), std::move(observer),
                                        runtime->cancel_flag));
  // Closed on success and failure alike, before the answer is returned.
  forwarder->close();
  if (!result) {
    log_event(LogLevel::Warn, kCommandsTarget, "vault backup export failed",
              {{"stage", "export_backup"}, {"error_kind", backup_export_error_name(result.error().kind)}});
    return std::unexpected(serialize_backup_export_error(result.error()));
  }
  log_event(LogLevel::Info, kCommandsTarget, "vault backup exported and verified",
            {{"event", "vault_backup_exported"}, {"members", result->members}});
  return serialize_backup_counts(*result);
}

// ---------------------------------------------------------------- restore

CommandResult vault_restore_backup(CommandCall& call) {
  auto source = arg_string(call, "source");
  if (!source) return std::unexpected(source.error());
  // Refused before the options are read, because a lookup by name would settle on one of the
  // repeated members without a word.
  if (arg_repeats_a_key(call, "options")) return std::unexpected(repeated_key_arg(call, "options"));
  // Stays null when the key is absent; parse_restore_options decides what that means.
  const Json* options_arg = nullptr;
  if (call.args.is_object())
    if (auto it = call.args.find("options"); it != call.args.end()) options_arg = &*it;
  auto options = parse_restore_options(options_arg);
  if (!options) return std::unexpected(invalid_args(call, "options", options.error()));
  const auto& base = call.app.folders().app_data;
  // Used only when the application-data folder is unknown, before any restore work has started.
  BackupRestoreError unresolved{BackupRestoreErrorKind::Io, zuvo::IoFailureKind::Other, {}};
  if (!base) return std::unexpected(serialize_backup_restore_error(unresolved));
  auto handles = call.app.state<UnlockHandles>();
  if (!handles) return std::unexpected(missing_state(call, "state"));
  auto runtime = call.app.state<BackupRuntime>();
  if (!runtime) return std::unexpected(missing_state(call, "BackupRuntime"));

  auto forwarder = progress_forwarder(call.app);
  // A cancel left over from an earlier run would otherwise stop this one at its first check.
  runtime->cancel_flag->store(false, std::memory_order_relaxed);
  auto observer = observer_for(forwarder, runtime->cancel_flag);
  auto result =
      run_to_end(restore_backup(*handles->state, *base, fs::path(*source), *options, std::move(observer)));
  forwarder->close();
  if (!result) {
    log_event(LogLevel::Warn, kRestoreTarget, "vault restore failed",
              {{"stage", "restore_backup"}, {"error_kind", backup_restore_error_name(result.error().kind)}});
    return std::unexpected(serialize_backup_restore_error(result.error()));
  }
  // The restore's answer must hold an unsigned "members". If it were missing, operator[] would add
  // a null member and get would throw.
  log_event(LogLevel::Info, kRestoreTarget, "vault restored from backup",
            {{"event", "vault_backup_restored"}, {"members", (*result)["members"].get<uint64_t>()}});
  return *result;
}

// ---------------------------------------------------------------- schedule

Json schedule_error(std::string_view kind) {
  // Schedule errors are objects with a "kind"; schedule_io_error adds the failure class under
  // "io_error_kind".
  Json e = Json::object();
  e["kind"] = kind;
  return e;
}
Json schedule_io_error(zuvo::IoFailureKind io) {
  Json e = schedule_error("io");
  e["io_error_kind"] = io_failure_kind_name(io);
  return e;
}

// Every key is present in each answer: an unset time or folder is null rather than left out.
// "trackedBackups" is only the ledger's count, not its paths.
Json schedule_status(const BackupSchedule& s) {
  auto opt = [](const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["interval"] = interval_text(s.interval);
  j["targetFolder"] = s.target_folder ? Json(*s.target_folder) : Json(nullptr);
  j["retentionN"] = s.retention;
  j["lastScheduledSuccessAt"] = opt(s.last_scheduled_success_at);
  j["lastBackupAttemptAt"] = opt(s.last_backup_attempt_at);
  j["lastBackupStatus"] = status_text(s.last_backup_status);
  j["trackedBackups"] = s.ledger.size();
  return j;
}

// A store job: Io with its class and one WARN record when it fails, Io
// "Other" without a record when the job itself failed.
template <typename F>
CommandResult run_store_job(F job, std::string_view message, std::string_view stage) {
  // The result has two layers: the outer one says whether the job ran to its end, the inner one
  // whether the store's file work succeeded.
  auto joined = run_to_end(run_blocking(std::move(job)));
  if (!joined) return std::unexpected(schedule_io_error(zuvo::IoFailureKind::Other));
  if (!*joined) {
    const auto kind = classify_io_error(joined->error());
    log_event(LogLevel::Warn, kScheduleTarget, message,
              {{"stage", stage}, {"io_failure_kind", std::string(io_failure_kind_name(kind))}});
    return std::unexpected(schedule_io_error(kind));
  }
  // Success carries no data, so the command answers null.
  return Json(nullptr);
}

// The settings object (or its four fields as an array); an interval text
// that is none of the three is the command's own error, told by `bad_interval`.
Result<ScheduleSettings, Json> settings_arg(const CommandCall& call, bool& bad_interval) {
  // Every shape error names the "settings" argument; the text says which field is wrong.
  auto bad = [&](std::string_view why) { return std::unexpected(invalid_args(call, "settings", why)); };
  const Json* v = nullptr;
  if (call.args.is_object())
    if (auto it = call.args.find("settings"); it != call.args.end()) v = &*it;
  if (!v) return bad("command " + call.command + " missing required key settings");
  if (arg_repeats_a_key(call, "settings")) return std::unexpected(repeated_key_arg(call, "settings"));
  const Json *enabled = nullptr, *interval = nullptr, *folder = nullptr, *retention = nullptr;
  // In the array form the position decides: enabled, interval, targetFolder, retentionN. All four
  // must be there, with null for no folder.
  if (v->is_array()) {
    if (v->size() != 4) return bad("invalid length, expected struct ScheduleSettingsDto with 4 elements");
    enabled = &(*v)[0], interval = &(*v)[1], folder = &(*v)[2], retention = &(*v)[3];
  } else if (v->is_object()) {
    // A missing member gives null, so the checks below can tell "missing" from "wrong type".
    auto get = [&](const char* k) -> const Json* {
      auto it = v->find(k);
      return it == v->end() ? nullptr : &*it;
    };
    enabled = get("enabled"), interval = get("interval"), folder = get("targetFolder"), retention = get("retentionN");
  } else {
    return bad("invalid type: expected struct ScheduleSettingsDto");
  }
  // targetFolder is not in this list: left out or null, it means that no folder is chosen. Missing
  // fields are reported before wrong types.
  if (!enabled) return bad("missing field `enabled`");
  if (!interval) return bad("missing field `interval`");
  if (!retention) return bad("missing field `retentionN`");
  if (!enabled->is_boolean()) return bad("invalid type for `enabled`: expected a boolean");
  if (!interval->is_string()) return bad("invalid type for `interval`: expected a string");
  if (folder && !folder->is_null() && !folder->is_string()) return bad("invalid type for `targetFolder`");
  // Negative numbers and fractions are not unsigned in the JSON library, so -1 and 2.5 are
  // refused, as is 4294967296. The upper bound also makes the cast to 32 bits below lossless.
  if (!retention->is_number_unsigned() || retention->get<uint64_t>() > UINT32_MAX)
    return bad("invalid type for `retentionN`: expected u32");
  ScheduleSettings s;
  s.enabled = enabled->get<bool>();
  auto parsed = parse_interval(interval->get_ref<const std::string&>());
  // Reported through the flag and not as an error, so the caller can check the vault id first and
  // answer in its own error form. Daily then only fills the field; backup_schedule_write returns
  // before such settings are stored.
  bad_interval = !parsed;
  s.interval = parsed.value_or(BackupInterval::Daily);
  if (folder && folder->is_string()) s.target_folder = folder->get<std::string>();
  s.retention = static_cast<uint32_t>(retention->get<uint64_t>());
  return s;
}

CommandResult backup_schedule_read(CommandCall& call) {
  auto vault_id = arg_string(call, "vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  auto id = strict_vault_id(*vault_id);
  if (!id) return std::unexpected(schedule_error("invalidVaultId"));
  const auto& base = call.app.folders().app_data;
  if (!base) return std::unexpected(schedule_io_error(zuvo::IoFailureKind::Other));
  // The job owns copies of the folder and the id, so it depends on nothing in this frame while it
  // runs on another thread.
  auto job = [b = *base, id = *id] { return schedule_for(b, id); };
  auto joined = run_to_end(run_blocking(std::move(job)));
  // schedule_for has no error result of its own, so the only failure seen here is a job that did
  // not finish.
  if (!joined) return std::unexpected(schedule_io_error(zuvo::IoFailureKind::Other));
  return schedule_status(*joined);
}

CommandResult backup_schedule_write(CommandCall& call) {
  auto vault_id = arg_string(call, "vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  bool bad_interval = false;
  auto settings = settings_arg(call, bad_interval);
  // The order of the checks fixes which error wins: malformed settings first, then a bad vault id,
  // then an unknown interval text.
  if (!settings) return std::unexpected(settings.error());
  auto id = strict_vault_id(*vault_id);
  if (!id) return std::unexpected(schedule_error("invalidVaultId"));
  if (bad_interval) return std::unexpected(schedule_error("invalidInterval"));
  const auto& base = call.app.folders().app_data;
  if (!base) return std::unexpected(schedule_io_error(zuvo::IoFailureKind::Other));
  auto job = [b = *base, id = *id, s = *settings] { return write_settings(b, id, s); };
  return run_store_job(std::move(job), "device-local backup schedule write failed", "backup_schedule_write");
}

// Records how one scheduled run ended. A success needs the written path, and that path must fit
// the schedule's target folder before it is recorded; a failure records only the time of the
// attempt. Both end in a store job that answers null.
CommandResult backup_schedule_record_result(CommandCall& call) {
  auto vault_id = arg_string(call, "vaultId");
  if (!vault_id) return std::unexpected(vault_id.error());
  auto success = arg_bool(call, "success");
  if (!success) return std::unexpected(success.error());
  const Json* path_arg = nullptr;
  if (call.args.is_object())
    if (auto it = call.args.find("writtenPath"); it != call.args.end()) path_arg = &*it;
  // The key itself is required even for a failure, where null is a valid value; leaving it out is
  // an argument error.
  if (!path_arg) return std::unexpected(invalid_args(call, "writtenPath", "command " + call.command +
                                                                              " missing required key writtenPath"));
  if (!path_arg->is_null() && !path_arg->is_string())
    return std::unexpected(invalid_args(call, "writtenPath", "invalid type: expected a string or null"));
  auto id = strict_vault_id(*vault_id);
  if (!id) return std::unexpected(schedule_error("invalidVaultId"));
  std::optional<std::string> path;
  if (path_arg->is_string()) path = path_arg->get<std::string>();
  // A success without a path has nothing to track, so it is refused before the store is read.
  if (*success && !path) return std::unexpected(schedule_error("missingBackupPath"));
  const auto& base = call.app.folders().app_data;
  if (!base) return std::unexpected(schedule_io_error(zuvo::IoFailureKind::Other));
  // Taken once, before the job is queued, so a wait for a worker does not shift the recorded time.
  const uint64_t now = now_unix_ms();
  if (*success) {
    auto entry = schedule_for(*base, *id);
    // Compared with the folder stored for this vault, not one sent by the caller. A path that does
    // not fit gets the same answer as a missing one, and nothing is written.
    if (!is_scheduled_backup_path(*path, entry.target_folder)) return std::unexpected(schedule_error("missingBackupPath"));
    auto job = [b = *base, id = *id, p = *path, now] { return record_success(b, id, p, now); };
    return run_store_job(std::move(job), "device-local backup schedule result write failed",
                         "backup_schedule_record_result");
  }
  // A path sent along with a failure is not used.
  auto job = [b = *base, id = *id, now] { return record_failure(b, id, now); };
  return run_store_job(std::move(job), "device-local backup schedule result write failed",
                       "backup_schedule_record_result");
}

// ---------------------------------------------------------------- small ones

Result<unsigned, Json> arg_unsigned(const CommandCall& call, std::string_view key, uint64_t max,
                                    std::string_view type) {
  const Json* v = find_arg(call, key);
  if (!v) return std::unexpected(missing_arg(call, key));
  // The caller's max must fit in unsigned, which makes the cast below lossless. With max 255, 255
  // passes and 256 or -1 is refused; `type` only words the message.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > max)
    return std::unexpected(invalid_args(call, key, "invalid value: expected " + std::string(type)));
  return static_cast<unsigned>(v->get<uint64_t>());
}

CommandResult default_filename_command(CommandCall& call) {
  auto year = arg_unsigned(call, "year", 65535, "u16");
  if (!year) return std::unexpected(year.error());
  unsigned parts[4];
  const char* keys[4] = {"month", "day", "hour", "minute"};
  // The arguments are read in a fixed order after the year, so with several bad ones the first in
  // this order is reported.
  for (int i = 0; i < 4; ++i) {
    auto v = arg_unsigned(call, keys[i], 255, "u8");
    if (!v) return std::unexpected(v.error());
    parts[i] = *v;
  }
  return Json(backup_default_filename(*year, parts[0], parts[1], parts[2], parts[3]));
}

}  // namespace

std::string backup_default_filename(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
  char buf[64];
  // For 2024, 3, 7, 9, 5 the date part reads "2024-03-07 0905". Fields are padded but not checked,
  // so month 13 is printed as it is. With the command's limits (five digits for the year, three
  // for the others) the text is at most 44 characters; snprintf cuts anything beyond the buffer.
  std::snprintf(buf, sizeof buf, "Zuvo backup %04u-%02u-%02u %02u%02u.zuvo-backup", year, month, day, hour, minute);
  return buf;
}

// Runs the export as two blocking jobs, staging and then finishing, each awaited in turn. A job
// that throws shows as JoinFailure, while an error the worker returns is passed on as it is. The
// caller must already hold the permit and the quiesce guard, as export_steps does.
asio::awaitable<Result<BackupCounts, BackupExportError>> run_export_steps(VaultRuntimeState& state,
                                                                         fs::path vault_dir, fs::path destination,
                                                                         ContainerObserver observer) {
  // Only the staging runs inside the slots' write section; verifying and moving the file come
  // later, outside it. The paths and the observer are copied because the finishing job needs them
  // again.
  auto stage = [&state, vault_dir, destination, observer] {
    return state.slots.with_write([&](SlotMap&) { return backup_export_worker(vault_dir, destination, observer); });
  };
  // A worker that throws drops its staged file on the way out.
  auto staged = co_await run_blocking(std::move(stage));
  if (!staged) co_return std::unexpected(export_error(BackupExportErrorKind::JoinFailure));
  if (!*staged) co_return std::unexpected(staged->error());

  // Once the blobs are in, the file is closed and no longer its staged
  // state's to remove: a finish that ends without an answer (a throw while
  // verifying or moving it) would leave it behind.
  const fs::path tmp = (*staged)->tmp_path;
  // The staged state is moved into the job and out again when it runs, hence the mutable lambda.
  // The temporary path was copied before this move, as the state can no longer be asked for it
  // afterwards.
  auto finish = [staged = std::move(**staged), destination, observer]() mutable {
    return finish_backup_export(std::move(staged), destination, observer);
  };
  auto counts = co_await run_blocking(std::move(finish));
  // Reached when the finishing job threw. If the file had already been moved, the unlink finds
  // nothing and its result does not matter.
  if (!counts) {
    ::unlink(tmp.c_str());
    co_return std::unexpected(export_error(BackupExportErrorKind::JoinFailure));
  }
  if (!*counts) co_return std::unexpected(counts->error());
  co_return **counts;
}

// Asks a running backup to stop and waits for the permit to come back. The wait is bounded: 80
// rounds of 25 ms, about 2 seconds, after which it returns even if the permit is still taken, so a
// caller cannot conclude that the work has ended.
asio::awaitable<void> cancel_backup_and_wait(std::shared_ptr<std::atomic<bool>> flag, VaultRuntimeState& state) {
  // With the permit free there is no export to stop, and the flag is left alone.
  if (state.auth_permits.available()) co_return;
  // Nothing here clears the flag again; the next export or restore does that when it starts.
  flag->store(true, std::memory_order_relaxed);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Sleeps on a timer instead of blocking, so the executor can go on running the export that has
  // to give the permit back.
  for (int i = 0; i < 80; ++i) {
    if (state.auth_permits.available()) co_return;
    timer.expires_after(std::chrono::milliseconds(25));
    // A wait error goes into ec instead of being thrown, and the loop simply looks at the permit
    // again.
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace zuvo::desktop::backup

namespace zuvo::desktop {

SetupStep backup_setup() {
  return [](App& app) -> Result<void, std::string> {
    auto runtime = std::make_shared<backup::BackupRuntime>();
    app.manage(runtime);
    // The hook shares this very flag with backup_cancel and the observers, and owns a reference of
    // its own, so it does not depend on the managed runtime staying alive.
    std::shared_ptr<std::atomic<bool>> flag = runtime->cancel_flag;
    set_hook_slot(app, &LockHookSlots::quiesce_backups, HookTask([flag](VaultRuntimeState& state) {
                    return backup::cancel_backup_and_wait(flag, state);
                  }));
    return {};
  };
}

namespace {

// Only sets the flag and returns at once; the job stops when it next looks. It answers null even
// when nothing is running, and such a request is wiped when the next run starts.
CommandResult backup_cancel(CommandCall& call) {
  if (auto runtime = call.app.state<backup::BackupRuntime>())
    runtime->cancel_flag->store(true, std::memory_order_relaxed);
  log_event(LogLevel::Info, "zuvo_desktop_lib::plugins::backup::commands", "",
            {{"event", "vault_backup_cancel_requested"}});
  return CommandResult(Json(nullptr));
}

// Both the list of command names and the dispatcher are built from this table, so a new entry here
// reaches both. The names are what callers send, so renaming one breaks them.
constexpr CommandEntry<CallHandler> kCommands[] = {
    {"backup_cancel", backup_cancel},
    {"backup_default_filename", backup::default_filename_command},
    {"vault_export_backup", backup::vault_export_backup},
    {"vault_restore_backup", backup::vault_restore_backup},
    {"backup_schedule_read", backup::backup_schedule_read},
    {"backup_schedule_write", backup::backup_schedule_write},
    {"backup_schedule_record_result", backup::backup_schedule_record_result},
};

}  // namespace

std::vector<std::string_view> backup_command_names() { return command_names(kCommands); }

Dispatcher backup_dispatcher() { return table_dispatcher(kCommands); }

}  // namespace zuvo::desktop
