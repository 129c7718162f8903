// The member's adoption of a rotated group key.
#include "core/plugins/sync/membership/member_rotation.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/rekey_locks.h"
#include "core/plugins/sync/membership/member_unlock.h"
#include "core/plugins/sync/membership/member_vault.h"
#include "core/plugins/sync/membership/retired_keys.h"
#include "core/plugins/sync/person/person_invites.h"
#include "core/plugins/sync/person/person_requests.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/singleton_quiesce.h"
#include "core/task.h"
#include "protocol/base64.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;
constexpr std::string_view kTarget = "zuvo_core::plugins::sync::cycle";
constexpr std::string_view kStage = "member_rotation_adopt";

// `T` has to be named at the call, since an error value alone says nothing of the success type.
template <typename T>
Result<T, E> fail(E e) {
  return std::unexpected(e);
}

std::string hex_of(std::span<const uint8_t> bytes) { return hex_lower(ByteView(bytes.data(), bytes.size())); }

// False also when the generation cannot be read at all, so an unreadable record is handled like an
// older one: the callers answer Current and touch nothing.
bool extended(ByteView meta) {
  auto g = read_vault_meta_generation(meta);
  return g && (*g == VaultMetaGeneration::Zuv6 || *g == VaultMetaGeneration::Zuv7 || *g == VaultMetaGeneration::Zuv8);
}

std::mutex& services_mutex() {
  static std::mutex m;
  return m;
}
// The reference points at shared state, so it is used only while services_mutex() is held.
ItemRekeyServices& services_slot() {
  static auto* s = new ItemRekeyServices();  // lives for the whole process, as its lock does
  return *s;
}
// Returns a copy taken under the lock, so a re-key keeps one consistent set of functions even if
// another set is installed while it runs. The defaults go into the copy and not into the slot, so
// installing an empty set brings the defaults back.
ItemRekeyServices services() {
  std::lock_guard lock(services_mutex());
  ItemRekeyServices s = services_slot();
  if (!s.rekey) s.rekey = rekey_vault_items;
  if (!s.stage) s.stage = stage_rekeyed_files;
  if (!s.promote) s.promote = promote_rekeytmp_files;
  return s;
}

void not_adopted(E e) {
  log_event(LogLevel::Warn, kTarget,
            {{"message", "a member group-key rotation was not adopted this cycle"},
             {"stage", kStage},
             {"error", sync_command_error_name(e)}});
}
// Nothing could be learnt of the vault's epoch: the cycle goes on as it would.
RotationCatchUp unchecked(E e) {
  not_adopted(e);
  return RotationCatchUp::Current;
}
// Logs the same as `unchecked` but answers Held: for the cases where the keys or files here are
// known to be behind, or where a rotation was found and could not be taken.
RotationCatchUp held(E e) {
  not_adopted(e);
  return RotationCatchUp::Held;
}

// The slot takes the new keys while the re-key still holds the note write
// lock: a note writer waiting on it (a live flush) then seals under the new
// keys, never over a re-keyed file with the retired ones.
std::function<asio::awaitable<void>()> install_under_lock(VaultRuntimeState& state, VaultId id,
                                                          const AdoptedRotation& keys) {
  // std::function needs a copyable callable, so the keys sit behind a shared pointer. They are
  // copies, which leaves the caller free to move its own pair into the slot afterwards.
  auto held_keys = std::make_shared<AdoptedRotation>(AdoptedRotation{keys.group_key.copy(), keys.items_key.copy()});
  // The coroutine reads its captures through the lambda object, so the std::function must outlive
  // the await. `state` is held by reference and must outlive it too.
  return [&state, id, held_keys]() -> asio::awaitable<void> {
    // The user may have locked or switched vaults during the re-key. These keys would be wrong for
    // another slot, so nothing is installed; the files on disk are committed either way.
    auto active = state.slots.active_id();
    if (!active || *active != id) co_return;
    co_await state.slots.replace_items_key(id, held_keys->items_key.copy());
    co_await state.slots.set_group_key(id, held_keys->group_key.copy());
  };
}

}  // namespace

// ---------------------------------------------------------------- the package

