/*
 * Reads release versions, ranks them and words the advice for a helper and an app that come from
 * different releases. stale_helper_text drives the rest: it first cleans and shortens the app's
 * version text, then parses that and the build's own text, compares the two and picks the sentence
 * naming the side to restart. The parser and the comparison share split and read_number. The
 * functions keep no state between calls.
 */
#include "mcp/release.h"

#include <vector>

#include "desktop/context/release_version.h"
#include "desktop/ipc/utf8_check.h"
#include "mcp/json.h"

namespace zuvo::mcp {

std::string_view own_release_version() { return desktop::kVersionText; }

namespace {

std::optional<uint64_t> read_number(std::string_view part) {
  if (!part.empty() && part[0] == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses the digit that would pass UINT64_MAX before the multiplication can wrap: after
    // 1844674407370955161 a 5 still fits and a 6 does not.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Keeps empty parts: "1..2" gives three parts and an empty text gives one, so read_number gets to
// refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = read_number(a), nb = read_number(b);
  // Two numbers compare by value, so rc.2 ranks below rc.10 although its text sorts after.
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Appends one character with the control-character rule applied.
void append_sanitized(std::string& out, std::string_view ch, char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) out += ' ';
  else out.append(ch);
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  text = trim_white_space(text);
  ReleaseVersion v;
  std::string_view core = text;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    const std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    v.pre_release = std::string(pre);
  }
  const auto parts = split(core, '.');
  if (parts.size() > 3) return std::nullopt;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  // Parts left out stay 0, so "1.2" compares equal to "1.2.0".
  for (size_t k = 0; k < parts.size(); ++k) {
    auto n = read_number(parts[k]);
    if (!n) return std::nullopt;
    *fields[k] = *n;
  }
  return v;
}

std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (!a.pre_release && !b.pre_release) return std::strong_ordering::equal;
  if (!a.pre_release) return std::strong_ordering::greater;
  if (!b.pre_release) return std::strong_ordering::less;
  const auto ia = split(*a.pre_release, '.'), ib = split(*b.pre_release, '.');
  for (size_t k = 0; k < ia.size() && k < ib.size(); ++k)
    if (auto c = compare_identifiers(ia[k], ib[k]); c != 0) return c;
  // With equal leading identifiers the longer list ranks higher: rc is below rc.1.
  return ia.size() <=> ib.size();
}

// A two-byte control such as U+0085 shrinks to one space, so the result is never longer than the
// input.
std::string sanitize_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = ipc::utf8_sequence_len(text, i, &cp);
    if (n == 0) return out;  // not reached for well-formed text
    append_sanitized(out, text.substr(i, n), cp);
    i += n;
  }
  return out;
}

std::string sanitize_version_text(std::string_view text) {
  constexpr size_t kWhole = 240, kCut = 236;
  if (text.size() <= kWhole) return sanitize_control_chars(text);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = ipc::utf8_sequence_len(text, i, &cp);
    if (n == 0) break;
    std::string ch;
    append_sanitized(ch, text.substr(i, n), cp);
    // The cut falls between characters, and 236 bytes plus the 4 of the space and ellipsis keep
    // the result within 240.
    if (out.size() + ch.size() > kCut) break;
    out += ch;
    i += n;
  }
  return out + " \u2026";
}

std::string stale_helper_text(std::string_view app_version) {
  const std::string shown = sanitize_version_text(app_version);
  std::string_view advice =
      "Quit and restart Zuvo, then restart the MCP client, so both come from the same release, then call "
      "this tool again.";
  const auto app = parse_release_version(shown), own = parse_release_version(own_release_version());
  // The general advice stands when either text is no version, and also when both rank equal
  // although their texts differ, such as 1.2 and 1.2.0.
  if (app && own) {
    const auto order = compare_release_versions(*app, *own);
    if (order < 0)
      advice =
          "The app is the older of the two, so quit and restart Zuvo so it runs the release that shipped "
          "this helper, then restart the MCP client so it starts the helper from that bundle, then call "
          "this tool again.";
    else if (order > 0)
      advice =
          "The helper is the older of the two, so restart the MCP client so it starts the helper from the "
          "current app bundle, then call this tool again.";
  }
  std::string text = "This MCP helper was built for Zuvo ";
  text += own_release_version();
  text += " and the running Zuvo app is ";
  text += shown;
  text += ". ";
  text += advice;
  return text;
}

}  // namespace zuvo::mcp
