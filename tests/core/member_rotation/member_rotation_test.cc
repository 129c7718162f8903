// A member's adoption of the owner's group-key rotation: the package checked against the pinned owner with
// the records an owner's rotation really produces, the local re-key through
// the journal, and the member unlock that meets a vault.meta of a newer
// epoch than its record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../person/person_vault.h"
#include "../support/test_support.h"
#include "../unlock/unlock_fixtures.h"
#include "../unlock/vault_writer.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/sync/cycle/cycle.h"
#include "core/plugins/sync/membership/member_rotation.h"
#include "core/plugins/sync/membership/member_unlock.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/themes/store.h"
#include "core/plugins/vault_indices/indices_persist.h"
#include "core/plugins/vault_migrate/reseal.h"
#include "core/sealed_text_store.h"
#include "core/search/persist/search_sealed.h"
#include "protocol/context_labels.h"
#include "protocol/custom_themes_format.h"
#include "protocol/device_binding_blob.h"
#include "protocol/group_package.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/member_names_blob.h"
#include "protocol/personal_dictionary_blob.h"
#include "protocol/subkey.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using test_support::run;
using E = SyncCommandError;

// A file that is missing reads as an empty string, the same as an empty file, so the tests check
// existence separately where it matters.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Parent folders are created on the way, so a test can write into "notes" without preparing it.
// Existing content is replaced.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- the rotation

GroupRosterMember roster_member(const PersonKeypair& k, GroupRosterRole role) {
  GroupRosterMember m;
  m.fingerprint_hex = hex_lower(ByteView(k.fingerprint().data(), 32));
  m.display_name = "member";
  m.role = role;
  m.state = RosterMemberState::Live;
  // Placeholder digits of the full wrap length stand in for a real wrap. The owner's entry leaves
  // the field unset.
  if (role == GroupRosterRole::Member) m.wrapped_group_key_hex = std::string(kGroupWrapHexDigits, '1');
  m.member_kem_ek_hex = hex_lower(ByteView(k.ml_kem_encapsulation_key().data(), k.ml_kem_encapsulation_key().size()));
  m.member_ed_pk_hex = hex_lower(ByteView(k.ed25519_public_key().data(), 32));
  m.member_mldsa_vk_hex = hex_lower(ByteView(k.ml_dsa_verifying_key().data(), k.ml_dsa_verifying_key().size()));
  return m;
}

// An owner O, a remaining member R and a removed member M: the vault.meta
// of the epoch before the rotation and after it, and what O's rotation
// signs (R's package among them), built by the owner's own record builder.
struct Rotation {
  PersonKeypair owner = unlock_test::test_keypair(1);
  PersonKeypair remaining = unlock_test::test_keypair(4);
  PersonKeypair removed = unlock_test::test_keypair(7);
  std::array<uint8_t, 16> account{};
  Key32 old_group, new_group, old_items, new_items;
  VaultMetaExt old_meta, new_meta;
  Bytes old_meta_bytes, new_meta_bytes;
  RotationRecords records;

  // Builds a vault.meta whose items key is wrapped under a subkey of the given group key. The
  // keys, the account and the epoch are free parameters, so a test can pair them wrongly, for
  // example epoch 4 with the old group key, and get a record that is well formed but does not fit
  // the package.
  static VaultMetaExt meta_at(const std::array<uint8_t, 16>& account, uint64_t epoch, const Key32& group,
                              const Key32& items) {
    VaultMetaExt m;
    m.base.vault_id.bytes = account;
    m.base.kdf = unlock_test::smallest_kdf();
    m.base.items_key_id.bytes.fill(0x41);
    // The nonce follows the epoch, so the records for epochs 3 and 4 differ in it.
    m.base.items_key_wrap_nonce = unlock_test::nonce_of(uint8_t(epoch));
    Key32 wrap = derive_subkey_v2(group.span(), SubkeyLabel::ItemsKeyWrap);
    m.base.items_key_wrap = unlock_test::sealed32(*aead_seal(wrap.span(), m.base.items_key_wrap_nonce, items.view(),
                                                             items_key_wrap_aad(BlobForm::V2, m.base.items_key_id)));
    m.group_key_epoch = epoch;
    // Filler of the smallest allowed length, good enough where nobody opens the roster.
    // OwnerRotation::served puts a real sealed roster in its place.
    m.roster_extension = Bytes(kRosterExtensionMinBytes, 0x01);
    return m;
  }

