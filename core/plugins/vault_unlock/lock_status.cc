// Lock, the status and listing commands, the sealed label read and the
// person vault carrier.
#include "core/plugins/vault_unlock/commands.h"

#include <nlohmann/json.hpp>

#include "core/plugins/device_binding/device_id.h"
#include "core/session/events.h"
#include "core/session/ids.h"
#include "core/vault_label/blob.h"
#include "core/vault_registry.h"
#include "protocol/aead.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo {
using namespace vault_unlock;  // events
namespace fs = std::filesystem;

namespace {

EventField f(std::string name, std::string value) { return EventField{std::move(name), std::move(value)}; }

// The lock's session steps inside the shell's `on_lock`.
// Only import sources close: another vault's recovery outlives the lock (a
// lock of every vault removes the slots itself first).
asio::awaitable<void> teardown_session(VaultRuntimeState& state) {
  co_await state.close_all_import_sources();
  device_binding::forget_device_actors();
}
void lock_person(VaultRuntimeState& state) {
  auto kp = state.person.lock();  // wiped when dropped
  state.person.clear_auxiliary_record();
}

}  // namespace

// vault_lock calls this at the start of each lock, so the steps are in place before it reaches
// hooks->on_lock.
void install_vault_session_lock_steps() {
  install_lock_session_steps(LockSessionSteps{&teardown_session, &lock_person});
}

// Without an id the path falls back to the default vault root. The one error here is a base
// directory that cannot be resolved; whether vault.meta exists is left for the caller's read to
// find out.
Result<fs::path, VaultUnlockError> unlock_meta_path(const VaultPathProvider& paths, const std::optional<VaultId>& id) {
  auto base = paths.base_dir();
  if (!base) return std::unexpected(VaultUnlockError::io(IoFailureKind::Other));
  fs::path root = id ? vault_root_for_id(*base, *id) : default_vault_root(*base);
  return root / "vault.meta";
}

const char* from_slot_kind_name(SlotKind kind) {
  switch (kind) {
    case SlotKind::Empty: return "empty";
    case SlotKind::Recovering: return "recovering";
    case SlotKind::Unlocked: return "unlocked";
    case SlotKind::ImportSource: return "import_source";
  }
  return "empty";
}

// The order matters: the search persist is started while the slot still exists, the slot is then
// removed, and on_lock runs after the keys held here are gone. The focused vault is the one
// locked; with none focused, the person key is still locked and the shell still gets its on_lock.
asio::awaitable<void> vault_lock(VaultRuntimeState& state, std::shared_ptr<Hooks> hooks, LockCause cause) {
  install_vault_session_lock_steps();
  co_await hooks->start_search_persist(state);
  Slot prior;
  if (auto id = state.slots.focused_id()) {
    state.labels.forget_label(*id);
    state.labels.forget_icon(*id);
    // Tasks still reading the slot (a preference write, a note verb) end
    // before it goes; the removal waits for them.
    log_event(EventLevel::Debug, "vault_lock removes the vault's slot once no task reads it", {f("stage", "slot_remove")});
    prior = co_await state.force_relock_slot(*id);
  } else {
    auto kp = state.person.lock();
  }
  state.person.clear_auxiliary_record();
  device_binding::forget_device_actors();  // kept for the life of the unlock
  // Has to come before prior is reset, because from_slot_kind is read from the removed slot.
  log_event(EventLevel::Info, "vault_lock dropped slot; Zeroizing fields wipe on the prior variant's Drop",
            {f("event", "vault_locked"), f("from_slot_kind", from_slot_kind_name(slot_kind_of(prior)))});
  // Drops the removed slot now instead of at the end of the coroutine, so its contents do not stay
  // alive while on_lock is awaited.
  prior = Slot{};
  co_await hooks->on_lock(state, cause);
  // Protection goes on whatever the vault's preference was; post_unlock applies the stored
  // preference again at the next unlock.
  hooks->apply_capture_protection(true, "lock_reset");
}

// Returns the id that end_vault_switch takes as prior, or nothing when no vault is active or the
// active one is already next. In both of those cases no search persist is started. The id is read
// before the await, so it names the vault that was active when the switch began.
asio::awaitable<std::optional<VaultId>> begin_vault_switch(VaultRuntimeState& state, Hooks& hooks,
                                                           const VaultId& next) {
  auto prior = state.slots.active_id();
  if (!prior || *prior == next) co_return std::nullopt;
  co_await hooks.start_search_persist(state);
  co_return prior;
}

// Clears what belongs to the vault being left: import sources, desktop state, device actors and
// its cached label and icon. Unlike vault_lock it removes no slot and leaves the person key alone.
asio::awaitable<void> end_vault_switch(VaultRuntimeState& state, Hooks& hooks, const VaultId& prior) {
  co_await state.close_all_import_sources();
  hooks.release_vault_desktop_state();
  device_binding::forget_device_actors();
  state.labels.forget_label(prior);
  state.labels.forget_icon(prior);
}

