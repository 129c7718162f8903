// The process-wide clipper pairing state: at most one pending pairing (an
// extension asking to be paired, waiting for the user) and the paired
// extensions of the vault whose list was loaded last. One mutex, held for
// one operation only.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/prefs_embedded.h"
#include "protocol/result.h"
#include "protocol/vault_ids.h"

namespace zuvo::desktop {

struct PendingPairing {
  std::string extension_id;
  std::optional<std::string> request_id;  // the pairing dispatch waiting for the outcome
  uint32_t code = 0;                      // the challenge shown to the user
  bool operator==(const PendingPairing&) const = default;
};

enum class ClipperPairingError : uint8_t { NoPendingPairing, CsprngUnavailable, PersistFailed };
const char* name(ClipperPairingError e);

struct AcceptedPairing {
  std::string extension_id;
  std::string token;  // 64 lowercase hex digits
};

class ClipperPairingRegistry {
 public:
  std::optional<PendingPairing> pending_pairing() const;
  // Takes the pending pairing and appends a fresh record for it.
  Result<AcceptedPairing, ClipperPairingError> accept_pending_pairing();
  bool reject_pending_pairing();
  // Marks revoked every live record of the id (byte for byte); the count.
  size_t revoke_pairing(std::string_view extension_id);
  std::vector<PairedExtension> snapshot_pairing_state() const;
  void replace_paired_extensions(std::vector<PairedExtension> list);

  // Fills the list from a vault's stored one (after an unlock, or before a
  // decision on another vault than the one loaded last).
  void load_pairing_registry(std::optional<VaultId> vault, std::vector<PairedExtension> list);
  // The vault whose stored list the registry holds; none before any load.
  std::optional<VaultId> loaded_vault() const;

  // Undoes one acceptance whose storing failed: drops the record carrying
  // `token` and puts `pending` back unless another pairing is pending now,
  // so changes made meanwhile are kept.
  void undo_acceptance(const PendingPairing& pending, std::string_view token);

  // The listener's side: a new pending pairing, refused while one waits.
  bool offer_pending(PendingPairing pending);
  // Drops the pending pairing if it is still the one of `request_id`.
  void withdraw_pending(std::string_view request_id);
  // True when a live record of the extension carries `token` (constant time).
  bool holds_live_token(std::string_view extension_id, std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::vector<PairedExtension> paired_;
  std::optional<PendingPairing> pending_;
  std::optional<VaultId> vault_;
};

// True when `list` has a live record of the extension carrying `token`; the
// token bytes are compared in constant time.
bool live_token_in(const std::vector<PairedExtension>& list, std::string_view extension_id, std::string_view token);

// Number of distinct extension ids with a live record.
size_t live_pairings(const std::vector<PairedExtension>& list);

}  // namespace zuvo::desktop
