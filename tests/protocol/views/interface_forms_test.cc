// The interface forms of filter trees and saved views: the lenient reader's
// accepted shapes and its one message per fault, its depth cap, the two
// writers, the canonical writer on a tree of any depth, and canonical bytes
// against an independent writer (Python's json after NFC) on random trees.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/saved_view_interface.h"
#include "tests/protocol/canonical/random_values.h"

namespace zuvo {
namespace {

using json = nlohmann::json;

// Feeds JSON texts to the readers of filter trees and saved views and compares the result, or the
// exact error text, with a table; then checks the writers against literal strings and against
// Python. read_fault folds both outcomes of the filter reader into one string, so accepted and
// refused inputs share a table. The depth tests build trees level by level, and the last test
// writes random values to a temporary directory, runs a script over them and compares line by
// line.
std::string read_fault(const std::string& text) {
  auto r = deserialize_filter_node(json::parse(text));
  return r ? "ok" : r.error();
}

// Rows pair an input with "ok" or the full message, so rewording a message in the reader means
// changing it here too. The array form lists the kind first and then the fields in order, as in
// ["property","k","==","v"]. Inputs must be well-formed JSON, since json::parse throws before the
// reader runs.
TEST(ViewFilterInterface, LenientReaderShapesAndFaults) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"and","children":[]})", "ok"},
      {R"({"children":[{"tag":"x","kind":"hasTag"}],"kind":"or"})", "ok"},
      {R"({"kind":"search","query":"q","extra":[1,{}]})", "ok"},
      {R"({"kind":"all","tag":5})", "ok"},
      {R"(["property","k","==","v"])", "ok"},
      {R"({"kind":"not","child":[3,"t"]})", "ok"},
      {R"({"kind":"and","children":[[7]]})", "ok"},
      {R"({"kind":"property","key":"k","op":{"contains":null},"value":"v"})", "ok"},
      {R"({"kind":"property","key":"k","op":{">=":{}},"value":"v"})", "ok"},
      {R"({})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"HasTag","tag":"x"})",
       "unknown variant `HasTag`, expected one of `and`, `or`, `not`, `hasTag`, `inFolder`, `search`, `property`, `all`"},
      {R"({"kind":"search ","query":"x"})",
       "unknown variant `search `, expected one of `and`, `or`, `not`, `hasTag`, `inFolder`, `search`, `property`, `all`"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":"not","child":{"kind":8}})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"property","op":"=="})", "missing field `key`"},
      {R"({"kind":"property","key":"k","value":"v"})", "missing field `op`"},
      {R"({"kind":"not"})", "missing field `child`"},
      {R"({"kind":"property","key":"k","op":"=","value":"v"})",
       "unknown variant `=`, expected one of `==`, `!=`, `>`, `<`, `>=`, `<=`, `contains`"},
      {R"({"kind":"property","key":"k","op":{},"value":"v"})", "invalid value: map, expected map with a single key"},
      {R"({"kind":"property","key":"k","op":{"==":null,"!=":null},"value":"v"})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"property","key":"k","op":0,"value":"v"})", "invalid type: integer `0`, expected string or map"},
      {R"({"kind":"property","key":"k","op":["=="],"value":"v"})", "invalid type: sequence, expected string or map"},
      {R"({"kind":"property","key":"k","op":"==","value":5})", "invalid type: integer `5`, expected a string"},
      {R"("all")", "invalid type: string \"all\", expected internally tagged enum FilterNode"},
      {R"({"kind":"and","children":[4]})", "invalid type: integer `4`, expected internally tagged enum FilterNode"},
      {R"(["property","k"])", "invalid length 1, expected struct variant FilterNode::Property with 3 elements"},
      {R"(["hasTag"])", "invalid length 0, expected struct variant FilterNode::HasTag with 1 element"},
      {R"(["all","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["search","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"([3,"t"])", "invalid type: integer `3`, expected variant identifier"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_fault(text), want) << text;
  // A kind given as a number is accepted inside a child but refused at the top level, as the
  // {"kind":7} row shows. The number indexes the variants in the order the error text lists them:
  // and 0, or 1, not 2, hasTag 3, so 3 here reads as hasTag.
  auto numeric = deserialize_filter_node(json::parse(R"({"kind":"not","child":{"kind":3,"tag":"t"}})"));
  ASSERT_TRUE(numeric);
  EXPECT_EQ(*numeric, FilterNode::not_of(FilterNode::has_tag("t")));
  // Texts are kept exactly: decomposed stays decomposed, blanks stay.
  auto kept = deserialize_filter_node(json::parse("{\"kind\":\"hasTag\",\"tag\":\" e\xCC\x81 \"}"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, FilterNode::has_tag(" e\xCC\x81 "));
}

// Builds from the inside out: nested(0) is the bare "all" and nested(2) is not(not(all)), so
// levels counts the wrappers and leaves out the innermost node. Moving the node into its wrapper
// avoids copying the whole subtree at each level.
json nested(size_t levels) {
  json node = {{"kind", "all"}};
  for (size_t i = 0; i < levels; ++i) node = json{{"kind", "not"}, {"child", std::move(node)}};
  return node;
}

TEST(ViewFilterInterface, DepthCapBoundsTheLenientReader) {
  // Pins the cap from both sides: exactly kMaxLenientFilterDepth wrappers are read and one more is
  // refused.
  EXPECT_TRUE(deserialize_filter_node(nested(kMaxLenientFilterDepth)));
  auto deep = deserialize_filter_node(nested(kMaxLenientFilterDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("deeper than"), std::string::npos);
  // The view has its other required members, so the refusal has to come from the filters. It shows
  // that the cap also holds when the tree arrives inside a view, where unbounded recursion over
  // 100,000 levels could exhaust the stack.
  auto view = json::parse(R"({"id":"i","name":"n","view_type":"list"})");
  view["filters"] = nested(100'000);
  EXPECT_FALSE(deserialize_saved_view_interface(view));
}

TEST(ViewFilterInterface, CanonicalWriterTakesAnyDepth) {
  FilterNode node = FilterNode::has_tag("leaf");
  const size_t levels = 200'000;
  // Even steps wrap in an And and odd steps in a Not. The last step is 199,999, which is odd, so
  // the outermost node is a Not and the text starts with "child" followed by "children".
  for (size_t i = 0; i < levels; ++i) node = i % 2 ? FilterNode::not_of(std::move(node))
                                                   : FilterNode::and_of([&] {
                                                       // The vector is filled with push_back because a
                                                       // braced list would copy its elements, and copying
                                                       // this node means copying the entire tree built so
                                                       // far.
                                                       std::vector<FilterNode> c;
                                                       c.push_back(FilterNode::all());
                                                       c.push_back(std::move(node));
                                                       return c;
                                                     }());
  JsonBuffer out;
  write_saved_view_filter_json(out, node);
  // The prefix is 9 characters for {"child": and 13 for {"children":[, together 22. Finding the
  // leaf as well shows that the writer got to the bottom of the tree.
  EXPECT_EQ(out.substr(0, 22), "{\"child\":{\"children\":[");
  EXPECT_NE(out.find("{\"kind\":\"hasTag\",\"tag\":\"leaf\"}"), std::string::npos);
  // The tree is released level by level so its destruction stays shallow.
  while (auto* n = std::get_if<FilterNode::Not>(&node.node)) {
    FilterNode child = std::move(*n->child);
    auto* a = std::get_if<FilterNode::And>(&child.node);
    if (!a) break;
    FilterNode next = std::move(a->children.back());
    node = std::move(next);
  }
}

TEST(ViewFilterInterface, WritersKeepKindFirstOrSortedAndTextsAsStored) {
  // The key is an s followed by a combining acute accent, two code points that NFC joins into one.
  // That makes visible which writers normalise text. The value "5" is a string and has to stay
  // quoted.
  const FilterNode tree = FilterNode::and_of({FilterNode::property("s\xCC\x81", PropertyOp::Contains, "5"),
                                               FilterNode::not_of(FilterNode::all())});
  EXPECT_EQ(filter_node_interface_json(tree),
            "{\"kind\":\"and\",\"children\":[{\"kind\":\"property\",\"key\":\"s\xCC\x81\",\"op\":\"contains\","
            "\"value\":\"5\"},{\"kind\":\"not\",\"child\":{\"kind\":\"all\"}}]}");
  // The value form sorts the keys, so "kind" moves behind "key", but it keeps the decomposed
  // accent just as the interface form does.
  EXPECT_EQ(filter_node_value(tree).dump(),
            "{\"children\":[{\"key\":\"s\xCC\x81\",\"kind\":\"property\",\"op\":\"contains\",\"value\":\"5\"},"
            "{\"child\":{\"kind\":\"all\"},\"kind\":\"not\"}],\"kind\":\"and\"}");
  // The canonical form sorts the keys and also composes the text: the bytes 73 CC 81 become C5 9B.
  // Its output therefore differs from the value form for the same tree.
  JsonBuffer canonical;
  write_saved_view_filter_json(canonical, tree);
  EXPECT_EQ(canonical, "{\"children\":[{\"key\":\"\xC5\x9B\",\"kind\":\"property\",\"op\":\"contains\",\"value\":\"5\"},"
                       "{\"child\":{\"kind\":\"all\"},\"kind\":\"not\"}],\"kind\":\"and\"}");
  // The round trip goes through the interface form because that one keeps text exactly; the
  // canonical text would come back with a composed key and compare unequal.
  auto back = deserialize_filter_node(json::parse(filter_node_interface_json(tree)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tree);
}

TEST(ViewSavedInterface, ReadsAndWritesTheInterfaceForm) {
  // One input gathers the lenient cases: a repeated name, where the JSON parser keeps the last,
  // null for optional members, an empty group_by, repeated lanes, an unknown member, and the
  // largest u32 as version.
  auto v = deserialize_saved_view_interface(json::parse(
      R"({"filters":{"kind":"all"},"view_type":"board","name":"first","name":"last","id":"v1","sort":null,
          "card_size":null,"version":4294967295,"lanes":["a","a"],"group_by":"","extra":1})"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->name, "last");
  EXPECT_FALSE(v->sort);
  EXPECT_FALSE(v->card_size);
  EXPECT_EQ(v->version, 4294967295u);
  // Members come out in declaration order and the absent sort and card_size are left out, while
  // the empty group_by is still written: empty and absent are different states.
  EXPECT_EQ(saved_view_interface_json(*v),
            R"({"id":"v1","name":"last","view_type":"board","filters":{"kind":"all"},"group_by":"","lanes":["a","a"],"version":4294967295})");
  EXPECT_EQ(saved_view_value(*v).dump(),
            R"({"filters":{"kind":"all"},"group_by":"","id":"v1","lanes":["a","a"],"name":"last","version":4294967295,"view_type":"board"})");
  // Null is not accepted everywhere: it means absent for sort and card_size above, but lanes must
  // be a sequence. The version row is one past the u32 maximum accepted above, so the two fix the
  // limit exactly.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"name":"n","view_type":"list","filters":{"kind":"all"}})", "missing field `id`"},
      {R"({"id":"i","name":"n","filters":{"kind":"all"}})", "missing field `view_type`"},
      {R"({"id":"i","name":"n","view_type":"grid","filters":{"kind":"all"}})",
       "unknown variant `grid`, expected one of `table`, `cards`, `list`, `board`"},
      {R"({"id":"i","name":"n","view_type":"list"})", "missing field `filters`"},
      {R"({"id":"i","name":"n","view_type":"list","filters":{"kind":"all"},"lanes":null})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"i","name":"n","view_type":"list","filters":{"kind":"all"},"card_size":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"i","name":"n","view_type":"list","filters":{"kind":"all"},"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"i","name":"n","view_type":"list","filters":{"kind":"all"},"sort":{"key":"k","direction":"up"}})",
       "unknown variant `up`, expected `asc` or `desc`"},
      {R"({"id":"i","name":"n","view_type":"list","filters":{"kind":"all"},"sort":{"direction":"asc"}})",
       "missing field `key`"},
  };
  for (const auto& [text, want] : refused) {
    auto r = deserialize_saved_view_interface(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

TEST(ViewSavedInterface, ReadsTheArrayOfFieldsInDeclarationOrder) {
  // Positions stand for id, name, view_type, filters, sort, group_by, lanes, columns, card_size,
  // image, image_aspect_ratio, version, write_fields and template. The first four are needed and
  // later ones may be cut off the end. Nested filters and sorts may be arrays too, and empty lanes
  // or columns vanish from the written form.
  const std::pair<std::string, std::string> read[] = {
      {R"(["v1","n","cards",{"kind":"all"}])", R"({"id":"v1","name":"n","view_type":"cards","filters":{"kind":"all"}})"},
      {R"(["v1","n","board",["all"],["k","desc"],"g",["a"],["c"],3,"img","1:1",2,["f"],"t"])",
       R"({"id":"v1","name":"n","view_type":"board","filters":{"kind":"all"},"sort":{"key":"k","direction":"desc"},)"
       R"("group_by":"g","lanes":["a"],"columns":["c"],"card_size":3,"image":"img","image_aspect_ratio":"1:1",)"
       R"("version":2,"write_fields":["f"],"template":"t"})"},
      {R"(["v1","n","list",{"kind":"all"},null,null,[],[],null])",
       R"({"id":"v1","name":"n","view_type":"list","filters":{"kind":"all"}})"},
  };
  for (const auto& [text, want] : read) {
    auto v = deserialize_saved_view_interface(json::parse(text));
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(saved_view_interface_json(*v), want) << text;
  }
  // The 15-element row also holds null where lanes belongs, yet the length is what gets reported,
  // so the length fault takes precedence over that member's type. Three elements are too few
  // because filters, the fourth, is missing.
  const std::pair<std::string, std::string> refused[] = {
      {R"(["v1","n","list"])", "invalid length 3, expected struct SavedView with 14 elements"},
      {R"(["v1","n","list",{"kind":"all"},null,null,null,null,null,null,null,null,null,null,1])",
       "invalid length 15, expected struct SavedView with 14 elements"},
      {R"(["v1","n","list",{"kind":"all"},["k"]])", "invalid length 1, expected struct ViewSort with 2 elements"},
      {R"(["v1","n","grid",{"kind":"all"}])", "unknown variant `grid`, expected one of `table`, `cards`, `list`, `board`"},
      {R"([1,"n","list",{"kind":"all"}])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, want] : refused) {
    auto r = deserialize_saved_view_interface(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

// Canonical bytes against Python: json.dumps(sort_keys=True,
// separators=(',', ':'), ensure_ascii=False) of the interface form with
// every text in NFC.
TEST(ViewCanonicalOracle, MatchesPythonJsonAfterNfc) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
  // not a string literal.
  char dir_template[] = "/tmp/zuvo-views-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  // The fixed seed gives the same sequence on each run of the same generator, so the tree number
  // in a failure message can be reproduced.
  testing_random::Gen gen(20261219);
  std::vector<std::string> ours;
  {
    // The stream lives in its own block so that it is flushed and closed before Python opens the
    // file.
    std::ofstream in(dir / "in.jsonl", std::ios::binary);
    for (int i = 0; i < 400; ++i) {
      // Odd numbers are views and even ones filters, 200 of each. Each round writes one input line
      // and adds one expected string, which keeps ours[i] matched to output line i.
      if (i % 2) {
        const SavedView v = gen.view();
        in << saved_view_interface_json(v) << "\n";
        ours.push_back(saved_view_canonical_json(v));
      } else {
        const FilterNode f = gen.filter();
        in << filter_node_interface_json(f) << "\n";
        JsonBuffer out;
        write_saved_view_filter_json(out, f);
        ours.push_back(out);
      }
    }
  }
  const std::string script =
      "import json,sys,unicodedata\n"
      "def n(v):\n"
      "  if isinstance(v,str): return unicodedata.normalize('NFC',v)\n"
      "  if isinstance(v,list): return [n(x) for x in v]\n"
      "  if isinstance(v,dict): return {unicodedata.normalize('NFC',k):n(x) for k,x in v.items()}\n"
      "  return v\n"
      "out=open(sys.argv[2],'w',encoding='utf-8',newline='\\n')\n"
      "for line in open(sys.argv[1],encoding='utf-8',newline='\\n'):\n"
      "  out.write(json.dumps(n(json.loads(line)),sort_keys=True,separators=(',',':'),ensure_ascii=False)+'\\n')\n";
  // The temporary stream is destroyed at the end of this statement, so the script is completely
  // written before the command below runs it.
  std::ofstream(dir / "oracle.py") << script;
  const std::string cmd = "python3 " + (dir / "oracle.py").string() + " " + (dir / "in.jsonl").string() + " " +
                          (dir / "out.jsonl").string();
  // A failed assertion returns from the test before remove_all, so the input, script and output
  // stay in the temporary directory for inspection.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream result(dir / "out.jsonl", std::ios::binary);
  std::string line;
  size_t i = 0;
  while (std::getline(result, line)) {
    ASSERT_LT(i, ours.size());
    EXPECT_EQ(ours[i], line) << "tree " << i;
    ++i;
  }
  // Catches a script that wrote fewer lines than it was given; the loop alone would pass on an
  // empty output file.
  EXPECT_EQ(i, ours.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuvo
