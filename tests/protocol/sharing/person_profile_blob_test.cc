// The sealed person profile: its header and 64-byte associated data, and
// that it opens only under the same key, for the same profile, in the same
// vault.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "protocol/context_labels.h"
#include "protocol/person_profile_blob.h"

namespace zuvo {
namespace {

// Seals one short profile text and checks both sides of the seal: the exact bytes that bind it to
// a vault and a profile, and the conditions under which it opens again. id_of supplies 16-byte ids
// that count up from a given byte, so ids with different first bytes differ and a misplaced one
// shows up in a comparison.
std::array<uint8_t, 16> id_of(uint8_t first) {
  std::array<uint8_t, 16> id{};
  for (size_t i = 0; i < 16; ++i) id[i] = uint8_t(first + i);
  return id;
}

TEST(PersonProfileBlob, AssociatedDataBindsTheVaultThenTheProfile) {
  // The two runs do not overlap, 0x10 to 0x1f against 0x40 to 0x4f, so swapping vault and profile
  // in the associated data would fail the comparisons at bytes 32 and 48.
  const auto vault = id_of(0x10), profile = id_of(0x40);
  const Bytes aad = person_profile_aad(vault, profile);
  ASSERT_EQ(aad.size(), 64u);
  EXPECT_EQ(std::string(aad.begin(), aad.begin() + 10), labels::kAadPrefixV2);
  EXPECT_EQ(aad[10], 2);
  EXPECT_EQ(aad[11], 0);
  // 19 is the length of the label that follows, and 13 + 19 = 32 is where the two ids start.
  EXPECT_EQ(aad[12], 19);
  EXPECT_EQ(std::string(aad.begin() + 13, aad.begin() + 32), "zuvo-person-ai-data");
  EXPECT_TRUE(std::equal(vault.begin(), vault.end(), aad.begin() + 32));
  EXPECT_TRUE(std::equal(profile.begin(), profile.end(), aad.begin() + 48));
}

TEST(PersonProfileBlob, OpensOnlyForTheSamePersonInTheSameVault) {
  std::array<uint8_t, 32> key{}, other_key{};
  key.fill(0x21);
  other_key.fill(0x22);
  const auto vault = id_of(0x10), profile = id_of(0x40), elsewhere = id_of(0x11), someone = id_of(0x41);
  const std::string text = R"({"v":1,"owner_identity_code":"ZUVO-PERSON-1:..."})";
  const ByteView plain(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Sealing and opening take the profile before the vault, the reverse of person_profile_aad. Both
  // ids have the same type here, so check the order at each call.
  auto sealed = seal_person_profile_blob(KeyView(key), profile, vault, plain);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 34 + text.size() + 32);
  EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "ZUY5");
  EXPECT_EQ((*sealed)[4], 1);
  EXPECT_EQ((*sealed)[5], 1);

  auto opened = open_person_profile_blob(KeyView(key), profile, vault, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->view().begin(), opened->view().end()), text);
  // Bytes after the ciphertext are ignored.
  Bytes longer = *sealed;
  longer.push_back(0);
  EXPECT_TRUE(open_person_profile_blob(KeyView(key), profile, vault, longer));

  struct Refusal {
    const char* name;
    Bytes blob;
    bool other_key = false;
    std::array<uint8_t, 16> profile, vault;
  };
  Bytes kind = *sealed;
  kind[5] = 2;
  Bytes version = *sealed;
  version[4] = 2;
  Bytes magic = *sealed;
  magic[3] = '1';
  // Each row changes one thing from the accepted call above, so a wrongly opened blob points to
  // that one input. The values follow Refusal's declaration order: name, blob, other_key, profile,
  // vault.
  const std::vector<Refusal> refusals = {
      {"another key", *sealed, true, profile, vault},
      {"another person's profile", *sealed, false, someone, vault},
      {"another vault", *sealed, false, profile, elsewhere},
      {"kind byte 2", kind, false, profile, vault},
      {"version byte 2", version, false, profile, vault},
      {"another magic", magic, false, profile, vault},
      {"cut short", Bytes(sealed->begin(), sealed->end() - 1), false, profile, vault},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(open_person_profile_blob(r.other_key ? KeyView(other_key) : KeyView(key), r.profile, r.vault, r.blob));
  }
}

}  // namespace
}  // namespace zuvo