asio::awaitable<void> lock(UnlockContext& ctx) { co_await vault_lock(ctx.state, ctx.hooks, LockCause::Asked); }

// Uses the monotonic clock, so a change of the system time does not shift the recorded activity.
// record_last_unlock, by contrast, is given Unix time, since its value is stored.
void report_user_activity(UnlockContext& ctx) { ctx.state.activity.record(ctx.paths.monotonic_ms()); }

bool vault_is_unlocked(const VaultRuntimeState& state) { return state.slots.active_id().has_value(); }

std::optional<std::string> vault_active_id(const VaultRuntimeState& state) {
  auto id = state.slots.active_id();
  if (!id) return std::nullopt;
  return fmt_vault_id(*id);
}

// An id that does not parse counts as no id and the focused slot answers instead. An id that
// parses is looked up as it is, with no fallback to the focused slot.
SlotKind vault_slot_kind(const VaultRuntimeState& state, const std::optional<std::string>& vault_id) {
  std::optional<VaultId> id;
  if (vault_id) id = parse_vault_id(std::string_view(*vault_id));
  if (id) return state.slots.kind(*id);
  if (auto focused = state.slots.focused_id()) return state.slots.kind(*focused);
  return SlotKind::Empty;
}

// Three answers: true for a Zuv7 record, an empty optional for Zuv8, and false for the rest, which
// includes a file that is absent, unreadable or under 4 bytes. An error is returned just when the
// base directory cannot be resolved.
asio::awaitable<Result<std::optional<bool>, VaultStatusError>> vault_is_person_wrapped(
    UnlockContext& ctx, std::optional<std::string> vault_id) {
  std::optional<VaultId> id;
  if (vault_id) id = parse_vault_id(std::string_view(*vault_id));
  // The vault is chosen in steps: the given id, then the active vault, then the provider's current
  // one. If all three are empty, unlock_meta_path uses the default root.
  if (!id) id = ctx.state.slots.active_id();
  if (!id) id = ctx.paths.current_vault_id();
  auto path = unlock_meta_path(ctx.paths, id);
  if (!path) co_return std::unexpected(VaultStatusError{IoFailureKind::Other});
  auto bytes = co_await ctx.io.read(*path);
  if (!bytes || bytes->size() < 4) co_return std::optional<bool>(false);
  if (vault_meta_is(*bytes, VaultMetaGeneration::Zuv7)) co_return std::optional<bool>(true);
  if (vault_meta_is(*bytes, VaultMetaGeneration::Zuv8)) co_return std::optional<bool>{};
  co_return std::optional<bool>(false);
}

// Looks at the default vault root, whichever vault is active. An absent file is the answer
// Missing, while other read failures are returned as errors, so a disk problem is not mistaken for
// a device without a vault.
asio::awaitable<Result<VaultMetaStatus, VaultStatusError>> vault_status(UnlockContext& ctx) {
  auto path = unlock_meta_path(ctx.paths, std::nullopt);
  if (!path) co_return std::unexpected(VaultStatusError{IoFailureKind::Other});
  auto bytes = co_await ctx.io.read(*path);
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) co_return VaultMetaStatus::Missing;
    log_event(EventLevel::Error, "vault.meta probe read failed",
              {f("stage", "status_check"), f("error_kind", "IoError"),
               f("io_failure_kind", std::string(io_failure_kind_name(bytes.error())))});
    co_return std::unexpected(VaultStatusError{bytes.error()});
  }
  // Kept in a variable because the log below needs its error. That line is reached just when every
  // parser has refused the bytes, so first surely holds an error; the logged name is the v1
  // parser's, even for a damaged record of a later generation.
  auto first = parse_vault_meta_v1(*bytes);
  if (first || parse_vault_meta_v2(*bytes) || decode_meta_gen6(*bytes) || decode_meta_gen7(*bytes) ||
      decode_meta_gen8(*bytes))
    co_return VaultMetaStatus::Exists;
  log_event(EventLevel::Error, "vault.meta probe rejected by parse_vault_meta",
            {f("stage", "status_check"), f("result", "Corrupted"),
             f("protocol_error_kind", protocol_error_name(first.error()))});
  co_return VaultMetaStatus::Corrupted;
}

namespace {
std::vector<VaultId> ids_of(const std::vector<VaultDirEntry>& dirs) {
  std::vector<VaultId> ids;
  for (const auto& d : dirs) ids.push_back(d.id);
  return ids;
}
}  // namespace

// Rewrites the whole registry with one changed time. An id without an entry writes nothing, and a
// failed save is ignored, so post_unlock carries on without the new time.
void record_last_unlock(const fs::path& base, const VaultId& id, uint64_t now_unix_ms) {
  auto entries = load_vault_registry(base, ids_of(list_vault_dirs(base)));
  for (auto& e : entries) {
    if (e.id == id) {
      e.last_unlock = now_unix_ms;
      (void)save_vault_registry(base, entries);
      return;
    }
  }
}

