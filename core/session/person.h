// The person session: the unlocked person identity of the active vault, its
// profile keys, the join secret, and a generation that every change bumps so
// a late install can tell the session moved on. Secrets wipe themselves.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/session/rw_lock.h"
#include "protocol/person_key.h"
#include "protocol/secure.h"

namespace zuvo {

using PersonId = std::array<uint8_t, 16>;

struct PersonIdentity {
  PersonId person_id{};
  PersonKeypair keypair;
};

struct ProfileKeys {
  Key32 key;
  std::array<uint8_t, 16> id{};
  ProfileKeys copy() const { return ProfileKeys{key.copy(), id}; }
};

// Starts empty; only ever emptied here (its secret is wiped).
struct AuxiliaryRecord {
  std::array<Bytes, 4> values;
  Bytes data;
  Key32 secret;
};

struct PersonSession {
  uint64_t generation = 0;
  std::optional<PersonIdentity> identity;
  std::optional<ProfileKeys> profile_keys;
  std::optional<Key32> join_secret;
  std::optional<std::string> pending_key_transition;
  bool user_locked = false;
  std::optional<AuxiliaryRecord> auxiliary_record;

  // A new vault slot: a new generation without identity or profile keys.
  void reset_for_install();
  // Everything emptied; the key pair is handed back (it wipes when dropped).
  std::optional<PersonKeypair> clear();
};

constexpr size_t kPersonPublicIdentitySize = 16 + 1184 + 32 + 1952 + 32;  // 3,216

class PersonSessionStore {
 public:
  uint64_t generation() const;
  std::optional<PersonId> status() const;
  std::optional<PersonKeypair> snapshot() const;
  // The public identity record (kPersonPublicIdentitySize bytes).
  std::optional<Bytes> public_identity() const;
  std::optional<ProfileKeys> profile_keys() const;
  std::optional<Key32> join_secret() const;
  bool user_locked() const;
  // Installs only while the generation is still `expected_generation`.
  bool install(uint64_t expected_generation, std::optional<std::string> pending_key_transition, PersonKeypair keypair,
               const PersonId& person_id, std::optional<ProfileKeys> profile_keys);
  std::optional<PersonKeypair> lock();
  bool lock_if_generation(uint64_t expected_generation);
  void stash_join_secret(Key32& secret);
  void clear_join_secret();
  void mark_user_locked();
  void take_profile_keys();
  void clear_auxiliary_record();
  // Test and feature seam: the record the session only ever empties.
  void set_auxiliary_record_for_testing(AuxiliaryRecord record);
  bool has_auxiliary_record() const;

  // Runs fn(session) under the person lock (for steps that change the slot
  // table and the session together; the slot lock is taken first).
  template <typename F>
  decltype(auto) with_locked(F&& fn) {
    std::lock_guard l(lock_);
    return fn(session_);
  }

 private:
  mutable RwLock lock_;
  PersonSession session_;
};

}  // namespace zuvo
