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
#include "core/plugins/sync/cycle.h"
#include "core/plugins/sync/markers.h"
#include "core/plugins/sync/member_rotation.h"
#include "core/plugins/sync/member_unlock.h"
#include "core/plugins/sync/person_account.h"
#include "core/plugins/sync/sync_state.h"
#include "protocol/group_package.h"
#include "protocol/group_records.h"
#include "protocol/hex.h"
#include "protocol/context_labels.h"
#include "protocol/subkey.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using test_support::run;
using E = SyncCommandError;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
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

  static VaultMetaExt meta_at(const std::array<uint8_t, 16>& account, uint64_t epoch, const Key32& group,
                              const Key32& items) {
    VaultMetaExt m;
    m.base.vault_id.bytes = account;
    m.base.kdf = unlock_test::smallest_kdf();
    m.base.items_key_id.bytes.fill(0x41);
    m.base.items_key_wrap_nonce = unlock_test::nonce_of(uint8_t(epoch));
    Key32 wrap = derive_subkey_v2(group.span(), SubkeyLabel::ItemsKeyWrap);
    m.base.items_key_wrap = unlock_test::sealed32(*aead_seal(wrap.span(), m.base.items_key_wrap_nonce, items.view(),
                                                             items_key_wrap_aad(BlobForm::V2, m.base.items_key_id)));
    m.group_key_epoch = epoch;
    m.roster_extension = Bytes(kRosterExtensionMinBytes, 0x01);
    return m;
  }

  Rotation() {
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
    roster.group_key_epoch = 3;
    roster.owner_fingerprint_hex = hex_lower(ByteView(owner.fingerprint().data(), 32));
    roster.members = {roster_member(owner, GroupRosterRole::Owner),
                      roster_member(remaining, GroupRosterRole::Member),
                      roster_member(removed, GroupRosterRole::Member)};
    std::sort(roster.members.begin(), roster.members.end(),
              [](const auto& x, const auto& y) { return x.fingerprint_hex < y.fingerprint_hex; });
    std::array<uint8_t, 16> vault{};
    vault.fill(0x6b);
    records = *build_rotation_records(owner, std::nullopt, std::nullopt, roster,
                                      hex_lower(ByteView(removed.fingerprint().data(), 32)),
                                      std::span<const uint8_t, 32>(new_group.data(), 32), account, vault);
  }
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
  EXPECT_TRUE((*adopted)->group_key == r.new_group);
  EXPECT_TRUE((*adopted)->items_key == r.new_items);

  // A package of another epoch is not an error: the caller asks again later.
  auto other_epoch =
      open_member_rotation_package(r.owner.public_keys(), 5, r.new_meta, r.remaining, r.package_reply(4));
  ASSERT_TRUE(other_epoch);
  EXPECT_FALSE(other_epoch->has_value());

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
  auto mislabelled = open_member_rotation_package(r.owner.public_keys(), 3, r.old_meta, r.remaining,
                                                  served_as_wrong_epoch);
  ASSERT_FALSE(mislabelled);
  EXPECT_EQ(mislabelled.error(), E::BadRequest);
}

// ---------------------------------------------------------------- local files

// A stand-in for the rotation module's re-encryption: every file of "notes"
// whose bytes start with "old:" is rewritten to "new:".
struct StandInRekey {
  std::vector<std::string> calls;
  bool stage_fails = false;
  ItemRekeyServices services() {
    ItemRekeyServices s;
    s.rekey = [this](VaultIo&, Path root, std::array<uint8_t, 16>, const Key32&,
                     const Key32&) -> asio::awaitable<Result<std::vector<RekeyedItem>, uint8_t>> {
      calls.push_back("rekey");
      std::vector<RekeyedItem> out;
      if (fs::exists(root / "notes"))
        for (const auto& e : fs::directory_iterator(root / "notes")) {
          std::string text = read_file(e.path());
          if (text.rfind("old:", 0) == 0) out.push_back({e.path(), bytes_of("new:" + text.substr(4))});
        }
      co_return out;
    };
    s.stage = [this](VaultIo&, const std::vector<RekeyedItem>& items) -> asio::awaitable<bool> {
      calls.push_back("stage");
      if (stage_fails) co_return false;
      for (const auto& i : items) write_file(i.path.string() + ".rekeytmp", std::string(i.bytes.begin(), i.bytes.end()));
      co_return true;
    };
    s.promote = [this](VaultIo&, const std::vector<RekeyedItem>& items) -> asio::awaitable<bool> {
      calls.push_back(fs::exists(root_of(items) / ".rekey-journal") ? "promote under journal" : "promote");
      for (const auto& i : items) fs::rename(i.path.string() + ".rekeytmp", i.path);
      co_return true;
    };
    return s;
  }
  static Path root_of(const std::vector<RekeyedItem>& items) { return items.at(0).path.parent_path().parent_path(); }
};

