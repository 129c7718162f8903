// The magic of the sealed vault label, "vault.label" ("ZUL1"; layout in
// core/vault_label/blob.cc).
#pragma once

#include <string_view>

#include "protocol/record_magic.h"

namespace zuvo {

inline constexpr std::string_view kVaultLabelMagic = "ZUL1";

inline bool is_vault_label_record(ByteView record) { return record_opens_with(record, kVaultLabelMagic); }

}  // namespace zuvo
