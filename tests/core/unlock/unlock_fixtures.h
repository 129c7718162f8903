// Small builders shared by the unlock tests.
#pragma once

#include "core/session/state.h"
#include "protocol/person_key.h"

namespace zuvo::unlock_test {

// Ids differ only in their last byte, so a smaller n sorts first; byte 6 carries the version digit
// 7.
inline VaultId vid(uint8_t n) {
  VaultId id;
  id.bytes[0] = 0x01;
  id.bytes[6] = 0x70;
  id.bytes[15] = n;
  return id;
}

inline Key32 key_of(uint8_t b) {
  Key32 k;
  for (auto& x : k.span()) x = b;
  return k;
}

// A person key pair from fixed seeds.
inline PersonKeypair test_keypair(uint8_t b = 1) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  kem.fill(b);
  ed.fill(uint8_t(b + 1));
  dsa.fill(uint8_t(b + 2));
  return person_keypair_from_seed(kem, ed, dsa);
}

// Offsets keep the keys of one slot distinct: items 4 gives owner 104 and group 204. Sums above
// 255 wrap to a byte.
inline UnlockedSlot make_unlocked(uint8_t items, bool owner = true, bool group = false) {
  UnlockedSlot s;
  s.items_key = key_of(items);
  if (owner) s.owner_key = key_of(static_cast<uint8_t>(items + 100));
  if (group) s.group_key = key_of(static_cast<uint8_t>(items + 200));
  s.unlocked_at_ms = 1000;
  return s;
}

}  // namespace zuvo::unlock_test
