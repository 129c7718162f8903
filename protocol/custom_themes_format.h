// "vault.themes": the custom theme list sealed as "ZUT1" (form-1
// associated data, "ZUV1" vaults) or "ZUT5" (form 2, the v0.2 family),
// kind byte 1, plaintext at most 4 MiB.
#pragma once

#include "protocol/aead.h"
#include "protocol/context_labels.h"

namespace zuvo {

inline constexpr BlobRecordKind kCustomThemesBlob{"ZUT1", "ZUT5", 1, labels::kAadCustomThemes, 4'194'304};

}  // namespace zuvo
