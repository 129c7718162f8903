// The operations on one open session that need the note formats: setting
// its text (the "updated" mark never moves back), and the sealed snapshot a
// flush writes. Run with the registry's sessions lock held (with_session).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/live/registry.h"
#include "core/plugins/notes/record.h"
#include "protocol/result.h"

namespace zuvo::live {

// The valid (strict RFC 3339) "updated" value of a text's frontmatter.
std::optional<std::string> valid_updated(std::string_view text);
// Raises `updated_mark` to the document text's valid "updated" value.
void refresh_updated_mark(LiveSession& session);

// A document code: kDocOk, or kDocMalformed when the document has no text
// object or refuses the update.
uint8_t replace_session_text(LiveSession& session, std::string_view text, int64_t time);

struct FlushSnapshot {
  Bytes record;  // "NC05", the whole document
  std::vector<std::string> heads;
  std::optional<std::string> text;
  size_t unwritten_changes = 0;  // how many leading bytes of the session's unwritten changes it holds
};
// Nothing when the heads equal base_heads; a document code when sealing fails.
Result<std::optional<FlushSnapshot>, uint8_t> flush_snapshot(const LiveSession& session, const notes::NoteKeys& keys);

}  // namespace zuvo::live