  Rotation() {
    // Each key and id is filled with its own byte, so a swapped key shows up as a failed
    // comparison instead of passing by chance.
    account.fill(0x5a);
    std::fill_n(old_group.data(), 32, uint8_t(0x11));
    std::fill_n(new_group.data(), 32, uint8_t(0x22));
    std::fill_n(old_items.data(), 32, uint8_t(0x33));
    std::fill_n(new_items.data(), 32, uint8_t(0x44));
    old_meta = meta_at(account, 3, old_group, old_items);
    new_meta = meta_at(account, 4, new_group, new_items);
    old_meta_bytes = *encode_vault_meta_gen8(old_meta);
    new_meta_bytes = *encode_vault_meta_gen8(new_meta);
    GroupRosterPayload roster;
    roster.account_number_hash_hex = hex_lower(ByteView(account));
    // The roster still stands at the epoch before the rotation and still lists the removed member.
    // The record builder works out the next state from it: new_epoch comes back as 4 and there is
    // one package, for the remaining member.
    roster.group_key_epoch = 3;
    roster.owner_fingerprint_hex = hex_lower(ByteView(owner.fingerprint().data(), 32));
    roster.members = {roster_member(owner, GroupRosterRole::Owner),
                      roster_member(remaining, GroupRosterRole::Member),
                      roster_member(removed, GroupRosterRole::Member)};
    // The fingerprints come from the keys, so the order in which the members are listed above says
    // nothing about them. Sorting puts them in ascending order of fingerprint.
    std::sort(roster.members.begin(), roster.members.end(),
              [](const auto& x, const auto& y) { return x.fingerprint_hex < y.fingerprint_hex; });
    // These bytes differ from the account's 0x5a, so the two ids passed to the builder are not
    // interchangeable.
    std::array<uint8_t, 16> vault{};
    vault.fill(0x6b);
    records = *build_rotation_records(owner, std::nullopt, std::nullopt, roster,
                                      hex_lower(ByteView(removed.fingerprint().data(), 32)),
                                      std::span<const uint8_t, 32>(new_group.data(), 32), account, vault);
  }
  // The epoch given here is just the label the server puts on the reply. It is independent of the
  // signed content, which is the rotation's package for epoch 4 in every case, so a test can make
  // the two disagree.
  GroupPackageReply package_reply(uint64_t epoch) const {
    return GroupPackageReply{epoch, *encode_signed_envelope(records.packages.at(0))};
  }
};

TEST(MemberRotationPackage, OnlyThePinnedOwnersPackageForThisPersonAndEpochOpens) {
  const Rotation r;
  ASSERT_EQ(r.records.packages.size(), 1u);  // the removed member gets none
  ASSERT_EQ(r.records.new_epoch, 4u);

  auto adopted = open_member_rotation_package(r.owner.public_keys(), 4, r.new_meta, r.remaining, r.package_reply(4));
  ASSERT_TRUE(adopted);
  ASSERT_TRUE(adopted->has_value());
  // The group key comes out of the package, and the items key is then unwrapped from new_meta with
  // it. Checking both shows that the package and the vault.meta belong together.
  EXPECT_TRUE((*adopted)->group_key == r.new_group);
  EXPECT_TRUE((*adopted)->items_key == r.new_items);

  // A package of another epoch is not an error: the caller asks again later.
  auto other_epoch =
      open_member_rotation_package(r.owner.public_keys(), 5, r.new_meta, r.remaining, r.package_reply(4));
  // The result has two layers: an error means the reply was refused, while success with an empty
  // optional means there is nothing to adopt yet.
  ASSERT_TRUE(other_epoch);
  EXPECT_FALSE(other_epoch->has_value());

  // The inputs of one call. Each row of the table departs from the good call above in one input,
  // so a refusal can be put down to that input. The member's own keypair is held by pointer and
  // belongs to the Rotation, which has to outlive the table.
  struct Case {
    const char* name;
    PersonPublicKeys owner;
    const PersonKeypair* own;
    VaultMetaExt meta;
    GroupPackageReply reply;
  };
  GroupPackageReply served_as_wrong_epoch = r.package_reply(4);
  served_as_wrong_epoch.epoch = 3;  // the server claims the old epoch for a new package
  const Case refused[] = {
      {"signed by someone else than the pinned owner", r.removed.public_keys(), &r.remaining, r.new_meta,
       r.package_reply(4)},
      {"the removed member opens the remaining member's package", r.owner.public_keys(), &r.removed, r.new_meta,
       r.package_reply(4)},
      {"items key not wrapped with the package's group key", r.owner.public_keys(), &r.remaining,
       Rotation::meta_at(r.account, 4, r.old_group, r.new_items), r.package_reply(4)},
      {"vault.meta of another account", r.owner.public_keys(), &r.remaining,
       Rotation::meta_at(std::array<uint8_t, 16>{1}, 4, r.new_group, r.new_items), r.package_reply(4)},
      {"not a signed envelope", r.owner.public_keys(), &r.remaining, r.new_meta, GroupPackageReply{4, Bytes{1, 2, 3}}},
  };
  for (const auto& c : refused) {
    auto got = open_member_rotation_package(c.owner, 4, c.meta, *c.own, c.reply);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), E::BadRequest) << c.name;
  }
  // The requested epoch, the vault.meta and the reply's label all say 3, and the signed package
  // alone says 4. That is a refusal, unlike the plain epoch mismatch above, because here the label
  // contradicts what was signed.
  auto mislabelled = open_member_rotation_package(r.owner.public_keys(), 3, r.old_meta, r.remaining,
                                                  served_as_wrong_epoch);
  ASSERT_FALSE(mislabelled);
  EXPECT_EQ(mislabelled.error(), E::BadRequest);
}

// ---------------------------------------------------------------- local files

// A stand-in for the rotation module's re-encryption: every file of "notes"
// whose bytes start with "old:" is rewritten to "new:".
struct StandInRekey {
  // The names of the steps in the order they ran. A step is entered before it can fail, so a
  // failed staging is listed too.
  std::vector<std::string> calls;
  // The bytes of vault.meta as they were when promotion began, or empty if there was no such file.
  // It shows whether the new record was written before or after the files moved.
  std::string meta_at_promotion;
  bool stage_fails = false;
  // The three lambdas keep a pointer to this object, so it has to live for as long as the
  // installed services can be called. The tests install other services, or TearDown clears them,
  // before anything calls them again.
  ItemRekeyServices services() {
    ItemRekeyServices s;
    s.rekey = [this](VaultIo&, const Path& root, std::span<const uint8_t, 16>, const Key32&,
                     const Key32&) -> asio::awaitable<Result<std::vector<StagedFile>, RemovalError>> {
      calls.push_back("rekey");
      std::vector<StagedFile> out;
      // directory_iterator throws on a missing folder. A vault without notes gives an empty list
      // instead.
      if (fs::exists(root / "notes"))
        for (const auto& e : fs::directory_iterator(root / "notes")) {
          std::string text = read_file(e.path());
          // A file that already says "new:" is passed over, which makes a second run harmless:
          // "old:a" becomes "new:a" once, and after that there is nothing left to stage.
          if (text.rfind("old:", 0) == 0) out.push_back({e.path(), bytes_of("new:" + text.substr(4)), false});
        }
      co_return out;
    };
    s.stage = [this](VaultIo&, const std::vector<StagedFile>& items) -> asio::awaitable<Result<void, RemovalError>> {
      calls.push_back("stage");
      if (stage_fails) co_return std::unexpected(RemovalError::Io);
      // The new bytes go to a sibling file, for example a.zuv.rekeytmp, and the original stays as
      // it is until promotion.
      for (const auto& i : items) write_file(i.path.string() + ".rekeytmp", std::string(i.bytes.begin(), i.bytes.end()));
      co_return Result<void, RemovalError>{};
    };
    s.promote = [this](VaultIo&, const std::vector<StagedFile>& items) -> asio::awaitable<Result<void, RemovalError>> {
      // Whether the journal exists is noted at the moment of promotion, because it is gone again
      // by the time the test can look.
      calls.push_back(fs::exists(root_of(items) / ".rekey-journal") ? "promote under journal" : "promote");
      if (fs::exists(root_of(items) / "vault.meta")) meta_at_promotion = read_file(root_of(items) / "vault.meta");
      // The rename replaces the original in one step, so each file holds either its old bytes or
      // its new ones.
      for (const auto& i : items) fs::rename(i.path.string() + ".rekeytmp", i.path);
      co_return Result<void, RemovalError>{};
    };
    return s;
  }
  // Goes up two levels from the first item: root/notes/a.zuv gives root. That holds for a note
  // file, not for a store lying directly in the root, and at(0) throws on an empty list.
  static Path root_of(const std::vector<StagedFile>& items) { return items.at(0).path.parent_path().parent_path(); }
};

// Gives each test a vault folder of its own under a fresh temporary directory, and wraps the call
// under test in rekey(). No services are installed at the start, so a test that installs none runs
// the rotation's own re-encryption.
class MemberRekey : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zuvo-member-rotation-XXXXXX";
    base_ = mkdtemp(tmpl);
    paths_ = std::make_unique<person_test::DirProvider>(base_);
    id_ = *parse_vault_id(std::optional<std::string_view>("0190a1b2-c3d4-7e5f-8a6b-0c1d2e3f4a5b"));
    root_ = *vault_root_for(*paths_, id_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    install_item_rekey_services({});
    fs::remove_all(base_);
  }
  // The member's re-key from the rotation's epoch 3 to `epoch`.
  Result<void, E> rekey(const Rotation& r, uint64_t epoch) {
    // The old side is fixed at the old keys and epoch 3. The vault.meta handed in for the journal
    // is the one of epoch 4 whatever epoch is asked for, so a call for epoch 5 suits a vault with
    // nothing left to move.
    return run(rekey_local_items(local_vault_io(), root_, r.account, r.old_items, r.new_items, r.old_meta.base.vault_id,
                                 GroupTierKey{r.old_group, 3}, r.new_group, epoch, r.new_meta_bytes));
  }
  std::optional<uint64_t> content_epoch() {
    // A read error and a marker that was not written both come back as nullopt, so the tests
    // cannot tell the two apart through this helper.
    auto e = run(read_content_epoch(local_vault_io(), root_));
    return e ? *e : std::nullopt;
  }
  fs::path base_, root_;
  std::unique_ptr<person_test::DirProvider> paths_;
  VaultId id_;
  VaultRuntimeState state_;
};

