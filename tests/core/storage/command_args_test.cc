// The shared argument readers: each answers none for a missing key, a value
// of another type or arguments that are not an object; the nullable reader
// tells null and absence (an empty value) from a wrong type (none); the
// required form turns none into the table's InvalidArgs record.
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

TEST(CommandArgs, PairListTakesObjectsAndPairsAndRefusesAnyOtherEntry) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto read = [](const json& list) { return text_pair_list_arg(json{{"l", list}}, "l", "id", "folder"); };
  EXPECT_EQ(read(json::array({{{"id", "a"}, {"folder", "x"}}, json::array({"b", "y"})})),
            (Pairs{{"a", "x"}, {"b", "y"}}));
  EXPECT_EQ(read(json::array()), Pairs{});
  const json refused[] = {
      json::array({{{"id", "a"}}}),                      // an object without the second member
      json::array({{{"id", "a"}, {"folder", 1}}}),       // a member of another type
      json::array({json::array({"a", "b", "c"})}),       // a pair of three
      json::array({json::array({"a", 1})}),              // a pair with a number
      json::array({"a"}),                                // a bare text
      json("a"),                                         // not a list
  };
  for (const json& list : refused) EXPECT_FALSE(read(list)) << list.dump();
  EXPECT_FALSE(text_pair_list_arg(json::array(), "l", "id", "folder"));
}

}  // namespace
}  // namespace zuvo
