// What a group-key rotation still owes the sync server, and how it is sent.
//
// "vault.rotation-outbox" is plain compact JSON in the vault folder, written
// by the member removal before the rotation commits:
//   {"version":1,"account_hash_hex":"<account>","retired_epoch":N,
//    "replacement_epoch":N+1,"reclaim_sync_ids_hex":[...]?,
//    "removed_person_id_hex":"<32 hex>"?,"pending":[{"person_id_hex",
//    "package_b64"}...],"inherited_removals":[...]?,
//    "inherited_retirements":[{"retired_epoch","replacement_epoch",
//    "reclaim_sync_ids_hex"}...]?,"inherited_pending":[{"person_id_hex",
//    "package_b64"}...]?}
// Keys marked "?" are written only when not empty. A reader refuses a
// missing required key, a repeated key and a value of the wrong type, and
// skips keys it does not know; a record whose version is not 1 is left
// alone by everyone.
//
// A rotation is delivered in four kinds of request: the new vault.meta,
// one group package per remaining member, the retirement of the old group
// key's sync ids and the member removal. The removal command sends them at
// once (`deliver_rotation_now`); whatever did not get through is sent again
// by `drain_rotation_outbox` after an unlock (the post-unlock pipeline,
// through SyncMembershipRole in membership_role.h) and at the end of sync
// cycles.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/transport/transport.h"
#include "core/session/roles.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::sync {

inline constexpr std::string_view kRotationOutboxFileName = "vault.rotation-outbox";
inline constexpr std::string_view kRotationOutboxTarget = "zuvo_core::plugins::sync::rotation_outbox";

struct PendingRotationPackage {
  std::string person_id_hex;
  std::string package_b64;
  bool operator==(const PendingRotationPackage&) const = default;
};

struct RetirementObligation {
  uint64_t retired_epoch = 0;
  uint64_t replacement_epoch = 0;
  std::vector<std::string> reclaim_sync_ids_hex;
  bool operator==(const RetirementObligation&) const = default;
};

struct RotationOutbox {
  uint64_t version = 1;
  std::string account_hash_hex;
  uint64_t retired_epoch = 0;
  uint64_t replacement_epoch = 0;
  std::vector<std::string> reclaim_sync_ids_hex;
  std::optional<std::string> removed_person_id_hex;
  std::vector<PendingRotationPackage> pending;
  std::vector<std::string> inherited_removals;
  std::vector<RetirementObligation> inherited_retirements;
  // Group packages at `retired_epoch` that the committed rotation this one
  // replaced had not delivered. A member needs its package of the epoch the
  // vault stays at should this rotation never commit; once it commits they
  // are stale, and the server would take them over the new ones.
  std::vector<PendingRotationPackage> inherited_pending;
  bool operator==(const RotationOutbox&) const = default;
};

std::string serialize_rotation_outbox(const RotationOutbox& outbox);
std::optional<RotationOutbox> parse_rotation_outbox(std::string_view text);

// The record a new rotation writes over `existing`: its undelivered
// removals and retirements carried into the inherited lists, and its
// packages of the epoch `next` retires kept aside in `inherited_pending`.
void inherit_rotation_outbox(RotationOutbox& next, const RotationOutbox& existing);

// What is still owed of the committed rotations before `uncommitted`, a
// record whose rotation never committed, with the vault staying at
// `local_epoch`: its inherited removals and retirements, and its inherited
// packages when they are of that epoch. None when it owes nothing more.
std::optional<RotationOutbox> outbox_left_by_uncommitted(const RotationOutbox& uncommitted, uint64_t local_epoch);

// What `delivered` still owes once the immediate delivery of its own
// rotation went through: the removals and retirements it inherited from
// earlier rotations, which that delivery does not send. None when it
// inherited nothing.
std::optional<RotationOutbox> outbox_left_by_delivery(const RotationOutbox& delivered);

// None when absent or of another version; Internal when it cannot be read
// or parsed.
asio::awaitable<Result<std::optional<RotationOutbox>, SyncCommandError>> read_rotation_outbox(VaultIo& io,
                                                                                             const Path& root);
asio::awaitable<Result<void, SyncCommandError>> write_rotation_outbox(VaultIo& io, const Path& root,
                                                                      const RotationOutbox& outbox);
// A missing file counts as removed.
asio::awaitable<Result<void, SyncCommandError>> remove_rotation_outbox(VaultIo& io, const Path& root);

// ---------------------------------------------------------------- requests

// The compact body {"epoch":N,"package_b64":"..."}.
std::string group_package_body(uint64_t epoch, ByteView package);
// PUT "/b2b/vaults/<account>/group-packages/<person>": 200 success, 401 and
// 403 Unauthenticated, anything else Transport.
Result<void, SyncCommandError> group_package_request(SyncTransport& t, std::string_view token,
                                                     std::string_view account, std::string_view person_id_hex,
                                                     uint64_t epoch, ByteView package);
// DELETE "/b2b/vaults/<account>/members/<person>": 200 and 404 success.
Result<void, SyncCommandError> member_request(SyncTransport& t, std::string_view token, std::string_view account,
                                              std::string_view person_id_hex);

// What the removal command sends right after a rotation.
struct RotationDelivery {
  std::string endpoint_url;
  std::string bearer_token;
  Bytes vault_meta;
  std::vector<std::pair<std::string, Bytes>> packages;  // (recipient person id hex, signed envelope)
  std::string account_hash_hex;
  std::vector<std::string> reclaim_sync_ids_hex;
  std::optional<std::string> removed_person_id_hex;
  uint64_t replacement_epoch = 0;
  uint64_t retired_epoch = 0;
};
// Blocking. vault.meta first (nothing else without it), every package, then
// the retirement and the member removal, each of which ends the sequence
// when it fails; otherwise the first package failure, or success.
Result<void, SyncCommandError> deliver_rotation_now(RotationDelivery delivery);

// Blocking. Resends everything `outbox` still holds; delivered packages
// leave its `pending` unless a package text does not decode (Internal, and
// `pending` is kept whole). The first failure, or success.
Result<void, SyncCommandError> send_rotation_requests(SyncTransport& t, std::string_view token, RotationOutbox& outbox,
                                                      ByteView vault_meta, bool upload_meta);
struct DrainJobOutcome {
  Result<void, SyncCommandError> outcome;
  RotationOutbox outbox;
};
DrainJobOutcome drain_delivery_job(std::string endpoint_url, RotationOutbox outbox, std::string bearer_token,
                                   Bytes vault_meta, bool upload_meta);

// The drain of the active vault's outbox: true when a pending rotation was
// delivered completely in this call. The record is read, and rewritten or
// removed, under a shared quiesce permit, and only while it still names the
// rotation that was sent; nothing is sent while a re-key journal waits for
// the unlock's replay, and a record whose rotation never committed is
// discarded, before any person or server is needed.
asio::awaitable<Result<bool, SyncCommandError>> drain_rotation_outbox(const VaultPathProvider& paths, VaultIo& io,
                                                                      VaultRuntimeState& state);

}  // namespace zuvo::sync
