// An invite whose roster upload the server refuses, made on an owner
// device that has not run a cycle of its own yet: the next cycle publishes
// the roster row, so the person invited can accept.
#include "desktop/sharing/shared_vault.h"
#include "protocol/base64.h"

namespace zuvo::sharing_test {
namespace {

TEST_F(SharedVault, AnInviteWhoseUploadWaitsOnAnOwnerDeviceWithNoCycleYetIsPublishedByTheNextCycle) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);

  // O's second device opens the vault from the person's listing; its loop
  // runs no cycle of its own before the invite.
  x_.device = join_device(o_, "a2", {"ZUVO_TEST_CLOCK=manual"});
  Device& a2 = *x_.device;
  json listed = a2.ok("sync|sync_person_list_vaults");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string vault = listed[0].value("vault_id", "");
  a2.ok("vault-unlock|unlock", {{"vaultId", vault}, {"password", kPassword}});
  if (a2.ok("sync|sync_person_status")["identity_unlocked"] != true)
    a2.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  const fs::path root = a2.vault(vault);
  ASSERT_TRUE(json::parse(file_text(root / "sync-state.json"))["meta_baseline_hex"].is_null());

  auto served_meta = [&] {
    const json account = server_->control(sync::HttpMethod::Get, "/account/" + ns);
    auto meta = base64_decode_strict(account.value("vault_meta_b64", std::string()));
    return meta ? std::string(meta->begin(), meta->end()) : std::string();
  };
  // Compared as a bool: the records are long binary strings.
  auto served_is_local = [&] { return served_meta() == file_text(root / "vault.meta"); };
  ASSERT_TRUE(served_is_local());

  // Every upload of the invite's roster refused, the cycle it runs too.
  server_->fault({{"method", "PUT"}, {"path", "/vault.meta"}, {"status", 503}, {"count", -1}});
  json made = invite(a2, m_.code);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  ASSERT_TRUE(fs::exists(root / "vault.meta-dirty"));
  ASSERT_FALSE(served_is_local());
  server_->clear_faults();

  EXPECT_EQ(a2.sync()["state"], "idle");
  EXPECT_TRUE(served_is_local());
  EXPECT_FALSE(fs::exists(root / "vault.meta-dirty"));

  const std::string invite_id = m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
  json joined = accept(m_, invite_id, o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(m_.device->sync(), json({{"state", "idle"}}));
}

}  // namespace
}  // namespace zuvo::sharing_test
