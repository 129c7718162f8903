// Steps of a sync cycle as the peers meet them: a newer vault.meta
// generation on the server is held by a device without the group key and
// staged by one with it; a pushing cycle during a verify hold publishes no
// vault.meta; the person profile syncs after a failed cycle too.
#include "desktop/synccycle/sync_steps.h"

#include "protocol/vault_meta_generation.h"

namespace zuvo::syncsteps_test {
namespace {

class CycleSteps : public AccountSteps {};
class CycleProfileSteps : public PersonSteps {};

TEST_F(CycleSteps, ANewerGenerationIsHeldWithoutTheGroupKeyAndAPersonWrappedOneIsStaged) {
  enrol_a(kCheap);
  ASSERT_FALSE(HasFatalFailure());
  join_b_cheap();
  ASSERT_FALSE(HasFatalFailure());
  a_->create("# Plans\n\nfirst\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  still(a_, "a", id_a_);
  still(b_, "b", id_b_);
  json made = a_->ok("sync|sync_person_setup");
  a_->ok("sync|sync_person_register", {{"phrase", made.value("phrase", "")}});
  if (a_->ok("sync|sync_person_status")["identity_unlocked"] != true)
    a_->ok("sync|sync_person_unlock", {{"phrase", made.value("phrase", "")}});
  a_->ok("sync|sync_start_b2b_migration", {{"ownerDisplayName", "Olive"}});
  const fs::path a_root = a_->vault(id_a_), b_root = b_->vault(id_b_);
  const Bytes shared = file_bytes(a_root / "vault.meta");
  ASSERT_EQ(read_vault_meta_generation(shared), VaultMetaGeneration::Zuv6);

  // B, the owner's other device, has no group key yet: the shared record
  // on the server stays there, and B says why.
  serve_meta(shared);
  const Bytes b_before = file_bytes(b_root / "vault.meta");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_TRUE(logged(dir_ / "b", "holding an unverified vault generation transition on a member device"));
  EXPECT_EQ(file_bytes(b_root / "vault.meta"), b_before);
  EXPECT_FALSE(fs::exists(b_root / "vault.meta.incoming"));

  // A holds the group key: once its own record is the server's, a
  // person-wrapped generation of it is staged for the next unlock, and
  // vault.meta stays as it is.
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(file_bytes(a_root / "vault.meta"), shared);
  auto wrapped = as_zuv8(shared);
  ASSERT_TRUE(wrapped);
  serve_meta(*wrapped);
  a_->sync();
  EXPECT_TRUE(logged(dir_ / "a", "staged a newer person-wrapped vault generation for the next unlock to prove"));
  ASSERT_TRUE(fs::exists(a_root / "vault.meta.incoming"));
  EXPECT_EQ(file_bytes(a_root / "vault.meta.incoming"), *wrapped);
  EXPECT_EQ(file_bytes(a_root / "vault.meta"), shared);
}

TEST_F(CycleSteps, APushingCycleDuringAVerifyHoldPublishesNoVaultMeta) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(a_->sync()["state"], "idle");
  still(a_, "a", id_a_);
  const std::string before = served_meta();
  ASSERT_FALSE(before.empty());
  // The record moves on this device alone (one byte of its password side),
  // with no marker asking for an upload.
  Bytes moved = file_bytes(a_->vault(id_a_) / "vault.meta");
  moved[100] ^= 0x5a;
  synccycle_test::write_text(a_->vault(id_a_) / "vault.meta", std::string(moved.begin(), moved.end()));

  a_->ok("sync|sync_verify_hold_begin");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(served_meta(), before);
  a_->ok("sync|sync_verify_hold_end");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(served_meta(), base64_encode(moved));
}

TEST_F(CycleProfileSteps, TheProfileSyncsAfterAFailedCycle) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  owner_vault(o_, ns);
  o_.device->create("# Plans\n");
  o_.device->sync();
  ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
  o_.device->sync();
  json accepted = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  Device& m = *m_.device;
  // The vault's pull fails from here on, for the test's cycle and for any
  // of M's own loop alike; the person's profile goes up all the same.
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"status", 500}, {"count", -1}});
  server_->clear_log();
  json seed = {{"driver", "ai_seed"},
               {"chats", {{std::string(31, '0') + "1", {{"created_at", 1}, {"title", "Trip"}, {"updated_at", 10}, {"version", 1}}}}},
               {"conversations", {{std::string(31, '0') + "1", {{"turns", json::array()}}}}}};
  ASSERT_EQ(m.driver(seed), (json{{"ok", nullptr}}));
  json failed = m.call("sync|sync_now");
  EXPECT_FALSE(failed.contains("ok") && failed["ok"].value("state", "") == "idle") << failed.dump();
  EXPECT_GE(profile_requests("PUT", 200), 1u);
}

}  // namespace
}  // namespace zuvo::syncsteps_test
