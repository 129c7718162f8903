// Tests of saved views and filter trees.
#include "protocol/saved_view.h"

#include <gtest/gtest.h>

#include <string>

namespace zuvo {
namespace {

// Checks the writers and strict readers of filter trees and saved views by exact bytes, exact
// error codes and round trips. Filter trees and single views are read in two steps, JSON text to a
// parsed value and then to the record, while parse_saved_views takes the raw text of an array,
// because it hands back unknown views byte for byte. The two constants spell the same letter in
// decomposed and composed form; they show that writers compose texts and that the filter reader
// leaves them as stored.
const std::string kDecomposedE = "e\xCC\x81";
const std::string kComposedE = "\xC3\xA9";

// A failed parse is reported with its text but does not stop the test: the caller goes on with a
// null value instead of reading an empty result.
StrictJsonValue parse(std::string_view text) {
  StrictJsonReader r{text};
  auto v = parse_strict_json_value(r);
  EXPECT_TRUE(v) << text;
  return v.value_or(StrictJsonValue{StrictJsonNull{}});
}

std::string filter_json(const FilterNode& n) {
  JsonBuffer out;
  write_saved_view_filter_json(out, n);
  return out;
}

// Starts at depth 0, the root, so the whole depth allowance is left for the tree below it.
EmbeddedResult<FilterNode> read_filter(std::string_view text) { return read_filter_node(parse(text), 0); }

TEST(CanonicalFilterTree, CanonicalForm) {
  // Keys are written in byte order, here key, kind, op, value, whatever the order of the
  // arguments.
  EXPECT_EQ(filter_json(FilterNode::property("status", PropertyOp::Contains, "done")),
            "{\"key\":\"status\",\"kind\":\"property\",\"op\":\"contains\",\"value\":\"done\"}");
  // An empty group still writes its children array. The reader answers a group without one with
  // MissingField, so leaving it out would give text that can't be read back.
  EXPECT_EQ(filter_json(FilterNode::and_of({})), "{\"children\":[],\"kind\":\"and\"}");
  EXPECT_EQ(filter_json(FilterNode::or_of({FilterNode::all(), FilterNode::search("q")})),
            "{\"children\":[{\"kind\":\"all\"},{\"kind\":\"search\",\"query\":\"q\"}],\"kind\":\"or\"}");
  EXPECT_EQ(filter_json(FilterNode::not_of(FilterNode::in_folder("a/b"))),
            "{\"child\":{\"kind\":\"inFolder\",\"path\":\"a/b\"},\"kind\":\"not\"}");
  // Decomposed and composed tags give the same bytes.
  EXPECT_EQ(filter_json(FilterNode::has_tag(kDecomposedE)), filter_json(FilterNode::has_tag(kComposedE)));
  // Children are never reordered.
  EXPECT_NE(filter_json(FilterNode::and_of({FilterNode::has_tag("a"), FilterNode::has_tag("b")})),
            filter_json(FilterNode::and_of({FilterNode::has_tag("b"), FilterNode::has_tag("a")})));
  // A number-like property value stays a text.
  EXPECT_EQ(filter_json(FilterNode::property("n", PropertyOp::GreaterOrEqual, "5")),
            "{\"key\":\"n\",\"kind\":\"property\",\"op\":\">=\",\"value\":\"5\"}");
}

TEST(CanonicalFilterTree, ReadsEveryVariantBack) {
  const FilterNode tree = FilterNode::and_of({
      FilterNode::or_of({FilterNode::has_tag("t"), FilterNode::in_folder("f")}),
      FilterNode::not_of(FilterNode::search("s")),
      FilterNode::property("k", PropertyOp::NotEqual, "v"),
      FilterNode::all(),
  });
  // Covers the operators 0 to 6, so each one's written spelling must be one the reader takes. An
  // operator added after them needs a higher bound here.
  for (int op = 0; op <= 6; ++op) {
    const FilterNode n = FilterNode::property("k", static_cast<PropertyOp>(op), "v");
    auto back = read_filter(filter_json(n));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, n);
  }
  auto back = read_filter(filter_json(tree));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tree);
}