TEST_F(MemberRekey, LocalFilesMoveThroughTheJournalAndTheContentEpochComesLast) {
  const Rotation r;
  StandInRekey stand_in;
  write_file(root_ / "notes" / "a.zuv", "old:a");
  write_file(root_ / "notes" / "b.zuv", "new:b");  // already under the new key
  install_item_rekey_services(stand_in.services());
  auto done = rekey(r, 4);
  ASSERT_TRUE(done);
  // The journal has to exist before the first file is replaced. Otherwise a stop in the middle of
  // the promotion would leave files under two keys with nothing to say how to finish.
  EXPECT_EQ(stand_in.calls, (std::vector<std::string>{"rekey", "stage", "promote under journal"}));
  EXPECT_EQ(read_file(root_ / "notes" / "a.zuv"), "new:a");
  EXPECT_EQ(read_file(root_ / "notes" / "b.zuv"), "new:b");
  EXPECT_FALSE(fs::exists(root_ / ".rekey-journal"));
  EXPECT_EQ(content_epoch(), 4u);

  // Nothing left to re-key: no journal is written, only the content epoch.
  stand_in.calls.clear();
  ASSERT_TRUE(rekey(r, 5));
  EXPECT_EQ(stand_in.calls, (std::vector<std::string>{"rekey"}));
  EXPECT_EQ(content_epoch(), 5u);
}

TEST_F(MemberRekey, AFailedReEncryptionOrStagingLeavesTheOldEpoch) {
  const Rotation r;
  write_file(root_ / "notes" / "a.zuv", "old:a");
  // The rotation's own re-encryption refuses a note file it cannot name.
  write_file(root_ / "notes" / "not-a-note-id.zuv", "old:x");
  auto refused = rekey(r, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E::Internal);
  // With no content epoch written, a later run can tell that the adoption is still outstanding.
  EXPECT_EQ(content_epoch(), std::nullopt);
  // Leaves a.zuv as the one note, so the second failure comes from the staging alone.
  fs::remove(root_ / "notes" / "not-a-note-id.zuv");

  StandInRekey stand_in;
  stand_in.stage_fails = true;
  install_item_rekey_services(stand_in.services());
  auto failed = rekey(r, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), E::Internal);
  // Covers both attempts: neither the refused re-encryption nor the failed staging touched the
  // original.
  EXPECT_EQ(read_file(root_ / "notes" / "a.zuv"), "old:a");
  EXPECT_FALSE(fs::exists(root_ / ".rekey-journal"));
  EXPECT_EQ(content_epoch(), std::nullopt);
}

// The vault-root stores as a member holds them at epoch 3: the eight
// singletons (each sealed by its own sealer, then brought to the group tier
// as the move into shared form does), the member names and the device
// bindings under the old group key.
struct RootStores {
  // opening() walks this list in order and all() copies it, and the results are compared as
  // vectors. The two stores that both functions append after it have to keep the same order as
  // well.
  static constexpr std::string_view kSingletons[] = {"vault.prefs",      "vault.search",  "vault.attachments",
                                                     "vault.workspace",  "vault.dictionary", "vault.indices",
                                                     "vault.themes",     "vault.graph"};
  // Kept after sealing so that opening() can compare what it reads back with what was put in.
  MemberNameMap names;
  DeviceBindingMap bindings;

