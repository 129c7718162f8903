// The "vault-repair" plug-in.
#include "core/plugins/vault_repair/commands.h"

#include <dirent.h>
#include <sys/stat.h>

#include "core/command_table.h"
#include "core/platform.h"
#include "core/task.h"
#include "core/vault_label/label.h"
#include "core/vault_sweep.h"

namespace zuvo::vault_repair {
namespace {

using Kind = VaultRepairErrorKind;
using lifecycle::J;

// The braces fill the record in its declared order, kind, remaining_count, io, which is not the
// parameter order here. So fail(Kind::PartialDelete, IoFailureKind::Other, 3) carries a
// remaining_count of 3.
std::unexpected<VaultRepairError> fail(Kind k, IoFailureKind io = IoFailureKind::Other, uint64_t remaining = 0) {
  return std::unexpected(VaultRepairError{k, remaining, io});
}

void log(LogLevel level, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  log_event(level, kLogTarget, fields);
}

std::optional<Path> resolve_default_vault_root(const LifecycleContext& ctx) {
  auto base = ctx.provider.base_dir();
  // Both commands turn this empty answer into an Io error of kind Other.
  if (!base) return std::nullopt;
  return default_vault_root(*base);
}

// Whether "vault.meta" exists, told apart from a failure to find out.
Result<bool, IoFailureKind> meta_present(const Path& root) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link named "vault.meta" counts as present and
  // blocks the repair.
  if (::lstat((root / "vault.meta").c_str(), &st) == 0) return true;
  // Only these two codes prove absence: the name is missing, or a part of the path is no folder.
  // Another code, such as EACCES, proves nothing and goes back as an error, so that the repair
  // stops instead of deleting beside a vault.meta it could not see.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(classify_io_error(io_error_from_errno(errno, "stat")));
}

// What may be the vault's only metadata after an interrupted write, an
// adoption or a migration: the repair never removes it.
bool keeps_metadata(std::string_view name) {
  if (name == "vault.meta.incoming" || name == ".b2b-migration-journal") return true;
  // A temporary counts only when its target is "vault.meta"; those of other files stay removable.
  // The residue check, the count and the sweep share this predicate, and must, or a repair would
  // be offered for entries it then leaves in place.
  return is_atomic_tmp_name(name) && atomic_tmp_target(name) == std::string_view("vault.meta");
}

// Whether the root holds an entry the repair would remove; false when it
// cannot be listed.
bool has_residue(const Path& root) {
  DIR* d = ::opendir(root.c_str());
  if (!d) return false;
  bool found = false;
  for (;;) {
    // readdir answers null both at the end and on failure. Only an errno cleared before the call
    // tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // Overwriting the flag loses nothing, since a qualifying entry would already have left the
      // loop.
      found = errno != 0;  // an unreadable first entry still counts
      break;
    }
    std::string_view n(e->d_name);
    // One qualifying name is enough. A folder with nothing but "vault.meta.incoming" runs to the
    // end, answers false and leads to NothingToRepair.
    if (n != "." && n != ".." && !keeps_metadata(n)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

J to_json(const VaultRepairError& e) {
  // Indexed by the enum's value, so the names must keep the order of VaultRepairErrorKind, and a
  // new kind needs its name at the same position.
  static constexpr const char* kNames[] = {"VaultBusyAuth", "VaultPresent", "NothingToRepair", "PartialDelete", "Io"};
  J j{{"kind", kNames[static_cast<size_t>(e.kind)]}};
  if (e.kind == Kind::PartialDelete) j["detail"] = J{{"remaining_count", e.remaining_count}};
  if (e.kind == Kind::Io) j["detail"] = lifecycle::io_error_detail(e.io);
  return j;
}

// What the repair would remove: the metadata it keeps is no residue.
uint64_t count_residue_entries(const Path& folder) {
  auto usage = measure_dir_usage(folder, keeps_metadata);
  // When the measurement yields nothing the count is 0, the same answer as for an empty folder.
  return usage ? usage->entries : 0;
}

// Takes no permit and does not look at the slots, so its number is only a snapshot. vault_repair
// does not rely on it and makes its own checks.
asio::awaitable<Result<uint64_t, VaultRepairError>> vault_residue_scan(LifecycleContext& ctx) {
  auto root = resolve_default_vault_root(ctx);
  if (!root) co_return fail(Kind::Io);
  co_return count_residue_entries(*root);
}

asio::awaitable<Result<uint64_t, VaultRepairError>> vault_repair(LifecycleContext& ctx) {
  auto root = resolve_default_vault_root(ctx);
  if (!root) co_return fail(Kind::Io);
  // Taken before the checks and held by this local until the coroutine returns, also across the
  // wait for the sweep. Operations that need the same permit therefore cannot create a vault
  // between the checks and the deletion. A permit already taken is answered at once, without
  // waiting.
  auto permit = ctx.state.auth_permits.try_take();
  if (!permit) {
    log(LogLevel::Debug, {{"message", "vault_repair rejected: another vault.meta-lifecycle op in flight"},
                          {"stage", "auth_permits"}, {"error_kind", "VaultBusyAuth"}});
    co_return fail(Kind::VaultBusyAuth);
  }
  // Any slot kind but Empty refuses, so a recovery session blocks the repair just as an unlocked
  // vault does.
  if (ctx.state.slots.focused_kind() != SlotKind::Empty) {
    log(LogLevel::Debug, {{"message", "vault_repair rejected: slot non-Empty (active session = live vault)"},
                          {"stage", "slot_check"}, {"error_kind", "VaultPresent"}});
    co_return fail(Kind::VaultPresent);
  }
  auto meta = meta_present(*root);
  if (!meta) {
    log(LogLevel::Warn, {{"message", "vault_repair aborted: indeterminate vault.meta byte-presence (fail-closed)"},
                         {"stage", "meta_check"}, {"io_failure_kind", io_failure_kind_name(meta.error())}});
    co_return fail(Kind::Io, meta.error());
  }
  if (*meta) {
    log(LogLevel::Debug, {{"message", "vault_repair rejected: vault.meta present (vault_delete's gated territory)"},
                          {"stage", "meta_check"}, {"error_kind", "VaultPresent"}});
    co_return fail(Kind::VaultPresent);
  }
  if (!has_residue(*root)) {
    log(LogLevel::Debug, {{"message", "vault_repair rejected: slot Empty, no vault.meta, no residue"},
                          {"stage", "residue_check"}, {"error_kind", "NothingToRepair"}});
    co_return fail(Kind::NothingToRepair);
  }
  // The job owns a copy of the path, so it does not depend on this coroutine's locals while it
  // runs elsewhere.
  auto job = [r = *root] { return vault_sweep_unlink(r, true, keeps_metadata); };
  auto swept = co_await run_blocking(std::move(job));
  // Here the job delivered no result at all, so there is no count to report and the label is left
  // alone.
  if (!swept) {
    log(LogLevel::Error, {{"message", "vault_repair spawn_blocking join failure"}, {"stage", "spawn_blocking_join"},
                          {"error_kind", "Io"}});
    co_return fail(Kind::Io);
  }
  // Read now, because the result is moved into repair_sweep_outcome below.
  const uint64_t removed = swept->removed;
  // Runs before the outcome is decided, so the label is erased after a partial sweep too.
  vault_label::erase_vault_label_best_effort(vault_id_for_root(*root), *root,
                                             platform_keychain());
  // A value here is the number of entries left behind and makes the repair fail with
  // PartialDelete, even if others were removed. Without one, the removed count is the answer.
  if (auto remaining = repair_sweep_outcome(std::move(*swept))) {
    const std::string count = std::to_string(*remaining);
    log(LogLevel::Warn, {{"message", "vault_repair completed with partial-fail"}, {"event", "vault_repair_partial"},
                         {"remaining_count", count}});
    co_return fail(Kind::PartialDelete, IoFailureKind::Other, *remaining);
  }
  const std::string count = std::to_string(removed);
  log(LogLevel::Info, {{"message", "vault_repair complete"}, {"event", "vault_repaired"}, {"removed", count}});
  co_return removed;
}

namespace {

// Both steps answer the number of entries they found or removed.
template <auto Step>
asio::awaitable<CommandReply> count_command(LifecycleContext& ctx) {
  // Step is a template argument, so each instance is a plain function that fits the Handler
  // pointer in the table. A count of 4 becomes the bare JSON number 4, an error its "kind" object.
  auto r = co_await Step(ctx);
  if (!r) co_return std::unexpected(to_json(r.error()));
  co_return J(*r);
}

using Handler = asio::awaitable<CommandReply> (*)(LifecycleContext&);

// The plug-in's commands, each with its handler.
constexpr CommandEntry<Handler> kCommands[] = {
    {"vault_repair", count_command<vault_repair>},
    {"vault_residue_scan", count_command<vault_residue_scan>},
};

}  // namespace

bool vault_repair_handles(std::string_view command) { return table_has(kCommands, command); }

std::vector<std::string_view> vault_repair_command_names() { return command_names(kCommands); }

asio::awaitable<CommandReply> invoke_vault_repair(LifecycleContext& ctx, std::string_view command) {
  // The handler's coroutine is awaited here, so the borrowed ctx has to live until it finishes.
  if (const Handler* handler = find_command(kCommands, command)) co_return co_await (*handler)(ctx);
  // A name the table does not take runs the residue scan, as it always has.
  co_return co_await count_command<vault_residue_scan>(ctx);
}

}  // namespace zuvo::vault_repair
