// A member's side of a group-key rotation: when the owner removes a member,
// the shared vault moves to a higher group-key epoch and every remaining
// member gets a new group package addressed to its person. This module
// fetches and verifies that package against the owner this device pinned
// (never against the server), re-keys the local item files to the new items
// key through ".rekey-journal" and re-seals the vault-root stores under the
// new group key, and runs the adoption before a sync cycle pushes anything.
//
// The package comes from GET "/b2b/vaults/<account>/group-packages/<person
// id>" under the person's token (`fetch_group_package`).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/enrolment/enrol.h"
#include "core/plugins/sync/membership/member_removal.h"
#include "core/plugins/sync/transport/transport.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/person_key.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {

// ---------------------------------------------------------------- the package

struct AdoptedRotation {
  Key32 group_key;
  Key32 items_key;
};
// The keys of `target_epoch` out of this person's package, verified against
// the pinned owner code. None when the server has no package or one of
// another epoch. Writes nothing.
asio::awaitable<Result<std::optional<AdoptedRotation>, SyncCommandError>> adopt_member_rotation(
    const VaultPathProvider& paths, VaultIo& io, std::string_view owner_identity_code, uint64_t target_epoch,
    const VaultMetaExt& meta, const PersonKeypair& keypair);

// The package checked as the adoption checks it: another epoch is none; a
// package that is not the pinned owner's, not for this person, account and
// epoch, or whose key does not open the vault.meta's items key BadRequest.
Result<std::optional<AdoptedRotation>, SyncCommandError> open_member_rotation_package(
    const PersonPublicKeys& owner, uint64_t target_epoch, const VaultMetaExt& meta, const PersonKeypair& keypair,
    const GroupPackageReply& reply);

// ---------------------------------------------------------------- local files

// The re-encryption of the five item folders and the staged-copy moves are
// the group rotation's (member_removal.h); a test may stand in for them
// (empty members: the rotation's own).
struct ItemRekeyServices {
  std::function<asio::awaitable<Result<std::vector<StagedFile>, RemovalError>>(
      VaultIo&, const Path& root, std::span<const uint8_t, 16> items_key_id, const Key32& old_items_key,
      const Key32& new_items_key)>
      rekey;
  std::function<asio::awaitable<Result<void, RemovalError>>(VaultIo&, const std::vector<StagedFile>&)> stage;
  std::function<asio::awaitable<Result<void, RemovalError>>(VaultIo&, const std::vector<StagedFile>&)> promote;
};
void install_item_rekey_services(ItemRekeyServices services);

// Under the note write lock: re-keys the local item files from the old to
// the new items key and re-seals the vault-root stores (the singletons,
// member names, device bindings, rows unchanged) from `old_group` to
// `new_group_key` at `epoch`, all staged beside their files and committed by
// ".rekey-journal" (which holds `meta_bytes`); then writes `meta_bytes` as
// vault.meta and records `epoch` in "vault.content-epoch"
// (commit_rekeyed_files). Internal on any failure; the files and vault.meta
// then stay under the old keys (or the journal finishes them). `under_lock`
// runs once all is committed, before the note write lock is let go.
// `also_staged` (a member's unlock record re-sealed at `epoch`) is committed
// last, with the rest.
asio::awaitable<Result<void, SyncCommandError>> rekey_local_items(VaultIo& io, const Path& root,
                                                                  std::array<uint8_t, 16> items_key_id,
                                                                  const Key32& old_items_key,
                                                                  const Key32& new_items_key,
                                                                  const AccountHash& meta_id, GroupTierKey old_group,
                                                                  const Key32& new_group_key, uint64_t epoch,
                                                                  const Bytes& meta_bytes,
    const std::function<asio::awaitable<void>()>& under_lock = {}, std::vector<StagedFile> also_staged = {});

// ---------------------------------------------------------------- cycle end

// Written when the server no longer lists this person as a member of the
// shared vault: the device keeps its local data but stops syncing the
// vault, and its cycles say why ("device_revoked") without a request.
inline constexpr std::string_view kMemberRemovedFile = "vault.member-removed";
asio::awaitable<bool> member_removed(VaultIo& io, const Path& root);

// GET "/vault.meta" under the vault's token: the bytes, none on 404,
// Unauthenticated on 401/403, Transport otherwise. Blocking.
Result<std::optional<Bytes>, SyncCommandError> fetch_server_vault_meta(std::string endpoint_url, std::string token);

// Where a device stands against the vault's group-key epoch: nothing to
// take, the rotation taken (the slot holds new keys), or a later epoch
// known but not taken (what the device holds is still sealed under the
// retired key, so nothing of it may go out).
enum class RotationCatchUp : uint8_t { Current, Adopted, Held };

// Fetches what the server holds sealed under the items key about to be
// retired (fetch_blobs_under_retired_key); false when it could not, and the
// epoch then waits.
using RetiredBlobFetch = std::function<asio::awaitable<bool>()>;

// The member rotation step, run before a cycle: adopts a higher server
// epoch with this person's package (the keys held in memory), fetches the
// blobs still under the retired key, takes the newer vault.meta as the
// sync baseline, re-keys the local files, writes the newer vault.meta last
// and installs the new keys in the slot. A slot whose keys do not open the
// local vault.meta (the unlock's replay finished a re-key) takes the keys
// of this epoch again from the package. What cannot be checked (no token,
// no answer) counts as Current; a known later epoch that is not adopted is
// Held, with one warning.
asio::awaitable<RotationCatchUp> run_member_rotation_step(const VaultPathProvider& paths, VaultIo& io,
                                                          VaultRuntimeState& state,
                                                          const RetiredBlobFetch& fetch_retired_blobs = {});

// The owner's device takes the group-key epoch of `meta` (the local record,
// or the server's newer one before it is written here): its group key must
// open under the slot's owner key and its roster under that key. The local
// files follow the new items key, `meta` is written once they have, and the
// slot takes both keys. A record of the slot's own group key is Current; a
// failure is one warning and Held.
asio::awaitable<RotationCatchUp> take_owner_rotation(const VaultPathProvider& paths, VaultIo& io,
                                                     VaultRuntimeState& state, const Bytes& meta);

// take_owner_rotation for the local vault.meta, when the slot's group key
// is not the one it names.
asio::awaitable<RotationCatchUp> follow_owner_rotation(const VaultPathProvider& paths, VaultIo& io,
                                                       VaultRuntimeState& state);

}  // namespace zuvo::sync