namespace {
void log_unreadable(const std::string& kind) {
  log_event(EventLevel::Debug, "sealed vault label is unreadable; falling back",
            {f("message", "sealed vault label is unreadable; falling back"), f("stage", "vault_label_read"),
             f("kind", kind)});
}
}  // namespace

// The kind decides the file's fate in vault_list: Unreadable makes it delete vault.label, while
// Absent and ReadFailed leave the disk alone. A failure that may pass must therefore not be
// reported as Unreadable.
asio::awaitable<SealedLabelRead> read_sealed_vault_label(UnlockContext& ctx, fs::path dir, VaultId id) {
  auto bytes = co_await ctx.io.read(dir / "vault.label");
  if (!bytes)
    co_return SealedLabelRead{bytes.error() == IoFailureKind::NotFound ? SealedLabelRead::Kind::Absent
                                                                      : SealedLabelRead::Kind::ReadFailed, {}};
  auto lookup = ctx.services->label->vault_label_key(fmt_vault_id(id));
  // A failed lookup says nothing about the label itself, so it is ReadFailed and the file stays.
  // NoKey or a key of the wrong length is Unreadable, and that length check also keeps the 32-byte
  // copy below within bounds.
  if (lookup.outcome == LabelKeyLookup::Outcome::Failed) co_return SealedLabelRead{SealedLabelRead::Kind::ReadFailed, {}};
  if (lookup.outcome == LabelKeyLookup::Outcome::NoKey || lookup.key.size() != 32)
    co_return SealedLabelRead{SealedLabelRead::Kind::Unreadable, {}};
  Key32 key;
  std::copy(lookup.key.data(), lookup.key.data() + 32, key.data());
  lookup.key.clear();
  auto opened = vault_label::open_vault_label_blob(*bytes, id, key.span());
  if (!opened) {
    log_unreadable(vault_label::vault_label_blob_error_name(opened.error()));
    co_return SealedLabelRead{SealedLabelRead::Kind::Unreadable, {}};
  }
  // The text ends up in vault_list's JSON, and nlohmann::json throws by default when it dumps a
  // string that is not valid UTF-8.
  if (!is_valid_utf8(opened->text())) {
    log_unreadable("not_utf8");
    co_return SealedLabelRead{SealedLabelRead::Kind::Unreadable, {}};
  }
  co_return SealedLabelRead{SealedLabelRead::Kind::Label, std::string(opened->text())};
}

// Lists the vault directories found on disk and joins the registry and the label cache to them by
// id, so a registry row without a directory does not appear. Locked vaults are listed too; values
// that are not known become null.
asio::awaitable<Result<nlohmann::ordered_json, VaultStatusError>> vault_list(UnlockContext& ctx) {
  auto base = ctx.paths.base_dir();
  if (!base) {
    log_event(EventLevel::Error, "app_data_dir resolution failed during vault_list",
              {f("stage", "vault_list"), f("error_kind", "IoError"), f("io_failure_kind", "Other")});
    co_return std::unexpected(VaultStatusError{IoFailureKind::Other});
  }
  auto dirs = list_vault_dirs(*base);
  auto registry = load_vault_registry(*base, ids_of(dirs));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : dirs) {
    nlohmann::ordered_json e;
    e["id"] = fmt_vault_id(d.id);
    // Judged by has_meta alone. The record is not parsed here as vault_status does, so a damaged
    // vault.meta can still be listed as Exists.
    e["status"] = {{"kind", d.has_meta ? "Exists" : "Corrupted"}};
    // A cached label wins and spares the file read and key lookup. Locking forgets the cached one,
    // so a locked vault's label comes from its sealed file. A label read that way is not cached
    // here, so the next listing reads it again.
    std::optional<std::string> label = ctx.state.labels.label(d.id);
    if (!label) {
      auto read = co_await read_sealed_vault_label(ctx, d.path, d.id);
      if (read.kind == SealedLabelRead::Kind::Label) label = std::move(read.label);
      if (read.kind == SealedLabelRead::Kind::Unreadable && !ctx.services->label->remove_sealed_vault_label(d.path))
        log_event(EventLevel::Debug, "an unreadable sealed vault label could not be removed",
                  {f("stage", "vault_list"), f("kind", "io")});
    }
    e["label"] = label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr);
    // Icons come from the cache alone, with no sealed file to fall back on: null until post_unlock
    // caches one, and null again after a lock.
    auto icon = ctx.state.labels.icon(d.id);
    e["icon"] = icon ? nlohmann::ordered_json(*icon) : nlohmann::ordered_json(nullptr);
    // Stays empty, and so null in the output, when no registry row has this id.
    std::optional<uint64_t> last;
    for (const auto& r : registry)
      if (r.id == d.id) {
        last = r.last_unlock;
        break;
      }
    e["last_unlock"] = last ? nlohmann::ordered_json(*last) : nlohmann::ordered_json(nullptr);
    e["published"] = co_await ctx.services->sync->published(d.path);
    out.push_back(std::move(e));
  }
  co_return out;
}

}  // namespace zuvo

