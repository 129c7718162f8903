// The creation sessions between `begin` and `commit`: a map from the 16-byte
// session token to the keys `begin` derived, tombstones of expired tokens,
// and the count of pending sessions (stored ones plus reservations of
// `begin` runs still deriving), which never exceeds four.
//
// Lock order: the session map before the tombstones. Every record wipes its
// secrets when it is dropped.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "protocol/account_number.h"
#include "protocol/bip39.h"
#include "protocol/kdf.h"
#include "protocol/person_key.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"
#include "protocol/vault_meta.h"

namespace zuvo::vault_creation {

using SessionToken = std::array<uint8_t, 16>;

inline constexpr uint64_t kMaxPendingSessions = 4;
inline constexpr uint64_t kSessionLifetimeMs = 600'000;
inline constexpr uint64_t kTombstoneLifetimeMs = 3'600'000;
inline constexpr uint64_t kSweepPeriodMs = 60'000;

// The unlocked person identity a person-held vault is created for; the key
// pair wipes itself when dropped.
struct PersonMaterial {
  AccountNumber account;  // rendered from the person id
  PersonKeypair keypair;
  std::array<uint8_t, 16> person_id{};
};

// Everything `begin` derived for one new vault.
struct PendingCreation {
  AccountNumber account;
  std::optional<RecoveryPhrase> phrase;
  std::optional<PersonMaterial> person;
  VaultId vault_id;
  Key32 root_key;
  AccountHash account_hash;
  Salt16Bytes password_salt{};
  Salt16Bytes recovery_salt{};
  Key32 password_key;
  uint64_t created_ms = 0;
  KdfParams kdf;
  std::optional<Key32> recovery_key;

  ~PendingCreation() {
    secure_wipe(password_salt.data(), password_salt.size());
    secure_wipe(recovery_salt.data(), recovery_salt.size());
  }
  PendingCreation() = default;
  PendingCreation(PendingCreation&&) = default;
  PendingCreation& operator=(PendingCreation&&) = default;
};

enum class TakeError { SessionExpired, SessionNotFound };

class VaultCreationState;

// A counted place for one session; given back when dropped unused.
class SessionReservation {
 public:
  SessionReservation(SessionReservation&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  SessionReservation& operator=(SessionReservation&&) = delete;
  SessionReservation(const SessionReservation&) = delete;
  ~SessionReservation();

 private:
  friend class VaultCreationState;
  explicit SessionReservation(VaultCreationState* s) : state_(s) {}
  VaultCreationState* state_;
};

class VaultCreationState {
 public:
  // None when four sessions are pending.
  std::optional<SessionReservation> reserve_session_slot();
  void insert_session(SessionReservation reservation, const SessionToken& token, PendingCreation record,
                      uint64_t now_ms);
  std::optional<VaultId> session_vault_id(const SessionToken& token) const;
  struct PeekedKeys {
    Key32 root_key;
    AccountHash account_hash;
  };
  std::optional<PeekedKeys> peek_session_keys(const SessionToken& token) const;
  Result<PendingCreation, TakeError> take_session(const SessionToken& token);
  // False (the record wiped) when the table is full again.
  bool restore_session(const SessionToken& token, PendingCreation record);
  std::optional<PendingCreation> remove_session(const SessionToken& token);
  void sweep_sessions_older_than(uint64_t now_ms, uint64_t ttl_ms);
  void sweep_expired_sessions(uint64_t now_ms) { sweep_sessions_older_than(now_ms, kSessionLifetimeMs); }

  uint64_t pending() const { return pending_.load(); }
  size_t stored() const;
  size_t tombstones() const;

 private:
  friend class SessionReservation;
  mutable std::mutex sessions_mu_;
  std::map<SessionToken, PendingCreation> sessions_;
  mutable std::mutex tombstones_mu_;
  std::map<SessionToken, uint64_t> tombstones_;
  std::atomic<uint64_t> pending_{0};
};

// Any UUID text form: hyphenated, 32 plain digits, braced or "urn:uuid:";
// hex digits of either case.
std::optional<SessionToken> parse_session_token(std::string_view text);
std::string format_session_token(const SessionToken& token);
// A random version-4 UUID; none when the random source fails.
std::optional<SessionToken> new_session_token();

// `cancel`: always succeeds.
void cancel_session(VaultCreationState& state, std::string_view token_text);

}  // namespace zuvo::vault_creation
