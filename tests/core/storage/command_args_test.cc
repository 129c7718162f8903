// The shared argument readers: each answers none for a missing key, a value
// of another type or arguments that are not an object; the nullable reader
// tells null and absence (an empty value) from a wrong type (none); the
// required form turns none into the table's InvalidArgs record. Records of
// two texts read in one order and name the first failure by its kind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command_args.h"

namespace zuvo {
namespace {

using nlohmann::json;
using Nullable = std::optional<std::optional<std::string>>;
const Nullable kEmpty{std::optional<std::string>()};  // absent or null

TEST(CommandArgs, ReadersAnswerNoneForMissingMistypedOrNonObjectArguments) {
  const json args = {{"t", "text"}, {"b", true}, {"n", nullptr}, {"l", {"a", "b"}}, {"mixed", {"a", 1}}, {"i", 3}};
  EXPECT_EQ(text_arg(args, "t"), "text");
  EXPECT_EQ(bool_arg(args, "b"), true);
  EXPECT_EQ(text_list_arg(args, "l"), (std::vector<std::string>{"a", "b"}));
  for (const char* key : {"i", "b", "n", "absent"}) EXPECT_FALSE(text_arg(args, key)) << key;
  for (const char* key : {"t", "i", "n", "absent"}) EXPECT_FALSE(bool_arg(args, key)) << key;
  for (const char* key : {"t", "mixed", "n", "absent"}) EXPECT_FALSE(text_list_arg(args, key)) << key;
  for (const json& not_object : {json::array({"t"}), json("t"), json(nullptr)}) {
    EXPECT_FALSE(text_arg(not_object, "t"));
    EXPECT_EQ(nullable_text_arg(not_object, "t"), kEmpty);
  }
}

TEST(CommandArgs, NullableTextTellsNullAndAbsenceFromAWrongType) {
  const json args = {{"t", "text"}, {"n", nullptr}, {"i", 3}};
  EXPECT_EQ(nullable_text_arg(args, "t"), Nullable(std::optional<std::string>("text")));
  EXPECT_EQ(nullable_text_arg(args, "n"), kEmpty);
  EXPECT_EQ(nullable_text_arg(args, "absent"), kEmpty);
  EXPECT_EQ(nullable_text_arg(args, "i"), Nullable());
  std::optional<std::string> out = "kept";
  EXPECT_TRUE(optional_text(args, "n", &out));
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(optional_text(args, "i", &out));
}

TEST(CommandArgs, RequiredArgAnswersTheInvalidArgsRecord) {
  const json args = {{"id", "x"}, {"flag", "yes"}};
  auto id = required_arg(text_arg, args, "id");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "x");
  auto flag = required_arg(bool_arg, args, "flag");
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().dump(), R"({"kind":"InvalidArgs","detail":{"key":"flag"}})");
  auto own = required_arg(text_arg, args, "missing", [](std::string_view key) { return std::string(key); });
  EXPECT_EQ(own.error(), "missing");
}

using Pair = std::pair<std::string, std::string>;

TEST(CommandArgs, TextPairReadsBothFormsAndSkipsOtherKeys) {
  const auto read = [](const char* text) { return read_text_pair(json::parse(text), "noteId", "plaintext"); };
  EXPECT_EQ(read(R"({"noteId":"a","plaintext":""})"), Pair("a", ""));
  EXPECT_EQ(read(R"({"plaintext":"t","extra":7,"noteId":"a"})"), Pair("a", "t"));
  EXPECT_EQ(read(R"(["a","t"])"), Pair("a", "t"));
}

// Each failure names its kind, and the first one in reading order wins: in
// an object a member of the wrong type before a missing one, and of two
// missing the first; in an array the elements in order, then the length.
TEST(CommandArgs, TextPairNamesTheFirstFailureByKind) {
  using enum RecordFailure;
  const struct {
    const char* record;
    RecordFailure kind;
    const char* message;
  } cases[] = {
      {R"({"noteId":"a"})", MissingField, "missing field `plaintext`"},
      {R"({})", MissingField, "missing field `noteId`"},
      {R"({"other":"x"})", MissingField, "missing field `noteId`"},
      {R"({"plaintext":7})", WrongType, "invalid type for `plaintext`: expected a string"},
      {R"({"noteId":null,"plaintext":"t"})", WrongType, "invalid type for `noteId`: expected a string"},
      {R"([])", WrongLength, "invalid length 0, expected 2 elements"},
      {R"(["a"])", WrongLength, "invalid length 1, expected 2 elements"},
      {R"(["a","b","c"])", WrongLength, "invalid length 3, expected 2 elements"},
      {R"([1])", WrongType, "invalid type for `noteId`: expected a string"},
      {R"([1,"b","c"])", WrongType, "invalid type for `noteId`: expected a string"},
      {R"(["a",null])", WrongType, "invalid type for `plaintext`: expected a string"},
      {R"("a")", WrongType, "invalid type: expected an object or an array"},
      {R"(null)", WrongType, "invalid type: expected an object or an array"},
  };
  for (const auto& c : cases) {
    auto r = read_text_pair(json::parse(c.record), "noteId", "plaintext");
    ASSERT_FALSE(r) << c.record;
    EXPECT_EQ(r.error(), (RecordReadError{c.kind, c.message})) << c.record;
  }
}

TEST(CommandArgs, RecordListReadsMixedFormsAndStopsAtTheFirstBadElement) {
  const auto pair = [](const json& record) { return read_text_pair(record, "id", "folder"); };
  const auto read = [&](const json& list) { return read_record_list(list, pair); };
  EXPECT_EQ(read(json::array({{{"id", "a"}, {"folder", "x"}}, json::array({"b", "y"})})),
            (std::vector<Pair>{{"a", "x"}, {"b", "y"}}));
  EXPECT_EQ(read(json::array()), std::vector<Pair>{});
  // The second element fails before the third is looked at.
  auto r = read(json::array({json::array({"a", "x"}), {{"id", "b"}}, "c"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `folder`");
  EXPECT_EQ(read(json::array({"a"})).error().message, "invalid type: expected an object or an array");
  EXPECT_EQ(read(json("a")).error(), (RecordReadError{RecordFailure::WrongType, "invalid type: expected a sequence"}));

  // As a command argument: an absent list is the plain record, an unreadable
  // one carries the reader's message beside the key.
  EXPECT_EQ(record_list_argument(json::object(), "l", pair).error().dump(),
            R"({"kind":"InvalidArgs","detail":{"key":"l"}})");
  EXPECT_EQ(record_list_argument(json{{"l", {{{"id", 1}}}}}, "l", pair).error().dump(),
            R"({"kind":"InvalidArgs","detail":{"key":"l","message":"invalid type for `id`: expected a string"}})");
  EXPECT_EQ(record_list_argument(json{{"l", nullptr}}, "l", pair).error()["detail"]["message"],
            "invalid type: expected a sequence");
}

}  // namespace
}  // namespace zuvo