asio::awaitable<Result<std::optional<AdoptedRotation>, E>> adopt_member_rotation(
    const VaultPathProvider& paths, VaultIo& io, std::string_view owner_identity_code, uint64_t target_epoch,
    const VaultMetaExt& meta, const PersonKeypair& keypair) {
  using R = std::optional<AdoptedRotation>;
  // The owner's code supplies the public keys the package is checked against, so it is parsed
  // before any request is made.
  auto owner = parse_person_code(owner_identity_code);
  if (!owner) co_return fail<R>(E::BadRequest);
  auto person = co_await load_registered_person(paths, io);
  if (!person) co_return fail<R>(person.error());
  // The id must be 32 hex characters (16 bytes) before it goes into a request.
  if (person->person_id_hex.size() != 32 || !is_hex_id(person->person_id_hex)) co_return fail<R>(E::BadRequest);
  auto endpoint = co_await load_sync_endpoint(paths, io);
  if (!endpoint) co_return fail<R>(endpoint.error());
  const std::span<const uint8_t, 16> account = meta.base.vault_id.span();
  // Everything the job needs is captured by value, so it does not depend on this coroutine's
  // locals while it runs.
  auto job = [url = *endpoint, token = person->token_hex, account_hex = hex_of(account),
              person_hex = person->person_id_hex]() -> Result<std::optional<GroupPackageReply>, E> {
    return group_package_task(url, token, account_hex, person_hex);
  };
  auto joined = co_await run_blocking(std::move(job));
  // `joined` has three layers: whether the blocking job ran at all (Internal if not), the
  // request's own error (passed on unchanged), and an optional reply. An empty reply is a success
  // without keys, meaning there is no package to open yet.
  if (!joined) co_return fail<R>(E::Internal);
  if (!*joined) co_return fail<R>(joined->error());
  if (!**joined) co_return R{};
  co_return open_member_rotation_package(owner->keys, target_epoch, meta, keypair, ***joined);
}

// Gets the new keys in two steps. The group key comes out of the package, checked against the
// owner's keys, this person's keypair, the vault id and the epoch; the items key is then unwrapped
// from `meta` with that group key. A package that does not belong to this vault.meta therefore
// fails at the second step, before any file is touched.
Result<std::optional<AdoptedRotation>, E> open_member_rotation_package(const PersonPublicKeys& owner,
                                                                       uint64_t target_epoch,
                                                                       const VaultMetaExt& meta,
                                                                       const PersonKeypair& keypair,
                                                                       const GroupPackageReply& reply) {
  using R = std::optional<AdoptedRotation>;
  // A package for another epoch is not an error but "not there yet". With a target of 7 and a
  // reply at 6 the result is empty, and run_member_rotation_step holds and tries again in a later
  // cycle.
  if (reply.epoch != target_epoch) return R{};
  auto envelope = parse_group_roster_record(reply.package);
  if (!envelope) return fail<R>(E::BadRequest);
  auto group_key = check_claimed_invite(owner, keypair, *envelope, meta.base.vault_id.span(), target_epoch);
  if (!group_key) return fail<R>(E::BadRequest);
  auto items_key = unwrap_items_key(meta, *group_key);
  if (!items_key) return fail<R>(E::BadRequest);
  return R(AdoptedRotation{std::move(*group_key), std::move(*items_key)});
}

// ---------------------------------------------------------------- local files

void install_item_rekey_services(ItemRekeyServices s) {
  // Affects later re-keys only: one already running works from the copy it took in services().
  std::lock_guard lock(services_mutex());
  services_slot() = std::move(s);
}

