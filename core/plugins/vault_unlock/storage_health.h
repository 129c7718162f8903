// The active vault's storage health probe and the layout generation value.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/plugins/vault_unlock/deps.h"

namespace zuvo {

enum class VaultLayoutGeneration { ZUV5, ZUV6, ZUV7, ZUV8, ZUV1, Absent, Unreadable, Unknown };
std::string_view vault_layout_generation_name(VaultLayoutGeneration g);
// From vault.meta's first bytes (absent and unreadable are the caller's).
VaultLayoutGeneration layout_generation_of(ByteView meta);
void write_vault_generation_json(VaultLayoutGeneration g, nlohmann::json& out);

}  // namespace zuvo

#include "core/plugins/vault_unlock/commands.h"
namespace zuvo {
// {"state": "healthy" | "not_unlocked" | "evicted" | "unopenable" | "unknown"[, "io_error_kind"]}
#if ZUVO_UNLOCK_HAVE_META_CODEC
asio::awaitable<nlohmann::ordered_json> vault_storage_health(UnlockContext& ctx);
#endif
}  // namespace zuvo
