// Tests of the records embedded in the preferences document.
#include "protocol/prefs_ai.h"
#include "protocol/prefs_embedded.h"
#include "protocol/prefs_mcp.h"
#include "protocol/prefs.h"

#include <gtest/gtest.h>

#include <string>

namespace zuvo {
namespace {

// The same letter in two spellings: e plus a combining accent in three bytes (65 CC 81), and the
// single code point in two (C3 A9). NFC turns the first into the second, so a test feeds one and
// expects the other.
const std::string kDecomposedE = "e\xCC\x81";
const std::string kComposedE = "\xC3\xA9";

TEST(CanonicalHomeCards, CanonicalForm) {
  JsonBuffer out;
  // Options are a list of pairs sorted by key only: the two b entries both stay, in their given
  // order "2", "1". A span of 1 is left out and 4 is written.
  write_home_cards_canonical_json(out, {{kDecomposedE, "k", {{"b", "2"}, {"a", kDecomposedE}, {"b", "1"}}, 1},
                                        {"c", "k", {}, 4}});
  EXPECT_EQ(out, "[{\"id\":\"" + kComposedE + "\",\"kind\":\"k\",\"options\":{\"a\":\"" + kComposedE +
                     "\",\"b\":\"2\",\"b\":\"1\"}},{\"id\":\"c\",\"kind\":\"k\",\"span\":4}]");
  out.clear();
  // A span of 0 is left out as well, like empty options, though the reader drops a card that
  // spells out 0.
  write_home_cards_canonical_json(out, {{"z", "k", {}, 0}});
  EXPECT_EQ(out, "[{\"id\":\"z\",\"kind\":\"k\"}]");
}

TEST(CanonicalHomeCards, LenientReaderDropsBadCards) {
  // The accented letter takes two bytes, so this is only 32 characters long, and a reader that
  // allowed 32 characters would keep the card.
  const std::string long_kind = std::string(31, 'k') + kComposedE;  // 33 bytes
  const std::string text =
      "[{\"id\":\"ok\",\"kind\":\"k\"},"
      "{\"id\":\"s5\",\"kind\":\"k\",\"span\":5},"
      "{\"id\":\"s0\",\"kind\":\"k\",\"span\":0},"
      "{\"id\":\"sneg\",\"kind\":\"k\",\"span\":-1},"
      "{\"id\":\"stext\",\"kind\":\"k\",\"span\":\"2\"},"
      "{\"id\":\"\",\"kind\":\"k\"},"
      "{\"id\":\"nokind\"},"
      "{\"id\":\"long\",\"kind\":\"" + long_kind + "\"},"
      "{},3,"
      "{\"id\":\"s3\",\"kind\":\"k\",\"span\":3,\"options\":{\"b\":\"x\",\"n\":1,\"a\":\"" + kDecomposedE + "\"}},"
      "{\"id\":\"o\",\"kind\":\"k\",\"options\":[1]}]";
  auto cards = read_home_cards(text);
  ASSERT_TRUE(cards);
  EXPECT_EQ(cards->consumed, text.size());
  // Three of the twelve elements survive. A bad span, an empty id, a missing or overlong kind and
  // a non-object each cost one card, not the whole list.
  ASSERT_EQ(cards->value.size(), 3u);
  EXPECT_EQ(cards->value[0], (HomeCard{"ok", "k", {}, 1}));
  EXPECT_EQ(cards->value[1], (HomeCard{"s3", "k", {{"a", kComposedE}, {"b", "x"}}, 3}));
  EXPECT_EQ(cards->value[2], (HomeCard{"o", "k", {}, 1}));
  // Leniency ends at the elements: a value that is no array, or an array cut short, fails the
  // read.
  EXPECT_FALSE(read_home_cards("{}"));
  EXPECT_FALSE(read_home_cards("[1,"));
}

TEST(CanonicalHomeCards, PresentEmptyDiffersFromAbsent) {
  auto absent = parse_prefs_canonical_json("{\"screen_capture_protection\":true}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->home_cards.has_value());
  auto empty = parse_prefs_canonical_json("{\"home_cards\":[],\"screen_capture_protection\":true}");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->home_cards.has_value());
  EXPECT_TRUE(empty->home_cards->empty());
  EXPECT_EQ(write_prefs_canonical_json(*empty), "{\"home_cards\":[],\"screen_capture_protection\":true}");
}

TEST(CanonicalColorGroups, WrittenInListOrderAndReadBack) {
  // The ids run z, a, so a writer that sorted by id would reverse them. Inside each object the
  // members are sorted.
  const std::vector<ColorGroup> groups = {{"z", "Zed", "red", true, FilterNode::all()},
                                          {"a", kDecomposedE, "blue", false, FilterNode::has_tag("t")}};
  JsonBuffer out;
  write_color_groups_canonical_json(out, groups);
  EXPECT_EQ(out,
            "[{\"color\":\"red\",\"enabled\":true,\"filter\":{\"kind\":\"all\"},\"id\":\"z\",\"name\":\"Zed\"},"
            "{\"color\":\"blue\",\"enabled\":false,\"filter\":{\"kind\":\"hasTag\",\"tag\":\"t\"},\"id\":\"a\","
            "\"name\":\"" + kComposedE + "\"}]");
  // The reader is handed text that goes on after the array; consumed must stop at the closing
  // bracket so that a caller can continue from there.
  auto back = read_color_groups(out + ",\"next\":1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->consumed, out.size());
  ASSERT_EQ(back->value.size(), 2u);
  EXPECT_EQ(back->value[0], groups[0]);
  EXPECT_EQ(back->value[1].name, kComposedE);
}

TEST(CanonicalColorGroups, ReaderErrors) {
  using E = EmbeddedReadError;
  // The error tells kinds of damage apart. [{"id":1}] reports the wrong type of id although the
  // other fields are missing too. 1 as an element is merely the wrong type, but
  // 9223372036854775808, one above the signed 64-bit maximum, already fails the parse as
  // Malformed.
  struct Case {
    std::string text;
    E want;
  } cases[] = {
      {"{}", E::WrongType},
      {"[1]", E::WrongType},
      {"[{\"name\":\"n\",\"color\":\"c\",\"enabled\":true,\"filter\":{\"kind\":\"all\"}}]", E::MissingField},
      {"[{\"id\":\"i\",\"name\":\"n\",\"color\":\"c\",\"filter\":{\"kind\":\"all\"}}]", E::MissingField},
      {"[{\"id\":\"i\",\"name\":\"n\",\"color\":\"c\",\"enabled\":\"true\",\"filter\":{\"kind\":\"all\"}}]",
       E::WrongType},
      {"[{\"id\":\"i\",\"name\":\"n\",\"color\":\"c\",\"enabled\":true}]", E::MissingField},
      {"[{\"id\":\"i\",\"name\":\"n\",\"color\":\"c\",\"enabled\":true,\"filter\":{\"kind\":\"x\"}}]",
       E::UnknownValue},
      {"[{\"id\":1}]", E::WrongType},
      {"[", E::Malformed},
      {"[9223372036854775808]", E::Malformed},
  };
  for (const auto& c : cases) {
    auto r = read_color_groups(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

TEST(CanonicalPairedExtensions, SortedByIdThenToken) {
  // Given b/y, a/z, a/x, the result is a/x, a/z, b/y. A missing paired_at is left out, not written
  // as null.
  const std::vector<PairedExtension> list = {
      {"b", "y", false, std::nullopt}, {"a", "z", true, 5}, {"a", "x", false, std::nullopt}};
  JsonBuffer out;
  write_paired_extensions_canonical_json(out, list);
  EXPECT_EQ(out,
            "[{\"extension_id\":\"a\",\"revoked\":false,\"token_value\":\"x\"},"
            "{\"extension_id\":\"a\",\"paired_at\":5,\"revoked\":true,\"token_value\":\"z\"},"
            "{\"extension_id\":\"b\",\"revoked\":false,\"token_value\":\"y\"}]");
  auto back = read_paired_extensions(out);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->value.size(), 3u);
  EXPECT_EQ(back->value[1].paired_at, 5u);
  EXPECT_FALSE(back->value[0].paired_at);
}

TEST(CanonicalPairedExtensions, ReaderLimitsAndTypes) {
  // The whole unsigned 64-bit range is accepted here, past the signed limit at which the colour
  // group reader stops.
  auto large = read_paired_extensions(
      "[{\"extension_id\":\"e\",\"paired_at\":18446744073709551615,\"revoked\":false,\"token_value\":\"t\"}]");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->value[0].paired_at, UINT64_MAX);
  // A negative time reads as absent and the record stays, whereas a time given as text fails the
  // read below.
  auto negative =
      read_paired_extensions("[{\"extension_id\":\"e\",\"paired_at\":-5,\"revoked\":false,\"token_value\":\"t\"}]");
  ASSERT_TRUE(negative);
  EXPECT_FALSE(negative->value[0].paired_at);
  using E = EmbeddedReadError;
  struct Case {
    std::string text;
    E want;
  } cases[] = {
      {"[{\"extension_id\":\"e\",\"paired_at\":\"1\",\"revoked\":false,\"token_value\":\"t\"}]", E::WrongType},
      {"[{\"extension_id\":\"e\",\"token_value\":\"t\"}]", E::MissingField},
      {"[{\"extension_id\":\"e\",\"revoked\":0,\"token_value\":\"t\"}]", E::WrongType},
      {"[{\"revoked\":false,\"token_value\":\"t\"}]", E::MissingField},
      {"[[[[[[[[[]]]]]]]]]", E::Malformed},  // 9 levels
      {"{}", E::WrongType},
  };
  for (const auto& c : cases) {
    auto r = read_paired_extensions(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  // Eight levels are within the limit; the element is then not an object.
  EXPECT_EQ(read_paired_extensions("[[[[[[[[]]]]]]]]").error(), E::WrongType);
}

TEST(CanonicalPairedExtensions, ValueForm) {
  // The value form carries no token: "secret" must not appear in it. A missing time shows as null,
  // and the list form keeps the given order b, a where the canonical writer sorts.
  EXPECT_EQ(paired_extension_to_value({"e", "secret", true, std::nullopt}).dump(),
            "{\"extension_id\":\"e\",\"paired_at\":null,\"revoked\":true}");
  EXPECT_EQ(paired_extensions_to_value({{"b", "t", false, 1}, {"a", "t", false, 2}}).dump(),
            "[{\"extension_id\":\"b\",\"paired_at\":1,\"revoked\":false},"
            "{\"extension_id\":\"a\",\"paired_at\":2,\"revoked\":false}]");
}

TEST(CanonicalMaps, WritersAndNormalisedKeys) {
  JsonBuffer out;
  // The first two keys become one after NFC. The composed one comes later in byte order (C3 after
  // 65), so its value is the one kept, itself normalised.
  write_string_map_canonical_json(out, {{kDecomposedE, "first"}, {kComposedE, kDecomposedE}, {"a", "x"}});
  EXPECT_EQ(out, "{\"a\":\"x\",\"" + kComposedE + "\":\"" + kComposedE + "\"}");
  out.clear();
  write_counter_map_canonical_json(out, {{"b", 2}, {"a", 1}});
  EXPECT_EQ(out, "{\"a\":1,\"b\":2}");
  out.clear();
  write_string_map_canonical_json(out, {});
  EXPECT_EQ(out, "{}");
  // Two pairs with one normalised key, the decomposed key's pair first.
  const auto pairs = normalized_key_pairs(CounterMap{{kComposedE, 2}, {kDecomposedE, 1}});
  // The helper does not resolve the collision: both pairs remain, ordered by their original bytes,
  // so 1 comes before 2.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, uint64_t>{kComposedE, 1}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, uint64_t>{kComposedE, 2}));
}

TEST(CanonicalMaps, ListMapMember) {
  // The text starts inside an object, after its opening brace. The repeated k keeps the later
  // list, ["c"].
  const std::string inner = "\"item_order\":{\"k\":[\"b\",\"a\"],\"k\":[\"c\"]},\"x\":1";
  auto r = read_string_list_map_member(inner, 0, "item_order");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.at("k"), std::vector<std::string>{"c"});
  // The cursor rests on the comma, which is left for the caller.
  EXPECT_EQ(inner.substr(r->cursor), ",\"x\":1");
  EXPECT_FALSE(read_string_list_map_member("\"item_order\":{\"k\":\"v\"}", 0, "item_order"));
  EXPECT_FALSE(read_string_list_map_member("\"item_order\":[]", 0, "item_order"));
  auto absent = read_string_list_map_member("\"keymap\":{}", 0, "item_order");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->value.empty());
  // Absence is a success with an unmoved cursor, so the next member can be tried at the same
  // place.
  EXPECT_EQ(absent->cursor, 0u);
}

TEST(CanonicalMcp, GrantForms) {
  McpConnectionGrant folders;
  folders.approved_at = 7;
  McpConnectionGrant exclude;
  exclude.approved_at = 1;
  exclude.model = McpScopeModel::Exclude;
  JsonBuffer out;
  write_mcp_grants_canonical_json(out, {{"f", folders}, {"x", exclude}});
  // The folders model is marked by its folders member, written even when empty, and has no model
  // member; the exclude model is named and has no folders.
  EXPECT_EQ(out, "{\"f\":{\"approved_at\":7,\"folders\":[]},\"x\":{\"approved_at\":1,\"model\":\"exclude\"}}");
  for (const auto& [name, grant] : McpGrants{{"f", folders}, {"x", exclude}}) {
    JsonBuffer one;
    write_mcp_grants_canonical_json(one, {{name, grant}});
    const std::string inner = "\"mcp_connections\":" + one + ",";
    auto back = read_mcp_grants_member(inner, 0);
    ASSERT_TRUE(back) << one;
    EXPECT_EQ(back->value.at(name), grant);
  }
  // Members in any order; sets normalised on reading; 007 reads as 7.
  auto g = read_mcp_grant("{\"model\":\"exclude\",\"write_folders\":[\"b\",\"a\",\"b\"],\"approved_at\":007}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->value.approved_at, 7u);
  EXPECT_EQ(g->value.write_folders, (std::vector<std::string>{"a", "b"}));
  // This reader is strict. It refuses a missing approved_at, folders missing from a folders grant
  // or present in an exclude grant, disabled_verbs without the exclude model, a fractional time,
  // an unknown model or member, a trailing comma and an unclosed object.
  for (const char* bad : {
           "{}", "{\"folders\":[]}", "{\"approved_at\":1}", "{\"approved_at\":1,\"folders\":[],\"disabled_verbs\":[]}",
           "{\"approved_at\":1,\"folders\":[],\"model\":\"exclude\"}", "{\"approved_at\":1.5,\"folders\":[]}",
           "{\"approved_at\":1,\"folders\":[],\"model\":\"other\"}", "{\"approved_at\":1,\"folders\":[],\"x\":1}",
           "{\"approved_at\":1,\"folders\":[],}", "{\"approved_at\":1,\"folders\":[]"}) {
    EXPECT_FALSE(read_mcp_grant(bad)) << bad;
  }
  // A folders-model grant carrying exclude-only sets is written readable.
  McpConnectionGrant odd = folders;
  odd.write_folders = {"w"};
  out.clear();
  write_mcp_grants_canonical_json(out, {{"c", odd}});
  EXPECT_EQ(out, "{\"c\":{\"approved_at\":7,\"folders\":[]}}");
}

TEST(CanonicalMcp, GrantValueForm) {
  McpConnectionGrant g;
  g.approved_at = 3;
  g.folders = {"b", "a"};
  EXPECT_EQ(mcp_connection_grant_to_value(g).dump(),
            "{\"approved_at\":3,\"disabled_verbs\":[],\"excluded_folders\":[],\"folders\":[\"b\",\"a\"],"
            "\"last_used_at\":null,\"model\":\"folders\",\"write_folders\":[]}");
  EXPECT_EQ(mcp_write_request_to_value({"c", "f", "", "v", 1, McpRequestKind::Read}).dump(),
            "{\"connection\":\"c\",\"folder\":\"f\",\"kind\":\"read\",\"requested_at\":1,\"summary\":\"\",\"verb\":\"v\"}");
}

TEST(CanonicalMcp, RequestsDedupedAndRead) {
  JsonBuffer out;
  // Requests that agree in connection, folder and verb merge even when kind, summary and time
  // differ. Here the one of time 3 stays whole, with nothing taken from the other. Kind is written
  // for the read request only, and an empty summary is left out.
  write_mcp_requests_canonical_json(out, {{"c", "f", "later", "v", 5, McpRequestKind::Write},
                                          {"c", "f", "", "v", 3, McpRequestKind::Read},
                                          {"b", kDecomposedE, "", "v", 9, McpRequestKind::Write}});
  EXPECT_EQ(out, "[{\"connection\":\"b\",\"folder\":\"" + kComposedE +
                     "\",\"requested_at\":9,\"verb\":\"v\"},{\"connection\":\"c\",\"folder\":\"f\",\"kind\":\"read\","
                     "\"requested_at\":3,\"verb\":\"v\"}]");
  auto r = read_mcp_request("{\"verb\":\"v\",\"kind\":\"read\",\"requested_at\":1,\"folder\":\"f\",\"connection\":\"c\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, (McpAccessRequest{"c", "f", "", "v", 1, McpRequestKind::Read}));
  for (const char* bad : {"{}", "{\"connection\":\"c\",\"folder\":\"f\",\"requested_at\":1}",
                          "{\"connection\":\"c\",\"folder\":\"f\",\"requested_at\":1,\"verb\":\"v\",\"kind\":\"x\"}",
                          "{\"connection\":\"c\",\"connection\":\"c\",\"folder\":\"f\",\"requested_at\":1,\"verb\":\"v\"}",
                          "{\"connection\":\"c\",\"folder\":\"f\",\"requested_at\":-1,\"verb\":\"v\"}"}) {
    EXPECT_FALSE(read_mcp_request(bad)) << bad;
  }
  // Only the compact form passes: a single space inside the brackets fails the read.
  EXPECT_FALSE(read_mcp_requests_member("\"mcp_write_requests\":[ ]", 0));
  auto empty = read_mcp_requests_member("\"mcp_write_requests\":[],", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->value.empty());
}

TEST(CanonicalAiMembers, AnchoredReading) {
  Prefs p;
  JsonBuffer out;
  write_ai_members_canonical_json(out, p);
  EXPECT_EQ(out, "");
  p.ai_enabled = true;
  p.ai_excluded_folders = {"b", "a"};
  p.ai_provider_key = kDecomposedE;
  write_ai_members_canonical_json(out, p);
  // Each member ends with its own comma, which fits because the document's required member sorts
  // after them.
  EXPECT_EQ(out, "\"ai_enabled\":true,\"ai_excluded_folders\":[\"a\",\"b\"],\"ai_provider_key\":\"" + kComposedE +
                     "\",");
  auto r = read_ai_members(out + "\"x\":1", 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->value.ai_enabled);
  EXPECT_EQ(r->value.ai_provider_key, kComposedE);
  EXPECT_FALSE(r->value.ai_provider);
  // Unlike the map member reader, this one takes the trailing comma too and stops at the next
  // member's quote.
  EXPECT_EQ(r->cursor, out.size());
  // A member out of its place is not found; one without its comma fails.
  auto late = read_ai_members("\"ai_provider\":\"p\",\"ai_enabled\":true,", 0);
  ASSERT_TRUE(late);
  // Members are tried in key order. ai_enabled is looked for where ai_provider stands, counts as
  // absent, and is not tried again after ai_provider is read.
  EXPECT_FALSE(late->value.ai_enabled);
  EXPECT_EQ(late->value.ai_provider, "p");
  EXPECT_FALSE(read_ai_members("\"ai_provider\":\"p\"", 0));
  // A known member with the wrong type fails; it does not count as absent.
  EXPECT_FALSE(read_ai_members("\"ai_enabled\":\"true\",", 0));
}

}  // namespace
}  // namespace zuvo
