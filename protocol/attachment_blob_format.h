// The magic of a sealed attachment blob (layout in
// core/plugins/attachments/blob.h): "ZUA1" is the version-1 AAD form, "ZUA5"
// the version-2 form.
#pragma once

#include <optional>
#include <string_view>

#include "protocol/aead.h"
#include "protocol/record_magic.h"

namespace zuvo {

inline constexpr std::string_view kAttachmentBlobMagicV1 = "ZUA1";
inline constexpr std::string_view kAttachmentBlobMagicV5 = "ZUA5";

// None for another magic or fewer than four bytes.
inline std::optional<BlobForm> read_attachment_blob_form(ByteView record) {
  auto form = blob_form_from_magic(record, kAttachmentBlobMagicV1, kAttachmentBlobMagicV5);
  if (!form) return std::nullopt;
  return *form;
}

inline std::string_view attachment_blob_magic(BlobForm form) {
  return form == BlobForm::V2 ? kAttachmentBlobMagicV5 : kAttachmentBlobMagicV1;
}

}  // namespace zuvo
