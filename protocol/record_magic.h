// The four-byte magic a stored record opens with. Only protocol/ compares
// magics: each record family has its small reader here (<family>_format.h),
// and the codecs elsewhere ask it (read_attachment_blob_form,
// is_vault_label_record, ...). A new record family adds its magic and reader
// in a new <family>_format.h, never a byte compare in its plug-in.
#pragma once

#include <string_view>

#include "protocol/secure.h"

namespace zuvo {

// False for a record shorter than the magic.
bool record_opens_with(ByteView record, std::string_view magic);
void append_magic(Bytes& out, std::string_view magic);

}  // namespace zuvo
