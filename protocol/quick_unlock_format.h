// The bytes of the quick-unlock files (layout in
// core/plugins/quick_unlock/record.h): the credential record opens with
// "ZUQ1"; the attempts file is the tag 0xA7 and one count byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/record_magic.h"

namespace zuvo {

inline constexpr std::string_view kQuickUnlockMagic = "ZUQ1";
inline constexpr uint8_t kQuickUnlockAttemptsTag = 0xA7;

inline bool is_quick_unlock_record(ByteView record) { return record_opens_with(record, kQuickUnlockMagic); }

// The count of an attempts file; none for anything but the tag and one byte.
inline std::optional<uint8_t> read_quick_unlock_attempts_record(ByteView file) {
  if (file.size() != 2 || file[0] != kQuickUnlockAttemptsTag) return std::nullopt;
  return file[1];
}

}  // namespace zuvo
