// The person profile record and the owner code a member's other device
// takes from it when it joins a shared vault.
#include <gtest/gtest.h>

#include "../support/test_support.h"
#include "core/plugins/person_ai/state.h"
#include "core/plugins/sync/membership/member_vault.h"

namespace zuvo::sync {
namespace {

using test_support::LogCapture;

// Each comparison adds 1 or 0, so the sum is the number of entries logged with that stage since
// the capture began.
size_t with_stage(const LogCapture& logs, std::string_view stage) {
  size_t n = 0;
  for (const auto& e : logs.all()) n += e.field("stage") == stage;
  return n;
}

TEST(PersonProfile, RecordsDecodeOnlyInTheirOwnForm) {
  struct Case {
    const char* text;
    bool decodes;
  };
  // 4294967297 is 2^32 + 1 and would turn into version 1 if it were cut to 32 bits. A repeated key
  // is refused at the top level and inside files. Null is accepted for the two text fields but not
  // for files, and an unknown key is ignored.
  const Case cases[] = {
      {R"({"v":1})", true},
      {R"({"v":1,"personality_hex":"0aFF","files":{"chats/x":"","vault.chats":"00"},"owner_identity_code":"c"})",
       true},
      {R"({"owner_identity_code":null,"v":1,"personality_hex":null,"later":[1,{"x":2}]})", true},
      {R"({"v":2})", false},
      {R"({"personality_hex":"00"})", false},  // no version
      {R"({"v":1,"v":1})", false},
      {R"({"v":"1"})", false},
      {R"({"v":4294967297})", false},
      {R"({"v":1,"personality_hex":"abc"})", false},
      {R"({"v":1,"personality_hex":"zz"})", false},
      {R"({"v":1,"files":{"a":"0g"}})", false},
      {R"({"v":1,"files":{"a":"00","a":"11"}})", false},
      {R"({"v":1,"files":["00"]})", false},
      {R"({"v":1,"files":null})", false},
      {R"({"v":1,"owner_identity_code":7})", false},
      {R"({"v":1} x)", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(person_ai::decode_person_ai_state(c.text).has_value(), c.decodes);
  }
  // The files are given as b, a and come back with a first, so their order does not depend on the
  // text.
  auto full = person_ai::decode_person_ai_state(R"({"v":1,"files":{"b":"01","a":"02"},"owner_identity_code":"c"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->files.begin()->first, "a");
  EXPECT_EQ(full->owner_identity_code, "c");
}

// An empty code is treated like a missing one: both are BadRequest and log the same stage, which
// makes the count of 2. Text that does not decode gives the same error under another stage, so
// only the log tells the two apart.
TEST(PersonProfile, TheJoinTakesOnlyAPinnedCode) {
  LogCapture logs;
  EXPECT_EQ(pinned_owner_code(R"({"v":1,"owner_identity_code":"ZUVO-PERSON-1:ab"})"), "ZUVO-PERSON-1:ab");
  EXPECT_EQ(pinned_owner_code(R"({"v":1,"owner_identity_code":""})").error(), SyncCommandError::BadRequest);
  EXPECT_EQ(pinned_owner_code(R"({"v":1})").error(), SyncCommandError::BadRequest);
  EXPECT_EQ(with_stage(logs, "member_owner_pin_absent"), 2u);
  EXPECT_EQ(pinned_owner_code("not a profile").error(), SyncCommandError::BadRequest);
  EXPECT_EQ(with_stage(logs, "member_owner_pin_plaintext"), 1u);
}

}  // namespace
}  // namespace zuvo::sync