  static ByteView text(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

  // Writes all ten stores under the old group key, replacing what is there, so a test can build a
  // second RootStores to put the vault back to the state before the rotation.
  RootStores(const Rotation& r, const fs::path& root) {
    // The old and the new vault.meta share this id, so a re-key changes the key and the epoch but
    // not the id the stores are bound to.
    const AccountHash vault = r.old_meta.base.vault_id;
    const Id16View id = vault.span();
    const Key32 owner = unlock_test::key_of(0x60);
    // Returns the subkey by value. The span taken from it below is valid until the end of the full
    // expression, which is why each call sits inside the seal call that uses it.
    auto sub = [&](SubkeyLabel l) { return derive_subkey_v2(owner.span(), l); };
    attachments::AttachmentCatalog catalog;
    attachments::CatalogEntry entry;
    entry.content_type = "image/png";
    entry.filename = "a.png";
    entry.size = 3;
    entry.version = 1;
    catalog[std::string(64, 'a')] = entry;
    const std::pair<std::string_view, Bytes> owner_tier[] = {
        {"vault.prefs", *prefs::seal_prefs_blob(true, sub(SubkeyLabel::Prefs).span(), vault, prefs::default_prefs())},
        {"vault.search", *search::seal_search_index_blob(sub(SubkeyLabel::SearchIndex).span(), vault, text("idx"))},
        {"vault.attachments",
         *attachments::seal_attachments_catalog(true, sub(SubkeyLabel::AttachmentsCatalog).span(), id, catalog)},
        {"vault.workspace", *seal_sealed_text_blob(kWorkspaceTextKind, sub(SubkeyLabel::SessionState).span(), id,
                                                   text(R"({"tabs":[]})"))},
        {"vault.dictionary",
         *reseal_dictionary_blob(true, sub(SubkeyLabel::PersonalDictionary).span(), id, text("word\n"), 1)},
        {"vault.indices",
         *vault_indices::seal_vault_indices_blob(sub(SubkeyLabel::VaultIndices).span(), vault, text("ind"))},
        {"vault.themes", *themes::seal_custom_themes_blob(true, sub(SubkeyLabel::CustomThemes).span(), id, text("{}"))},
        {"vault.graph", *seal_sealed_text_blob(kGraphLayoutTextKind, sub(SubkeyLabel::GraphLayout).span(), id,
                                               text(R"({"nodes":{}})"))},
    };
    for (const auto& [name, bytes] : owner_tier) {
      // The flag is false here, where the bytes are sealed under the owner key, and true in
      // opening(), where they are already under a group key.
      auto group_tier = vault_migrate::reseal_singletons_b2b(name, bytes, false, owner.span(), r.old_group.span(), vault);
      EXPECT_TRUE(group_tier) << name;
      write_file(root / std::string(name), std::string(group_tier->begin(), group_tier->end()));
    }
    PersonId16 person{};
    person.fill(0x21);
    names[hex_lower(ByteView(person))] = *sign_member_name_entry(r.remaining, person, 2, false, "Rita");
    DeviceId device{};
    device.fill(0x31);
    bindings[hex_lower(ByteView(device))] =
        *sign_device_binding_v1(r.remaining, device, r.remaining.fingerprint(), 1, false);
    // The context is derived from the group key, the vault id and the epoch, so this store opens
    // when all three match. The right key with the wrong epoch is not enough, and a re-key has to
    // seal it again for the new epoch.
    write_sealed(root / "vault.member-names",
                 *seal_member_names_blob(member_names_context(r.old_group.span(), vault, 3).key.span(), vault, 3, names));
    write_sealed(root / "vault.device-bindings",
                 *seal_device_binding_blob(device_binding_context(r.old_group.span(), vault, 3).key.span(), vault, 3,
                                           bindings));
  }
  static void write_sealed(const fs::path& p, const Bytes& b) { write_file(p, std::string(b.begin(), b.end())); }

  // Which of the stores open under `group` at `epoch`, by file name; the
  // maps must come back unchanged.
  std::vector<std::string> opening(const Rotation& r, const fs::path& root, const Key32& group, uint64_t epoch) const {
    const AccountHash vault = r.old_meta.base.vault_id;
    std::vector<std::string> out;
    for (std::string_view name : kSingletons) {
      const Bytes b = bytes_of(read_file(root / std::string(name)));
      // Resealing from a key to the same key serves as the test for opening: it succeeds if the
      // bytes open under that group key. The result is dropped and nothing is written back to the
      // vault.
      if (vault_migrate::reseal_singletons_b2b(name, b, true, group.span(), group.span(), vault))
        out.emplace_back(name);
    }
    auto n = open_member_names_blob(member_names_context(group.span(), vault, epoch).key.span(), vault, epoch,
                                    bytes_of(read_file(root / "vault.member-names")));
    if (n) {
      EXPECT_EQ(*n, names);
      out.emplace_back("vault.member-names");
    }
    auto d = open_device_binding_blob(device_binding_context(group.span(), vault, epoch).key.span(), vault, epoch,
                                      bytes_of(read_file(root / "vault.device-bindings")));
    if (d) {
      EXPECT_EQ(*d, bindings);
      out.emplace_back("vault.device-bindings");
    }
    return out;
  }
  // The full list in the order in which opening() reports it, so equality means that all ten
  // stores opened.
  static std::vector<std::string> all() {
    std::vector<std::string> out(std::begin(kSingletons), std::end(kSingletons));
    out.emplace_back("vault.member-names");
    out.emplace_back("vault.device-bindings");
    return out;
  }
};

TEST_F(MemberRekey, EveryVaultRootStoreMovesToTheNewGroupKeyWithItsContentUnchanged) {
  const Rotation r;
  const RootStores stores(r, root_);
  // Confirms the starting point. Without it, stores that were badly sealed from the beginning
  // could be mistaken for a failure of the re-key.
  ASSERT_EQ(stores.opening(r, root_, r.old_group, 3), RootStores::all());

  ASSERT_TRUE(rekey(r, 4));
  EXPECT_EQ(stores.opening(r, root_, r.new_group, 4), RootStores::all());
  // Success under the new key does not rule out a store that was left behind, so the old key is
  // tried as well and has to open nothing.
  EXPECT_TRUE(stores.opening(r, root_, r.old_group, 3).empty());
  // A leftover sibling would mean that a staged file was not promoted.
  for (const std::string& name : RootStores::all()) EXPECT_FALSE(fs::exists(root_ / (name + ".rekeytmp"))) << name;
  EXPECT_FALSE(fs::exists(root_ / ".rekey-journal"));
  EXPECT_EQ(content_epoch(), 4u);

  // Run again (a stop before the content epoch was written): nothing is
  // staged twice and the stores stay readable.
  ASSERT_TRUE(rekey(r, 4));
  EXPECT_EQ(stores.opening(r, root_, r.new_group, 4), RootStores::all());
}

TEST_F(MemberRekey, AStopAtAnyStepLeavesTheStoresUnderOneKeySetOrFinishable) {
  const Rotation r;
  // A stop while staging: nothing moved, no journal, the old epoch.
  {
    const RootStores stores(r, root_);
    StandInRekey stand_in;
    stand_in.stage_fails = true;
    install_item_rekey_services(stand_in.services());
    ASSERT_FALSE(rekey(r, 4));
    // The staging fails for the whole batch, so all ten stores have to be unchanged, not just the
    // notes.
    EXPECT_EQ(stores.opening(r, root_, r.old_group, 3), RootStores::all());
    EXPECT_FALSE(fs::exists(root_ / ".rekey-journal"));
    EXPECT_EQ(content_epoch(), std::nullopt);
  }
  // A stop after the journal, before any promotion: every store keeps its
  // old bytes with a sibling under the new key, and the journal holds the
  // new vault.meta for the unlock's replay.
  {
    const RootStores stores(r, root_);
    // Just promote is replaced. The rekey and stage members stay unset, so the rotation's own
    // steps run and leave real siblings on disk before the stop.
    ItemRekeyServices s;
    s.promote = [](VaultIo&, const std::vector<StagedFile>&) -> asio::awaitable<Result<void, RemovalError>> {
      co_return std::unexpected(RemovalError::Io);
    };
    install_item_rekey_services(s);
    ASSERT_FALSE(rekey(r, 4));
    EXPECT_EQ(stores.opening(r, root_, r.old_group, 3), RootStores::all());
    EXPECT_EQ(bytes_of(read_file(root_ / ".rekey-journal")), r.new_meta_bytes);
    // Finishes the promotion by hand, one rename per store, to show that the siblings on disk are
    // complete and need no further key work.
    for (const std::string& name : RootStores::all()) {
      ASSERT_TRUE(fs::exists(root_ / (name + ".rekeytmp"))) << name;
      fs::rename(root_ / (name + ".rekeytmp"), root_ / name);
    }
    EXPECT_EQ(stores.opening(r, root_, r.new_group, 4), RootStores::all());

    // A stop part-way through the promotion: the next adoption takes the
    // stores still under the old key and leaves the moved ones.
    install_item_rekey_services({});
    // Puts all ten stores back under the old key. The journal from the stop above is still on
    // disk, so the adoption below starts with it in place.
    const RootStores again(r, root_);
    const std::string moved = "vault.graph";
    // Moves one store from the old group key to the new one by itself, as if the promotion had
    // stopped after its first rename. The other nine stay under the old key.
    auto sealed = vault_migrate::reseal_singletons_b2b(moved, bytes_of(read_file(root_ / moved)), true,
                                                       r.old_group.span(), r.new_group.span(), r.old_meta.base.vault_id);
    ASSERT_TRUE(sealed);
    RootStores::write_sealed(root_ / moved, *sealed);
    ASSERT_TRUE(rekey(r, 4));
    // The store that was moved by hand no longer opens under the old key, so the re-key has to
    // recognise it under the new one and pass over it instead of failing.
    EXPECT_EQ(again.opening(r, root_, r.new_group, 4), RootStores::all());
    EXPECT_EQ(content_epoch(), 4u);
  }
}

TEST_F(MemberRekey, AStoreThatOpensUnderNeitherKeyStopsTheReKeyBeforeAnythingMoves) {
  const Rotation r;
  const RootStores stores(r, root_);
  // Breaks one store out of ten. These bytes open under neither key, so they can be neither
  // re-keyed nor taken as already moved.
  write_file(root_ / "vault.themes", "not a sealed record");
  ASSERT_FALSE(rekey(r, 4));
  std::vector<std::string> expected = RootStores::all();
  std::erase(expected, "vault.themes");
  // The nine intact stores still open under the old key, so the unreadable one was found before
  // any file was replaced. std::erase keeps the order, which the comparison depends on.
  EXPECT_EQ(stores.opening(r, root_, r.old_group, 3), expected);
  EXPECT_FALSE(fs::exists(root_ / ".rekey-journal"));
  EXPECT_EQ(content_epoch(), std::nullopt);
}

// ---------------------------------------------------------------- member unlock

class MemberUnlockAdoption : public MemberRekey {
 protected:
  // What a successful unlock of the member's record yields at epoch 3: the old group key and items
  // key with the member's identity. Set against old_meta the epochs agree, and against new_meta
  // the record is one epoch behind.
  MemberUnlockMaterial material(const Rotation& r) {
    MemberUnlockMaterial m;
    m.person_keypair = r.remaining.copy();
    m.group_key = r.old_group.copy();
    m.items_key = r.old_items.copy();
    m.account_hash = r.account;
    m.person_id.fill(0x21);
    m.slot_value.bytes.fill(0x41);
    m.group_key_epoch = 3;
    return m;
  }
  void write_record(const Rotation& r, const Key32& key) {
    Salt16 salt{};
    salt.fill(0x09);
    MemberUnlockMaterial m = material(r);
    // The list fills the fields by position, so its order has to follow the declaration of
    // MemberUnlockWrite.
    MemberUnlockWrite w{root_, id_, r.account, "pin", salt, key, m.slot_value, m.person_id,
                        r.old_group, r.old_items, r.remaining, 3};
    // A failed ASSERT in a helper returns from the helper but not from the test that called it.
    // The failure is still recorded.
    ASSERT_TRUE(run(write_member_unlock(local_vault_io(), w)));
  }
};

TEST_F(MemberUnlockAdoption, TheSameEpochInstallsTheSlotWithoutAskingAnyone) {
  const Rotation r;
  // An old key file that the adoption is expected to remove, as checked below.
  write_file(root_ / "vault.member-key", "stale");
  PersonContext ctx{*paths_, local_vault_io(), state_};
  Key32 key;
  std::fill_n(key.data(), 32, uint8_t(0x5c));
  MemberPinCredential pin{"pin", {}, key.copy()};
  // No sync state, no person-auth, no endpoint: none is needed.
  auto done = run(adopt_group_rekey_on_member(ctx, std::move(pin), material(r), r.old_meta_bytes, r.old_meta, root_, id_));
  ASSERT_TRUE(done) << sync_command_error_name(done.error());
  EXPECT_FALSE(fs::exists(root_ / "vault.member-key"));
  // The slot holds the old items key, which is the right one here: the record and the vault.meta
  // both stand at epoch 3, so there is nothing to take over.
  auto active = state_.slots.active_vault();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->items_key == r.old_items);
}