TEST(CanonicalFilterTree, ReaderErrors) {
  using E = EmbeddedReadError;
  // Kinds and operators must match exactly: other capitals or a trailing space make an unknown
  // value. A missing member outranks a bad operator, so "nope" without a key gives MissingField.
  // Children are judged in order, which is why an unknown kind ahead of the 3 gives UnknownValue
  // and not WrongType.
  struct Case {
    const char* text;
    E want;
  } cases[] = {
      {"{\"kind\":\"ALL\"}", E::UnknownValue},
      {"{\"kind\":\"HasTag\",\"tag\":\"x\"}", E::UnknownValue},
      {"{\"kind\":\"search \",\"query\":\"x\"}", E::UnknownValue},
      {"{\"kind\":\"not\"}", E::MissingField},
      {"{\"kind\":\"and\",\"children\":{}}", E::WrongType},
      {"{\"kind\":\"or\"}", E::MissingField},
      {"{\"kind\":\"property\",\"key\":\"k\",\"op\":\"=\",\"value\":\"v\"}", E::UnknownValue},
      {"{\"kind\":\"property\",\"key\":\"k\",\"op\":1,\"value\":\"v\"}", E::WrongType},
      {"{\"kind\":\"property\"}", E::MissingField},
      {"{\"kind\":\"property\",\"op\":\"nope\",\"value\":\"v\"}", E::MissingField},
      {"{\"kind\":\"property\",\"key\":\"k\",\"value\":\"v\"}", E::MissingField},
      {"{\"kind\":\"hasTag\",\"tag\":5}", E::WrongType},
      {"{\"tag\":\"x\"}", E::MissingField},
      {"{\"kind\":1}", E::WrongType},
      {"[\"all\"]", E::WrongType},
      {"{\"kind\":\"and\",\"children\":[{\"kind\":\"all\"},3]}", E::WrongType},
      {"{\"kind\":\"and\",\"children\":[{\"kind\":\"x\"},3]}", E::UnknownValue},
  };
  for (const auto& c : cases) {
    auto r = read_filter(c.text);
    // Ends the test at the first case that reads, before error() is asked of a result that holds a
    // value.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  // "all" ignores other members; the first "kind" counts.
  EXPECT_EQ(read_filter("{\"kind\":\"all\",\"tag\":1}").value(), FilterNode::all());
  EXPECT_EQ(read_filter("{\"kind\":\"all\",\"kind\":\"and\"}").value(), FilterNode::all());
  // Unknown members are ignored, whatever their type.
  EXPECT_EQ(read_filter("{\"kind\":\"search\",\"query\":\"q\",\"extra\":[1]}").value(), FilterNode::search("q"));
  // Texts are taken as stored.
  EXPECT_EQ(read_filter("{\"kind\":\"hasTag\",\"tag\":\"" + kDecomposedE + "\"}").value(),
            FilterNode::has_tag(kDecomposedE));
}

// Wraps one "all" leaf in the given number of "not" nodes, so the leaf sits at depth levels. One
// level gives {"child":{"kind":"all"},"kind":"not"}.
std::string nested_not(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"child\":";
  s += "{\"kind\":\"all\"}";
  for (int i = 0; i < levels; ++i) s += ",\"kind\":\"not\"}";
  return s;
}

TEST(CanonicalFilterTree, DepthLimit) {
  // Node depth is counted apart from JSON nesting: read with a deep reader.
  const auto read_deep = [](const std::string& text) {
    StrictJsonReader r{text};
    // 65 wrappers and the leaf make 66 nested objects. The JSON limit is raised far above that, so
    // a refusal can come only from the node limit.
    r.max_depth = 200;
    auto v = parse_strict_json_value(r);
    EXPECT_TRUE(v);
    return read_filter_node(*v, 0);
  };
  // A leaf at depth 64 is still read and one at depth 65 is not. The second case must fail as
  // Malformed, not as a wrong type or an unknown value.
  EXPECT_TRUE(read_deep(nested_not(64)));
  auto deep = read_deep(nested_not(65));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), EmbeddedReadError::Malformed);
}

// Sets the four members that stand in the canonical text even when nothing else is set. Tests add
// one optional member at a time to this base.
SavedView minimal_view() {
  SavedView v;
  v.id = "v1";
  v.name = "N";
  v.view_type = ViewType::Table;
  v.filters = FilterNode::all();
  return v;
}

