// The wiping of plain texts and JSON values: what they held is overwritten
// in the storage they still own, a short text's moved-from buffer included,
// and the secret dump is the same text the plain dump gives.
#include <gtest/gtest.h>

#include <string>

#include "protocol/wipe.h"

namespace zuvo {
namespace {

bool all_zero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(Wipe, ATextIsOverwrittenOverItsWholeCapacity) {
  // A shorter value over a longer one: the longer one's tail is wiped too.
  std::string s(200, 'k');
  s.assign("short");
  const char* buffer = s.data();
  const size_t capacity = s.capacity();
  wipe_string(s);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(all_zero(buffer, capacity));
}

TEST(Wipe, AShortTextTakenOverLeavesNothingWhereItWas) {
  // Fits the string's own buffer, so a move copies it and leaves the bytes.
  std::string source = "sk-12345";
  const char* buffer = source.data();
  { WipedText held(std::move(source)); EXPECT_EQ(held.text, "sk-12345"); }
  EXPECT_TRUE(all_zero(buffer, 8));
}

TEST(Wipe, EveryTextOfATreeIsWiped) {
  nlohmann::ordered_json value = {{"turns", {{{"id", "a"}, {"text", std::string(100, 'x')}}, {{"text", "hi"}}}},
                                  {"title", "a title"},
                                  {"count", 3}};
  std::vector<std::pair<const char*, size_t>> buffers;
  for (const auto* text : {&value["turns"][0]["text"], &value["turns"][1]["text"], &value["title"]}) {
    const auto& s = text->get_ref<const std::string&>();
    buffers.emplace_back(s.data(), s.size());
  }
  wipe_json(value);
  for (const auto& [p, n] : buffers) EXPECT_TRUE(all_zero(p, n));
  EXPECT_EQ(value["count"], 3);
}

TEST(Wipe, TheSecretDumpIsThePlainDump) {
  const nlohmann::json cases[] = {
      nlohmann::json::object(),
      nlohmann::json::array(),
      nlohmann::json(nullptr),
      nlohmann::json::parse(R"({"b":[1,-2,3.5,true,null],"a":"tab\t \"quote\" \u0001 \u00e9 \ud83d\ude00"})"),
      // Past the sink's first buffer, so it grows several times.
      nlohmann::json{{"text", std::string(5000, 'z')}, {"more", std::vector<int>(500, 7)}},
      // Ill-formed UTF-8 is replaced, as the plain dump with replace does.
      nlohmann::json(std::string("a\xff" "b")),
  };
  for (const auto& value : cases) {
    const SecretBytes secret = dump_json_secret(value);
    EXPECT_EQ(secret.text(), value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace zuvo
