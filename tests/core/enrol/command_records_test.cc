// The sync commands' result records and their credential argument.
#include <gtest/gtest.h>

#include "core/plugins/sync/enrolment/command_records.h"
#include "core/plugins/sync/transport/endpoint_config.h"

namespace zuvo::sync {
namespace {

using J = nlohmann::ordered_json;

// The comparison is with the dumped text, so member order counts as well as values. An absent text
// must appear as null rather than be left out; a default endpoint view thus still has all four
// members.
TEST(CommandRecords, EveryMemberIsWrittenAbsentTextsAsNull) {
  EXPECT_EQ(join_account_result_json({"v", true, std::nullopt, "dd", false}).dump(),
            R"({"vault_id":"v","pending":true,"fingerprint":null,"device_id_hex":"dd","needs_password_reset":false})");
  EXPECT_EQ(endpoint_view_json({}).dump(),
            R"({"endpoint_url":null,"cert_pin_hex":null,"pin_source":null,"invite_code":null})");
  EXPECT_EQ(endpoint_view_json({"https://s", std::nullopt, "platform_trust_store", "c"}).dump(),
            R"({"endpoint_url":"https://s","cert_pin_hex":null,"pin_source":"platform_trust_store","invite_code":"c"})");
}

// A kind is given either as its bare name or as an object with that name as its single member and
// null as the value. Names are case-sensitive, and an object with both names, none, or a value
// other than null is refused, as is an array.
TEST(CommandRecords, CredentialKindReadsItsTwoNamesInEitherForm) {
  EXPECT_EQ(read_enroll_credential(J("password")), CredentialKind::Password);
  EXPECT_EQ(read_enroll_credential(J("recovery")), CredentialKind::Recovery);
  EXPECT_EQ(read_enroll_credential(J::parse(R"({"recovery":null})")), CredentialKind::Recovery);
  const char* refused[] = {R"("Password")", R"("")", R"(1)", R"(null)", R"({"password":1})",
                           R"({"password":null,"recovery":null})", R"({})", R"(["password"])"};
  for (const char* text : refused) EXPECT_FALSE(read_enroll_credential(J::parse(text))) << text;
}

}  // namespace
}  // namespace zuvo::sync
