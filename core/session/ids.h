// Text forms of vault ids, and the id stored with the items-key wrap.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/secure.h"
#include "protocol/vault_ids.h"
#include "protocol/vault_meta.h"

namespace zuvo {

// The id stored with the items-key wrap in vault.meta ("meta vault id").
using MetaVaultId = ItemsKeyId;

// 36-character lowercase hyphenated UUID text (8-4-4-4-12).
std::string fmt_vault_id(const VaultId& id);

// Only exactly 36 characters of lowercase hex digits with hyphens at 8, 13,
// 18 and 23 that form a version-7 UUID; anything else (or no text) is none.
std::optional<VaultId> parse_vault_id(std::optional<std::string_view> text);

// 32 lowercase hex digits.
std::string lower_hex(ByteView bytes);

}  // namespace zuvo