// Moves the whole vault folder from the old pair of keys to the new pair in one commit. The steps
// before commit_rekeyed_files only collect entries in `changed`, so a failure there leaves the
// files under the old keys. `old_group.epoch` must be the epoch the stores are really sealed at,
// since they are bound to it and do not open under another. Every failure is reported as Internal.
asio::awaitable<Result<void, E>> rekey_local_items(VaultIo& io, const Path& root, std::array<uint8_t, 16> items_key_id,
                                                   const Key32& old_items_key, const Key32& new_items_key,
                                                   const AccountHash& meta_id, GroupTierKey old_group,
                                                   const Key32& new_group_key, uint64_t epoch,
                                                   const Bytes& meta_bytes,
                                                   const std::function<asio::awaitable<void>()>& under_lock,
                                                   std::vector<StagedFile> also_staged) {
  ItemRekeyServices s = services();
  // `locks` stays in scope until the coroutine ends, so the folder walk, the commit and the
  // `under_lock` callback all run with it. The store locks are added after the walk, which keeps
  // store writers waiting for a shorter time.
  notes::RekeyLocks locks = co_await notes::RekeyLocks::take();
  auto changed = co_await s.rekey(io, root, std::span<const uint8_t, 16>(items_key_id), old_items_key, new_items_key);
  if (!changed) co_return fail<void>(E::Internal);
  // No store writes until the stores' new bytes are in place.
  co_await locks.take_stores();
  // An import holds off the line above until its blob is written, under the
  // keys it took before: one the walk missed is re-keyed with the rest.
  if (!co_await rekey_attachments_written_since(io, root, std::span<const uint8_t, 16>(items_key_id), old_items_key,
                                                new_items_key, *changed))
    co_return fail<void>(E::Internal);
  auto stores = co_await reseal_vault_root_stores(io, root, meta_id, old_group, GroupTierKey{new_group_key, epoch},
                                                  VaultRootReseal{});
  // With the default VaultRootReseal a missing member-names or device-bindings store stays missing
  // and the rows are unchanged. Stores that already open under the new key are left out, so a
  // repeat after an interrupted re-key works; one that opens under neither key ends the re-key
  // here.
  if (!stores) co_return fail<void>(E::Internal);
  for (auto& f : *stores) changed->push_back(std::move(f));
  // The caller's extra entries join the same list, so one journal covers them: after a stop they
  // are either all still old or all finished by the replay.
  for (auto& f : also_staged) changed->push_back(std::move(f));
  auto retired = co_await staged_retired_items_keys(io, root, std::span<const uint8_t, 16>(items_key_id),
                                                    old_items_key, new_items_key);
  if (!retired) co_return fail<void>(E::Internal);
  // An empty optional means there is nothing to stage for the retired keys and is not a failure.
  if (*retired) changed->push_back(std::move(**retired));
  // A failure here can fall before or after the journal was written. In both cases the callback
  // below is skipped and the slot keeps the old keys. If the journal exists, the next unlock
  // finishes the move, and run_member_rotation_step then finds the slot behind vault.meta and
  // fetches the keys again.
  if (!co_await commit_rekeyed_files(io, root, *changed, meta_bytes, epoch, s.stage, s.promote))
    co_return fail<void>(E::Internal);
  if (under_lock) co_await under_lock();
  co_return Result<void, E>{};
}

// ---------------------------------------------------------------- cycle end

Result<std::optional<Bytes>, E> fetch_server_vault_meta(std::string endpoint_url, std::string token) {
  auto t = build_sync_transport(endpoint_url);
  if (!t) return fail<std::optional<Bytes>>(E::Transport);
  auto answer = (*t)->request(HttpMethod::Get, "/vault.meta", {}, token);
  if (!answer) return fail<std::optional<Bytes>>(E::Transport);
  // 404 is a success with no record, which the caller treats as nothing to adopt. 401 and 403 are
  // kept apart from other failures because Unauthenticated is what starts the membership check;
  // any other status, a server error included, counts as Transport.
  switch (answer->status) {
    case 200: return std::optional<Bytes>(std::move(answer->body));
    case 404: return std::optional<Bytes>();
    case 401:
    case 403: return fail<std::optional<Bytes>>(E::Unauthenticated);
    default: return fail<std::optional<Bytes>>(E::Transport);
  }
}

// The marker's existence is the whole message; its content is empty. If the lookup itself fails
// the answer is false, so a disk error does not stop the vault from syncing.
asio::awaitable<bool> member_removed(VaultIo& io, const Path& root) {
  auto there = co_await io.exists(root / std::string(kMemberRemovedFile));
  co_return there && *there;
}

