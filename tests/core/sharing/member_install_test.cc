// Installing a member vault: what each failing step leaves behind (nothing
// up to the unlock password; the folder with its records from the sync
// state on, since the claim stands), and the Unlocked slot with the
// member's identity when every step passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/faulty_io.h"
#include "../support/test_support.h"
#include "../unlock/unlock_fixtures.h"
#include "core/person/person_vault.h"
#include "core/plugins/sync/membership/member_vault.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using test_support::FaultyIo;
using test_support::run;
using E = SyncCommandError;


class MemberInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::set_person_phrase_kdf_for_testing(KdfParams{kKdfMinMemoryKib, 1, 1, 0x13});
    char tmpl[] = "/tmp/zuvo-member-install-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a string literal.
    base_ = mkdtemp(tmpl);
    paths_ = std::make_unique<person_test::DirProvider>(base_);
    meta_.base.kdf = KdfParams{kKdfMinMemoryKib, 1, 1, 0x13};
    meta_.base.items_key_id.bytes.fill(0x41);
    // The callback holds this fixture by pointer, so TearDown must remove it before the fixture is
    // gone.
    install_member_password_store([this](const MemberPasswordRequest& r) -> asio::awaitable<bool> {
      stored_for_ = r.vault_id;
      co_return password_stored_;
    });
  }
  void TearDown() override {
    install_member_password_store(nullptr);
    detail::set_person_phrase_kdf_for_testing(std::nullopt);
    fs::remove_all(base_);
  }
  // Group key and items key start with different bytes, 1 and 2, so a test can see which one ended
  // up in the slot. The account text mixes capitals and small letters to show whether its case is
  // kept.
  InstallRequest request(uint64_t generation) {
    InstallRequest r{Bytes{9, 9}, std::nullopt, "ABab" + std::string(28, '0'), Bytes{'Z', 'U', 'V', '8'}, meta_,
                     "owner-code", SecretBytes(std::string_view("phrase")), SecretBytes(std::string_view("pw")),
                     generation, {}, 2, Key32{}, Key32{}, PersonId{}, unlock_test::test_keypair(5)};
    r.account_hash.fill(0xab);
    r.group_key.data()[0] = 1;
    r.items_key.data()[0] = 2;
    r.person_id.fill(0x33);
    return r;
  }
  // Before the first installation there is no "vaults" folder at all, which counts as zero.
  size_t vault_dirs() const {
    size_t n = 0;
    if (fs::exists(base_ / "vaults"))
      for (const auto& e : fs::directory_iterator(base_ / "vaults")) n += e.is_directory();
    return n;
  }
  // Each call gets a fresh context, but all share state_, so the slots and the person session
  // carry over between calls in one test.
  Result<VaultId, E> install(VaultIo& io, uint64_t generation) {
    PersonContext ctx{*paths_, io, state_};
    return run(install_member_vault(ctx, request(generation)));
  }
  fs::path base_;
  std::unique_ptr<person_test::DirProvider> paths_;
  VaultMetaExt meta_;
  VaultRuntimeState state_;
  bool password_stored_ = true;
  std::optional<VaultId> stored_for_;
};

TEST_F(MemberInstall, FailuresUpToTheUnlockPasswordLeaveNoFolder) {
  struct Case {
    const char* name;
    std::string failing_file;  // whose write fails; empty: the password store refuses
  };
  const Case cases[] = {{"vault.meta", "vault.meta"}, {"password", ""}};
  for (const auto& c : cases) {
    FaultyIo io;
    io.fail_write = [&](const Path& p) -> std::optional<IoFailureKind> {
      // Matching the start of the name also catches a write that goes to a longer name beginning
      // with it.
      if (!c.failing_file.empty() && p.filename().string().starts_with(c.failing_file)) return IoFailureKind::Other;
      return std::nullopt;
    };
    // In the password case no write fails; the store refuses instead.
    password_stored_ = !c.failing_file.empty();
    EXPECT_EQ(install(io, state_.person.generation()).error(), E::Internal) << c.name;
    EXPECT_EQ(vault_dirs(), 0u) << c.name;
  }
  // A failed installation must not leave a vault active in memory either.
  EXPECT_FALSE(state_.slots.active_id());
}

TEST_F(MemberInstall, FromTheSyncStateOnTheFolderStays) {
  for (const std::string& failing : {std::string("sync-state.json"), std::string(kSyncTokenFileName)}) {
    FaultyIo io;
    io.fail_write = [&](const Path& p) -> std::optional<IoFailureKind> {
      if (p.filename().string().starts_with(failing)) return IoFailureKind::NoSpace;
      return std::nullopt;
    };
    EXPECT_EQ(install(io, state_.person.generation()).error(), E::Internal) << failing;
    ASSERT_EQ(vault_dirs(), 1u) << failing;
    // The vault.meta is already there when the sync state fails, so it is written earlier.
    EXPECT_TRUE(fs::exists(fs::directory_iterator(base_ / "vaults")->path() / "vault.meta")) << failing;
    // Cleared so that the next round again expects exactly one folder.
    fs::remove_all(base_ / "vaults");
  }

  // A person session that moved meanwhile: the slot is refused, the folder
  // with its sync state and token stays for the password to open later.
  EXPECT_EQ(install(local_vault_io(), state_.person.generation() + 1).error(), E::Transport);
  ASSERT_EQ(vault_dirs(), 1u);
  const fs::path root = fs::directory_iterator(base_ / "vaults")->path();
  // A load that fails and a token that is absent both become nullopt here, so the check passes
  // only if a token was really read.
  EXPECT_TRUE(run(load_sync_token(local_vault_io(), root)).value_or(std::nullopt));
  EXPECT_FALSE(state_.slots.active_id());
}

TEST_F(MemberInstall, AWholeInstallationUnlocksTheVaultAsTheMember) {
  auto id = install(local_vault_io(), state_.person.generation());
  ASSERT_TRUE(id);
  // The password was stored under the same id that the caller gets back; under another it would
  // not be found for this vault.
  EXPECT_EQ(stored_for_, *id);
  EXPECT_EQ(state_.slots.active_id(), *id);
  auto active = state_.slots.active_vault();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->group_only());
  // 2 marks the items key of the request; a 1 would mean the group key had taken its place.
  EXPECT_EQ(active->items_key.data()[0], 2);
  // The slot carries the items key id from the parsed metadata, filled with 0x41 in SetUp, and not
  // the new local vault id.
  EXPECT_EQ(active->meta_vault_id, meta_.base.items_key_id);
  EXPECT_EQ(state_.person.status(), std::optional<PersonId>(request(0).person_id));
  const fs::path root = vault_root_for_id(base_, *id);
  auto s = run(load_sync_state(local_vault_io(), root));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->account_hash_hex, "ABab" + std::string(28, '0'));  // as given, case kept
  EXPECT_EQ(s->owner_identity_code, "owner-code");
  ASSERT_TRUE(s->device_id_hex);
  // The request holds no device id, so the installation makes one itself; it must parse as 16
  // bytes of hex.
  EXPECT_TRUE(parse_hex_16(*s->device_id_hex));
  EXPECT_EQ(run(load_sync_token(local_vault_io(), root)).value_or(std::nullopt), (Bytes{9, 9}));
  std::ifstream meta(root / "vault.meta", std::ios::binary);
  // The file holds the request's raw bytes unchanged, not a new serialisation of the parsed
  // metadata passed beside them.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(meta)), std::istreambuf_iterator<char>()), "ZUV8");
}

}  // namespace
}  // namespace zuvo::sync
