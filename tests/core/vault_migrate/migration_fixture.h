// A single-owner ("ZUV5") vault unlocked through the real unlock path, with
// every singleton store sealed under its owner-tier subkey and, when asked,
// a membership roster of live, deleted and re-keyed members; the person
// who migrates it; and readers of the migrated stores under the group tier.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/plugins/attachments/catalog.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/themes/store.h"
#include "core/plugins/vault_indices/indices_persist.h"
#include "core/plugins/vault_migrate/migration.h"
#include "core/sealed_text_store.h"
#include "core/search/persist/search_sealed.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/person_key.h"
#include "protocol/personal_dictionary_blob.h"
#include "protocol/subkey.h"
#include "tests/core/unlock/unlock_harness.h"
#include "tests/core/unlock/vault_writer.h"

namespace zuvo::migration_test {

namespace fs = std::filesystem;
using namespace vault_migrate;
using test_support::run;

// Both sides of the unlock use this one value: write_vault makes the record from it, and
// unlock_vault and the tests' direct key derivation open that record with it.
inline constexpr std::string_view kPassword = "migration password";

// Texts that must never appear on disk in the clear.
inline constexpr std::string_view kSearchText = "marker-search-zebra";
inline constexpr std::string_view kIndicesText = "marker-indices-quokka";
inline constexpr std::string_view kWorkspaceText = R"({"marker":"workspace-ibis"})";
inline constexpr std::string_view kGraphText = R"({"marker":"graph-tapir"})";
inline constexpr std::string_view kThemesText = R"({"marker":"themes-gecko"})";
inline constexpr std::string_view kDictionaryText = "marker-dictionary-wombat\n";
inline constexpr std::string_view kAttachmentName = "marker-okapi.png";

// Returns a view and copies nothing, so the text must outlive the result. The constants above live
// for the whole program; a temporary string lasts only until the end of its full expression.
inline ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string as_text(ByteView b) { return std::string(b.begin(), b.end()); }

// The same b gives the same key pair in every run, since the seeds are plain arithmetic on it. For
// b = 2 the kem seed counts up from 14, the ed seed from 22 and the dsa seed from 26. The oracle
// test's seeds_json repeats these formulas, so a change here must be made there too, or node would
// work with a different person.
inline PersonKeypair person_of(uint8_t b) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  for (size_t i = 0; i < 64; ++i) kem[i] = uint8_t(b * 7 + i);
  for (size_t i = 0; i < 32; ++i) ed[i] = uint8_t(b * 11 + i), dsa[i] = uint8_t(b * 13 + i);
  return person_keypair_from_seed(kem, ed, dsa);
}

// A file that cannot be opened reads as empty bytes, not as an error, so a failed read shows up in
// whatever the caller compares or decodes next.
inline Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read back on the next line. Truncation drops the whole previous content, even when the new bytes
// are shorter.
inline void write_all(const fs::path& p, ByteView b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                             std::streamsize(b.size()));
}

// Every regular file below `dir`, by relative path, with its bytes.
inline std::map<std::string, Bytes> folder_files(const fs::path& dir) {
  // The map is ordered by path, so two snapshots compare with == whatever order the directory was
  // walked in. An added, removed or altered file makes them differ.
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_all(e.path());
  return out;
}

inline bool contains(const Bytes& hay, ByteView needle) {
  // std::search finds an empty needle at the start of its range, so without the first check an
  // empty text would be reported in each file that has content.
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The files below `dir` that hold `needle`.
inline std::vector<std::string> files_holding(const fs::path& dir, ByteView needle) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : folder_files(dir))
    if (contains(bytes, needle)) out.push_back(name);
  return out;
}

// A member row of the membership roster, with the keys of `kp`.
inline RosterMemberEntry roster_entry(const PersonKeypair& kp, std::string name) {
  RosterMemberEntry e;
  e.fingerprint_hex = hex_lower(kp.fingerprint());
  e.display_name = std::move(name);
  // Filler of the right shape for a hex field, not a wrap made for kp. Tests that open a member's
  // package therefore rely on the one the migration makes, not on this value.
  e.wrapped_items_key_hex = std::string(64, 'a');
  e.member_kem_ek_hex = hex_lower(kp.ml_kem_encapsulation_key());
  e.member_ed_pk_hex = hex_lower(kp.ed25519_public_key());
  e.member_mldsa_vk_hex = hex_lower(kp.ml_dsa_verifying_key());
  e.version = 1;
  e.joined_at = 1'700'000'000;
  return e;
}

class MigrationFixture : public unlock_test::SessionFixture {
 protected:
  // The base class must come first, as it prepares the session the helpers below work with. The
  // record exists twice from here on, as bytes in written.meta and parsed in meta; a change to
  // meta counts only once it is encoded back into written.meta.
  void SetUp() override {
    SessionFixture::SetUp();
    written = unlock_test::write_vault(unlock_test::Gen::ZUV5, kPassword);
    meta = *parse_vault_meta_v2(written.meta);
  }