namespace {

// The vault's token was refused: when the person's own listing no longer
// names the vault's account, the owner removed this person. Anything that
// cannot be checked leaves the vault syncing.
asio::awaitable<void> check_membership(const VaultPathProvider& paths, VaultIo& io, const Path& root,
                                       const std::string& account_hex) {
  auto person = co_await load_registered_person(paths, io);
  if (!person) co_return;
  auto endpoint = co_await load_sync_endpoint(paths, io);
  if (!endpoint) co_return;
  auto job = [url = *endpoint, token = person->token_hex]() -> Result<std::vector<std::pair<std::string, std::string>>, E> {
    auto t = build_sync_transport(url);
    if (!t) return fail<std::vector<std::pair<std::string, std::string>>>(E::Transport);
    return person_vaults_request(**t, token);
  };
  auto joined = co_await run_blocking(std::move(job));
  // A listing that could not be fetched proves nothing, so no marker is written. Only a complete
  // answer without this account gets past the loop below.
  if (!joined || !*joined) co_return;
  for (const auto& [account, role] : **joined)
    if (account == account_hex) co_return;
  // The event is logged only once the marker is on disk. If the write fails, the next refused
  // token runs the check again.
  if (!co_await io.write(root / std::string(kMemberRemovedFile), Bytes{}, WriteOptions::replace())) co_return;
  log_event(LogLevel::Warn, kTarget,
            {{"message", "the owner removed this person from the shared vault; this device keeps its copy and no "
                         "longer syncs it"},
             {"stage", kStage},
             {"event", "member_removed"}});
}

}  // namespace

