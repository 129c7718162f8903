// "person-auth.json": what its one reader accepts, and the record a file
// written by hand or by an older writer becomes at the next write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/person_auth_record.h"

namespace zuvo {
namespace {

// The view borrows text for the length of the call and passes its size, so an empty string reaches
// the decoder as zero bytes.
std::optional<PersonAuth> read(const std::string& text) {
  return decode_person_auth(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(PersonAuthReader, OnlyTheIdentityMembersAreRequired) {
  // Left without its closing brace, so each case can append members and must close the object
  // itself.
  const std::string head = R"({"person_id_hex":"p","device_id_hex":"d","token_hex":"t")";
  // null counts as absent for the three device credential members but is refused for registered,
  // kem_ek_hex and person_id_hex. The iteration count must fit 32 unsigned bits: 4294967295
  // passes, 4294967296 and -1 do not. A repeated member fails even with the same value.
  const struct {
    std::string text;
    bool decodes;
  } cases[] = {
      {R"({"person_id_hex":"","device_id_hex":"","token_hex":""})", true},
      {head + R"(,"device_secret_hex":null,"device_salt_hex":null,"device_iterations":null})", true},
      {head + R"(,"device_iterations":4294967295})", true},
      {head + R"(,"note":7})", true},
      {R"({"person_id_hex":"p","device_id_hex":"d"})", false},
      {R"({"person_id_hex":"p","token_hex":"t"})", false},
      {R"({"device_id_hex":"d","token_hex":"t"})", false},
      {head + R"(,"device_iterations":4294967296})", false},
      {head + R"(,"device_iterations":-1})", false},
      {head + R"(,"registered":null})", false},
      {head + R"(,"kem_ek_hex":null})", false},
      {head + R"(,"token_hex":"t"})", false},
      {R"({"person_id_hex":null,"device_id_hex":"d","token_hex":"t"})", false},
      {head + "} {}", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).has_value(), c.decodes) << c.text;
}

TEST(PersonAuthReader, AbsentMembersTakeTheirDefaultsAndTheNextWriteDropsWhatWasNotKept) {
  auto bare = read(R"({"person_id_hex":"","device_id_hex":"","token_hex":""})");
  ASSERT_TRUE(bare);
  // Identity members must be present but may be empty, and such a record equals a default one.
  EXPECT_EQ(*bare, PersonAuth{});

  const std::string keys = R"(,"kem_ek_hex":"01","ed_pk_hex":"02","mldsa_vk_hex":"03")";
  // The unknown note and the three nulls disappear on the next write, which uses its own member
  // order, two-space indentation and no final newline.
  auto loose = read(R"({"note":7,"person_id_hex":"p","device_id_hex":"d","token_hex":"t","registered":true)" + keys +
                    R"(,"device_secret_hex":null,"device_salt_hex":null,"device_iterations":null})");
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->device_secret_hex || loose->device_salt_hex || loose->device_iterations);
  EXPECT_EQ(encode_person_auth(*loose),
            "{\n  \"person_id_hex\": \"p\",\n  \"device_id_hex\": \"d\",\n  \"registered\": true,\n"
            "  \"token_hex\": \"t\",\n  \"kem_ek_hex\": \"01\",\n  \"ed_pk_hex\": \"02\",\n"
            "  \"mldsa_vk_hex\": \"03\"\n}");

  // Texts are taken as written, upper-case digits included; the credential
  // comes back as a bare number at the end.
  auto upper = read(R"({"person_id_hex":"P","device_id_hex":"D","token_hex":"T","device_secret_hex":")" +
                    std::string(64, 'A') + R"(","device_salt_hex":")" + std::string(32, 'B') +
                    R"(","device_iterations":4096})");
  ASSERT_TRUE(upper);
  // Lower-casing the digits while reading would change the stored text and fail here.
  EXPECT_EQ(upper->device_secret_hex, std::string(64, 'A'));
  const std::string full = encode_person_auth(*upper);
  EXPECT_TRUE(full.ends_with(",\n  \"device_iterations\": 4096\n}")) << full;
  // Reading the written form gives an equal record, so a second write loses nothing more.
  EXPECT_EQ(read(full), upper);
}

}  // namespace
}  // namespace zuvo
