// The three different 16-byte values that are all loosely called "vault id".
// They are distinct types so that one can never be passed for another.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>

namespace zuvo {

namespace detail {
template <typename Tag>
struct Id16 {
  std::array<uint8_t, 16> bytes{};

  static Id16 from(std::span<const uint8_t, 16> b) {
    Id16 id;
    for (size_t i = 0; i < 16; ++i) id.bytes[i] = b[i];
    return id;
  }
  std::span<const uint8_t, 16> span() const { return std::span<const uint8_t, 16>(bytes); }
  auto operator<=>(const Id16&) const = default;
};
struct VaultIdTag;
struct AccountHashTag;
struct ItemsKeyIdTag;
}  // namespace detail

// The vault folder's time-ordered UUID (version 7).
using VaultId = detail::Id16<detail::VaultIdTag>;
// Bytes 6..21 of "vault.meta": the account-number hash that names the vault
// to its account and salts its password and recovery keys.
using AccountHash = detail::Id16<detail::AccountHashTag>;
// Bytes 241..256 of "vault.meta": the items key's id, bound into the AAD of
// the items-key wrap (elsewhere called the meta vault id).
using ItemsKeyId = detail::Id16<detail::ItemsKeyIdTag>;

}  // namespace zuvo