TEST_F(MemberUnlockAdoption, ANewerVaultEpochWithoutAPinnedOwnerKeepsTheRecord) {
  const Rotation r;
  Key32 key;
  std::fill_n(key.data(), 32, uint8_t(0x5c));
  write_record(r, key);
  // The record's bytes are kept so that the comparison below catches any rewrite, even one that
  // stores the same keys again.
  const std::string before = read_file(root_ / "vault.member-unlock");
  struct Case {
    const char* name;
    std::optional<std::string> owner_code;
  };
  // An empty code counts as no pinned owner, just like an absent one. Without a pinned owner there
  // is nobody to check the package's signature against.
  const Case cases[] = {{"no owner code", std::nullopt}, {"empty owner code", std::string()}};
  for (const auto& c : cases) {
    SyncState s;
    s.owner_identity_code = c.owner_code;
    ASSERT_TRUE(run(write_sync_state(local_vault_io(), root_, s)));
    PersonContext ctx{*paths_, local_vault_io(), state_};
    // Built anew in each round because the call takes the credential by move.
    MemberPinCredential pin{"pin", {}, key.copy()};
    auto done =
        run(adopt_group_rekey_on_member(ctx, std::move(pin), material(r), r.new_meta_bytes, r.new_meta, root_, id_));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), E::NotEnrolled) << c.name;
    EXPECT_EQ(read_file(root_ / "vault.member-unlock"), before) << c.name;
    // No slot may be installed with the old keys either, since the vault.meta already belongs to
    // the next epoch.
    EXPECT_FALSE(state_.slots.active_vault()) << c.name;
  }
}

