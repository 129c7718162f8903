/*
 * Feeds reply texts to the action parser and compares what comes out, from whole replies down to
 * single objects. The first test looks only at which actions are found and in what order, the
 * second at the member values of one object, the third at the counts that measure_reply takes from
 * the same kind of text. The tests share no state, so a new case can be added to a table without
 * touching the others.
 */
#include "core/plugins/agent/prompt/actions.h"

#include <gtest/gtest.h>

namespace zuvo::agent {
namespace {

// Keeps just the tag of each parsed action, in reply order with repeats, so a case that expects
// one tag twice proves that equal actions are not merged.
std::vector<std::string> tags(std::string_view reply) {
  std::vector<std::string> out;
  for (const auto& a : parse_actions(reply)) out.emplace_back(action_tag(a.kind));
  return out;
}

// Builds a list_scope object whose extra member x holds levels - 1 nested arrays: nested(3) gives
// x the value [[]]. With one level there is no array, so x becomes 0 to keep the JSON valid.
std::string nested(size_t levels) {
  // The action object is the first level.
  std::string inner;
  for (size_t i = 1; i < levels; ++i) inner += "[";
  for (size_t i = 1; i < levels; ++i) inner += "]";
  return R"({"action":"list_scope","x":)" + (levels > 1 ? inner : std::string("0")) + "}";
}

TEST(AgentActionExtraction, FindsObjectsWhereTheyOpenALine) {
  const std::string read = R"({"action":"read_note","note_id":"a"})";
  struct Case {
    std::string reply;
    std::vector<std::string> expected;
  };
  // An object counts when only blanks precede it on its line, or when only blanks part it from the
  // object before; a comma or bracket in front on the same line hides it. Repeating action or a
  // member the verb reads refuses the object, while a repeated unknown member is ignored. JSON
  // faults refuse it even in a member no verb reads, as 1e999 in big shows. Nesting is accepted to
  // 127 levels and refused at 128.
  const Case cases[] = {
      {"", {}},
      {"  \n\t\n", {}},
      {"I will now read it: " + read, {}},
      {"```json\n" + read + "\n```\n", {"read_note"}},
      {read + "   " + R"({"action":"finish","summary":"s"})", {"read_note", "finish"}},
      {read + ", " + R"({"action":"finish","summary":"s"})", {"read_note"}},
      {"{\n  \"action\": \"read_note\",\n    \"note_id\": \"a\"\n}\n", {"read_note"}},
      {"[" + read + "," + read + "]", {}},
      {"[\n  " + read + ",\n  " + R"({"action":"finish","summary":"s"})" + "\n]", {"read_note", "finish"}},
      {R"({"action":"propose_edit","note_id":"n","anchor":"a } { \" x","replacement":"{{{"})", {"propose_edit"}},
      {read + "\n" + read + "\n" + R"({"action":"finish","summa)", {"read_note", "read_note"}},
      {"{ let me think\n" + read, {}},
      {"\t\r\xC2\xA0\xE3\x80\x80" + read, {"read_note"}},
      {"\xEF\xBB\xBF" + read, {}},
      {read + "\r\n" + read + "\r\n", {"read_note", "read_note"}},
      {R"({"action":"Read_note","note_id":"a"})", {}},
      {R"({"note_id":"a","action":"read_note"})", {"read_note"}},
      {R"({"action":"list_scope","note_id":"a","n":5})", {"list_scope"}},
      {R"({"action":"read_note","note_id":"a","note_id":"b"})", {}},
      {R"({"action":"finish","action":"finish","summary":"s"})", {}},
      {R"({"action":"finish","x":1,"x":2,"summary":"s"})", {"finish"}},
      {R"({"action":"read_note","note_id":5})", {}},
      {R"({"action":"finish","summary":null})", {}},
      {R"({"action":"request_scope","all_templates":"true","reason":"r"})", {}},
      {"{\"action\":\"finish\",\"summary\":\"a\nb\"}", {}},
      {R"({"action":"finish","summary":"s","big":1e999})", {}},
      {R"({"action":"finish","summary":"\ud800"})", {}},
      {R"({"action":"finish","summary":"s",})", {}},
      {nested(127), {"list_scope"}},
      {nested(128), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tags(c.reply), c.expected) << c.reply;
}

TEST(AgentActionExtraction, ReadsMembersByTypeAndKeepsTextsAsSent) {
  auto a = parse_action(R"({"action":"calendar_range","from":"2024-01-01","to":"2024-01-31","zone":null})");
  ASSERT_TRUE(a);
  // A null zone reads as absent, unlike the null summary in the table above, which refuses the
  // whole action.
  EXPECT_FALSE(a->zone);
  EXPECT_EQ(a->to, "2024-01-31");
  auto r = parse_action(R"({"action":"request_scope","folder":"Work","reason":"need"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->all_templates);
  EXPECT_EQ(r->folder, "Work");
  auto f = parse_action(R"({"action":"finish","summary":"  padded  "})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->summary, "  padded  ");
  // An empty id still parses, so code that receives the action has to cope with an id that names
  // no note.
  auto e = parse_action(R"({"action":"read_note","note_id":""})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->note_id, "");
  EXPECT_FALSE(parse_action(R"({"action":"move_note","note_id":"n"})"));
  EXPECT_EQ(parse_action(R"({"action":"move_note","note_id":"n","folder":"Work"})")->folder, "Work");
}

TEST(AgentActionExtraction, MeasuresLinesObjectsAndUnknownVerbs) {
  EXPECT_EQ(measure_reply(""), ReplyShape{});
  // A final newline ends its line and opens no further one, so this text has two lines, not three.
  EXPECT_EQ(measure_reply(" \n \n").lines, 2u);
  EXPECT_EQ(measure_reply("text\nmore").lines, 2u);
  EXPECT_EQ(measure_reply("text\n").lines, 1u);
  // The finish object spans two lines because of the raw newline in its summary: six lines, four
  // of them opening with a brace, four objects. Only the first object becomes an action.
  // unknown_verbs is 2 although fly is the only verb here that parses nowhere else, so that count
  // is not limited to unfamiliar names.
  const std::string reply =
      "Plan:\r\n"
      R"({"action":"read_note","note_id":"a"})"
      "\n"
      R"({"action":"fly","to":"moon"})"
      "\n"
      R"({"action":"finish","summary":"a)"
      "\n"
      "b\"}\n"
      R"({"action":"read_note"})"
      "\n";
  EXPECT_EQ(measure_reply(reply), (ReplyShape{.lines = 6, .brace_lines = 4, .objects = 4, .actions = 1, .unknown_verbs = 2}));
}

}  // namespace
}  // namespace zuvo::agent
