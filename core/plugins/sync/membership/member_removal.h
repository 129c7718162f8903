// The owner removes a member from a shared vault: the group key rotates.
//
// A fresh group key and items key are drawn and the epoch rises by one.
// Every per-item file (notes, attachments, snapshots, conflicts,
// quarantine), the eight singleton stores, "vault.member-names" and
// "vault.device-bindings" are sealed again under the new keys; the removed
// member's device-binding rows become owner-signed tombstones; a new roster
// signed by the owner is sealed into vault.meta. The remaining members get
// one group package each; the removed member none.
//
// On disk, in this order (each a durable point a crash can stop at):
//   1. "vault.rotation-outbox"   what the server is still owed
//   2. "<file>.rekeytmp"         the new bytes beside every file
//   3. ".rekey-journal"          the complete new vault.meta: the commit
//   4. promotion                 each sibling moved over its file
//   5. "vault.meta"              the new record; the journal goes
// An unlock after a stop before 3 removes the siblings and the vault opens
// under the old keys (the outbox drain discards the record); after 3 it
// finishes the promotion and writes the journaled vault.meta.
//
// Per-item files change only in their 112-byte head (the wrapped content
// key), so each is re-encrypted from its head alone and the rest of the file
// is streamed from the original into its sibling: memory stays near the
// singleton stores' size whatever the attachments weigh.
//
// remove_member_and_rotate does the work; sync_remove_member is the command.
// The outbox is rotation_outbox.h. Crash tests stop the real program at
// named points of it (core/test_kill_switch.h).
#pragma once

#include <map>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/device_binding_blob.h"
#include "protocol/group_records.h"
#include "protocol/person_key.h"

