// The foundation types this plug-in builds on, in one place.
// TEMPORARY: stand-ins until the foundation modules land; replaced by
// includes of those modules.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/secure.h"

namespace zuvo {

#ifndef ZUVO_HAVE_FOUNDATION
namespace detail {
template <typename Tag>
struct Id16 {
  std::array<uint8_t, 16> bytes{};
  auto operator<=>(const Id16&) const = default;
};
struct VaultIdTag;
struct AccountHashTag;
struct ItemsKeyIdTag;
}  // namespace detail
using VaultId = detail::Id16<detail::VaultIdTag>;
using AccountHash = detail::Id16<detail::AccountHashTag>;
using ItemsKeyId = detail::Id16<detail::ItemsKeyIdTag>;

enum class IoFailureKind : uint8_t { PermissionDenied = 0, NotFound = 1, NoSpace = 2, Other = 3 };

inline std::string_view io_failure_kind_name(IoFailureKind k) {
  switch (k) {
    case IoFailureKind::PermissionDenied: return "PermissionDenied";
    case IoFailureKind::NotFound: return "NotFound";
    case IoFailureKind::NoSpace: return "NoSpace";
    case IoFailureKind::Other: return "Other";
  }
  return "Other";
}

constexpr size_t kPersonKeypairSize = 3328;
using PersonKeypair = SecretArray<kPersonKeypairSize>;

inline VaultId legacy_vault_id() {
  // "00000000-0000-7000-8000-777777777777"
  return VaultId{{0, 0, 0, 0, 0, 0, 0x70, 0, 0x80, 0, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}};
}
#endif

}  // namespace zuvo
