// The person session.
#include "core/session/person.h"

#include <shared_mutex>

namespace zuvo {

// Keeps one PersonSession behind a readers/writer lock: getters take it shared and return copies,
// setters take it exclusively. A number read from generation() can be passed later to install or
// lock_if_generation, which change nothing once the session has moved on. install, clear and
// reset_for_install raise that number; stashing the join secret, marking the user lock or dropping
// profile keys does not. The session's own methods take no lock, so whoever calls them must hold
// it.
void PersonSession::reset_for_install() {
  generation += 1;
  identity.reset();
  profile_keys.reset();
  pending_key_transition.reset();
}

// Unlike reset_for_install, this also drops the join secret and the auxiliary record. user_locked
// is left as it was, so the flag lasts until the next install.
std::optional<PersonKeypair> PersonSession::clear() {
  generation += 1;
  profile_keys.reset();
  pending_key_transition.reset();
  join_secret.reset();
  auxiliary_record.reset();
  std::optional<PersonKeypair> out;
  if (identity) {
    // Moved out before the reset, which would otherwise destroy the session's key pair.
    out.emplace(std::move(identity->keypair));
    identity.reset();
  }
  return out;
}

uint64_t PersonSessionStore::generation() const {
  std::shared_lock l(lock_);
  return session_.generation;
}

std::optional<PersonId> PersonSessionStore::status() const {
  std::shared_lock l(lock_);
  if (!session_.identity) return std::nullopt;
  return session_.identity->person_id;
}

std::optional<PersonKeypair> PersonSessionStore::snapshot() const {
  std::shared_lock l(lock_);
  if (!session_.identity) return std::nullopt;
  return session_.identity->keypair.copy();
}

std::optional<Bytes> PersonSessionStore::public_identity() const {
  std::shared_lock l(lock_);
  if (!session_.identity) return std::nullopt;
  // Key pair layout: kem seed 64, kem ek 1184, ed seed 32, ed pk 32,
  // dsa seed 32, dsa vk 1952, fingerprint 32.
  const uint8_t* kp = session_.identity->keypair.bytes().data();
  // Offsets are running sums of the layout: the ed pk starts at 64 + 1184 + 32 = 1280, the dsa vk
  // at 1280 + 32 + 32 = 1344. The three seeds are stepped over and never leave the session here.
  Bytes out(session_.identity->person_id.begin(), session_.identity->person_id.end());
  out.insert(out.end(), kp + 64, kp + 64 + 1184);
  out.insert(out.end(), kp + 1280, kp + 1280 + 32);
  out.insert(out.end(), kp + 1344, kp + 1344 + 1952);
  out.insert(out.end(), kp + 3296, kp + 3328);
  return out;
}

std::optional<ProfileKeys> PersonSessionStore::profile_keys() const {
  std::shared_lock l(lock_);
  if (!session_.profile_keys) return std::nullopt;
  return session_.profile_keys->copy();
}

std::optional<Key32> PersonSessionStore::join_secret() const {
  std::shared_lock l(lock_);
  if (!session_.join_secret) return std::nullopt;
  return session_.join_secret->copy();
}

bool PersonSessionStore::user_locked() const {
  std::shared_lock l(lock_);
  return session_.user_locked;
}

bool PersonSessionStore::install(uint64_t expected_generation, std::optional<std::string> pending_key_transition,
                                 PersonKeypair keypair, const PersonId& person_id,
                                 std::optional<ProfileKeys> profile_keys) {
  std::lock_guard l(lock_);
  // If the caller read generation 7 and a lock() came since, the session is at 8 and the late
  // identity is refused.
  if (session_.generation != expected_generation) return false;  // offered values wipe on return
  session_.generation += 1;
  session_.identity.emplace(PersonIdentity{person_id, std::move(keypair)});
  session_.profile_keys = std::move(profile_keys);
  session_.pending_key_transition = std::move(pending_key_transition);
  session_.user_locked = false;
  return true;
}

std::optional<PersonKeypair> PersonSessionStore::lock() {
  std::lock_guard l(lock_);
  return session_.clear();
}

bool PersonSessionStore::lock_if_generation(uint64_t expected_generation) {
  std::lock_guard l(lock_);
  if (session_.generation != expected_generation) return false;
  // Destroyed before the lock guard, so the keys are wiped while the session is still held.
  auto kp = session_.clear();
  return true;
}

void PersonSessionStore::stash_join_secret(Key32& secret) {
  std::lock_guard l(lock_);
  session_.join_secret.emplace(secret.copy());
  // Wiped only after the copy above; the caller's buffer is spent on return.
  secure_wipe(secret.data(), secret.size());
}

void PersonSessionStore::clear_join_secret() {
  std::lock_guard l(lock_);
  session_.join_secret.reset();
}

void PersonSessionStore::mark_user_locked() {
  std::lock_guard l(lock_);
  session_.user_locked = true;
}

// Despite the name nothing is handed out: the keys are dropped in place.
void PersonSessionStore::take_profile_keys() {
  std::lock_guard l(lock_);
  session_.profile_keys.reset();
}

void PersonSessionStore::clear_auxiliary_record() {
  std::lock_guard l(lock_);
  session_.auxiliary_record.reset();
}

void PersonSessionStore::set_auxiliary_record_for_testing(AuxiliaryRecord record) {
  std::lock_guard l(lock_);
  session_.auxiliary_record.emplace(std::move(record));
}

bool PersonSessionStore::has_auxiliary_record() const {
  std::shared_lock l(lock_);
  return session_.auxiliary_record.has_value();
}

}  // namespace zuvo
