// The magic of the sealed preferences record, "vault.prefs" (layout in
// core/plugins/prefs/blob.h): "ZUP5" in vaults of the version-2 family,
// "ZUP1" in "ZUV1" vaults.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/aead.h"

namespace zuvo {

inline constexpr std::string_view kPrefsMagicCurrent = "ZUP5";
inline constexpr std::string_view kPrefsMagicLegacy = "ZUP1";

// BlobForm::V2 for "ZUP5", V1 for "ZUP1"; none otherwise.
inline std::optional<BlobForm> read_prefs_blob_form(ByteView record) {
  auto form = blob_form_from_magic(record, kPrefsMagicLegacy, kPrefsMagicCurrent);
  if (!form) return std::nullopt;
  return *form;
}

}  // namespace zuvo
