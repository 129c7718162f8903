// The vault doctor's answer: the meta generation, and who signs the head
// by the verdict of the head-authority resolution.
#include <gtest/gtest.h>

#include "core/plugins/sync/cycle/vault_doctor.h"

namespace zuvo::sync {
namespace {

using Json = nlohmann::ordered_json;

// Covers two separate steps: naming the generation from the leading bytes, and building the status
// from a generation, the read and lock flags and a verdict. The second part passes generation
// names directly and does not depend on the first.
TEST(VaultDoctorAnswer, GenerationsAndVerdicts) {
  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  EXPECT_EQ(classify_vault_meta(bytes("ZUV7....")), "ZUV7");
  // Input shorter than the four-letter tag must be handled as unknown, as is a full tag with an
  // unfamiliar digit.
  EXPECT_EQ(classify_vault_meta(bytes("ZU")), "unknown");
  EXPECT_EQ(classify_vault_meta(bytes("ZUV9xx")), "unknown");

  // The outer optional separates having no verdict at all from having a verdict without a cause;
  // the latter means the device key signs.
  auto verdict = [](bool context, std::optional<AuthorityCause> cause, bool held) {
    return std::optional<DoctorVerdict>(DoctorVerdict{context, cause, held});
  };
  struct Case {
    const char* name;
    std::string generation;
    // With meta_read false the authority is "unknown"; an absent file that was looked for
    // successfully is "not_applicable" instead.
    bool meta_read, locked;
    std::optional<DoctorVerdict> verdict;
    // The exact text expected, including key order, which ordered_json keeps as inserted.
    const char* answer;
  };
  // A held person key turns KeyMissingWhileBound into "person_key" and drops the cause, but it
  // does not help when there is no head context: that stays "missing". In the session part,
  // device_id_adopted is false for NoDeviceId, null without a context or verdict, and true
  // otherwise. Null thus means not known, as opposed to a known no.
  const std::vector<Case> cases = {
      {"no vault.meta", "absent", true, false, std::nullopt,
       R"({"generation":"absent","authority":{"state":"not_applicable"},"binding":"absent","key_at_rest":"unknown","session":{"person_held":null,"device_id_adopted":null}})"},
      {"two bytes", "unknown", true, false, std::nullopt,
       R"({"generation":"unknown","authority":{"state":"not_applicable"},"binding":"unknown","key_at_rest":"unknown","session":{"person_held":null,"device_id_adopted":null}})"},
      {"unreadable", "unreadable", false, false, std::nullopt,
       R"({"generation":"unreadable","authority":{"state":"unknown"},"binding":"unknown","key_at_rest":"unknown","session":{"person_held":null,"device_id_adopted":null}})"},
      {"ZUV7 locked", "ZUV7", true, true, std::nullopt,
       R"({"generation":"ZUV7","authority":{"state":"locked"},"binding":"unknown","key_at_rest":"unknown","session":{"person_held":null,"device_id_adopted":null}})"},
      {"bound device key", "ZUV8", true, false, verdict(true, std::nullopt, true),
       R"({"generation":"ZUV8","authority":{"state":"device_key"},"binding":"verified","key_at_rest":"present","session":{"person_held":true,"device_id_adopted":true}})"},
      {"cause 8 with the person key", "ZUV8", true, false, verdict(true, AuthorityCause::KeyMissingWhileBound, true),
       R"({"generation":"ZUV8","authority":{"state":"person_key"},"binding":"orphaned","key_at_rest":"absent","session":{"person_held":true,"device_id_adopted":true}})"},
      {"cause 2 without it", "ZUV8", true, false, verdict(true, AuthorityCause::NoDeviceId, false),
       R"({"generation":"ZUV8","authority":{"state":"missing","cause":"no_device_id"},"binding":"unknown","key_at_rest":"unknown","session":{"person_held":false,"device_id_adopted":false}})"},
      {"row of another key", "ZUV6", true, false, verdict(true, AuthorityCause::RowNamesDifferentKey, false),
       R"({"generation":"ZUV6","authority":{"state":"missing","cause":"row_names_different_key"},"binding":"names_other_key","key_at_rest":"present","session":{"person_held":false,"device_id_adopted":true}})"},
      {"no head context", "ZUV8", true, false, verdict(false, AuthorityCause::NoHeadContext, true),
       R"({"generation":"ZUV8","authority":{"state":"missing","cause":"no_head_context"},"binding":"unknown","key_at_rest":"unknown","session":{"person_held":true,"device_id_adopted":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the dumped text rather than parsed values also catches a renamed, reordered or
    // additional field, such as a cause that appears where none belongs.
    EXPECT_EQ(identity_status(c.generation, c.meta_read, c.locked, c.verdict).dump(), c.answer);
  }
}

}  // namespace
}  // namespace zuvo::sync
