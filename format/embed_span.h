// Attachment embeds in note text, byte for byte:
//   "![[att:" <64 lowercase hex> "]]"            (73 bytes)
//   "![[att:" <64 lowercase hex> "|" alias "]]"   (alias has no ']')
// and attachment keys "att:" <64 lowercase hex> ":" <non-empty rest>.
// Both scanners work on bytes, return views into the input and never fail.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>
#include <vector>

namespace zuvo {

struct EmbedSpan {
  std::string_view hash;   // always 64 bytes
  std::string_view alias;  // empty with no alias or an empty one
  size_t start = 0;        // offset of '!'
  size_t end = 0;          // just past "]]"
};

// Non-overlapping spans in ascending start order.
std::vector<EmbedSpan> find_embed_spans(std::string_view text);

struct AttachmentKey {
  std::string_view hash;  // 64 bytes
  std::string_view rest;  // never empty
};
struct NotAKey {
  std::string_view text;  // the whole input
};
using AttachmentKeyParse = std::variant<AttachmentKey, NotAKey>;

AttachmentKeyParse parse_attachment_key(std::string_view text) noexcept;

}  // namespace zuvo