class MemberRekey : public ::testing::Test {
 protected:
  void SetUp() override {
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
  std::optional<uint64_t> content_epoch() {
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
  auto done = run(rekey_local_items(local_vault_io(), root_, r.account, r.old_items, r.new_items, 4, r.new_meta_bytes));
  ASSERT_TRUE(done);
  EXPECT_EQ(stand_in.calls, (std::vector<std::string>{"rekey", "stage", "promote under journal"}));
  EXPECT_EQ(read_file(root_ / "notes" / "a.zuv"), "new:a");
  EXPECT_EQ(read_file(root_ / "notes" / "b.zuv"), "new:b");
  EXPECT_FALSE(fs::exists(root_ / ".rekey-journal"));
  EXPECT_EQ(content_epoch(), 4u);

  // Nothing left to re-key: no journal is written, only the content epoch.
  stand_in.calls.clear();
  ASSERT_TRUE(run(rekey_local_items(local_vault_io(), root_, r.account, r.old_items, r.new_items, 5, r.new_meta_bytes)));
  EXPECT_EQ(stand_in.calls, (std::vector<std::string>{"rekey"}));
  EXPECT_EQ(content_epoch(), 5u);
}

TEST_F(MemberRekey, AFailedStagingOrNoReEncryptionLeavesTheOldEpoch) {
  const Rotation r;
  write_file(root_ / "notes" / "a.zuv", "old:a");
  auto missing = run(rekey_local_items(local_vault_io(), root_, r.account, r.old_items, r.new_items, 4, r.new_meta_bytes));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), E::Internal);

  StandInRekey stand_in;
  stand_in.stage_fails = true;
  install_item_rekey_services(stand_in.services());
  auto failed = run(rekey_local_items(local_vault_io(), root_, r.account, r.old_items, r.new_items, 4, r.new_meta_bytes));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), E::Internal);
  EXPECT_EQ(read_file(root_ / "notes" / "a.zuv"), "old:a");
  EXPECT_FALSE(fs::exists(root_ / ".rekey-journal"));
  EXPECT_EQ(content_epoch(), std::nullopt);
}

// ---------------------------------------------------------------- member unlock

class MemberUnlockAdoption : public MemberRekey {
 protected:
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
    MemberUnlockWrite w{root_, id_, r.account, "pin", salt, key, m.slot_value, m.person_id,
                        r.old_group, r.old_items, r.remaining, 3};
    ASSERT_TRUE(run(write_member_unlock(local_vault_io(), w)));
  }
};

TEST_F(MemberUnlockAdoption, TheSameEpochInstallsTheSlotWithoutAskingAnyone) {
  const Rotation r;
  write_file(root_ / "vault.member-key", "stale");
  PersonContext ctx{*paths_, local_vault_io(), state_};
  Key32 key;
  std::fill_n(key.data(), 32, uint8_t(0x5c));
  MemberPinCredential pin{"pin", {}, key.copy()};
  // No sync state, no person-auth, no endpoint: none is needed.
  auto done = run(adopt_group_rekey_on_member(ctx, std::move(pin), material(r), r.old_meta_bytes, r.old_meta, root_, id_));
  ASSERT_TRUE(done) << sync_command_error_name(done.error());
  EXPECT_FALSE(fs::exists(root_ / "vault.member-key"));
  auto active = state_.slots.active_vault();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->items_key == r.old_items);
}

