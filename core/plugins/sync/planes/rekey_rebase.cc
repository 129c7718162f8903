/*
 * Carries a local re-key through to the server over as many sync cycles as it takes, with all
 * progress kept in SyncState. Arming sets the pending flag. From then on the pull side tolerates
 * an unverifiable served head and counts the cycles that do so, until the re-based head lands or
 * the count runs out. Once a head has been pushed, the verifier is replaced and the flag cleared.
 * Orphan tombstones travel separately, from their own list in the same state, and do not depend on
 * the flag.
 */
#include "core/plugins/sync/planes/rekey_rebase.h"

#include <vector>

#include "core/log.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/state/engine.h"
#include "core/plugins/sync/state/markers.h"
#include "protocol/hex.h"
#include "protocol/signed_head.h"
#include "protocol/subkey.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::orchestrator";

PushBlob tombstone_entry(const std::array<uint8_t, 16>& id, uint64_t base, const std::array<uint8_t, 24>& nonce) {
  PushBlob b;
  b.blob_id = id;
  b.base_version = base;
  b.content_nonce = nonce;
  b.tombstone = true;
  return b;
}

}  // namespace

asio::awaitable<Result<void, SyncStateError>> arm_rekey_rebase(VaultIo& io, const Path& root) {
  Result<void, SyncStateError> last{};
  for (int attempt = 0; attempt < kRebaseFlagAttempts; ++attempt) {
    auto updated = co_await update_sync_state(io, root, [](SyncState& s) {
      // Returning early keeps the landed mark and the cycle count of a re-base already under way;
      // resetting them here would open the tolerance again.
      if (s.rekey_rebase_pending) return false;
      s.rekey_rebase_pending = true;
      s.rekey_rebase_head_landed = false;
      s.rekey_rebase_cycles = 0;
      return true;
    });
    if (updated) co_return Result<void, SyncStateError>{};
    last = std::unexpected(updated.error());
  }
  co_return last;
}

asio::awaitable<bool> shared_head_accepted(VaultIo& io, const Path& root) {
  auto head = co_await io.read_prefix(root / kHeadStateFile, 6);
  // The mask drops the lowest bit of the sixth byte, so kinds that differ only in that bit are
  // treated alike. A missing or shorter file answers false.
  co_return head && head->size() == 6 && ((*head)[5] & 0xFE) == kVaultHeadPersonKind;
}

bool rekey_rebase_tolerates_head(const SyncState& state) {
  // With a limit of 8, counts 0 to 7 tolerate and 8 does not. A landed head ends the tolerance
  // even while the verifier is still owed.
  return state.rekey_rebase_pending && !state.rekey_rebase_head_landed &&
         state.rekey_rebase_cycles < kRekeyRebaseMaxCycles;
}

void note_rekey_rebase_pull(SyncState& state) {
  // Shares the predicate with the pull, so the count stops at the limit and does not move once the
  // head has landed.
  if (rekey_rebase_tolerates_head(state)) ++state.rekey_rebase_cycles;
}

void replace_rekey_verifier(SyncTransport& transport, std::string_view token, std::span<const uint8_t, 16> vault_id,
                            const Key32* owner_root_key, bool pending_at_start, SyncState& state) {
  if (!pending_at_start || !state.rekey_rebase_pending) return;
  // Set before the verifier is posted: if the post fails, the re-base stays pending for a retry,
  // but unverifiable heads are no longer tolerated.
  state.rekey_rebase_head_landed = true;
  // A vault in a person's namespace logs in with the person's credential:
  // it has no verifier of its own to replace, and the server refuses one
  // under the namespace's name.
  const bool own_login = !state.namespace_hex || state.namespace_hex->empty();
  // A vault with its own login but no owner root key at hand stays pending, so a later cycle that
  // has the key can still post.
  if (!owner_root_key || !own_login) {
    if (!own_login) {
      state.rekey_rebase_pending = false;
      state.rekey_rebase_head_landed = false;
      state.rekey_rebase_cycles = 0;
    }
    return;
  }
  // The subkey is wiped when it leaves this scope.
  auto posted = [&] {
    const Key32 credential = derive_subkey_v1(owner_root_key->span(), SubkeyLabel::ServerAuth);
    return post_auth_verifier(transport, token, vault_id, credential.view());
  }();
  if (!posted) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "the re-based head landed but the SCRAM verifier did not; retrying next cycle"},
               {"stage", "rekey_rebase"},
               {"event", "verifier_replace_failed"},
               {"error", enroll_error_name(posted.error())}});
    return;
  }
  state.rekey_rebase_pending = false;
  state.rekey_rebase_head_landed = false;
  state.rekey_rebase_cycles = 0;
}

uint64_t push_orphan_tombstones(SyncTransport& transport, std::string_view token, SyncState& state) {
  if (state.pending_orphan_tombstones.empty()) return 0;
  std::vector<PushBlob> entries;
  for (const auto& t : state.pending_orphan_tombstones) {
    // 32 hex digits make the 16-byte id and 48 the 24-byte nonce. A malformed element is passed
    // over, not repaired, and goes when the list is next cleared.
    if (t.blob_id_hex.size() != 32 || t.content_nonce_hex.size() != 48 || !is_lower_hex(t.content_nonce_hex))
      continue;
    auto id = parse_lower_hex_16(t.blob_id_hex);
    auto nonce = decode_hex_24(t.content_nonce_hex);
    if (!id || !nonce) continue;
    entries.push_back(tombstone_entry(*id, t.base_version, *nonce));
  }
  // Nothing in the list could ever be sent, so it is dropped instead of being parsed again each
  // cycle.
  if (entries.empty()) {
    state.pending_orphan_tombstones.clear();
    return 0;
  }
  auto reply = push_changes(transport, token, entries, nullptr);
  if (reply) {
    state.pending_orphan_tombstones.clear();
    // Counts the results in the reply, which need not equal the number of entries sent.
    const uint64_t count = reply->results.size();
    if (count != 0)
      log_event(LogLevel::Info, kTarget,
                {{"message", "marked the re-key's stranded singleton blobs for horizon-GC"},
                 {"stage", "orphan_tombstones"},
                 {"event", "reclaimed"},
                 {"count", std::to_string(count)}});
    return count;
  }
  // These answers would not improve by repeating the same request, so the list is given up; the
  // remaining errors leave it untouched.
  switch (reply.error()) {
    case PushError::BlobStale:
    case PushError::HeadStale:
    case PushError::QuotaExceeded:
    case PushError::PayloadTooLarge:
    case PushError::BadResponse:
      log_event(LogLevel::Info, kTarget,
                {{"message",
                  "the re-key's stranded singleton blobs could not be marked for reclaim; they stay on the server as "
                  "accepted storage debt"},
                 {"stage", "orphan_tombstones"},
                 {"event", "abandoned"},
                 {"count", std::to_string(entries.size())}});
      state.pending_orphan_tombstones.clear();
      return 0;
    default: return 0;  // transient: kept for a later cycle
  }
}

}  // namespace zuvo::sync
