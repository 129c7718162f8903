// The gate of outside command text at its limits.
#include <gtest/gtest.h>

#include <string>

#include "desktop/host/command_request.h"

namespace zuvo::desktop {
namespace {

// Gives exactly `levels` nested arrays, so nested(2) is [[]]. Built from the cap constant, the
// tests follow it when it changes.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(CommandRequestDecode, NestingCapIsInclusive) {
  EXPECT_TRUE(decode_command_json(nested(kCommandRequestMaxDepth)));
  auto deep = decode_command_json(nested(kCommandRequestMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().fault, CommandDecodeFault::TooDeep);
}

TEST(CommandRequestDecode, SizeCapIsInclusive) {
  // The two quotes count towards the size: cap - 2 letters plus 2 quotes is exactly the cap.
  std::string text = "\"" + std::string(kCommandRequestMaxBytes - 2, 'a') + "\"";
  EXPECT_TRUE(decode_command_json(text));
  // Trailing whitespace keeps the JSON valid, so the one extra byte is the sole reason for the
  // refusal.
  text.push_back(' ');
  auto big = decode_command_json(text);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().fault, CommandDecodeFault::TooLarge);
}

TEST(CommandRequestDecode, RequestFieldsAndDefaults) {
  // With only "cmd" given, the other fields take their defaults: window "main", an empty object
  // for args and a local origin.
  auto plain = decode_command_request(R"({"cmd":"plugin:a|b"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->identifier, "plugin:a|b");
  EXPECT_EQ(plain->window, "main");
  EXPECT_EQ(plain->args, Json::object());
  EXPECT_EQ(plain->origin.kind, OriginKind::Local);

  // Spaces around the object are accepted, args may be an array, and an origin text makes the
  // request remote with that text as its url.
  auto full = decode_command_request(
      R"( {"cmd":"plugin:a|b","args":[1],"window":"note-1","webview":"w","origin":"https://x.example/"} )");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->args, Json::array({1}));
  EXPECT_EQ(full->window, "note-1");
  EXPECT_EQ(full->webview, "w");
  EXPECT_EQ(full->origin.kind, OriginKind::Remote);
  EXPECT_EQ(full->origin.url, "https://x.example/");

  // In turn: not an object, a "cmd" that is not text, and no "cmd" at all.
  for (const char* line : {R"([1])", R"({"cmd":1})", R"({"args":{}})"}) {
    auto r = decode_command_request(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().fault, CommandDecodeFault::NotAnInvocation) << line;
  }
  // A null "window" counts as present with the wrong type, so it is refused instead of falling
  // back to "main".
  for (const char* line : {R"({"cmd":"plugin:a|b","window":null})", R"({"cmd":"plugin:a|b","webview":[]})"}) {
    auto r = decode_command_request(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().fault, CommandDecodeFault::FieldNotText) << line;
  }
}

}  // namespace
}  // namespace zuvo::desktop
