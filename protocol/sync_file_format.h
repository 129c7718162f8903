// The magics the sync engine reads from the files it carries: the sealed
// singleton, conversation, memory and attachment files (whose generations
// "1" and "5" share one header, so both are accepted where they may), and
// its own head-state record "ZUH1" ("vault.head-state").
#pragma once

#include <string_view>

#include "protocol/record_magic.h"

namespace zuvo {

inline constexpr std::string_view kHeadStateMagic = "ZUH1";

// The "5" forms of the sealed files a cycle carries.
namespace sync_magic {
inline constexpr std::string_view kPrefs = "ZUP5", kThemes = "ZUT5", kAttachmentsCatalog = "ZUC5",
                                  kDictionary = "ZUD5", kMemberNames = "ZUO5", kDeviceBindings = "ZUU5",
                                  kChatsCatalog = "ZUM5", kConversation = "ZUJ5", kMemoryCatalog = "ZUN5",
                                  kMemoryEntry = "ZUX5", kPersonality = "ZUZ5", kAttachmentBlob = "ZUA5";
}

inline bool is_head_state_record(ByteView record) { return record_opens_with(record, kHeadStateMagic); }

// `magic5` is the "5" form ("ZUP5"); bit 2 of the fourth byte folds "1"
// (0x31) onto "5" (0x35) and no other digit.
inline bool opens_with_generation_1_or_5(ByteView record, std::string_view magic5) {
  if (record.size() < 4 || magic5.size() != 4) return false;
  return record[0] == static_cast<uint8_t>(magic5[0]) && record[1] == static_cast<uint8_t>(magic5[1]) &&
         record[2] == static_cast<uint8_t>(magic5[2]) &&
         static_cast<uint8_t>(record[3] | 0x04) == static_cast<uint8_t>(magic5[3]);
}

}  // namespace zuvo
