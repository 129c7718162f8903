// The magic of a sealed extracted-text cache record of an attachment
// ("ZUE1"; layout in core/plugins/attachments/text_cache.h).
#pragma once

#include <string_view>

#include "protocol/record_magic.h"

namespace zuvo {

inline constexpr std::string_view kAttachmentTextMagic = "ZUE1";

inline bool is_attachment_text_record(ByteView record) { return record_opens_with(record, kAttachmentTextMagic); }

}  // namespace zuvo
