// The owner's single-owner vault made shared through zuvo_headless against
// zuvo_test_server: A (the owner's device that migrates) and B (the
// owner's other device on the same account) hold a synced "ZUV5" vault
// with notes and stores; A migrates it with sync_start_b2b_migration, its
// next cycle publishes the re-based head over the server's owner-tier one
// and replaces the account's verifier; a repeated start changes nothing;
// stranded blobs a re-key lists are tombstoned by the next publishing
// cycle; the server's store holds no note text.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/enrolment/scram.h"
#include "desktop/sharemigrate/owner_devices.h"
#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sharemigrate_test {
namespace {

class SharedMigration : public OwnerDevices {};

TEST_F(SharedMigration, TheOwnersVaultBecomesSharedAndTheNextCycleRebasesOntoTheServersHead) {
  enrol_a(kCheap);
  ASSERT_FALSE(HasFatalFailure());
  join_b_cheap();
  ASSERT_FALSE(HasFatalFailure());
  const std::string plans = a_->create("# Plans\n\nthe owner's private line\n");
  const std::string list = a_->create("# List\n\nmilk and honey\n");
  a_->ok("prefs|vault_set_label", {{"label", "Household"}});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->read(plans), "# Plans\n\nthe owner's private line\n");
  ASSERT_EQ(read_vault_meta_generation(file_bytes(a_->vault(id_a_) / "vault.meta")),
            VaultMetaGeneration::Zuv5);

  // Without a person identity the command refuses and nothing changes.
  EXPECT_EQ(a_->call("sync|sync_start_b2b_migration", {{"ownerDisplayName", "Olive"}})["error"],
            json::parse(R"({"kind":"NotEnrolled"})"));
  person_on_a();
  person_on_b();
  ASSERT_FALSE(HasFatalFailure());
  const json verifier_before = account()["verifiers"][account_hex()];
  ASSERT_TRUE(verifier_before.is_object()) << account().dump();
  const std::string old_head = account().value("head_record_b64", "");
  const json blobs_before = account()["blobs"];

  json migrated = a_->ok("sync|sync_start_b2b_migration", {{"ownerDisplayName", "Olive"}});
  EXPECT_EQ(migrated["group_key_epoch"], 1) << migrated.dump();
  EXPECT_GE(migrated["singletons_migrated"].get<int>(), 1) << migrated.dump();
  EXPECT_EQ(read_vault_meta_generation(file_bytes(a_->vault(id_a_) / "vault.meta")),
            VaultMetaGeneration::Zuv6);
  EXPECT_EQ(sync_state()["rekey_rebase_pending"], true);
  // The vault stays open on A with its notes.
  EXPECT_EQ(a_->read(list), "# List\n\nmilk and honey\n");

  // The next cycle publishes the re-based head over the owner-tier one and
  // replaces the account's verifier.
  json cycled = a_->sync();
  EXPECT_EQ(cycled["state"], "idle") << cycled.dump();
  const json after = account();
  EXPECT_NE(after.value("head_record_b64", ""), old_head);
  const std::string head_state = file_text(a_->vault(id_a_) / "vault.head-state");
  ASSERT_GE(head_state.size(), 6u);
  EXPECT_NE(head_state[5], '\x01') << "the head is no longer the owner-tier MAC head";
  EXPECT_EQ(base64_encode(Bytes(head_state.begin() + 6, head_state.end())), after.value("head_record_b64", ""));
  const json state = sync_state();
  EXPECT_EQ(state["rekey_rebase_pending"], false) << state.dump();
  EXPECT_FALSE(state.contains("rekey_rebase_head_landed"));
  const json verifier_after = after["verifiers"][account_hex()];
  EXPECT_NE(verifier_after["salt_hex"], verifier_before["salt_hex"]);
  EXPECT_NE(verifier_after["stored_key_hex"], verifier_before["stored_key_hex"]);

