// The foundation types this plug-in builds on, in one place.
//
// Until the foundation modules are in the tree, minimal stand-ins keep the
// runtime state buildable; the unlock paths that need the real storage,
// key derivation and record codecs compile only with those modules.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/secure.h"

#if __has_include("core/vault_io.h") && __has_include("core/paths.h") && __has_include("core/task.h") && \
    __has_include("core/hooks.h") && __has_include("protocol/vault_meta.h") && __has_include("protocol/person_key.h")
#define ZUVO_UNLOCK_HAVE_FOUNDATION 1
#include "core/hooks.h"
#include "core/paths.h"
#include "core/task.h"
#include "core/vault_io.h"
#include "protocol/person_key.h"
#include "protocol/vault_ids.h"
#include "protocol/vault_meta.h"
#else
#define ZUVO_UNLOCK_HAVE_FOUNDATION 0
namespace zuvo {

namespace detail {
template <typename Tag>
struct Id16 {
  std::array<uint8_t, 16> bytes{};
  auto operator<=>(const Id16&) const = default;
};
struct VaultIdTag;
struct ItemsKeyIdTag;
}  // namespace detail
using VaultId = detail::Id16<detail::VaultIdTag>;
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

using PersonKeypair = SecretArray<3328>;

inline VaultId legacy_vault_id() {
  // "00000000-0000-7000-8000-777777777777"
  return VaultId{{0, 0, 0, 0, 0, 0, 0x70, 0, 0x80, 0, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}};
}

}  // namespace zuvo
#endif
