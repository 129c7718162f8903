// The magic of a note record (layout in core/plugins/notes/record.h):
// "ZU01" holds the Markdown text, "NC05" a saved change history.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/record_magic.h"

namespace zuvo {

inline constexpr std::string_view kZu01Magic = "ZU01";
inline constexpr std::string_view kNc05Magic = "NC05";

enum class NoteRecordForm : uint8_t { Zu01, Nc05 };

// None for another magic or fewer than four bytes.
inline std::optional<NoteRecordForm> read_note_record_form(ByteView record) {
  if (record_opens_with(record, kNc05Magic)) return NoteRecordForm::Nc05;
  if (record_opens_with(record, kZu01Magic)) return NoteRecordForm::Zu01;
  return std::nullopt;
}

}  // namespace zuvo
