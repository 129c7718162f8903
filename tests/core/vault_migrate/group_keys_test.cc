// Group-key primitives: the wrap subkeys, the associated data of the group
// key wrap and of the sealed roster, and the re-sealing of every singleton
// store from the owner tier to the group tier, opened back with the stores'
// own openers.
#include <gtest/gtest.h>

#include <string>

#include "core/plugins/attachments/catalog.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/themes/store.h"
#include "core/plugins/vault_indices/indices_persist.h"
#include "core/plugins/vault_migrate/reseal.h"
#include "core/sealed_text_store.h"
#include "core/search/persist/search_sealed.h"
#include "protocol/context_labels.h"
#include "protocol/custom_themes_format.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/personal_dictionary_blob.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::vault_migrate {
namespace {

// Pins the key derivation and the associated data to exact bytes, and checks sealing by opening
// the result again with separately derived keys. The Reseal fixture seals a record under a subkey
// of the owner key, passes it through reseal_singletons_b2b and opens the output under the
// matching subkey of the group key. A wrong subkey, vault id or record form therefore shows up as
// a failed open or a wrong magic. Refusals come in two kinds: InvalidRecord for a name that is not
// migrated, Crypto for a record that does not open.
Key32 key_with(uint8_t first) {
  Key32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = uint8_t(first + i);
  return k;
}

// Bytes C0 to CF, a range that none of the test keys reach, so a key byte in the place of an id
// byte would be noticed.
AccountHash sample_vault() {
  AccountHash v;
  for (size_t i = 0; i < 16; ++i) v.bytes[i] = uint8_t(0xC0 + i);
  return v;
}

// HKDF-SHA-256, salt of 32 zero bytes, key 00..1f, info "zuvo:kdf:2" and
// the label; computed independently (RFC 5869 in Python's hmac module).
TEST(WrapSubkey, KnownAnswers) {
  Key32 k = key_with(0);
  EXPECT_EQ(hex_lower(derive_wrap_subkey(k.span(), WrapSubkeyLabel::GroupKeyWrap).view()),
            "7a9414e1358050ebfc3b235c86b2a71b5b5cbd35c965d2fff5410450f16992dc");
  EXPECT_EQ(hex_lower(derive_wrap_subkey(k.span(), WrapSubkeyLabel::ServerAuth).view()),
            "137ac490711c301aba08868b4abe133fc83898085170560c6618ab0f9884c930");
  EXPECT_EQ(hex_lower(derive_wrap_subkey(k.span(), WrapSubkeyLabel::PersonVaultCarrier).view()),
            "4040521b07f7989eb29035f50d50dc53406a3b0a7488ae15942c7a0ef609275e");
  // Every entry shares its text with the owner-family role of the same name.
  EXPECT_TRUE(derive_wrap_subkey(k.span(), WrapSubkeyLabel::MembershipKey) ==
              derive_subkey_v2(k.span(), SubkeyLabel::Membership));
  EXPECT_TRUE(derive_wrap_subkey(k.span(), WrapSubkeyLabel::AgentPersonalitySyncId) ==
              derive_subkey_v2(k.span(), SubkeyLabel::AgentPersonalitySyncId));
}

TEST(GroupKeyWrapAad, LayoutForEpochOne) {
  AccountHash v = sample_vault();
  Bytes aad = group_key_wrap_aad(1, v.span());
  // 10 bytes of prefix, 3 bytes before the label, 14 of label, 8 of epoch and 16 of vault id make
  // 51.
  ASSERT_EQ(aad.size(), 51u);
  std::string head(aad.begin(), aad.begin() + 10);
  EXPECT_EQ(head, labels::kAadPrefixV2);
  EXPECT_EQ(aad[10], 2);
  EXPECT_EQ(aad[11], 0);
  // Equals the length of the label that follows, which fills offsets 13 to 26; a label of another
  // length would shift everything after it.
  EXPECT_EQ(aad[12], 14);
  EXPECT_EQ(std::string(aad.begin() + 13, aad.begin() + 27), labels::kAadGroupKeyWrap);
  Bytes tail(aad.begin() + 27, aad.end());
  // The epoch is written as eight big-endian bytes and comes before the vault id.
  Bytes expected = {0, 0, 0, 0, 0, 0, 0, 1};
  expected.insert(expected.end(), v.bytes.begin(), v.bytes.end());
  EXPECT_EQ(tail, expected);
}

TEST(SealedGroupRoster, AadLayoutAndSealedSizeLimits) {
  AccountHash v = sample_vault();
  // Each byte of this epoch is different, so a wrong byte order would show. Here the vault id
  // comes first and the epoch last, the reverse of the key wrap: 13 + 17 + 16 + 8 = 54.
  auto aad = group_roster_aad(v.span(), 0x0102030405060708ull);
  ASSERT_EQ(aad.size(), 54u);
  EXPECT_EQ(std::string(aad.begin() + 13, aad.begin() + 30), labels::kAadGroupRoster);
  EXPECT_EQ(Bytes(aad.begin() + 30, aad.begin() + 46), Bytes(v.bytes.begin(), v.bytes.end()));
  EXPECT_EQ(Bytes(aad.begin() + 46, aad.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  Key32 group = key_with(0x40);
  std::array<uint8_t, 24> nonce{};
  nonce.fill(7);
  SignedRecord record;
  // The largest payload that still seals. The sealed blob is 65592 bytes, 3433 more than the
  // payload, and one byte more is refused below.
  record.payload = Bytes(62159, '{');
  record.signature.ed25519.fill(0xE1);
  record.signature.ml_dsa.fill(0xD2);
  auto sealed = seal_group_roster_blob(group.span(), v.span(), 3, nonce, record);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 65592u);
  auto opened = open_group_roster(group.span(), v.span(), 3, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, record.payload);
  EXPECT_EQ(opened->signature.ml_dsa, record.signature.ml_dsa);
  // Nothing but the epoch differs from the open that succeeded, 4 in place of 3, so a roster
  // cannot be passed off as that of another epoch.
  EXPECT_FALSE(open_group_roster(group.span(), v.span(), 4, *sealed)) << "the epoch is bound";

  // Makes the payload 62160 bytes, one above the limit.
  record.payload.push_back('}');
  EXPECT_FALSE(seal_group_roster_blob(group.span(), v.span(), 3, nonce, record));
  // The lower limit: an empty payload is refused at sealing too, so at least one byte is required.
  record.payload.clear();
  EXPECT_FALSE(seal_group_roster_blob(group.span(), v.span(), 3, nonce, record));
}

// One store record sealed under the owner tier with the store's own sealer.
struct StoreFixture {
  const char* name;
  Bytes sealed;
};

class Reseal : public ::testing::Test {
 protected:
  // The owner key runs from 10 to 2F and the group key from 80 to 9F, so they share no byte and a
  // mix-up cannot go unnoticed.
  Key32 owner = key_with(0x10);
  Key32 group = key_with(0x80);
  AccountHash vault = sample_vault();
  // A view into the vault member, not a copy: vault must stay declared before it, and a test that
  // changed vault would change this id too.
  Id16View id = vault.span();

  Key32 owner_sub(SubkeyLabel l) { return derive_subkey_v2(owner.span(), l); }
  // Takes the key as an argument, unlike owner_sub, because the rotation test derives from both
  // the previous and the next group key. The subkey is chosen by number here and by label there.
  Key32 group_sub(const Key32& k, size_t index) { return derive_subkey_v2_for(k.span(), index); }
  // Borrows the characters without copying; the string passed in must outlive the view, which
  // holds for the literals used here.
  static ByteView text(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  // Builds an equal catalog on each call, so the test can seal one and compare the decoded result
  // with another.
  attachments::AttachmentCatalog catalog() {
    attachments::AttachmentCatalog c;
    attachments::CatalogEntry e;
    e.content_type = "image/png";
    e.filename = "a.png";
    e.size = 3;
    e.version = 1;
    c[std::string(64, 'a')] = e;
    return c;
  }

  // The false says that the input is sealed under the owner family; the rotation test passes true
  // to read the group family instead.
  Result<Bytes, MigrationStepError> owner_to_group(std::string_view name, ByteView in) {
    return reseal_singletons_b2b(name, in, false, owner.span(), group.span(), vault);
  }
};

TEST_F(Reseal, EveryStoreOpensUnderTheGroupTierWithItsOwnOpener) {
  using namespace std::string_view_literals;
  // prefs
  auto prefs_in = *prefs::seal_prefs_blob(true, owner_sub(SubkeyLabel::Prefs).span(), vault, prefs::default_prefs());
  auto prefs_out = owner_to_group("vault.prefs", prefs_in);
  ASSERT_TRUE(prefs_out);
  auto prefs_back = prefs::open_prefs_record(true, group_sub(group, group_subkey::kPrefs).span(), vault, *prefs_out);
  ASSERT_TRUE(prefs_back);
  EXPECT_TRUE(prefs::prefs_eq(*prefs_back, prefs::default_prefs()));

  // search index and vault indices: carried as bytes
  auto search_in = *search::seal_search_index_blob(owner_sub(SubkeyLabel::SearchIndex).span(), vault, text("idx"));
  auto search_out = owner_to_group("vault.search", search_in);
  ASSERT_TRUE(search_out);
  auto search_back =
      search::open_search_index_blob(group_sub(group, group_subkey::kSearchIndex).span(), vault, *search_out);
  ASSERT_TRUE(search_back);
  // The content is opaque to the reseal, so the three bytes of "idx" have to come back exactly.
  EXPECT_EQ(Bytes(search_back->view().begin(), search_back->view().end()), Bytes({'i', 'd', 'x'}));

  auto indices_in =
      *vault_indices::seal_vault_indices_blob(owner_sub(SubkeyLabel::VaultIndices).span(), vault, text("ind"));
  auto indices_out = owner_to_group("vault.indices", indices_in);
  ASSERT_TRUE(indices_out);
  auto indices_back = vault_indices::open_vault_indices_blob(group_sub(group, group_subkey::kVaultIndices).span(),
                                                             vault, *indices_out);
  ASSERT_TRUE(indices_back);
  EXPECT_EQ(indices_back->size(), 3u);

  // attachment catalog: decoded and encoded again as "ZUC5"
  auto cat_in = *attachments::seal_attachments_catalog(true, owner_sub(SubkeyLabel::AttachmentsCatalog).span(), id,
                                                       catalog());
  auto cat_out = owner_to_group("vault.attachments", cat_in);
  ASSERT_TRUE(cat_out);
  auto cat_back = attachments::open_attachments_catalog_blob(
      true, group_sub(group, group_subkey::kAttachmentsCatalog).span(), id, *cat_out);
  ASSERT_TRUE(cat_back);
  // Compared as decoded catalogs, since the record is encoded anew and its bytes need not match
  // the input.
  EXPECT_EQ(*cat_back, catalog());

  // workspace and graph layout
  auto ws_in = *seal_sealed_text_blob(kWorkspaceTextKind, owner_sub(SubkeyLabel::SessionState).span(), id,
                                      text(R"({"tabs":[]})"));
  auto ws_out = owner_to_group("vault.workspace", ws_in);
  ASSERT_TRUE(ws_out);
  auto ws_back =
      open_sealed_text_blob(kWorkspaceTextKind, group_sub(group, group_subkey::kSessionState).span(), id, *ws_out);
  ASSERT_TRUE(ws_back);
  // The length of {"tabs":[]}, so the text came through without padding or loss.
  EXPECT_EQ(ws_back->size(), 11u);

  auto graph_in = *seal_sealed_text_blob(kGraphLayoutTextKind, owner_sub(SubkeyLabel::GraphLayout).span(), id,
                                         text(R"({"nodes":{}})"));
  auto graph_out = owner_to_group("vault.graph", graph_in);
  ASSERT_TRUE(graph_out);
  EXPECT_TRUE(
      open_sealed_text_blob(kGraphLayoutTextKind, group_sub(group, group_subkey::kGraphLayout).span(), id, *graph_out));

  // custom themes: a "ZUT1" record comes out as "ZUT5"
  auto themes_in =
      *themes::seal_custom_themes_blob(false, owner_sub(SubkeyLabel::CustomThemes).span(), id, text("{}"));
  auto themes_out = owner_to_group("vault.themes", themes_in);
  ASSERT_TRUE(themes_out);
  // The themes opener takes no flag for the form, so a successful open would not show which one
  // was written; the magic has to be read as well.
  EXPECT_EQ(*blob_form_from_magic(*themes_out, kCustomThemesBlob), BlobForm::V2);
  EXPECT_TRUE(themes::open_custom_themes_blob(group_sub(group, group_subkey::kCustomThemes).span(), id, *themes_out));
}

TEST_F(Reseal, DictionaryKeepsKindOneAndWritesKindTwoOtherwise) {
  Key32 from = owner_sub(SubkeyLabel::PersonalDictionary);
  Key32 to = group_sub(group, group_subkey::kPersonalDictionary);
  struct Case {
    bool v2;
    uint8_t kind_in;
    uint8_t kind_out;
  };
  // Kinds 1 and 2 are tried from both record forms. The kind must survive while the form is V2 in
  // each result, so a case such as {false, 1} changes its form but keeps kind 1.
  for (Case c : {Case{true, 1, 1}, Case{true, 2, 2}, Case{false, 1, 1}, Case{false, 2, 2}}) {
    auto in = *reseal_dictionary_blob(c.v2, from.span(), id, text("word\n"), c.kind_in);
    auto out = owner_to_group("vault.dictionary", in);
    ASSERT_TRUE(out) << int(c.kind_in);
    // Guards the read at offset 5 on the next line, where the kind byte sits.
    ASSERT_GT(out->size(), 5u);
    EXPECT_EQ((*out)[5], c.kind_out);
    EXPECT_EQ(*blob_form_from_magic(*out, kDictionaryBlob), BlobForm::V2);
    auto back = open_personal_dictionary_blob(true, to.span(), id, *out);
    ASSERT_TRUE(back);
    // "word\n" is five bytes, the line break included.
    EXPECT_EQ(back->size(), 5u);
  }
}

// The input is already at the group tier, as when a group key is replaced. With the flag set, the
// source subkey comes from the group family of the old key and the output from the same family of
// the new one.
TEST_F(Reseal, RotationReadsTheGroupFamilyOfThePreviousKey) {
  Key32 next = key_with(0xA0);
  auto in = *seal_sealed_text_blob(kGraphLayoutTextKind, group_sub(group, group_subkey::kGraphLayout).span(), id,
                                   text("{}"));
  auto out = reseal_singletons_b2b("vault.graph", in, true, group.span(), next.span(), vault);
  ASSERT_TRUE(out);
  EXPECT_TRUE(
      open_sealed_text_blob(kGraphLayoutTextKind, group_sub(next, group_subkey::kGraphLayout).span(), id, *out));
  // Output that was passed through unchanged would still open under the previous key, so this
  // check proves that it was sealed again.
  EXPECT_FALSE(open_sealed_text_blob(kGraphLayoutTextKind, group_sub(group, group_subkey::kGraphLayout).span(), id,
                                     *out));
}

TEST_F(Reseal, RefusesUnknownNamesAndRecordsThatDoNotOpen) {
  auto prefs_in = *prefs::seal_prefs_blob(true, owner_sub(SubkeyLabel::Prefs).span(), vault, prefs::default_prefs());
  // The record itself is good, so the name alone decides; it gives InvalidRecord, not Crypto.
  EXPECT_EQ(owner_to_group("vault.chats", prefs_in).error(), MigrationStepError::InvalidRecord);
  EXPECT_EQ(owner_to_group("vault.meta", prefs_in).error(), MigrationStepError::InvalidRecord);
  // Sealed under another key, for another vault, or damaged: Crypto.
  EXPECT_EQ(reseal_singletons_b2b("vault.prefs", prefs_in, false, group.span(), group.span(), vault).error(),
            MigrationStepError::Crypto);
  AccountHash other = vault;
  // One flipped bit in the vault id is enough: the record is bound to its vault, and the right key
  // does not help in another one.
  other.bytes[0] ^= 1;
  EXPECT_EQ(reseal_singletons_b2b("vault.prefs", prefs_in, false, owner.span(), group.span(), other).error(),
            MigrationStepError::Crypto);
  // Junk of 80 bytes and an empty input both count as Crypto for each store, so a caller cannot
  // tell a malformed record from one sealed under another key.
  for (std::string_view name : kMigratedStores) {
    Bytes junk(80, 0x5A);
    EXPECT_EQ(owner_to_group(name, junk).error(), MigrationStepError::Crypto) << name;
    EXPECT_EQ(owner_to_group(name, {}).error(), MigrationStepError::Crypto) << name;
  }
  // Flips one bit in the last byte, which shows that the check reaches the very end of the record.
  Bytes flipped = prefs_in;
  flipped.back() ^= 1;
  EXPECT_EQ(owner_to_group("vault.prefs", flipped).error(), MigrationStepError::Crypto);
}

}  // namespace
}  // namespace zuvo::vault_migrate