TEST_F(MemberUnlockAdoption, ANewerVaultEpochWithoutAPinnedOwnerKeepsTheRecord) {
  const Rotation r;
  Key32 key;
  std::fill_n(key.data(), 32, uint8_t(0x5c));
  write_record(r, key);
  const std::string before = read_file(root_ / "vault.member-unlock");
  struct Case {
    const char* name;
    std::optional<std::string> owner_code;
  };
  const Case cases[] = {{"no owner code", std::nullopt}, {"empty owner code", std::string()}};
  for (const auto& c : cases) {
    SyncState s;
    s.owner_identity_code = c.owner_code;
    ASSERT_TRUE(run(write_sync_state(local_vault_io(), root_, s)));
    PersonContext ctx{*paths_, local_vault_io(), state_};
    MemberPinCredential pin{"pin", {}, key.copy()};
    auto done =
        run(adopt_group_rekey_on_member(ctx, std::move(pin), material(r), r.new_meta_bytes, r.new_meta, root_, id_));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), E::NotEnrolled) << c.name;
    EXPECT_EQ(read_file(root_ / "vault.member-unlock"), before) << c.name;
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
  VaultMetaExt local;

  OwnerRotation() { local = *parse_vault_meta_ext(vault.meta); }
  Bytes served(const Key32& wrapped_under, const Key32& roster_under) const {
    VaultMetaExt next = Rotation::meta_at(local.base.vault_id.bytes, local.group_key_epoch + 1, new_group, new_items);
    next.base = local.base;
    Key32 items_wrap = derive_subkey_v2(new_group.span(), SubkeyLabel::ItemsKeyWrap);
    next.base.items_key_wrap = unlock_test::sealed32(*aead_seal(items_wrap.span(), next.base.items_key_wrap_nonce,
                                                                new_items.view(),
                                                                items_key_wrap_aad(BlobForm::V2, next.base.items_key_id)));
    next.group_key_wrap_nonce = unlock_test::nonce_of(0x19);
    Key32 gk_wrap = derive_subkey_v2_named(wrapped_under.span(), labels::kSubkeyGroupKeyWrap);
    next.group_key_wrap = unlock_test::sealed32(*aead_seal(gk_wrap.span(), next.group_key_wrap_nonce, new_group.view(),
                                                           group_key_wrap_aad(next.group_key_epoch,
                                                                              next.base.vault_id.span())));
    GroupRosterPayload roster;
    roster.account_number_hash_hex = hex_lower(next.base.vault_id.span());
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
  write_file(root_ / "vault.meta", std::string(o.vault.meta.begin(), o.vault.meta.end()));
  struct Case {
    const char* name;
    Bytes served;
    bool owner_device;
    MetaAdoption result;
  };
  const Case cases[] = {
      {"wrapped under this owner key", o.served(o.vault.root_key, o.new_group), true, MetaAdoption::Adopted},
      {"wrapped under another key", o.served(unlock_test::key_of(0x55), o.new_group), true, MetaAdoption::NotAdopted},
      {"a roster the new key does not open", o.served(o.vault.root_key, *o.vault.group_key), true,
       MetaAdoption::NotAdopted},
      {"a member's device waits for its package", o.served(o.vault.root_key, o.new_group), false,
       MetaAdoption::NotAdopted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root_ / "vault.meta", std::string(o.vault.meta.begin(), o.vault.meta.end()));
    SyncState working;
    working.blobs["ab"] = BlobSyncState{};
    MetaServer server(c.served);
    auto result = run(adopt_vault_meta(local_vault_io(), root_, server, "token", working, true,
                                       c.owner_device ? &o.vault.root_key : nullptr, &*o.vault.group_key, nullptr));
    EXPECT_EQ(result, c.result);
    const bool taken = c.result == MetaAdoption::Adopted;
    EXPECT_EQ(bytes_of(read_file(root_ / "vault.meta")), taken ? c.served : o.vault.meta);
    EXPECT_EQ(working.blobs.empty(), taken);
    if (taken) {
      EXPECT_EQ(working.meta_baseline_hex, sha256_hex(c.served));
    }
  }

  // The cycle's end then brings the slot and the local files to the new keys.
  const Bytes adopted = o.served(o.vault.root_key, o.new_group);
  write_file(root_ / "vault.meta", std::string(adopted.begin(), adopted.end()));
  write_file(root_ / "notes" / "a.zuv", "old:a");
  UnlockedSlot slot;
  slot.items_key = o.vault.items_key.copy();
  slot.owner_key = o.vault.root_key.copy();
  slot.group_key = o.vault.group_key->copy();
  run(state_.install_unlocked_slot(id_, std::move(slot)));
  StandInRekey stand_in;
  install_item_rekey_services(stand_in.services());
  run(follow_owner_rotation(*paths_, local_vault_io(), state_));
  auto active = state_.slots.active_vault();
  ASSERT_TRUE(active && active->group_key);
  EXPECT_TRUE(*active->group_key == o.new_group);
  EXPECT_TRUE(active->items_key == o.new_items);
  EXPECT_EQ(read_file(root_ / "notes" / "a.zuv"), "new:a");
  EXPECT_EQ(content_epoch(), o.local.group_key_epoch + 1);
  stand_in.calls.clear();
  run(follow_owner_rotation(*paths_, local_vault_io(), state_));
  EXPECT_TRUE(stand_in.calls.empty());  // the keys already match
}

}  // namespace
}  // namespace zuvo::sync