  AccountHash account() const { return meta.vault_id; }
  Id16View id() const { return meta.vault_id.span(); }
  Key32 owner_sub(SubkeyLabel l) const { return derive_subkey_v2(written.root_key.span(), l); }
  // The two tiers are addressed differently: owner subkeys by label from the root key, group
  // subkeys by table index from the group key. It is static because it needs nothing from the
  // vault but the key passed in.
  static Key32 group_sub(const Key32& g, size_t index) { return derive_subkey_v2_for(g.span(), index); }

  attachments::AttachmentCatalog catalog() const {
    attachments::AttachmentCatalog c;
    attachments::CatalogEntry e;
    e.content_type = "image/png";
    e.filename = std::string(kAttachmentName);
    e.size = 3;
    e.version = 1;
    c[std::string(64, 'b')] = e;
    return c;
  }

  // The eight stores, sealed as the program seals them for a single owner.
  void write_stores() {
    const AccountHash v = account();
    auto put = [&](std::string_view name, const Bytes& b) { write_all(root / std::string(name), b); };
    put("vault.prefs", *prefs::seal_prefs_blob(true, owner_sub(SubkeyLabel::Prefs).span(), v, prefs::default_prefs()));
    put("vault.search",
        *search::seal_search_index_blob(owner_sub(SubkeyLabel::SearchIndex).span(), v, text_bytes(kSearchText)));
    put("vault.attachments",
        *attachments::seal_attachments_catalog(true, owner_sub(SubkeyLabel::AttachmentsCatalog).span(), id(), catalog()));
    // Workspace and graph go through the same sealing function and differ only in the text kind
    // and the subkey, so both must be given as a matching pair.
    put("vault.workspace", *seal_sealed_text_blob(kWorkspaceTextKind, owner_sub(SubkeyLabel::SessionState).span(),
                                                  id(), text_bytes(kWorkspaceText)));
    put("vault.dictionary", *reseal_dictionary_blob(true, owner_sub(SubkeyLabel::PersonalDictionary).span(), id(),
                                                    text_bytes(kDictionaryText), 2));
    put("vault.indices", *vault_indices::seal_vault_indices_blob(owner_sub(SubkeyLabel::VaultIndices).span(), v,
                                                                  text_bytes(kIndicesText)));
    put("vault.themes",
        *themes::seal_custom_themes_blob(true, owner_sub(SubkeyLabel::CustomThemes).span(), id(), text_bytes(kThemesText)));
    put("vault.graph", *seal_sealed_text_blob(kGraphLayoutTextKind, owner_sub(SubkeyLabel::GraphLayout).span(), id(),
                                              text_bytes(kGraphText)));
  }

  // Puts a sealed membership roster of `rows` into the "ZUV5" record.
  void put_membership_roster(const std::vector<RosterMemberEntry>& rows) {
    RosterExtension roster;
    // Rows are keyed by fingerprint, so a second row with the same fingerprint replaces the first.
    for (const auto& r : rows) roster[r.fingerprint_hex] = r;
    // The nonce that seals the roster is stored beside it in the membership block below, because
    // opening needs the same one. The wrap carries a separate nonce of its own.
    Nonce24 nonce{};
    nonce.fill(0x31);
    auto sealed = seal_membership_roster_blob(written.root_key.span(), roster_canonical_json(roster), id(), nonce);
    ASSERT_TRUE(sealed);
    MembershipWrap wrap;
    wrap.membership_nonce.fill(0x32);
    meta.membership = MembershipWithRoster{wrap, nonce, *sealed};
    // Keeps the bytes in step with meta. This must run before write_meta, which writes
    // written.meta as it stands.
    written.meta = encode_vault_meta_v2(meta);
  }

  void write_meta() { write_all(root / "vault.meta", written.meta); }

  // Unlocks with the password as the program does.
  void unlock_vault() {
    // Needs write_meta to have run, since the unlock reads the record from the vault folder.
    auto c = ctx();
    auto r = run(unlock(c, fmt_vault_id(vault_id), SecretBytes(kPassword)));
    ASSERT_TRUE(r) << vault_unlock_error_kind_name(r.error().kind);
  }

  // The active vault, read once with its guard held.
  ActiveVault active() {
    auto av = state.slots.active_vault_in(*paths, GuardHold::Keep);
    EXPECT_TRUE(av);
    return av ? std::move(*av) : ActiveVault{};
  }

  // Takes a new ActiveVault for each call, because the migration wipes the keys in the one it is
  // given. The guard inside it goes with the local variable on return, which is what lets a test
  // migrate twice in a row.
  Result<MigrationOutcome, MigrationStepError> migrate(VaultIo& storage, const PersonKeypair& person,
                                                       std::string name = "Owner") {
    ActiveVault av = active();
    MigrationOwner owner{person, person_id, std::move(name)};
    return run(run_b2b_migration(av, storage, owner));
  }

  // Number 1 is the owner; the tests use 2 and up for other people, since a member built from 1
  // would have the owner's fingerprint.
  PersonKeypair owner_person = person_of(1);
  PersonId person_id{0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f};
  unlock_test::WrittenVault written;
  VaultMeta meta;
};

}  // namespace zuvo::migration_test
