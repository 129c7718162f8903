// Form checks of single preference values and small value builders.
#include "core/plugins/prefs/checks.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>

#include "core/plugins/prefs/folder_keys.h"
#include "protocol/canonical_json.h"

namespace zuvo::prefs {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }

// Decodes one code point; -1 for ill-formed UTF-8 (then one byte is taken).
int32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<uint8_t>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // Other bytes give 0, among them a continuation byte in lead position.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // Tests the length before the following bytes are read, so a sequence cut off at the end of the
  // text is not read past it. Advancing by one byte keeps the caller's loop moving.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return -1;
  }
  int32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  // Each following byte adds six bits. For C3 89 the lead leaves 3, and (3 << 6) | 9 gives 0xC9.
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

}  // namespace

// Judges the trimmed text, so true does not mean that the argument itself is free of outer white
// space; a caller that stores the value has to trim it.
bool is_uuid_text(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.size() != 36 || std::count(t.begin(), t.end(), '-') != 4) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

bool is_valid_setting_id(std::string_view text) {
  if (text.empty() || text.size() > 64 || !is_lower_alnum(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// "calendars.team.a.color" leaves "team.a.color" after the prefix; the last dot is at 6, which
// gives the id "team.a" and the field "color". A key with no second dot, or with nothing before
// it, gives none.
std::optional<std::pair<std::string, std::string>> split_calendar_setting_key(std::string_view key) {
  constexpr std::string_view kPrefix = "calendars.";
  if (key.size() < 10 || !key.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kPrefix.size());
  // At the last '.': an id may hold dots.
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1)));
}

bool calendar_setting_forward(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  if (trim_white_space(text) != text) return false;
  if (text == "." || text == ".." || text.back() == '.') return false;
  if (text.find('/') != std::string_view::npos) return false;
  // Walks code points, not bytes, because 0x80..0x9F also occur as continuation bytes. "É" is C3
  // 89: the byte 0x89 lies in the refused range, while the code point 0xC9 does not.
  for (size_t i = 0; i < text.size();) {
    const int32_t cp = next_code_point(text, i);
    if ((cp >= 0 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

bool is_valid_offset_text(std::string_view text) {
  if (text.size() < 2 || text.size() > 5) return false;
  const char unit = text.back();
  if (unit != 'd' && unit != 'h' && unit != 'm' && unit != 'D' && unit != 'H' && unit != 'M') return false;
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (!std::all_of(digits.begin(), digits.end(), is_digit)) return false;
  // "0d" is refused here, while "10d" passes because its digits are two bytes long.
  return !(digits.size() == 1 && digits[0] == '0');
}

bool is_valid_hhmm(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return false;
  // All four digit places are checked before the arithmetic below, which relies on '0'..'9' to
  // yield 0..99.
  for (size_t i : {0, 1, 3, 4})
    if (!is_digit(text[i])) return false;
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  return hour <= 23 && minute <= 59;
}

// Answers whether the text is a number in range and drops the value, so a caller that needs the
// number converts it again.
bool parse_signed_int(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || !std::all_of(body.begin(), body.end(), is_digit)) return false;
  // std::from_chars takes a leading '-' but no '+', so the text is rebuilt without the plus.
  // Keeping the minus in the conversion admits the lowest value: -9223372036854775808 passes,
  // while the same digits without the sign are out of range.
  const std::string signed_text = (negative ? "-" : "") + std::string(body);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  return ec == std::errc() && end == signed_text.data() + signed_text.size();
}

// Upper-case hex is refused because device_has_name looks ids up by exact text, where two
// spellings would be two devices. The id is not trimmed, so outer white space fails the length or
// digit check.
std::optional<std::pair<std::string, std::string>> device_name_fields(std::string device_id, std::string name) {
  if (device_id.size() != 32) return std::nullopt;
  if (!std::all_of(device_id.begin(), device_id.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  std::string trimmed(trim_white_space(name));
  if (trimmed.empty()) return std::nullopt;
  return std::make_pair(std::move(device_id), std::move(trimmed));
}

std::optional<std::pair<std::string, std::string>> validate_device_name_request(std::string device_id,
                                                                                std::string name) {
  return device_name_fields(std::move(device_id), std::move(name));
}

bool device_has_name(const Prefs& prefs, std::string_view device_id) {
  auto it = prefs.device_names.find(std::string(device_id));
  // A stored name made of white space counts as no name, in line with device_name_fields, which
  // refuses to build such a pair.
  return it != prefs.device_names.end() && !trim_white_space(it->second).empty();
}

bool has_device_name(const Prefs& prefs, std::string_view device_id) { return device_has_name(prefs, device_id); }

bool validate_home_cards(const std::vector<HomeCard>& cards) {
  if (cards.size() > 64) return false;
  size_t option_bytes = 0;
  for (const auto& card : cards) {
    if (card.id.empty() || card.id.size() > 64) return false;
    if (card.kind.empty() || card.kind.size() > 32) return false;
    if (card.span < 1 || card.span > 4) return false;
    if (card.options.size() > 8) return false;
    // Compares keys in NFC, so "é" as one code point and as "e" plus a combining accent count as
    // duplicates although their bytes differ.
    std::set<std::string> keys;
    for (const auto& [k, v] : card.options) keys.insert(normalize_nfc(k));
    if (keys.size() != card.options.size()) return false;
    for (const auto& [k, v] : card.options) {
      if (k.empty() || k.size() > 32 || v.size() > 1024) return false;
      option_bytes += k.size() + v.size();
    }
  }
  // The sum runs over all cards and can fail where the single limits hold: one card with 8 options
  // of 32 + 1,024 bytes already reaches 8,448.
  return option_bytes <= 8192;
}

// Applies NFC alone: case and outer white space stay as given, so names differing in either remain
// different.
std::optional<std::string> fold_name(std::string_view name) {
  std::string folded = normalize_nfc(name);
  if (folded.empty()) return std::nullopt;
  return folded;
}

std::string append_device_suffix(std::string_view text) { return std::string(text) + "@device"; }

std::string_view platform_name() { return "linux"; }

}  // namespace zuvo::prefs