// Compares four things that can be out of step after an interrupted adoption: the epoch of the
// local vault.meta, the epoch the files are sealed at, the epoch of the server's vault.meta, and
// the keys in the slot. It then repairs just the parts that lag. Until the server's record has
// been read, most failures answer Current; after a gap is found they answer Held.
asio::awaitable<RotationCatchUp> run_member_rotation_step(const VaultPathProvider& paths, VaultIo& io,
                                                          VaultRuntimeState& state,
                                                          const RetiredBlobFetch& fetch_retired_blobs) {
  using C = RotationCatchUp;
  auto base = paths.base_dir();
  if (!base) co_return unchecked(E::Internal);
  const std::optional<VaultId> active = state.slots.active_id();
  const Path root = vault_root_in(*base, active);

  auto local = co_await io.read(root / "vault.meta");
  if (!local || !extended(*local)) co_return C::Current;
  auto local_ext = parse_vault_meta_ext(*local);
  if (!local_ext) co_return C::Current;
  const uint64_t e_local = local_ext->group_key_epoch;
  // Stands in for the content epoch when none is recorded. The member unlock record moves in the
  // same commit as the files, so its epoch tells more about them than vault.meta does; an absent
  // or zero epoch falls back to vault.meta's.
  uint64_t e_known = e_local;
  if (auto envelope = co_await read_member_unlock(io, root); envelope && envelope->group_key_epoch &&
                                                              *envelope->group_key_epoch != 0)
    e_known = *envelope->group_key_epoch;
  auto content = co_await read_content_epoch(io, root);
  if (!content) co_return unchecked(E::Internal);
  // Example: no content epoch on disk, the unlock record at 4 and vault.meta at 5 give 4, so the
  // files still count as due for a re-key. The same number is later the epoch the old stores are
  // opened at.
  const uint64_t e_content = content->value_or(e_known);
  // A re-key the unlock's replay finished leaves the slot with the keys the
  // member record still holds, older than the vault.meta's: they are taken
  // again from this person's package.
  bool slot_behind = false;
  if (auto slot = state.slots.active_vault(); slot && slot->group_key)
    if (auto items = unwrap_items_key(*local_ext, *slot->group_key); !items || !(*items == slot->items_key))
      slot_behind = true;
  // The record re-sealed in that re-key's commit holds them already.
  if (auto slot = state.slots.active_vault(); slot_behind && slot && slot->member_sealing)
    if (auto record = co_await open_with_member_sealing(io, root, slot->id, *slot->member_sealing);
        record && record->group_key_epoch == e_local)
      if (auto items = unwrap_items_key(*local_ext, record->group_key); items && *items == record->items_key) {
        // Reached only when the record is at vault.meta's epoch and its group key unwraps exactly
        // the items key it carries. That proves the pair belongs to this vault.meta, so the slot
        // is repaired without asking the server for a package.
        co_await state.slots.replace_items_key(slot->id, std::move(record->items_key));
        co_await state.slots.set_group_key(slot->id, std::move(record->group_key));
        slot_behind = false;
      }

  auto token = co_await load_sync_token(io, root);
  // Without a token, or below without an endpoint, there is no server to compare with, so the step
  // ends as Current even if the slot is behind.
  if (!token || !*token || (*token)->empty()) co_return C::Current;
  std::string token_hex = hex_lower(**token);
  auto config_path = co_await sync_config_path(paths, io);
  if (!config_path) co_return C::Current;
  auto config = co_await load_sync_config(io, *config_path);
  if (!config || !config->endpoint_url) co_return C::Current;

  auto job = [url = *config->endpoint_url, t = std::move(token_hex)]() mutable {
    return fetch_server_vault_meta(std::move(url), std::move(t));
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return unchecked(E::Internal);
  if (!*joined) {
    // A refused token can have other causes than removal, so the person's own listing is asked
    // before the vault is marked.
    if (joined->error() == E::Unauthenticated)
      co_await check_membership(paths, io, root, hex_of(local_ext->base.vault_id.span()));
    // With the slot behind, the keys in memory are known not to match vault.meta, so the cycle is
    // held. Otherwise nothing is known to be wrong and it goes on.
    co_return slot_behind ? held(joined->error()) : unchecked(joined->error());
  }
  if (!**joined) co_return C::Current;
  const Bytes server = std::move(***joined);
  if (!extended(server)) co_return C::Current;
  auto server_ext = parse_vault_meta_ext(server);
  if (!server_ext) co_return C::Current;
  const uint64_t e_server = server_ext->group_key_epoch;
  // Epochs only rise, so a server at 5 against a local 6 is offering an older record. Taking it
  // would bring back a retired key; the local state is kept.
  if (e_server < e_local) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "refusing a lower group-key epoch as a rollback"},
               {"stage", kStage},
               {"event", "zuv6_epoch_rollback_refused"}});
    co_return C::Current;
  }
  // Equal epochs are not enough to stop: the files may still be at an earlier epoch, or the slot
  // may hold retired keys.
  if (e_server == e_local && e_content >= e_server && !slot_behind) co_return C::Current;

  // From here the local files are sealed under a key the vault retired.
  auto sync_state = co_await load_sync_state(io, root);
  if (!sync_state) co_return held(E::Internal);
  if (!sync_state->owner_identity_code || sync_state->owner_identity_code->empty()) co_return held(E::NotEnrolled);
  auto keypair = state.person.snapshot();
  if (!keypair) co_return held(E::NotEnrolled);
  auto slot = state.slots.active_vault();
  if (!slot || !slot->group_key) co_return held(E::Internal);
  // A lower server epoch has returned above, so when `newer` is false both records are at the same
  // epoch. The package for `e_server` therefore fits `target` in either case, and `target_bytes`
  // is what vault.meta holds in the end.
  const bool newer = e_local < e_server;
  const VaultMetaExt& target = newer ? *server_ext : *local_ext;
  const Bytes& target_bytes = newer ? server : *local;
  auto adopted = co_await adopt_member_rotation(paths, io, *sync_state->owner_identity_code, e_server, target,
                                                *keypair);
  if (!adopted) co_return held(adopted.error());
  if (!*adopted) co_return held(E::Transport);  // the owner's package is not on the server yet
  // The requests above gave the user time to lock or switch vaults. `slot` is a snapshot from
  // before them, so its id is compared again before anything is written.
  auto again = state.slots.active_id();
  if (!again || *again != slot->id) co_return held(E::Internal);

  // Local 5, files 5, server 6: both flags are set, and files and vault.meta move together. Local
  // 6, files 5, server 6: only the files move. Local 5, files 6, server 6: only vault.meta is
  // written. All at 6 with the slot behind: neither is set, and only the slot's keys change.
  const bool rekey = e_content < e_server;
  if (newer || rekey) {
    // The baseline is the record the re-key commits, and the catalog's
    // record goes, so that the blobs fetched below wait for their rows
    // from the next cycle; a stop before the journal leaves the old
    // vault.meta and this step to run again.
    auto lock = co_await sync_state_lock().lock();
    // Loaded again under the lock, because the copy read earlier was taken without it; writing
    // that one back would lose whatever another writer saved in between.
    auto fresh = co_await load_sync_state(io, root);
    if (!fresh) co_return held(E::Internal);
    if (newer) fresh->meta_baseline_hex = sha256_hex(server);
    if (rekey)
      fresh->blobs.erase(hex_lower(shared_singleton_sync_id(slot->tier, SubkeyLabel::AttachmentsCatalogSyncId)));
    if (!co_await write_sync_state(io, root, *fresh)) co_return held(E::Internal);
  }
  if (!rekey && newer) {
    // The files reached this epoch already (an earlier adoption's re-key):
    // only vault.meta is behind.
    if (!co_await io.write(root / "vault.meta", server, WriteOptions::replace())) co_return held(E::Internal);
  }
  if (rekey) {
    // What was uploaded under the retired items key comes down while this
    // device can still open it, and is re-keyed with the rest.
    if (fetch_retired_blobs && !co_await fetch_retired_blobs()) co_return held(E::Transport);
    // The member unlock record moves with the files: a record left at the
    // retired epoch would need a package the server stops serving at the
    // next rotation.
    std::vector<StagedFile> record;
    // If the slot has no sealing key, or the record cannot be sealed again, the re-key goes on
    // without it. A later unlock then starts with the retired keys, which the `slot_behind` path
    // above repairs from the package.
    if (slot->member_sealing)
      if (auto resealed = co_await resealed_member_unlock(io, root, slot->id, *slot->member_sealing,
                                                          (*adopted)->group_key, (*adopted)->items_key, e_server))
        record.push_back(std::move(*resealed));
    // The local files follow the new items key before the slot does, so the
    // cycle's merges open them; vault.meta comes once they are all moved.
    auto rekeyed = co_await rekey_local_items(io, root, slot->meta_vault_id.bytes, slot->items_key,
                                              (*adopted)->items_key, target.base.vault_id,
                                              GroupTierKey{*slot->group_key, e_content}, (*adopted)->group_key,
                                              e_server, target_bytes, install_under_lock(state, slot->id, **adopted),
                                              std::move(record));
    // The slot is not touched below after a failure, so memory does not claim keys the commit may
    // not have reached.
    if (!rekeyed) co_return held(rekeyed.error());
  }
  // Applies only when the server's record replaced the local one. A failure to clear the mark is
  // ignored, since files and vault.meta are already in place.
  if (newer) (void)co_await clear_meta_dirty(io, root);
  // After a re-key the callback has normally installed these keys already, and setting them again
  // changes nothing. The call is needed where no re-key ran: when only vault.meta or only the slot
  // was behind.
  co_await state.slots.replace_items_key(slot->id, std::move((*adopted)->items_key));
  co_await state.slots.set_group_key(slot->id, std::move((*adopted)->group_key));
  log_event(LogLevel::Info, kTarget,
            {{"message", "adopted the owner's group-key rotation"},
             {"stage", kStage},
             {"event", "member_rotation_adopted"}});
  co_return C::Adopted;
}

