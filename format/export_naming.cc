/*
 * Builds file names for an export and rewrites the attachment references in note text to such
 * names. sanitize_export_file_name makes raw text acceptable, and dedup_export_name numbers a name
 * whose folded key is taken, shortening the stem where needed; nothing here remembers names, so
 * the caller must record the key of the one it gets. The two rewrite functions take a finished map
 * from id to name and run their walk twice through written_once, so a walk must yield the same
 * pieces both times.
 */
#include "format/export_naming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "protocol/ascii.h"
#include "protocol/canonical_json.h"
#include "protocol/secure.h"

namespace zuvo {
namespace {

constexpr std::string_view kReplaced = "\"*/:<>?[\\]|";

// Compared without regard to case. COM and LPT need exactly one digit from 1 to 9, so COM0 and
// COM10 count as ordinary names.
bool is_reserved_device(std::string_view part) {
  std::string up(part);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_on_char(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[cut] is the first byte dropped; while it is a continuation byte (10xxxxxx) the cut moves
  // left. With bytes 61 C3 A9 and max 2, A9 moves the cut to 1 and only 61 stays.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_hex_any(char c) { return is_hex_lower(c) || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1..8192, digits only, no leading zero.
bool is_dimension(std::string_view v) {
  if (v.empty() || v.size() > 4 || v[0] == '0') return false;
  unsigned n = 0;
  for (char c : v) {
    if (!is_digit(c)) return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 8192;
}

bool is_option_key(std::string_view k) {
  if (k.empty() || !is_ascii_letter(k[0])) return false;
  for (char c : k)
    if (!is_ascii_letter(c) && !is_digit(c) && c != '-' && c != '_') return false;
  return true;
}

// The display options an exported embed keeps (see the header).
std::string normalize_embed_options(std::string_view opt) {
  // With a width, the size is written first: x|a=1|h=480|w=640 gives |640x480|a=1. Without one,
  // the height keeps its place among the other pieces: x|a=1|h=480|b=2 gives |a=1|h=480|b=2.
  std::optional<std::string_view> width, height, alt_tail;
  std::vector<std::string_view> kept;
  size_t height_at = 0;
  size_t pos = opt.find('|');  // the first piece (the alias) is not kept
  while (pos != std::string_view::npos) {
    const size_t start = pos + 1;
    const size_t bar = opt.find('|', start);
    const std::string_view piece = opt.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    pos = bar;
    if (piece.starts_with("alt=")) {
      // The alt text may hold bars itself, so everything from here to the end of opt is kept as
      // one tail and the search stops.
      alt_tail = opt.substr(start);
      break;
    }
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    // A second w or h, or one outside 1..8192, is not taken as a size but still passes
    // is_option_key and is kept as written.
    if (key == "w" && !width && is_dimension(value)) {
      width = value;
    } else if (key == "h" && !height && is_dimension(value)) {
      height = value;
      height_at = kept.size();
    } else if (is_option_key(key)) {
      kept.push_back(piece);
    }
  }
  std::string out;
  if (width) {
    out += "|";
    out += *width;
    if (height) {
      out += "x";
      out += *height;
    }
    for (auto p : kept) (out += "|") += p;
  } else {
    // Runs one step past the last piece, so that a height that came after all of them is still
    // written.
    for (size_t i = 0; i <= kept.size(); ++i) {
      if (height && i == height_at) (out += "|h=") += *height;
      if (i < kept.size()) (out += "|") += kept[i];
    }
  }
  if (alt_tail) (out += "|") += *alt_tail;
  return out;
}

}  // namespace

// The ICU macros use int32_t offsets, so text must be shorter than 2 GiB. A malformed sequence
// gives a negative c and ends the trimming on that side. U8_PREV does not read before begin, so
// the two ends cannot cross.
std::string_view trim_unicode_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string sanitize_export_file_name(std::string_view raw, std::string_view fallback) {
  const std::string_view trimmed = trim_unicode_space(raw);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c == 0x7F || kReplaced.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F) {
      out.push_back('_');  // U+0080..U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // A name of dots alone, such as "..", is empty by now. The fallback is returned as it stands,
  // without the steps above.
  if (out.empty()) return std::string(fallback);
  // The part before the first dot decides, so con.txt becomes _con.txt.
  if (is_reserved_device(std::string_view(out).substr(0, out.find('.')))) return "_" + out;
  return out;
}

std::string fold_name_key(std::string_view name) {
  return ascii_lower(normalize_nfc(name));
}

std::string_view export_name_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot);
}

std::string numbered_export_name(std::string_view name, uint32_t n) {
  const std::string_view ext = export_name_extension(name);
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

std::string fit_export_name(std::string_view name, std::string_view extension) {
  if (name.size() <= kExportNameMaxBytes) return std::string(name);
  // An extension that name does not end with, or that leaves no room for a stem, is cut like the
  // rest. A 260-byte name with .md keeps 252 bytes of stem and comes to 255.
  if (!name.ends_with(extension) || extension.size() >= kExportNameMaxBytes) extension = {};
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  return std::string(cut_on_char(stem, kExportNameMaxBytes - extension.size())) + std::string(extension);
}

std::string numbered_fitting_name(std::string_view name, uint32_t n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  std::string_view ext = export_name_extension(name);
  // Keeps the subtraction below from wrapping. For a 255-byte name ending in .md and n = 12, the
  // stem is cut from 252 to 247 bytes, and 247 + 5 + 3 is 255 again.
  if (ext.size() + suffix.size() >= kExportNameMaxBytes) ext = {};
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  return std::string(cut_on_char(stem, kExportNameMaxBytes - suffix.size() - ext.size())) + suffix + std::string(ext);
}

// The set must hold keys from fold_name_key, not plain names. Each candidate is built from the
// original name: with the key report.md taken, Report.md becomes Report (1).md.
std::optional<std::string> dedup_export_name(const UsedNameKeys& used, std::string_view name) {
  if (!used.contains(fold_name_key(name))) return std::string(name);
  for (uint32_t n = 1; n <= kExportNameSuffixCap; ++n) {
    std::string candidate = numbered_fitting_name(name, n);
    if (!used.contains(fold_name_key(candidate))) return candidate;
  }
  return std::nullopt;
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The rewrites below walk their text twice, first only counting: the
// result is reserved at its final size, since growing it would free a
// prefix of the note's text unwiped.
template <typename Walk>
std::string written_once(Walk walk) {
  size_t size = 0;
  walk([&](std::string_view piece) { size += piece.size(); });
  std::string out;
  out.reserve(size);
  walk([&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace

std::string rewrite_attachment_embeds(std::string_view text, const std::vector<EmbedSpan>& spans,
                                      const AttachmentNameMap& names) {
  // The spans must index this same text, in ascending order and without overlap, as
  // find_embed_spans gives them; otherwise span.start - at would wrap.
  return written_once([&](auto put) {
    size_t at = 0;
    for (const auto& span : spans) {
      put(text.substr(at, span.start - at));
      at = span.end;
      auto it = names.empty() ? names.end() : names.find(std::string(span.hash));
      if (it == names.end()) {
        put(text.substr(span.start, span.end - span.start));
        continue;
      }
      put("![[");
      put(it->second);
      if (!span.alias.empty() && span.alias.find_first_of("\r\n") == std::string_view::npos) {
        std::string options = normalize_embed_options(span.alias);
        put(options);
        secure_wipe(options.data(), options.size());
      }
      put("]]");
    }
    put(text.substr(at));
  });
}

std::string rewrite_attachment_links(std::string_view text, const AttachmentNameMap& names) {
  static constexpr std::string_view kScheme = "attachment://";
  return written_once([&](auto put) {
    size_t at = 0;
    for (size_t hit = text.find(kScheme); hit != std::string_view::npos; hit = text.find(kScheme, at)) {
      put(text.substr(at, hit - at));
      // The whole hex run, in either case, is looked up as one key, so a run longer than an id
      // finds nothing and is copied unchanged.
      size_t run = hit + kScheme.size();
      while (run < text.size() && is_hex_any(text[run])) ++run;
      const std::string_view id = text.substr(hit + kScheme.size(), run - hit - kScheme.size());
      auto it = names.find(std::string(id));
      if (it == names.end()) {
        put(text.substr(hit, run - hit));
      } else {
        // Works byte by byte, so a character outside ASCII becomes several escapes: bytes C3 A9
        // give %C3%A9, and a space gives %20.
        for (unsigned char c : it->second) {
          if (is_ascii_letter(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' ||
              c == '/' || c == '_' || c == '~') {
            const char kept = static_cast<char>(c);
            put(std::string_view(&kept, 1));
          } else {
            const char escaped[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 15]};
            put(std::string_view(escaped, 3));
          }
        }
      }
      at = run;
    }
    put(text.substr(at));
  });
}

std::vector<std::string> collect_html_attachment_ids(std::string_view html) {
  static constexpr std::string_view kScheme = "attachment://";
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (size_t hit = html.find(kScheme); hit != std::string_view::npos; hit = html.find(kScheme, hit + kScheme.size())) {
    size_t run = hit + kScheme.size();
    while (run < html.size() && is_hex_lower(html[run])) ++run;
    // A run of 63 or 65 digits is no id; it is skipped, not shortened.
    if (run - hit - kScheme.size() != 64) continue;
    std::string id(html.substr(hit + kScheme.size(), 64));
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

std::optional<std::vector<std::string>> parse_export_scope(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  size_t at = 0;
  // at may equal the size, for empty text or after a closing slash; find then returns npos and the
  // loop ends. "/a//b/" gives a and b, while "/" gives none.
  while (at <= text->size()) {
    const size_t slash = text->find('/', at);
    const size_t end = slash == std::string::npos ? text->size() : slash;
    if (end > at) out.push_back(text->substr(at, end - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace zuvo
