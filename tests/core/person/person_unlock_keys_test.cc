// Opening a person-wrapped ("ZUV7") vault with the person's phrase: the same
// keys on every run, any other phrase refused.
#include <gtest/gtest.h>

#include "core/person/person_vault.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/unlock/vault_writer.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

constexpr KdfParams kCheap{kKdfMinMemoryKib, 1, 1, 0x13};

ByteView bv(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class PersonUnlockKeysTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::set_person_phrase_kdf_for_testing(kCheap); }
  void TearDown() override { detail::set_person_phrase_kdf_for_testing(std::nullopt); }
};

TEST_F(PersonUnlockKeysTest, ThePhraseOpensTheGroupAndItemsKeysAndNoOtherPhraseDoes) {
  const auto written = unlock_test::write_vault(unlock_test::Gen::ZUV7, "pw");
  const std::string phrase = "abandon ability able about";
  const Bytes meta = person_test::person_wrapped_meta(written, phrase);
  for (int run = 0; run < 2; ++run) {
    auto keys = derive_person_unlock_keys(bv(phrase), meta);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->group_key == *written.group_key);
    EXPECT_TRUE(keys->items_key == written.items_key);
    EXPECT_EQ(keys->person_id, derive_person_id(bv(phrase)));
    EXPECT_EQ(keys->items_key_id, written.items_key_id);
  }
  EXPECT_FALSE(derive_person_unlock_keys(bv("abandon ability able abou"), meta));
  // The wrap is bound to the vault: the same wrap under another vault id
  // does not open.
  auto other = decode_meta_gen7(meta);
  other->ext.base.vault_id.bytes[0] ^= 1;
  EXPECT_FALSE(derive_person_unlock_keys(bv(phrase), *encode_vault_meta_gen7(other->ext, other->person_wrap)));
  // Not a person-wrapped vault.
  EXPECT_FALSE(derive_person_unlock_keys(bv(phrase), unlock_test::write_vault(unlock_test::Gen::ZUV8, "pw").meta));
}

}  // namespace
}  // namespace zuvo::sync
