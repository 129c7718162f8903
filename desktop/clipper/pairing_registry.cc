// The process-wide clipper pairing state.
#include "desktop/clipper/pairing_registry.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "protocol/hex.h"
#include "protocol/secure.h"

namespace zuvo::desktop {

// Holds the pending pairing and the paired list behind one mutex, and supplies the token check
// used for both this list and stored ones. A pairing enters through offer_pending and leaves by
// acceptance, which turns it into a record with a fresh token, by rejection or by withdrawal of
// its request. Nothing here writes to disk, so a change outlives the process only if a caller
// stores the list.
const char* name(ClipperPairingError e) {
  switch (e) {
    case ClipperPairingError::NoPendingPairing: return "NoPendingPairing";
    case ClipperPairingError::CsprngUnavailable: return "CsprngUnavailable";
    case ClipperPairingError::PersistFailed: return "PersistFailed";
  }
  return "PersistFailed";
}

bool live_token_in(const std::vector<PairedExtension>& list, std::string_view extension_id, std::string_view token) {
  bool found = false;
  for (const auto& p : list) {
    // sodium_memcmp reads the same number of bytes from both sides, so unequal lengths must be
    // skipped first.
    if (p.revoked || p.extension_id != extension_id || p.token_value.size() != token.size()) continue;
    // Every candidate is compared whole, so the time tells nothing of a match.
    if (sodium_memcmp(p.token_value.data(), token.data(), token.size()) == 0) found = true;
  }
  return found;
}

// Pairing an extension again adds a second record, so ids are counted, not records: two live ones
// of A and one of B give 2.
size_t live_pairings(const std::vector<PairedExtension>& list) {
  std::set<std::string> ids;
  for (const auto& p : list)
    if (!p.revoked) ids.insert(p.extension_id);
  return ids.size();
}

std::optional<PendingPairing> ClipperPairingRegistry::pending_pairing() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

Result<AcceptedPairing, ClipperPairingError> ClipperPairingRegistry::accept_pending_pairing() {
  std::lock_guard lock(mutex_);
  if (!pending_) return std::unexpected(ClipperPairingError::NoPendingPairing);
  PendingPairing taken = std::move(*pending_);
  // The slot is emptied before the random bytes are drawn, so a CsprngUnavailable failure also
  // uses up the pending pairing.
  pending_.reset();
  std::array<uint8_t, 32> bytes{};
  if (!secure_random(bytes)) return std::unexpected(ClipperPairingError::CsprngUnavailable);
  std::string token = hex_lower(ByteView(bytes.data(), bytes.size()));
  secure_wipe(bytes.data(), bytes.size());
  std::optional<uint64_t> paired_at;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // the time is left empty instead.
  if (since.count() >= 0) paired_at = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  // The record copies the token, and the next line moves it out, so the order matters. Earlier
  // records of the same extension stay live.
  paired_.push_back(PairedExtension{taken.extension_id, token, false, paired_at});
  return AcceptedPairing{std::move(taken.extension_id), std::move(token)};
}

bool ClipperPairingRegistry::reject_pending_pairing() {
  std::lock_guard lock(mutex_);
  const bool had = pending_.has_value();
  pending_.reset();
  return had;
}

size_t ClipperPairingRegistry::revoke_pairing(std::string_view extension_id) {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (auto& p : paired_)
    if (!p.revoked && p.extension_id == extension_id) {
      // The record is marked, not erased, so it stays in snapshots; a second call for the same id
      // returns 0.
      p.revoked = true;
      ++count;
    }
  return count;
}

std::vector<PairedExtension> ClipperPairingRegistry::snapshot_pairing_state() const {
  std::lock_guard lock(mutex_);
  return paired_;
}

// vault_ is left as it is, so the list must belong to the vault already loaded;
// load_pairing_registry changes both together.
void ClipperPairingRegistry::replace_paired_extensions(std::vector<PairedExtension> list) {
  std::lock_guard lock(mutex_);
  paired_ = std::move(list);
}

void ClipperPairingRegistry::load_pairing_registry(std::optional<VaultId> vault, std::vector<PairedExtension> list) {
  std::lock_guard lock(mutex_);
  paired_ = std::move(list);
  vault_ = vault;
}

std::optional<VaultId> ClipperPairingRegistry::loaded_vault() const {
  std::lock_guard lock(mutex_);
  return vault_;
}

void ClipperPairingRegistry::undo_acceptance(const PendingPairing& pending, std::string_view token) {
  std::lock_guard lock(mutex_);
  // The record is found by its token, not its position, as others may have been appended since.
  std::erase_if(paired_, [&](const PairedExtension& p) { return p.token_value == token; });
  if (!pending_) pending_ = pending;
}

bool ClipperPairingRegistry::offer_pending(PendingPairing pending) {
  std::lock_guard lock(mutex_);
  if (pending_) return false;
  pending_ = std::move(pending);
  return true;
}

void ClipperPairingRegistry::withdraw_pending(std::string_view request_id) {
  std::lock_guard lock(mutex_);
  if (pending_ && pending_->request_id == request_id) pending_.reset();
}

bool ClipperPairingRegistry::holds_live_token(std::string_view extension_id, std::string_view token) const {
  std::lock_guard lock(mutex_);
  // live_token_in takes no lock itself, which it must not, as mutex_ is already held and is not
  // recursive.
  return live_token_in(paired_, extension_id, token);
}

}  // namespace zuvo::desktop