// ---------------------------------------------------------------- owner's other device

// Serves one "vault.meta"; nothing else is asked of it here.
class MetaServer final : public SyncTransport {
 public:
  explicit MetaServer(Bytes served) : served_(std::move(served)) {}
  Result<AnswerWithHeaders, TransportError> request_with_headers(HttpMethod, std::string_view, const HeaderList&,
                                                                 ByteView, Bearer) override {
    // Any method and path gets the same 200 answer with the stored bytes. The other two calls fail
    // with a network error, so code that used them would not succeed unnoticed.
    return AnswerWithHeaders{200, {}, served_};
  }
  Result<EventStream, FetchError> open_event_stream(std::string_view, Bearer, std::chrono::milliseconds) override {
    return std::unexpected(FetchError::TransportNetwork);
  }
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod, std::string_view, Bearer, std::string_view,
                                                              size_t, const BodyMaker&) override {
    return std::unexpected(TransportError::Network);
  }

 private:
  Bytes served_;
};

// The owner's vault as this device holds it, and the record the owner's
// other device published after rotating: a new group key wrapped under the
// owner key at the next epoch, the items key re-wrapped, the roster sealed
// under the new group key.
struct OwnerRotation {
  PersonKeypair owner = unlock_test::test_keypair(1);
  unlock_test::WrittenVault vault = unlock_test::write_vault(unlock_test::Gen::ZUV8, "pw");
  Key32 new_group = unlock_test::key_of(0x70), new_items = unlock_test::key_of(0x71);
  // The device's own vault.meta in parsed form, from which served() takes the id and the epoch it
  // builds on.
  VaultMetaExt local;

  OwnerRotation() { local = *parse_vault_meta_ext(vault.meta); }
  // The two parameters choose the key that wraps the new group key and the key that seals the
  // roster. Passing the root key and the new group key gives a good record, and changing one of
  // them gives a record that is wrong in that place alone.
  Bytes served(const Key32& wrapped_under, const Key32& roster_under) const {
    VaultMetaExt next = Rotation::meta_at(local.base.vault_id.bytes, local.group_key_epoch + 1, new_group, new_items);
    // Takes over this device's base and with it drops the items key wrap that meta_at made, so the
    // items key is wrapped again below. The epoch lies outside the base and stays one above the
    // local one.
    next.base = local.base;
    Key32 items_wrap = derive_subkey_v2(new_group.span(), SubkeyLabel::ItemsKeyWrap);
    next.base.items_key_wrap = unlock_test::sealed32(*aead_seal(items_wrap.span(), next.base.items_key_wrap_nonce,
                                                                new_items.view(),
                                                                items_key_wrap_aad(BlobForm::V2, next.base.items_key_id)));
    next.group_key_wrap_nonce = unlock_test::nonce_of(0x19);
    Key32 gk_wrap = derive_subkey_v2_named(wrapped_under.span(), labels::kSubkeyGroupKeyWrap);
    // The associated data binds the wrap to the epoch and the vault id, so the wrap does not open
    // when it is presented for another epoch or vault.
    next.group_key_wrap = unlock_test::sealed32(*aead_seal(gk_wrap.span(), next.group_key_wrap_nonce, new_group.view(),
                                                           group_key_wrap_aad(next.group_key_epoch,
                                                                              next.base.vault_id.span())));
    GroupRosterPayload roster;
    roster.account_number_hash_hex = hex_lower(next.base.vault_id.span());
    // The epoch appears in the roster itself, in its sealing and in the vault.meta around it, and
    // all three take the same value here.
    roster.group_key_epoch = next.group_key_epoch;
    roster.owner_fingerprint_hex = hex_lower(ByteView(owner.fingerprint().data(), 32));
    roster.members = {roster_member(owner, GroupRosterRole::Owner)};
    Nonce24 nonce = unlock_test::nonce_of(0x24);
    next.roster_extension = *seal_group_roster_blob(roster_under.span(), next.base.vault_id.span(),
                                                    next.group_key_epoch, nonce, *sign_group_roster_v1(owner, roster));
    return *encode_vault_meta_gen8(next);
  }
};

