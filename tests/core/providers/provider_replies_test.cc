// The provider reply records read from documented answers of both dialects,
// and what refuses a body whole.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/inference/provider_replies.h"

namespace zuvo::inference {
namespace {

// Reads a sample answer as raw bytes and hands it to one of four parsers: a chat reply and a model
// list for each of two dialects. A file that cannot be opened yields an empty string, which all
// four parsers refuse, so a missing sample fails the test at its ASSERT. The later tests use short
// inline bodies to settle how absent, null, unknown and repeated fields are told apart.
std::string fixture(const char* name) {
  std::ifstream in(std::string(ZUVO_SOURCE_DIR) + "/tests/core/providers/fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ProviderReplyRecords, DocumentedAnswersOfBothDialects) {
  auto chat = parse_ollama_reply(fixture("ollama_chat_reply.json"));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->message->content, "Hello! How are you today?");
  EXPECT_EQ(chat->done_reason, "stop");
  EXPECT_FALSE(chat->error);

  auto tags = parse_ollama_models(fixture("ollama_tags.json"));
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->models.size(), 2u);
  EXPECT_EQ(tags->models[0].details->families, std::vector<std::string>{"qwen2"});
  EXPECT_EQ(tags->models[1].details->family, "nomic-bert");

  auto completion = parse_open_router_reply(fixture("openai_chat_reply.json"));
  ASSERT_TRUE(completion);
  ASSERT_EQ(completion->choices.size(), 1u);
  EXPECT_EQ(completion->choices[0].message->content, "Hello! How can I assist you today?");
  EXPECT_EQ(completion->choices[0].finish_reason, "stop");

  auto models = parse_open_router_models(fixture("openrouter_models.json"));
  ASSERT_TRUE(models);
  ASSERT_EQ(models->data.size(), 2u);
  EXPECT_EQ(models->data[0].architecture->output_modalities, std::vector<std::string>{"text"});
  EXPECT_EQ(models->data[1].architecture->modality, "text->image");
  // The list is absent in this entry, which the record keeps apart from an empty list.
  EXPECT_FALSE(models->data[1].architecture->input_modalities);
}

TEST(ProviderReplyRecords, AbsentNullAndPresence) {
  // An empty object is a valid answer for all four parsers: optional fields stay unset and lists
  // stay empty.
  EXPECT_EQ(parse_ollama_reply("{}").value(), OllamaReply{});
  EXPECT_TRUE(parse_ollama_models(" {} \n").value().models.empty());
  EXPECT_EQ(parse_open_router_reply("{}").value(), OpenRouterReply{});
  EXPECT_TRUE(parse_open_router_models("{}").value().data.empty());
  EXPECT_FALSE(parse_ollama_reply(R"({"message":null})").value().message);
  EXPECT_FALSE(parse_ollama_reply(R"({"message":{"content":null}})").value().message->content);
  // Presence is what counts for error, not its value, so 0, false and an empty object all set it.
  // Only null reads the same as leaving it out.
  for (const char* error : {R"("x")", "{}", "0", "false"})
    EXPECT_TRUE(parse_open_router_reply(std::string(R"({"error":)") + error + "}").value().error) << error;
  EXPECT_FALSE(parse_open_router_reply(R"({"error":null})").value().error);
  EXPECT_FALSE(parse_ollama_models(R"({"models":[{"details":null}]})").value().models[0].details);
  // The unknown field "created" is skipped, and a missing name becomes an empty string, not a
  // failure.
  EXPECT_EQ(parse_ollama_models(R"({"models":[{"model":"m","created":1}]})").value().models[0].name, "");
  EXPECT_TRUE(parse_open_router_reply(R"({"usage":{"a":[1,2]},"choices":[]})"));
}

// Sends each body through all four parsers. A wrong type matters only to a parser that reads the
// field: a model name of 1 refuses the Ollama model list and passes the other three.
TEST(ProviderReplyRecords, RefusedBodies) {
  struct Case {
    const char* body;
    bool ollama_chat, ollama_models, openrouter_chat, openrouter_models;  // true: parses
  };
  // Null is refused for a list and for the family inside details, although details itself may be
  // null. A repeated key refuses the body only where the key is known: "message" twice stops the
  // Ollama chat parser, "error" twice stops both chat parsers.
  const std::vector<Case> cases = {
      {"{} {}", false, false, false, false},
      {"{} x", false, false, false, false},
      {"[]", false, false, false, false},
      {"", false, false, false, false},
      {R"({"models":null,"data":null,"choices":null})", true, false, false, false},
      {R"({"models":[{"details":{"family":null}}]})", true, false, true, true},
      {R"({"models":[{"name":1}]})", true, false, true, true},
      {R"({"data":[{"id":null}]})", true, true, true, false},
      {R"({"data":[{"architecture":{"input_modalities":[1]}}]})", true, true, true, false},
      {R"({"choices":[{"finish_reason":3}]})", true, true, false, true},
      {R"({"choices":{}})", true, true, false, true},
      {R"({"message":{"content":"a"},"message":{"content":"b"}})", false, true, true, true},
      {R"({"error":1,"error":2})", false, true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ollama_reply(c.body).has_value(), c.ollama_chat) << c.body;
    EXPECT_EQ(parse_ollama_models(c.body).has_value(), c.ollama_models) << c.body;
    EXPECT_EQ(parse_open_router_reply(c.body).has_value(), c.openrouter_chat) << c.body;
    EXPECT_EQ(parse_open_router_models(c.body).has_value(), c.openrouter_models) << c.body;
  }
  // The brackets balance and "x" is an unknown key, so only the depth of 200 arrays can refuse
  // this body. Skipped values are held to a nesting limit too.
  std::string deep(200, '[');
  EXPECT_FALSE(parse_open_router_reply(R"({"x":)" + deep + std::string(200, ']') + "}"));
}

}  // namespace
}  // namespace zuvo::inference
