// A member's device of a shared account vault that lost its vault token
// logs in again in its next cycle, through zuvo_headless against
// zuvo_test_server: the owner O enrols a vault, makes it shared and
// invites M; M's device, whose token file is gone, takes a new token as
// the member it is and syncs; once O removed M, the same device gets none.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::synccycle_test {
namespace {

const std::vector<std::string> kCheap = {"ZUVO_TEST_PERSON_KDF=cheap"};
const std::string kMemberPassword = "member password 12";

struct PersonOn {
  std::string phrase, person_id, code;
};

class MemberLogin : public TwoDevices {
 protected:
  void TearDown() override {
    m_.reset();
    TwoDevices::TearDown();
  }
  PersonOn register_person(Device& d) {
    PersonOn p;
    json made = d.ok("sync|sync_person_setup");
    p.phrase = made.value("phrase", "");
    p.person_id = made.value("person_id_hex", "");
    p.code = made.value("identity_code", "");
    json registered = d.ok("sync|sync_person_register", {{"phrase", p.phrase}});
    EXPECT_EQ(registered["approved"], true) << registered.dump();
    if (d.ok("sync|sync_person_status")["identity_unlocked"] != true)
      d.ok("sync|sync_person_unlock", {{"phrase", p.phrase}});
    return p;
  }
  // O's enrolled vault, made shared; M accepted O's invite and synced.
  void share_with_m() {
    enrol_a(kCheap);
    ASSERT_FALSE(HasFatalFailure());
    owner_ = register_person(*a_);
    a_->ok("sync|sync_start_b2b_migration", {{"ownerDisplayName", "Olive"}});
    EXPECT_EQ(a_->sync()["state"], "idle");

    m_ = std::make_unique<Device>(dir_ / "m", kCheap);
    m_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    member_ = register_person(*m_);
    json invited = a_->call("sync|sync_person_create_invite",
                            {{"recipientCode", member_.code}, {"vaultLabel", "shared"}, {"createdAtSecs", 1700000000}});
    ASSERT_TRUE(invited.contains("ok")) << invited.dump();
    m_fp_ = invited["ok"].value("member_fingerprint_hex", "");
    EXPECT_EQ(a_->sync()["state"], "idle");
    json accepted = m_->call("sync|sync_person_accept_invite",
                             {{"inviteIdHex", m_->ok("sync|sync_person_list_invites")[0]["invite_id_hex"]},
                              {"ownerCode", owner_.code},
                              {"phrase", member_.phrase},
                              {"password", kMemberPassword}});
    ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
    m_vault_ = accepted["ok"].value("vault_id", "");
    EXPECT_EQ(m_->sync()["state"], "idle");
  }
  fs::path m_token() const { return m_->vault(m_vault_) / "sync-token"; }

  std::unique_ptr<Device> m_;
  PersonOn owner_, member_;
  std::string m_vault_, m_fp_;
};

TEST_F(MemberLogin, AMemberWithoutAVaultTokenLogsInAgainAndSyncsUntilRemoved) {
  share_with_m();
  ASSERT_FALSE(HasFatalFailure());
  // The member's copy syncs on a vault token of its own: no namespace.
  const std::string meta = sync_test::read_text(m_->vault(m_vault_) / "vault.meta");
  ASSERT_EQ(read_vault_meta_generation(Bytes(meta.begin(), meta.end())), VaultMetaGeneration::Zuv6);
  const json m_state = json::parse(sync_test::read_text(m_->vault(m_vault_) / "sync-state.json"));
  ASSERT_TRUE(!m_state.contains("namespace_hex") || m_state["namespace_hex"].is_null()) << m_state.dump();
  ASSERT_TRUE(fs::exists(m_token()));
  const std::string first_token = sync_test::read_text(m_token());

  // The token file removed: the next cycle logs in, stores the new token
  // and syncs both ways.
  const std::string from_o = a_->create("# From O\n\nwritten after the share\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  ASSERT_TRUE(fs::remove(m_token()));
  json synced = m_->sync();
  EXPECT_EQ(synced["state"], "idle") << synced.dump();
  EXPECT_EQ(m_->read(from_o), "# From O\n\nwritten after the share\n");
  ASSERT_TRUE(fs::exists(m_token()));
  EXPECT_NE(sync_test::read_text(m_token()), first_token);
  const std::string from_m = m_->create("# From M\n\nwritten on the new token\n");
  EXPECT_EQ(m_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(from_m), "# From M\n\nwritten on the new token\n");

  // Removed from the vault, the member's device gets no token: its cycle
  // does not run and no token file comes back.
  ASSERT_FALSE(m_fp_.empty());
  ASSERT_EQ(a_->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  EXPECT_EQ(a_->sync()["state"], "idle");
  ASSERT_TRUE(fs::remove(m_token()));
  json refused = m_->sync();
  EXPECT_NE(refused["state"], "idle") << refused.dump();
  EXPECT_FALSE(fs::exists(m_token()));
}

}  // namespace
}  // namespace zuvo::synccycle_test
