// A vault restored from a backup and enrolled into its account again holds
// the backup's old copies of notes that both devices edited or deleted
// since, and no sync state. Its first cycles take the later edits and
// deletions in (a CRDT note) or keep them beside the old copy as conflict
// copies (a Markdown note): no later edit is lost, no deleted note comes
// back, and the devices agree on which notes are live.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

bool marked_deleted(const std::string& text) { return text.find("\ndeleted: ") != std::string::npos; }

class RestoredBackup : public TwoDevices {
 protected:
  // The notes a device holds live (as its window lists them), by text.
  std::map<std::string, std::string> live(Device& d) {
    std::map<std::string, std::string> out;
    for (const auto& id : d.ids()) {
      const std::string text = d.read(id);
      if (!marked_deleted(text)) out[id] = text;
    }
    return out;
  }

  // Eight notes on both devices, backed up on A; then A edits two, B edits
  // two others and deletes one, and both sync.
  void edit_and_delete_after_a_backup() {
    for (int i = 0; i < 8; ++i) {
      const std::string text = "# Note " + std::to_string(i) + "\n\nas backed up\n";
      made_[a_->create(text)] = text;
    }
    ASSERT_EQ(a_->sync()["state"], "idle");
    ASSERT_EQ(b_->sync()["state"], "idle");
    backup_ = dir_ / "a.zuvo-backup";
    ASSERT_TRUE(a_->call("backup|vault_export_backup", {{"vaultId", id_a_}, {"destination", backup_.string()}})
                    .contains("ok"));
    auto it = made_.begin();
    for (auto* d : {a_.get(), a_.get(), b_.get(), b_.get()}) {
      it->second = "# Edited " + std::string(d == a_.get() ? "on A" : "on B") + "\n\nafter the backup\n";
      d->update(it->first, it->second);
      edited_.insert(it->first);
      ++it;
    }
    deleted_ = it->first;
    b_->ok("notes|note_delete", {{"noteId", deleted_}});
    b_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(deleted_)}});
    made_.erase(it);
    ASSERT_EQ(a_->sync()["state"], "idle");
    ASSERT_EQ(b_->sync()["state"], "idle");
    ASSERT_EQ(a_->sync()["state"], "idle");
    ASSERT_EQ(live(*a_), made_);
    ASSERT_EQ(live(*b_), made_);
  }

  // A restores the backup as `option` asks (none: after deleting every
  // vault it holds), opens the restored vault alone and enrols it into the
  // account again; answers its id.
  std::string restore_and_enrol_on_a(const std::string& option) {
    json args = {{"source", backup_.string()}};
    if (option.empty()) {
      for (const auto& v : a_->ok("vault-unlock|vault_list")) {
        a_->call("vault-unlock|lock", {{"vaultId", v["id"]}});
        a_->ok("vault-delete|vault_delete", {{"vaultId", v["id"]}});
      }
    } else {
      args["options"] = {{"on_collision", option}};
    }
    json restored = a_->call("backup|vault_restore_backup", args);
    EXPECT_TRUE(restored.contains("ok")) << restored.dump();
    if (!restored.contains("ok")) return "";
    const std::string id = restored["ok"]["vault_id"];
    EXPECT_FALSE(fs::exists(a_->vault(id) / "sync-state.json"));
    a_->call("vault-unlock|lock", {{"vaultId", id_a_}});
    a_->ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    json enrolled = a_->ok("sync|sync_enroll", {{"accountNumber", number_}, {"credential", kPassword},
                                                {"credentialKind", "password"}});
    EXPECT_EQ(enrolled["approved"], true) << enrolled.dump();
    return id;
  }

  std::map<std::string, std::string> made_;  // id → the text it has now
  std::set<std::string> edited_;
  std::string deleted_;
  fs::path backup_;
};

TEST_F(RestoredBackup, ACrdtVaultRestoredAndEnrolledTakesTheLaterEditsAndDeletions) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  edit_and_delete_after_a_backup();
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string option : {"keep-both", "replace-existing", ""}) {
    SCOPED_TRACE(option.empty() ? "after deleting the vault" : option);
    const std::string restored = restore_and_enrol_on_a(option);
    ASSERT_FALSE(restored.empty());
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(b_->sync()["state"], "idle");
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(a_->ok("sync|sync_pending_conflicts"), json::array());
    EXPECT_EQ(live(*a_), made_) << "the restored vault";
    EXPECT_EQ(live(*b_), made_);
    EXPECT_TRUE(marked_deleted(a_->read(deleted_))) << a_->read(deleted_);
    EXPECT_EQ(b_->ids().count(deleted_), 0u);
    // The vault A restored over, or beside, opened again.
    a_->call("vault-unlock|lock", {{"vaultId", restored}});
    id_a_ = restored;
  }
}

TEST_F(RestoredBackup, AMarkdownVaultRestoredAndEnrolledKeepsTheLaterEditsAndDeletionsBesideItsCopies) {
  const AccountNumber number = format_account_number(0x3456, 0x0fedcba987654321ULL);
  enrol_written(unlock_test::write_vault(unlock_test::Gen::ZUV1, kPassword, unlock_test::smallest_kdf(), 1,
                                         number.hash.bytes),
                number);
  ASSERT_FALSE(HasFatalFailure());
  edit_and_delete_after_a_backup();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_FALSE(restore_and_enrol_on_a("keep-both").empty());
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  // Every note the others changed waits beside the backup's copy.
  std::set<std::string> changed = edited_;
  changed.insert(deleted_);
  json waiting = json::array();
  for (const auto& id : changed) waiting.push_back(bare_hex(id));
  EXPECT_EQ(a_->ok("sync|sync_pending_conflicts"), waiting);
  for (const auto& id : edited_)
    EXPECT_EQ(a_->ok("sync|sync_take_conflict", {{"originalIdHex", bare_hex(id)}}), made_[id]) << id;
  EXPECT_TRUE(marked_deleted(a_->ok("sync|sync_take_conflict", {{"originalIdHex", bare_hex(deleted_)}})));
  // Nothing of the backup went out.
  EXPECT_EQ(live(*b_), made_);
  EXPECT_EQ(b_->ids().count(deleted_), 0u);
}

}  // namespace
}  // namespace zuvo::synccycle_test