asio::awaitable<RotationCatchUp> take_owner_rotation(const VaultPathProvider& paths, VaultIo& io,
                                                     VaultRuntimeState& state, const Bytes& meta) {
  using C = RotationCatchUp;
  // This path needs no package from the server: the owner key in the slot opens the group key
  // wrapped inside `meta` itself. A member's slot has no owner key and leaves here.
  auto slot = state.slots.active_vault();
  if (!slot || !slot->owner_key || !slot->group_key) co_return C::Current;
  auto base = paths.base_dir();
  if (!base) co_return C::Current;
  const Path root = vault_root_in(*base, slot->id);
  if (!extended(meta)) co_return C::Current;
  auto ext = parse_vault_meta_ext(meta);
  if (!ext) co_return C::Current;
  auto group_key = open_group_key_wrap(slot->owner_key->span(), *ext);
  if (!group_key) co_return held(E::BadRequest);
  // The same group key means no rotation took place, which also makes a repeated call with the
  // same record harmless.
  if (*group_key == *slot->group_key) co_return C::Current;
  // The roster must open under the new key with this vault id and epoch before any file is
  // changed, so a record whose parts do not belong together is held back.
  if (!open_group_roster(group_key->span(), ext->base.vault_id.span(), ext->group_key_epoch, ext->roster_extension))
    co_return held(E::BadRequest);
  auto items_key = unwrap_items_key(*ext, *group_key);
  if (!items_key) co_return held(E::BadRequest);
  // The stores are still at the epoch the content last reached. A device
  // that never re-keyed has them at the epoch of the record it holds, which
  // may be more than one rotation behind the record it takes.
  auto content = co_await read_content_epoch(io, root);
  if (!content) co_return held(E::Internal);
  // The last resort is one epoch earlier; zero stays zero, because the unsigned subtraction would
  // wrap.
  uint64_t old_epoch = ext->group_key_epoch == 0 ? 0 : ext->group_key_epoch - 1;
  // A recorded content epoch wins over both estimates, as it is written by the re-key commit
  // itself.
  if (*content) {
    old_epoch = **content;
  } else if (auto held_meta = co_await io.read(root / "vault.meta"); held_meta && extended(*held_meta)) {
    // The held record counts only if it is older and its wrapped group key is the one in the slot,
    // which shows the stores were sealed at its epoch. Example: taking a record at 9 while holding
    // one at 6 gives 6, where the fallback of 8 would fail to open the stores. When the held
    // record is the one being taken, the fallback stays.
    if (auto hx = parse_vault_meta_ext(*held_meta); hx && hx->group_key_epoch < ext->group_key_epoch)
      if (auto k = open_group_key_wrap(slot->owner_key->span(), *hx); k && *k == *slot->group_key)
        old_epoch = hx->group_key_epoch;
  }
  // `meta` is passed as the bytes to commit, so vault.meta changes together with the files. The
  // callback gets copies of the keys because the originals are moved into the slot further down.
  auto rekeyed = co_await rekey_local_items(io, root, slot->meta_vault_id.bytes, slot->items_key, *items_key,
                                            ext->base.vault_id, GroupTierKey{*slot->group_key, old_epoch},
                                            *group_key, ext->group_key_epoch, meta,
                                            install_under_lock(state, slot->id, AdoptedRotation{group_key->copy(), items_key->copy()}));
  if (!rekeyed) co_return held(rekeyed.error());
  (void)co_await clear_meta_dirty(io, root);
  // If the vault was locked or switched meanwhile, the re-key on disk stands and only the slot
  // update is skipped.
  auto again = state.slots.active_id();
  if (!again || *again != slot->id) co_return held(E::Internal);
  co_await state.slots.replace_items_key(slot->id, std::move(*items_key));
  co_await state.slots.set_group_key(slot->id, std::move(*group_key));
  log_event(LogLevel::Info, kTarget,
            {{"message", "took the group-key rotation made on the owner's other device"},
             {"stage", kStage},
             {"event", "owner_rotation_followed"}});
  co_return C::Adopted;
}

// Covers the case where vault.meta on disk is already the rotated one while the slot still holds
// the earlier group key. The local record is passed on as the one to take, and if the keys agree
// the call ends as Current.
asio::awaitable<RotationCatchUp> follow_owner_rotation(const VaultPathProvider& paths, VaultIo& io,
                                                       VaultRuntimeState& state) {
  auto slot = state.slots.active_vault();
  if (!slot || !slot->owner_key || !slot->group_key) co_return RotationCatchUp::Current;
  auto base = paths.base_dir();
  if (!base) co_return RotationCatchUp::Current;
  auto local = co_await io.read(vault_root_in(*base, slot->id) / "vault.meta");
  if (!local || !extended(*local)) co_return RotationCatchUp::Current;
  auto ext = parse_vault_meta_ext(*local);
  // take_owner_rotation would answer Held for a wrap the owner key does not open. Testing it here
  // first turns that case into Current, so the local record alone does not hold the cycle for it.
  if (!ext || !open_group_key_wrap(slot->owner_key->span(), *ext)) co_return RotationCatchUp::Current;
  co_return co_await take_owner_rotation(paths, io, state, *local);
}

}  // namespace zuvo::sync
