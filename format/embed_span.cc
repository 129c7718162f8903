// Finds attachment embeds in note text.
#include "format/embed_span.h"

namespace zuvo {
namespace {

// Scans text for embeds made of the marker, 64 lowercase hex digits and an optional alias, and
// parses a separate "att:" key form under the same hash rule. Malformed embeds are passed over
// without an error.
constexpr std::string_view kMarker = "![[att:";
constexpr size_t kHashLen = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// True for an empty view, so callers test the length themselves.
bool all_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

}  // namespace

std::vector<EmbedSpan> find_embed_spans(std::string_view text) {
  std::vector<EmbedSpan> spans;
  size_t pos = 0;
  // pos never exceeds text.size(), so the subtraction cannot wrap.
  while (text.size() - pos >= kMarker.size()) {
    const size_t s = text.find(kMarker, pos);
    if (s == std::string_view::npos) break;
    // Set before the checks so that each continue resumes one byte further on and still finds a
    // marker inside a rejected candidate.
    pos = s + 1;
    const size_t hash_at = s + kMarker.size();
    if (text.size() < hash_at + kHashLen || !all_lower_hex(text.substr(hash_at, kHashLen))) continue;
    const size_t after = hash_at + kHashLen;  // s + 71
    if (after >= text.size()) continue;
    std::string_view alias;
    size_t end = 0;
    if (text[after] == ']') {
      if (after + 1 >= text.size() || text[after + 1] != ']') continue;
      end = after + 2;
    } else if (text[after] == '|') {
      if (after + 1 >= text.size()) continue;
      // The first "]" must begin the closing pair, so an alias cannot contain one: "|a]b]]" is
      // rejected, while "|]]" gives an empty alias.
      const size_t close = text.find(']', after + 1);
      if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ']') continue;
      alias = text.substr(after + 1, close - (after + 1));
      end = close + 2;
    } else {
      continue;
    }
    spans.push_back({text.substr(hash_at, kHashLen), alias, s, end});
    pos = end;
  }
  return spans;
}

AttachmentKeyParse parse_attachment_key(std::string_view text) noexcept {
  if (text.size() < 4 || text.substr(0, 4) != "att:") return NotAKey{text};
  const size_t colon = text.find(':', 4);
  if (colon == std::string_view::npos) return NotAKey{text};
  std::string_view hash = text.substr(4, colon - 4);
  if (hash.size() != kHashLen || !all_lower_hex(hash)) return NotAKey{text};
  // The part after the second colon must not be empty, but may itself contain colons.
  if (colon + 1 >= text.size()) return NotAKey{text};
  return AttachmentKey{hash, text.substr(colon + 1)};
}

}  // namespace zuvo
