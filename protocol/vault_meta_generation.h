// The generation of a "vault.meta", read from its magic (bytes 0..3):
//
//   "ZUV1"  the version-1 layout (version-1 subkeys and AAD form, NC01 notes)
//   "ZUV5"  the version-2 base layout
//   "ZUV6"  extended: a group key wrap and a roster extension
//   "ZUV7"  extended as "ZUV6", plus a person wrap; no recovery wrap
//   "ZUV8"  extended as "ZUV6"; no recovery wrap
//
// This is the one place outside the record codecs that compares the magic:
// everything that only needs to know the generation asks here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/secure.h"

namespace zuvo {

enum class VaultMetaGeneration : uint8_t { Zuv1, Zuv5, Zuv6, Zuv7, Zuv8 };

// None for fewer than four bytes or an unknown magic.
std::optional<VaultMetaGeneration> read_vault_meta_generation(ByteView meta);

std::string_view vault_meta_magic(VaultMetaGeneration generation);

// Every generation after "ZUV1": version-2 subkeys and AAD forms, and notes
// written in the NC05 form.
constexpr bool is_v2_family(VaultMetaGeneration g) { return g != VaultMetaGeneration::Zuv1; }
// "ZUV6", "ZUV7" and "ZUV8".
constexpr bool is_extended(VaultMetaGeneration g) {
  return g == VaultMetaGeneration::Zuv6 || g == VaultMetaGeneration::Zuv7 || g == VaultMetaGeneration::Zuv8;
}

// The same questions over the bytes; an unreadable generation answers false.
bool vault_meta_is_v2_family(ByteView meta);
bool vault_meta_is_extended(ByteView meta);
bool vault_meta_is(ByteView meta, VaultMetaGeneration generation);

}  // namespace zuvo