  // The owner-tier stores' blobs are stranded now: the group tier keeps
  // its stores under other ids. A re-key lists such blobs for the next
  // publishing cycle, which tombstones them on the server.
  std::set<std::string> notes = {synccycle_test::bare_hex(plans), synccycle_test::bare_hex(list)};
  json orphans = json::array();
  for (const auto& [id, blob] : blobs_before.items()) {
    const json& now = after["blobs"][id];
    if (notes.count(id) || blob.value("tombstone", false) || now.value("version", 0) != blob.value("version", 0))
      continue;
    orphans.push_back({{"blob_id_hex", id}, {"content_nonce_hex", std::string(48, 'e')},
                       {"base_version", blob.value("version", 0)}});
  }
  ASSERT_FALSE(orphans.empty()) << blobs_before.dump();
  // The list goes in while A is not running: its loop keeps cycling after
  // the re-key, and a cycle that read the file before this write would put
  // back what it read.
  a_.reset();
  json listed = sync_state();
  listed["pending_orphan_tombstones"] = orphans;
  synccycle_test::write_text(a_vault() / "sync-state.json", listed.dump(2));
  a_ = std::make_unique<synccycle_test::Device>(dir_ / "a", kCheap);
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  unlock_person(*a_);
  a_->create("# After\n\na later note\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  const json reclaimed = account();
  for (const auto& o : orphans)
    EXPECT_EQ(reclaimed["blobs"][o["blob_id_hex"].get<std::string>()].value("tombstone", false), true) << o.dump();
  EXPECT_FALSE(sync_state().contains("pending_orphan_tombstones"));

  // The replaced verifier is the one the owner's credential proves: a new
  // device of the account logs in with the vault password, a wrong one
  // does not.
  server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_hex()}, {"auto_approve", true}});
  synccycle_test::Device c(dir_ / "c");
  json wrong = c.call("sync|sync_join_account",
                      {{"serverUrl", server_->plain_url()}, {"accountNumber", number_}, {"password", "not the password"}});
  EXPECT_TRUE(wrong.contains("error")) << wrong.dump();
  json joined = c.call("sync|sync_join_account",
                       {{"serverUrl", server_->plain_url()}, {"accountNumber", number_}, {"password", kPassword}});
  EXPECT_TRUE(joined.contains("ok")) << joined.dump();

  // Started again: already shared, nothing migrates.
  json again = a_->ok("sync|sync_start_b2b_migration", {{"ownerDisplayName", "Olive"}});
  EXPECT_EQ(again, json::parse(R"({"group_key_epoch":1,"singletons_migrated":0})"));
  EXPECT_EQ(a_->sync()["state"], "idle");

  // The owner's other device: its cycle meets a head it cannot verify,
  // stages the server's shared vault.meta, says the vault was re-keyed and
  // locks it; the next password unlock opens and adopts it, and B reads
  // and writes the vault under the group key.
  // The cycle locks the vault before it answers, so the status it reports
  // is that of a device with no vault open.
  json staged = b_->ok("sync|sync_now");
  EXPECT_NE(staged["state"], "idle") << staged.dump();
  ASSERT_TRUE(fs::exists(b_->vault(id_b_) / "vault.meta.incoming"));
  bool told = false;
  for (const auto& e : b_->all_events()) told = told || e.value("event", "") == "sync://vault-rekeyed";
  EXPECT_TRUE(told);
  EXPECT_EQ(b_->ok("vault-unlock|vault_is_unlocked"), false);
  // The window's page, which may have shown the notes, starts anew and is told why.
  const json windows = b_->driver({{"driver", "windows"}});
  json fresh;
  for (const auto& w : windows["windows"])
    if (w["label"] == "main") fresh = w["fresh_pages"];
  EXPECT_EQ(fresh, json::array({"rekeyed_elsewhere"})) << windows.dump();
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  b_->ok("sync|sync_person_unlock", {{"phrase", phrase_}});
  EXPECT_EQ(read_vault_meta_generation(file_bytes(b_->vault(id_b_) / "vault.meta")), VaultMetaGeneration::Zuv6);
  EXPECT_FALSE(fs::exists(b_->vault(id_b_) / "vault.meta.incoming"));
  json adopted = b_->sync();
  EXPECT_EQ(adopted["state"], "idle") << adopted.dump();
  EXPECT_EQ(b_->read(plans), "# Plans\n\nthe owner's private line\n");
  EXPECT_EQ(b_->read(list), "# List\n\nmilk and honey\n");
  const std::string from_b = b_->create("# From B\n\nwritten after the move\n");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(from_b), "# From B\n\nwritten after the move\n");

  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "server-data")) {
    if (!entry.is_regular_file()) continue;
    const std::string held = file_text(entry.path());
    for (const char* text : {"owner's private line", "milk and honey", "written after the move", "a later note", "Household", "Olive"})
      EXPECT_EQ(held.find(text), std::string::npos) << entry.path() << " holds " << text;
  }
}

}  // namespace
}  // namespace zuvo::sharemigrate_test
