// The model-list entry reader and the pull reader under it.
#include <gtest/gtest.h>

#include "protocol/model_list_entry.h"

namespace zuvo {
namespace {

// Parses one entry from the front of the text and never asks whether the reader has reached its
// end, so these tests say nothing about bytes that follow the entry.
Result<OpenRouterModel, JsonReadError> read(std::string_view text) {
  JsonReader r(text);
  return read_open_router_model(r);
}

TEST(SealedModelEntry, ObjectForm) {
  // No member is required: an empty object gives the same value as a default-built model.
  EXPECT_EQ(*read("{}"), OpenRouterModel{});
  EXPECT_EQ(*read(" {\"id\":\"m1\"}"), (OpenRouterModel{"m1", std::nullopt}));
  // The id comes after another member, and the value of "x" nests an array with every scalar
  // style, so the reader must skip a whole unknown value and still find the next name. "id2" must
  // not be taken for "id".
  auto m = read(R"({"created": 1, "id": "gpt", "x": {"a": [1, 2.5e3, null, true]},
                   "architecture": {"output_modalities": ["text"], "extra": false}, "id2": "z"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "gpt");
  ASSERT_TRUE(m->architecture);
  EXPECT_EQ(m->architecture->output_modalities, std::vector<std::string>{"text"});
  EXPECT_FALSE(m->architecture->input_modalities);
  EXPECT_FALSE(m->architecture->modality);
  // A null architecture counts as absent, whereas a null id is an InvalidType error in the table
  // below.
  EXPECT_FALSE(read(R"({"architecture": null})")->architecture);
  EXPECT_EQ(read(R"({"id": "caf\u00e9 \ud83d\ude00"})")->id, "caf\xc3\xa9 \xf0\x9f\x98\x80");
  // Unknown member names may repeat.
  EXPECT_TRUE(read(R"({"a": 1, "a": 2})"));
}

TEST(SealedModelEntry, PositionalForm) {
  EXPECT_EQ(*read(R"(["only-id"])"), (OpenRouterModel{"only-id", std::nullopt}));
  EXPECT_EQ(*read("[]"), OpenRouterModel{});
  auto m = read(R"(["m", {"modality": "text->text"}])");
  ASSERT_TRUE(m && m->architecture);
  EXPECT_EQ(m->architecture->modality, "text->text");
  // Null is accepted in the second position, so the error here comes from the third element: the
  // array form holds at most two.
  EXPECT_EQ(read(R"(["m", null, 3])").error().kind, JsonReadErrorKind::InvalidLength);
}

TEST(SealedModelEntry, Errors) {
  struct Row {
    const char* text;
    JsonReadErrorKind kind;
  };
  // Input that stops early reports EofWhileParsingValue, while a wrong byte in input that goes on
  // reports Syntax. A known name may not repeat even with an equal or null value.
  const Row rows[] = {
      {"", JsonReadErrorKind::EofWhileParsingValue},
      {"   ", JsonReadErrorKind::EofWhileParsingValue},
      {R"({"id": null})", JsonReadErrorKind::InvalidType},
      {R"({"id": 5})", JsonReadErrorKind::InvalidType},
      {R"({"id": "a", "id": "a"})", JsonReadErrorKind::DuplicateField},
      {R"({"architecture": null, "architecture": null})", JsonReadErrorKind::DuplicateField},
      {R"({"architecture": "text"})", JsonReadErrorKind::InvalidType},
      {R"({"architecture": {"modality": 1}})", JsonReadErrorKind::InvalidType},
      {R"({"architecture": {"input_modalities": [1]}})", JsonReadErrorKind::InvalidType},
      {R"({"architecture": {"modality": "a", "modality": "b"}})", JsonReadErrorKind::DuplicateField},
      {"\"m\"", JsonReadErrorKind::InvalidType},
      {"12", JsonReadErrorKind::InvalidType},
      {"true", JsonReadErrorKind::InvalidType},
      {"null", JsonReadErrorKind::InvalidType},
      {R"({"id": "m")", JsonReadErrorKind::EofWhileParsingValue},
      {R"({"id": "m)", JsonReadErrorKind::EofWhileParsingValue},
      {R"({"id" "m"})", JsonReadErrorKind::Syntax},
      {R"({"id": "m",})", JsonReadErrorKind::Syntax},
      {R"({"x": [1,]})", JsonReadErrorKind::Syntax},
      {R"({"x": 01})", JsonReadErrorKind::Syntax},
      {R"({"x": tru})", JsonReadErrorKind::Syntax},
      {R"({"id": "\ud800"})", JsonReadErrorKind::Syntax},
      {"{\"id\": \"\x01\"}", JsonReadErrorKind::Syntax},
      {"{\"id\": \"\xff\"}", JsonReadErrorKind::Syntax},
  };
  for (const auto& r : rows) {
    auto m = read(r.text);
    ASSERT_FALSE(m) << r.text;
    EXPECT_EQ(m.error().kind, r.kind) << r.text << ": " << m.error().message;
  }
  EXPECT_NE(read(R"({"id": "a", "id": "b"})").error().message.find("`id`"), std::string::npos);
}

TEST(SealedModelEntry, NestingLimit) {
  // The outer object counts as a level too: 200 brackets make 201 levels, and the 126 below make
  // 127, which must still be read.
  std::string deep = R"({"x": )" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(read(deep).error().kind, JsonReadErrorKind::RecursionLimitExceeded);
  std::string fits = R"({"x": )" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read(fits));
}

TEST(SealedModelEntry, ReadsOneValueOfAList) {
  // Each entry must leave the reader just after its own value, or the next has_next_element would
  // not find the comma. The two entries use the object form and the positional form in turn.
  JsonReader r(R"([{"id": "a"}, ["b"]])");
  ASSERT_TRUE(r.begin_array());
  std::vector<std::string> ids;
  while (*r.has_next_element()) ids.push_back(read_open_router_model(r)->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  // Nothing else reads after the loop, so the has_next_element call that returned false must also
  // have consumed the closing bracket.
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace zuvo
