// The creation sessions between `begin` and `commit`.
#include "core/plugins/vault_creation/state.h"

#include <cctype>
#include <string>

#include "protocol/hex.h"

namespace zuvo::vault_creation {

// Gives back a place that no session took over. The move constructor and insert_session clear
// state_, so a reservation that was moved from or used up subtracts nothing; one dropped on any
// other path lowers pending_ by one. The state must outlive its reservations, which hold a plain
// pointer to it.
SessionReservation::~SessionReservation() {
  if (state_) state_->pending_.fetch_sub(1);
}

std::optional<SessionReservation> VaultCreationState::reserve_session_slot() {
  // A failed exchange reloads current, so the limit is checked again on the fresh count, and two
  // callers racing for the fourth place cannot both get it.
  uint64_t current = pending_.load();
  while (true) {
    if (current >= kMaxPendingSessions) return std::nullopt;
    if (pending_.compare_exchange_weak(current, current + 1)) return SessionReservation(this);
  }
}

void VaultCreationState::insert_session(SessionReservation reservation, const SessionToken& token,
                                        PendingCreation record, uint64_t now_ms) {
  // The age counts from the insertion, not from the reservation, so time spent deriving keys does
  // not shorten the session's lifetime.
  record.created_ms = now_ms;
  std::lock_guard lock(sessions_mu_);
  auto [it, inserted] = sessions_.insert_or_assign(token, std::move(record));
  (void)it;
  // The reservation's place now counts the stored session; a token that
  // collided replaced a record that was already counted.
  reservation.state_ = nullptr;
  if (!inserted) pending_.fetch_sub(1);
}

std::optional<VaultId> VaultCreationState::session_vault_id(const SessionToken& token) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.vault_id;
}

std::optional<VaultCreationState::PeekedKeys> VaultCreationState::peek_session_keys(const SessionToken& token) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return PeekedKeys{it->second.root_key.copy(), it->second.account.hash};
}

// Moves the record out of the map, so of two callers with the same token just one gets it. The
// sweep holds both mutexes from the erase until the tombstone is written, so a token missed here
// because it expired has its tombstone by the time tombstones_mu_ is free. Taking or removing a
// session writes no tombstone.
Result<PendingCreation, TakeError> VaultCreationState::take_session(const SessionToken& token) {
  {
    std::lock_guard lock(sessions_mu_);
    auto node = sessions_.extract(token);
    if (node) {
      pending_.fetch_sub(1);
      return std::move(node.mapped());
    }
  }
  std::lock_guard lock(tombstones_mu_);
  if (tombstones_.count(token)) return std::unexpected(TakeError::SessionExpired);
  return std::unexpected(TakeError::SessionNotFound);
}

// Puts a taken record back. It must win a new place, because take_session gave the old one up and
// a reservation may have used it since. created_ms is left as it is, so a restored session does
// not live longer.
bool VaultCreationState::restore_session(const SessionToken& token, PendingCreation record) {
  std::lock_guard lock(sessions_mu_);
  uint64_t current = pending_.load();
  while (true) {
    if (sessions_.size() >= kMaxPendingSessions || current >= kMaxPendingSessions) return false;
    if (pending_.compare_exchange_weak(current, current + 1)) break;
  }
  auto [it, inserted] = sessions_.insert_or_assign(token, std::move(record));
  (void)it;
  if (!inserted) pending_.fetch_sub(1);
  return true;
}

std::optional<PendingCreation> VaultCreationState::remove_session(const SessionToken& token) {
  std::lock_guard lock(sessions_mu_);
  auto node = sessions_.extract(token);
  if (!node) return std::nullopt;
  pending_.fetch_sub(1);
  return std::move(node.mapped());
}

void VaultCreationState::sweep_sessions_older_than(uint64_t now_ms, uint64_t ttl_ms) {
  // Clamped at 0 because the subtraction is unsigned and would wrap for a small now_ms. With
  // now_ms 700000 and ttl_ms 600000 the cutoff is 100000: a session created at 99999 goes, one
  // created at 100000 stays.
  uint64_t cutoff = now_ms > ttl_ms ? now_ms - ttl_ms : 0;
  uint64_t tomb_cutoff = now_ms > kTombstoneLifetimeMs ? now_ms - kTombstoneLifetimeMs : 0;
  std::lock_guard lock(sessions_mu_);
  std::lock_guard tomb(tombstones_mu_);
  uint64_t removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.created_ms < cutoff) {
      // Written before the erase, which destroys the key that it points to.
      tombstones_[it->first] = now_ms;
      it = sessions_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed) pending_.fetch_sub(removed);
  for (auto it = tombstones_.begin(); it != tombstones_.end();) {
    if (it->second < tomb_cutoff) it = tombstones_.erase(it);
    else ++it;
  }
}

size_t VaultCreationState::stored() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

size_t VaultCreationState::tombstones() const {
  std::lock_guard lock(tombstones_mu_);
  return tombstones_.size();
}

std::optional<SessionToken> parse_session_token(std::string_view text) {
  std::string_view body = text;
  if (body.size() >= 9) {
    std::string prefix(body.substr(0, 9));
    // The cast keeps tolower defined for bytes above 127, which may be negative as plain char.
    for (auto& c : prefix) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (prefix == "urn:uuid:") body.remove_prefix(9);
  }
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  SessionToken out{};
  if (body.size() == 32) {
    for (size_t i = 0; i < 16; ++i) {
      int hi = hex_digit_value(body[2 * i]), lo = hex_digit_value(body[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out[i] = uint8_t(hi << 4 | lo);
    }
    return out;
  }
  if (body.size() != 36) return std::nullopt;
  size_t n = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (body[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_digit_value(body[i]);
    if (v < 0) return std::nullopt;
    // n counts digits without the hyphens: an even digit sets the high half of its byte, and the
    // odd one after it fills the low half.
    if (n % 2 == 0) out[n / 2] = uint8_t(v << 4);
    else out[n / 2] |= uint8_t(v);
    ++n;
  }
  return out;
}

std::string format_session_token(const SessionToken& t) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[t[i] >> 4]);
    s.push_back(kHex[t[i] & 15]);
  }
  return s;
}

std::optional<SessionToken> new_session_token() {
  SessionToken t{};
  if (!secure_random(t)) return std::nullopt;
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the UUID
  // variant, 10; the other 122 bits stay random.
  t[6] = uint8_t((t[6] & 0x0f) | 0x40);
  t[8] = uint8_t((t[8] & 0x3f) | 0x80);
  return t;
}

void cancel_session(VaultCreationState& state, std::string_view token_text) {
  auto token = parse_session_token(token_text);
  if (!token) return;
  auto record = state.remove_session(*token);  // wiped when dropped
}

}  // namespace zuvo::vault_creation
