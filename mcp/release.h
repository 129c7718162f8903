// Release versions as the release gate reads them, and the text that tells
// a stale helper which side to restart.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuvo::mcp {

// The server's own release version: the text the build carries, the same
// text as the desktop program's of this release.
std::string_view own_release_version();

struct ReleaseVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::optional<std::string> pre_release;
};

// "1", "1.2" or "1.2.3", each part an optional "+" and digits that fit 64
// bits, then optionally "-" and a non-empty pre-release; White_Space around
// is trimmed. None when the text reads as no version.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Semantic-versioning precedence: a release ranks above its pre-releases;
// numeric identifiers compare as numbers and rank below the others.
std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// Control characters (U+0000 to U+001F, U+007F to U+009F) become spaces; a
// text over 240 bytes keeps its first characters up to 236 bytes and gets
// " …" after them. Well-formed UTF-8 in.
std::string sanitize_control_chars(std::string_view text);
std::string sanitize_version_text(std::string_view text);

// The text of the stale_helper result for an app version that differs from
// the server's own.
std::string stale_helper_text(std::string_view app_version);

}  // namespace zuvo::mcp
