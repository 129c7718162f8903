// An invite acceptance cut once the server has taken the claim: M killed
// while the server holds back the claim's answer or the vault.meta after
// it, the claim's answer lost, a server error. M's vault listing names the
// vault yet offers no folder M could not open; M accepts once more: the
// acceptance completes, M holds one vault, opened, and reads O's notes.
#include <chrono>
#include <thread>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

enum class At { Claim, VaultMeta };
struct AcceptCut {
  const char* name;
  At at;
  json action;       // the fault rule's action on that request
  bool kill = false;  // held back; M dies once the server has it
  std::string kind;   // the acceptance's answer when not killed
};

void PrintTo(const AcceptCut& c, std::ostream* os) { *os << c.name; }

class AcceptanceCut : public SharedVault, public ::testing::WithParamInterface<AcceptCut> {};

TEST_P(AcceptanceCut, OneRetryCompletesTheAcceptanceInOneVault) {
  const AcceptCut& c = GetParam();
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  owner_vault(o_, ns);
  const std::string note = o_.device->create("# Shared\n\nthe owner's line\n");
  o_.device->sync();
  ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
  o_.device->sync();
  const std::string invite_id = m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];

  json rule = c.at == At::Claim
                  ? json{{"method", "POST"}, {"path", "/b2b/invites/" + invite_id + "/claim"}}
                  : json{{"method", "GET"}, {"path", "/vault.meta"}, {"query_contains", ns}, {"bearer", false}};
  rule.update(c.action);
  json added = server_->control(sync::HttpMethod::Post, "/faults", rule);
  ASSERT_TRUE(added.is_object()) << rule.dump();
  if (c.kill) {
    m_.device->post("sync|sync_person_accept_invite", {{"inviteIdHex", invite_id},
                                                       {"ownerCode", o_.code},
                                                       {"phrase", m_.phrase},
                                                       {"password", kMemberPassword}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < deadline) {
      json rules = server_->control(sync::HttpMethod::Get, "/faults");
      held = rules.is_object() && !rules["rules"].empty() && rules["rules"][0].value("hits", 0) > 0;
      if (held && c.at == At::Claim) {
        held = false;
        for (const auto& i : o_.device->ok("sync|sync_list_vault_invites")) held = held || i["claimed"] == true;
      }
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(held) << "the acceptance never reached its cut";
    ASSERT_TRUE(m_.device->kill9());
    m_.device = std::make_unique<Device>(dir_ / "m", kCheap);
  } else {
    EXPECT_EQ(kind(accept(m_, invite_id, o_.code)), c.kind);
  }
  server_->clear_faults();

  // The person's vault listing, as the interface shows it, names the vault
  // the claim added but brings no folder for it: M holds no key to open one
  // before the acceptance completes. Then the retry.
  bool listed = false;
  for (const auto& row : m_.device->ok("sync|sync_person_list_vaults"))
    if (row["account_hash_hex"] == ns) {
      listed = true;
      EXPECT_TRUE(row["vault_id"].is_null()) << row.dump();
    }
  EXPECT_TRUE(listed);
  EXPECT_EQ(vault_count("m"), 0u);
  EXPECT_EQ(m_.device->ok("vault-unlock|vault_list"), json::array());
  json joined = accept(m_, invite_id, o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  const std::string vault = joined["ok"]["vault_id"];
  EXPECT_EQ(vault_count("m"), 1u);
  EXPECT_EQ(m_.device->ok("vault-unlock|vault_list").size(), 1u);
  for (const auto& row : m_.device->ok("sync|sync_person_list_vaults"))
    if (row["account_hash_hex"] == ns) {
      EXPECT_EQ(row["vault_id"], vault);
    }
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(m_.device->read(note), "# Shared\n\nthe owner's line\n");
  // After a lock the member's password opens it.
  m_.device->ok("vault-unlock|lock");
  EXPECT_EQ(m_.device->ok("sync|sync_member_unlock_status", {{"vaultIdHex", vault}}), "password");
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, AcceptanceCut,
    ::testing::Values(
        AcceptCut{"KilledWhileTheClaimAnswerIsHeld", At::Claim, {{"delay_ms", 60000}}, true, ""},
        AcceptCut{"ClaimAnswerLostAfterCommit", At::Claim, {{"drop", "after_commit"}}, false, "Transport"},
        AcceptCut{"ClaimAnsweredWithAServerErrorAfterCommit", At::Claim, {{"status", 500}, {"after_commit", true}},
                  false, "Transport"},
        AcceptCut{"KilledWhileTheVaultMetaAnswerIsHeld", At::VaultMeta, {{"delay_ms", 60000}}, true, ""},
        AcceptCut{"VaultMetaFetchRefusedWithAServerError", At::VaultMeta, {{"status", 500}}, false, "Transport"}),
    [](const ::testing::TestParamInfo<AcceptCut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::sharing_test
