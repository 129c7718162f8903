// The release gate's reading and ordering of versions and the text that
// quotes the app's version.
#include "mcp/release.h"

#include <gtest/gtest.h>

#include <string>

namespace zuvo::mcp {
namespace {

// Runs the release version parser, comparer, text sanitizer and mismatch advice over fixed inputs.
// The helper here chains the parser and the comparer and folds the ordering into -1, 0 or 1, so a
// table can hold the expected sign. When either side can't be read it returns 99, which no row
// expects, so a parse failure shows as a failed row and not as equality. The last test covers the
// advice that follows from how the app's version orders against the helper's own.
int order(std::string_view a, std::string_view b) {
  auto va = parse_release_version(a), vb = parse_release_version(b);
  if (!va || !vb) return 99;
  auto c = compare_release_versions(*va, *vb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// White space around the text and one plus sign before a number are accepted, missing numbers read
// as zero, and the first hyphen starts the pre-release, so rc-1.x keeps its own hyphen.
// 18446744073709551616 is one past the uint64_t maximum and is refused, not wrapped.
TEST(McpReleaseVersion, ReadsOneToThreeNumbersAndAPreRelease) {
  const struct {
    std::string_view text;
    bool readable;
    uint64_t major, minor, patch;
    std::string_view pre;
  } cases[] = {
      {"7", true, 7, 0, 0, ""},
      {"1.2", true, 1, 2, 0, ""},
      {" +1.+2.3-rc-1.x \t", true, 1, 2, 3, "rc-1.x"},
      {"18446744073709551615.0.0", true, UINT64_MAX, 0, 0, ""},
      {"18446744073709551616", false, 0, 0, 0, ""},
      {"1.2.3.4", false, 0, 0, 0, ""},
      {"1..2", false, 0, 0, 0, ""},
      {"1.2-", false, 0, 0, 0, ""},
      {"+", false, 0, 0, 0, ""},
      {"++1", false, 0, 0, 0, ""},
      {"1.2.3+build", false, 0, 0, 0, ""},
      {"v1.2", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = parse_release_version(c.text);
    ASSERT_EQ(v.has_value(), c.readable) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release.value_or(""), c.pre) << c.text;
  }
}

TEST(McpReleaseVersion, OrdersBySemanticVersioningPrecedence) {
  const struct {
    std::string_view a, b;
    int order;
  } cases[] = {
      {"2026.12.8", "2026.12.9-nightly.t2153.g5f778dc", -1},
      {"2026.12.9", "2026.12.9-nightly.t2153.g5f778dc", 1},  // a release ranks above its pre-releases
      {"2026.12.9-nightly.t2154.a", "2026.12.9-nightly.t2153.g5f778dc", 1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},  // numbers as numbers
      {"1.0.0-rc.1", "1.0.0-rc.a", -1},   // numeric below non-numeric
      {"1.0.0-rc", "1.0.0-rc.1", -1},     // the shorter list is lower
      {"1.0.0-rc..x", "1.0.0-rc.a", -1},  // an empty identifier ranks lowest
      {"1.0.0-rc.+7", "1.0.0-rc.7", 0},
      {"1.2", "1.2.0", 0},
      {"10.0.0", "9.99.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // The swapped pair must give the opposite sign, so a comparer that favours one side fails
    // here.
    EXPECT_EQ(order(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(McpReleaseVersion, QuotesTheAppVersionSafelyAndBounded) {
  EXPECT_EQ(sanitize_version_text("1.0\n\x7f\xC2\x85x"), "1.0   x");  // LF, DEL and U+0085
  const std::string exactly240(240, 'v');
  EXPECT_EQ(sanitize_version_text(exactly240), exactly240);
  // 240 bytes is the longest text kept whole. Beyond that, 236 bytes stay, and a space plus the
  // three-byte ellipsis bring the total back to 240.
  EXPECT_EQ(sanitize_version_text(std::string(300, 'v')), std::string(236, 'v') + " \u2026");
  // 1 + 2k bytes: the character that would pass 236 bytes is left out whole.
  std::string accents = "a";
  for (int k = 0; k < 150; ++k) accents += "\xC3\xA9";
  std::string want = "a";
  // The a and 117 two-byte characters make 235 bytes; one more would make 237.
  for (int k = 0; k < 117; ++k) want += "\xC3\xA9";
  EXPECT_EQ(sanitize_version_text(accents), want + " \u2026");
}

TEST(McpReleaseVersion, AdviceFollowsWhichSideIsOlder) {
  const std::string own(own_release_version());
  const std::string prefix = "This MCP helper was built for Zuvo " + own + " and the running Zuvo app is ";
  const std::string older =
      "The app is the older of the two, so quit and restart Zuvo so it runs the release that shipped this "
      "helper, then restart the MCP client so it starts the helper from that bundle, then call this tool again.";
  const std::string newer =
      "The helper is the older of the two, so restart the MCP client so it starts the helper from the current "
      "app bundle, then call this tool again.";
  const std::string equal =
      "Quit and restart Zuvo, then restart the MCP client, so both come from the same release, then call this "
      "tool again.";
  // This line and the next hold only while the helper's own version orders above 2026.12.8 and
  // below 2026.12.9, as a 2026.12.9 pre-release does.
  EXPECT_EQ(stale_helper_text("2026.12.8"), prefix + "2026.12.8. " + older);
  EXPECT_EQ(stale_helper_text("2026.12.9"), prefix + "2026.12.9. " + newer);
  EXPECT_EQ(stale_helper_text("garbage"), prefix + "garbage. " + equal);
  // The trailing space is quoted as it came, yet neither side is called older.
  EXPECT_EQ(stale_helper_text(own + " "), prefix + own + " . " + equal);
}

}  // namespace
}  // namespace zuvo::mcp