namespace zuvo::sync {

inline constexpr std::string_view kMemberRemovalTarget = "zuvo_core::plugins::sync::member_removal";

// The one-byte failure classes of a removal and of the item re-encryption.
enum class RemovalError : uint8_t {
  Unavailable = 0,
  VaultNotUnlocked = 1,
  // No account reference under which the rotation could be delivered.
  NotEnrolled = 2,
  DeviceNotFound = 3,
  RekeyFailed = 4,
  Invalid = 5,
  Io = 6,
  Busy = 7,
};
std::string_view removal_error_name(RemovalError e);
SyncCommandError removal_command_error(RemovalError e);

// One file of a re-key: its new bytes, or (`head_only`) its new head with the
// rest of the file to be copied from the file itself.
struct StagedFile {
  Path path;
  Bytes bytes;
  bool head_only = false;
};

// The sibling a re-keyed file is staged in.
Path rekey_tmp_path(const Path& path);

// The per-item files of the vault folder under `old_items_key`, in folder
// order, as new heads under `new_items_key`; files already under the new
// key are left out. `items_key_id` is the id the items' records are bound to.
asio::awaitable<Result<std::vector<StagedFile>, RemovalError>> rekey_vault_items(
    VaultIo& io, const Path& root, std::span<const uint8_t, 16> items_key_id, const Key32& old_items_key,
    const Key32& new_items_key);

// The attachment blobs in the folder that `staged` does not name yet (an
// import that took the keys before the walk and wrote its blob after the
// walk listed the folder), appended as `rekey_vault_items` would give them.
// Run once no store writer is left, so every such blob is whole.
asio::awaitable<Result<void, RemovalError>> rekey_attachments_written_since(
    VaultIo& io, const Path& root, std::span<const uint8_t, 16> items_key_id, const Key32& old_items_key,
    const Key32& new_items_key, std::vector<StagedFile>& staged);

// Writes every entry into its sibling, in order; on a failure removes the
// siblings written so far and the failing one (Io). The targets are not
// touched.
asio::awaitable<Result<void, RemovalError>> stage_rekeyed_files(VaultIo& io, const std::vector<StagedFile>& staged);
// Moves every sibling over its file; Io when any could not be moved (the
// rest stay for the next unlock).
asio::awaitable<Result<void, RemovalError>> promote_rekeytmp_files(VaultIo& io, const std::vector<StagedFile>& staged);

// The one order in which a re-key, the removal's own or a device's adoption
// of a rotation, changes the vault on disk: every entry staged beside its
// file, ".rekey-journal" holding `new_meta` (the commit: from here the
// unlock's replay finishes the rest), the promotion, "vault.meta",
// "vault.content-epoch" at `epoch`, the journal removed. Until the journal
// is written every file, vault.meta included, is still under the old keys,
// so a stop before it leaves the old vault whole. Nothing staged writes
// vault.meta and the content epoch alone. A content epoch that does not
// write leaves the journal for the replay. `stage` and `promote` stand in
// for the rotation's own moves when set.
struct RekeyCommitError {
  RemovalError error;
  std::string_view stage;  // "staging", "journal", "promotion" or "vault_meta_write"
};
using StagedFileMoves =
    std::function<asio::awaitable<Result<void, RemovalError>>(VaultIo&, const std::vector<StagedFile>&)>;
asio::awaitable<Result<void, RekeyCommitError>> commit_rekeyed_files(VaultIo& io, const Path& root,
                                                                     const std::vector<StagedFile>& staged,
                                                                     const Bytes& new_meta, uint64_t epoch,
                                                                     const StagedFileMoves& stage = {},
                                                                     const StagedFileMoves& promote = {});

// One group key and the epoch the stores sealed under it are bound to.
struct GroupTierKey {
  const Key32& group_key;
  uint64_t epoch;
};
struct VaultRootReseal {
  // A missing "vault.member-names" or "vault.device-bindings" is sealed
  // empty under the new key (else it stays missing).
  bool seal_missing_maps = false;
  // Changes the device-binding rows read from the store before they are
  // sealed again; unset: the rows are sealed unchanged.
  std::function<Result<void, RemovalError>(DeviceBindingMap&)> edit_bindings;
};
// The vault-root stores of `root` (the eight singletons, "vault.member-names",
// "vault.device-bindings") opened under `from` and sealed under `to`, as
// whole-file entries to stage. A store that already opens under `to` (an
// interrupted re-key moved it) is left out; one that opens under neither
// is RekeyFailed. Writes nothing.
asio::awaitable<Result<std::vector<StagedFile>, RemovalError>> reseal_vault_root_stores(
    VaultIo& io, const Path& root, const AccountHash& meta_id, GroupTierKey from, GroupTierKey to,
    const VaultRootReseal& how);

// The retired group key's sync ids: attachments catalog, preferences,
// themes, personal dictionary, member names, device bindings.
std::vector<std::string> group_sync_ids(const Key32& group_key);

// Tombstones (version + 1, signed by `signer`) every live row of the member
// whose fingerprint text is `member_fingerprint_hex`; the count changed.
Result<size_t, RemovalError> tombstone_member_devices(DeviceBindingMap& bindings, const PersonKeypair& signer,
                                                      std::string_view member_fingerprint_hex);

struct RotationOutcome {
  std::vector<std::pair<std::string, SignedRecord>> deliveries;  // (person id hex, group package)
  std::vector<SignedRecord> retirements;
  std::vector<std::string> retired_sync_ids;
  uint64_t epoch = 0;
  std::string account_hash_hex;
  std::optional<std::string> removed_person_id_hex;
};

// Removes the member from the active vault. Nothing on disk changes before
// the outbox is written; see the file comment for what a stop leaves.
asio::awaitable<Result<RotationOutcome, RemovalError>> remove_member_and_rotate(
    const VaultPathProvider& paths, VaultIo& io, VaultRuntimeState& state, std::string member_fingerprint_hex,
    const PersonKeypair& owner, std::map<std::array<uint8_t, 16>, Bytes> served_deletions = {});

// The command `sync_remove_member`: the removal, then its delivery at once;
// what does not get through stays in the outbox for the drain.
// Before the removal: the server stops taking the member's writes, so that
// a cycle run next takes the member's last ones before the re-key. A member
// without a person id in the roster has no server membership to end.
asio::awaitable<Result<void, SyncCommandError>> stop_member_writes(PersonContext& ctx,
                                                                   std::string member_fingerprint_hex);

// `served_deletions`: the server's copies of the deletions this device holds
// on record without a note file, under the key the removal retires; each
// goes out again re-keyed, as the deletion.
// A member an earlier rotation removed (the removal made again after one
// that was cut once it had committed) answers ok: nothing rotates, and what
// the outbox still owes is sent. While the server holds a newer epoch than
// this device, nothing changes and the answer is Transport.
asio::awaitable<Result<void, SyncCommandError>> remove_member_command(
    PersonContext& ctx, std::shared_ptr<Hooks> hooks, std::string member_fingerprint_hex,
    std::map<std::array<uint8_t, 16>, Bytes> served_deletions = {});

}  // namespace zuvo::sync