TEST(CanonicalSavedView, CanonicalForm) {
  SavedView v = minimal_view();
  EXPECT_EQ(saved_view_canonical_json(v),
            "{\"filters\":{\"kind\":\"all\"},\"id\":\"v1\",\"name\":\"N\",\"view_type\":\"table\"}");
  // Optional members are set one by one to show where they sort: card_size and columns both come
  // before filters.
  v.card_size = 2;
  EXPECT_TRUE(saved_view_canonical_json(v).starts_with("{\"card_size\":2,\"filters\":"));
  v.card_size.reset();
  v.columns = {"c"};
  EXPECT_TRUE(saved_view_canonical_json(v).starts_with("{\"columns\":[\"c\"],\"filters\":"));
  v = minimal_view();
  // An empty list is left out of the text, but an optional text set to "" is written: unset and
  // empty differ for group_by and not for lanes.
  v.lanes = {};
  v.group_by = "";
  v.name = "a\x1F/b" + kDecomposedE;
  EXPECT_EQ(saved_view_canonical_json(v),
            "{\"filters\":{\"kind\":\"all\"},\"group_by\":\"\",\"id\":\"v1\",\"name\":\"a\\u001f/b" + kComposedE +
                "\",\"view_type\":\"table\"}");
  // Sets every optional member, so the expected text fixes the complete key order, including
  // direction before key inside sort and the name "template" for template_.
  SavedView full = minimal_view();
  full.sort = ViewSort{"k", SortDirection::Desc};
  full.lanes = {"l"};
  full.card_size = 1;
  full.image = "i";
  full.image_aspect_ratio = "1";
  full.version = 3;
  full.write_fields = {"w"};
  full.template_ = "t";
  full.group_by = "g";
  full.columns = {"c"};
  EXPECT_EQ(saved_view_canonical_json(full),
            "{\"card_size\":1,\"columns\":[\"c\"],\"filters\":{\"kind\":\"all\"},\"group_by\":\"g\",\"id\":\"v1\","
            "\"image\":\"i\",\"image_aspect_ratio\":\"1\",\"lanes\":[\"l\"],\"name\":\"N\",\"sort\":{\"direction\":"
            "\"desc\",\"key\":\"k\"},\"template\":\"t\",\"version\":3,\"view_type\":\"table\",\"write_fields\":[\"w\"]}");
  auto back = deserialize_saved_view(parse(saved_view_canonical_json(full)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(CanonicalSavedView, StrictReaderErrorsInStepOrder) {
  using E = EmbeddedReadError;
  // Valid members except view_type, so a case built on it fails for what it adds or for the
  // missing type. A filter kind that read_filter_node calls UnknownValue comes out as
  // Unrepresentable here, the same answer as for an unknown view type. 4294967296 is one more than
  // a uint32_t holds.
  const std::string base = "\"filters\":{\"kind\":\"all\"},\"id\":\"i\",\"name\":\"n\"";
  struct Case {
    std::string text;
    E want;
  } cases[] = {
      {"3", E::WrongType},
      {"{}", E::MissingField},
      {"{" + base + "}", E::MissingField},
      {"{" + base + ",\"view_type\":1}", E::WrongType},
      {"{" + base + ",\"view_type\":\"timeline\"}", E::Unrepresentable},
      {"{\"view_type\":\"timeline\"}", E::Unrepresentable},  // kept even without an id
      {"{" + base + ",\"view_type\":\"list\",\"card_size\":-1}", E::WrongType},
      {"{" + base + ",\"view_type\":\"list\",\"card_size\":4294967296}", E::WrongType},
      {"{" + base + ",\"view_type\":\"list\",\"version\":\"1\"}", E::WrongType},
      {"{" + base + ",\"view_type\":\"list\",\"lanes\":[1]}", E::WrongType},
      {"{" + base + ",\"view_type\":\"list\",\"columns\":\"c\"}", E::WrongType},
      {"{" + base + ",\"view_type\":\"list\",\"sort\":null}", E::WrongType},
      {"{" + base + ",\"view_type\":\"list\",\"sort\":{\"key\":\"k\"}}", E::MissingField},
      {"{" + base + ",\"view_type\":\"list\",\"sort\":{\"direction\":\"up\",\"key\":\"k\"}}", E::Unrepresentable},
      {"{" + base + ",\"view_type\":\"list\",\"sort\":{\"direction\":\"asc\"}}", E::MissingField},
      {"{\"filters\":{\"kind\":\"all\"},\"name\":\"n\",\"view_type\":\"list\"}", E::MissingField},
      {"{\"id\":\"i\",\"name\":\"n\",\"view_type\":\"list\"}", E::MissingField},
      {"{\"filters\":{\"kind\":\"zz\"},\"id\":\"i\",\"name\":\"n\",\"view_type\":\"list\"}", E::Unrepresentable},
      {"{" + base + ",\"view_type\":\"list\",\"group_by\":null}", E::WrongType},
      {"{" + base + ",\"view_type\":\"list\",\"template\":1}", E::WrongType},
      // A missing member found before an unknown tag fails the whole view.
      {"{\"filters\":{\"kind\":\"zz\"},\"name\":\"n\",\"view_type\":\"list\"}", E::MissingField},
  };
  for (const auto& c : cases) {
    auto r = deserialize_saved_view(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  // -0 counts as zero, while the -1 above is a wrong type.
  auto zero = deserialize_saved_view(parse("{" + base + ",\"view_type\":\"cards\",\"card_size\":-0}"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->card_size, 0u);
  // base already holds "name":"n", so the text has the key twice and the first one wins.
  auto dup = deserialize_saved_view(parse("{" + base + ",\"name\":\"second\",\"view_type\":\"cards\"}"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->name, "n");
}

TEST(CanonicalSavedView, ArrayKeepsUnknownViewsVerbatimInIdOrder) {
  // The spaces and the unsorted keys are not canonical, so any rewriting of this element would
  // show in the comparison of raw_text.
  const std::string unknown = "{ \"view_type\" : \"timeline\",\"id\":\"a\" }";
  // The input order is known b, unknown a, an unknown without an id, known a, and then four bytes
  // that are not part of the array.
  const std::string text = "[" + saved_view_canonical_json([] {
    SavedView v = minimal_view();
    v.id = "b";
    return v;
  }()) + " , " + unknown + ",{\"view_type\":\"gallery\"}," +
                           saved_view_canonical_json([] {
                             SavedView v = minimal_view();
                             v.id = "a";
                             return v;
                           }()) +
                           "]rest";
  auto parsed = parse_saved_views(text);
  ASSERT_TRUE(parsed);
  // Reading stops right after the closing bracket, so the four bytes of "rest" are not counted.
  EXPECT_EQ(parsed->consumed, text.size() - 4);
  ASSERT_EQ(parsed->value.views.size(), 2u);
  ASSERT_EQ(parsed->value.unknown_views.size(), 2u);
  EXPECT_EQ(parsed->value.unknown_views[0].id, "a");
  EXPECT_EQ(parsed->value.unknown_views[0].raw_text, unknown);
  // An unknown view without an id is kept under the empty id, which sorts before all others.
  EXPECT_EQ(parsed->value.unknown_views[1].id, "");

  JsonBuffer out;
  // The writer merges both lists by id, and for equal ids the known view goes first. views still
  // has the input order, so views[1] is a and views[0] is b.
  write_saved_views_canonical_json(out, parsed->value.views, parsed->value.unknown_views);
  // Unknown with the empty id first, then known a, unknown a, known b.
  const std::string known_a = saved_view_canonical_json(parsed->value.views[1]);
  const std::string known_b = saved_view_canonical_json(parsed->value.views[0]);
  EXPECT_EQ(out, "[{\"view_type\":\"gallery\"}," + known_a + "," + unknown + "," + known_b + "]");
  // Writing what is read back gives the same bytes.
  auto again = parse_saved_views(out);
  ASSERT_TRUE(again);
  JsonBuffer out2;
  write_saved_views_canonical_json(out2, again->value.views, again->value.unknown_views);
  EXPECT_EQ(out2, out);
}

TEST(CanonicalSavedView, ArrayFailures) {
  using E = EmbeddedReadError;
  // Broken JSON outranks a bad element: {"view_type":"list"} lacks members, yet with a trailing
  // comma or no closing bracket the answer is Malformed. The last case puts 64 brackets inside the
  // outer one.
  struct Case {
    std::string text;
    E want;
  } cases[] = {
      {"[1]", E::WrongType},
      {"[\"v\"]", E::WrongType},
      {"{}", E::WrongType},
      {"nope", E::Malformed},
      {"[{\"view_type\":\"list\"},]", E::Malformed},
      {"[{\"view_type\":\"list\"}", E::Malformed},
      {"[{\"view_type\":1.5}]", E::Malformed},
      {"[" + std::string(64, '[') + std::string(64, ']') + "]", E::Malformed},  // 65 levels
  };
  for (const auto& c : cases) {
    auto r = parse_saved_views(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
  for (std::string empty : {"[]", " [ \n ] "}) {
    auto r = parse_saved_views(empty);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->value.empty());
  }
}

TEST(CanonicalSavedView, NonNfcIdsKeepTheirOrderAcrossRewrites) {
  // Sorting by the written (NFC) id keeps a second write identical.
  SavedView a = minimal_view();
  // By stored bytes this id sorts first, 65 against C3. Written as C3 A9 78 it comes after b's C3
  // A9. Sorting by the stored form would write a first, and the next rewrite would swap the two.
  a.id = kDecomposedE + "x";  // written as U+00E9 x
  SavedView b = minimal_view();
  b.id = kComposedE;
  JsonBuffer first;
  write_saved_views_canonical_json(first, {a, b}, {});
  auto back = parse_saved_views(first);
  ASSERT_TRUE(back);
  JsonBuffer second;
  write_saved_views_canonical_json(second, back->value.views, {});
  EXPECT_EQ(second, first);
  EXPECT_EQ(back->value.views[0].id, kComposedE);
}

}  // namespace
}  // namespace zuvo