TEST_F(MemberRekey, TheOwnersOtherDeviceTakesARotationItsOwnerKeyOpens) {
  OwnerRotation o;
  // The cycle's meta phase leaves a newer epoch to the rotation's adoption
  // and writes nothing, on an owner's device and on a member's.
  for (bool owner_device : {true, false}) {
    SCOPED_TRACE(owner_device ? "owner" : "member");
    write_file(root_ / "vault.meta", std::string(o.vault.meta.begin(), o.vault.meta.end()));
    SyncState working;
    // One entry in the sync state, so that a reset of the blobs would be visible. It has to
    // survive, because the newer epoch is left to the rotation's adoption.
    working.blobs["ab"] = BlobSyncState{};
    MetaServer server(o.served(o.vault.root_key, o.new_group));
    // The owner key is a null pointer on a member's device, which holds the group key alone. Both
    // devices have to arrive at the same answer.
    auto result = run(adopt_vault_meta(local_vault_io(), root_, server, "token", working, true,
                                       owner_device ? &o.vault.root_key : nullptr, &*o.vault.group_key, nullptr));
    EXPECT_EQ(result, MetaAdoption::NewerEpoch);
    EXPECT_EQ(bytes_of(read_file(root_ / "vault.meta")), o.vault.meta);
    EXPECT_FALSE(working.blobs.empty());
  }

  struct Case {
    const char* name;
    Bytes served;
    RotationCatchUp result;
  };
  // The two refused records come first because the accepted one changes the files and the slot for
  // good. After it, the expectation of an unchanged vault would no longer hold.
  const Case cases[] = {
      {"wrapped under another key", o.served(unlock_test::key_of(0x55), o.new_group), RotationCatchUp::Held},
      {"a roster the new key does not open", o.served(o.vault.root_key, *o.vault.group_key), RotationCatchUp::Held},
      {"wrapped under this owner key", o.served(o.vault.root_key, o.new_group), RotationCatchUp::Adopted},
  };
  write_file(root_ / "notes" / "a.zuv", "old:a");
  UnlockedSlot slot;
  slot.items_key = o.vault.items_key.copy();
  slot.owner_key = o.vault.root_key.copy();
  slot.group_key = o.vault.group_key->copy();
  // The slot has to be in place first: take_owner_rotation is given no keys, just the state, and
  // needs the current owner key to open the new group key's wrap.
  run(state_.install_unlocked_slot(id_, std::move(slot)));
  StandInRekey stand_in;
  install_item_rekey_services(stand_in.services());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each round, so the accepted case is compared with its own steps alone.
    stand_in.calls.clear();
    EXPECT_EQ(run(take_owner_rotation(*paths_, local_vault_io(), state_, c.served)), c.result);
    const bool taken = c.result == RotationCatchUp::Adopted;
    // vault.meta is written once the files are under the new keys.
    EXPECT_EQ(bytes_of(read_file(root_ / "vault.meta")), taken ? c.served : o.vault.meta);
    EXPECT_EQ(read_file(root_ / "notes" / "a.zuv"), taken ? "new:a" : "old:a");
    if (taken) {
      EXPECT_EQ(stand_in.calls, (std::vector<std::string>{"rekey", "stage", "promote under journal"}));
      // At promotion the old vault.meta was still in place. A stop there leaves the old record
      // beside the journal, and the new one is not announced before the files can be read with its
      // keys.
      EXPECT_EQ(bytes_of(stand_in.meta_at_promotion), o.vault.meta);
    }
  }
  auto active = state_.slots.active_vault();
  ASSERT_TRUE(active && active->group_key);
  // The unlocked slot in memory has to change along with the files, or the running session would
  // go on with keys that no longer open them.
  EXPECT_TRUE(*active->group_key == o.new_group);
  EXPECT_TRUE(active->items_key == o.new_items);
  EXPECT_FALSE(fs::exists(root_ / ".rekey-journal"));
  EXPECT_EQ(content_epoch(), o.local.group_key_epoch + 1);
  stand_in.calls.clear();
  run(follow_owner_rotation(*paths_, local_vault_io(), state_));
  EXPECT_TRUE(stand_in.calls.empty());  // the keys already match
}

}  // namespace
}  // namespace zuvo::sync
