// A member removal while one of the owner's devices holds a conflict copy.
// O shares a vault with M and adds a second device, A2, which joins the
// person. A note is deleted on one of O's devices and edited on the other
// while the server is away, so the editing device keeps its text and holds
// the deletion as a conflict copy ("conflicts/<hex>.zuv" and its ".meta").
// Then A2 removes M. The removal goes through, O's first device takes the
// rotation, and from then on edits made on either device reach the other;
// the conflict copy still opens and M's device syncs nothing more.
//
// A2 is also killed half-way through writing the conflict copy's staged
// file, which leaves that write's temporary beside the copy; made again,
// the removal goes through all the same.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using synccycle_test::bare_hex;

class ConflictCopyVault : public SharedVault {
 protected:
  // O and M share a vault, A2 is O's further device, and the keeper (A2
  // when `copy_on_remover`, else O) holds a note the other device deleted
  // as a conflict copy of that deletion.
  void hold_conflict_copy(bool copy_on_remover) {
    o_ = person("o");
    m_ = person("m");
    std::string ns;
    owner_vault(o_, ns);
    Device& o = *o_.device;
    first_ = o.create("# Harbour\n\nwritten before the removal\n");
    o.sync();
    json to_m = invite(o, m_.code);
    ASSERT_TRUE(to_m.contains("ok")) << to_m.dump();
    m_fp_ = to_m["ok"]["member_fingerprint_hex"];
    o.sync();
    json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(m_.device->sync()["state"], "idle");
    x_.device = owner_device("a2");
    Device& a2 = *x_.device;
    a2_vault_ = a2.ok("sync|sync_person_list_vaults")[0].value("vault_id", "");
    EXPECT_EQ(a2.sync()["state"], "idle");
    EXPECT_EQ(a2.read(first_), "# Harbour\n\nwritten before the removal\n");

    // Deleted on one device and edited on the other while the server is
    // away. The keeper reaches the server again only once the deletion is
    // there: its own loop would otherwise send its edit first, and the copy
    // would be the deleter's.
    contested_ = o.create("# Contested\n\nbody\n");
    EXPECT_EQ(o.sync()["state"], "idle");
    EXPECT_EQ(a2.sync()["state"], "idle");
    ASSERT_EQ(a2.read(contested_), "# Contested\n\nbody\n");
    Device& keeper = copy_on_remover ? a2 : o;
    Device& deleter = copy_on_remover ? o : a2;
    server_.reset();
    deleter.update(contested_, gone_);
    deleter.ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(contested_)}});
    keeper.update(contested_, kept_);
    restart_server(&keeper);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(deleter.sync()["state"], "idle");
    keeper.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    keeper.sync();
    ASSERT_EQ(keeper.ok("sync|sync_pending_conflicts"), json::array({bare_hex(contested_)}));
  }

  // After M's removal by A2: O takes the rotation, edits on either device
  // reach the other, the copy still opens on the keeper, and M's device
  // takes nothing written since.
  void expect_synced_on_after_the_removal(bool copy_on_remover) {
    Device& o = *o_.device;
    Device& a2 = *x_.device;
    Device& keeper = copy_on_remover ? a2 : o;
    const std::string by_a2 = a2.create("# Tide\n\nwritten on A2 after the removal\n");
    EXPECT_EQ(a2.sync()["state"], "idle");
    EXPECT_EQ(o.sync()["state"], "idle");
    EXPECT_EQ(o.read(by_a2), "# Tide\n\nwritten on A2 after the removal\n");
    o.update(first_, "# Harbour\n\nedited on O after the removal\n");
    EXPECT_EQ(o.sync()["state"], "idle");
    EXPECT_EQ(a2.sync()["state"], "idle");
    EXPECT_EQ(a2.read(first_), "# Harbour\n\nedited on O after the removal\n");
    sync_until_quiet(o, a2);
    // Apart from the contested note, which waits for the user, both hold the same.
    auto on_o = snapshot(o), on_a2 = snapshot(a2);
    on_o.erase(contested_);
    on_a2.erase(contested_);
    EXPECT_EQ(on_o, on_a2);

    // The copy is still there and opens under the vault's new keys.
    EXPECT_EQ(keeper.read(contested_), kept_);
    EXPECT_EQ(keeper.ok("sync|sync_pending_conflicts"), json::array({bare_hex(contested_)}));
    EXPECT_EQ(keeper.ok("sync|sync_take_conflict", {{"originalIdHex", bare_hex(contested_)}}), gone_);

    // M's device stops at the removal and takes nothing written since.
    EXPECT_EQ(m_.device->sync()["state"], "error");
    EXPECT_FALSE(m_.device->ids().contains(by_a2));
  }

  // A2's program started again over its folders, its vault and person open.
  void restart_a2(std::vector<std::string> env = kCheap) {
    x_.device.reset();
    x_.device = std::make_unique<Device>(dir_ / "a2", std::move(env));
    Device& a2 = *x_.device;
    a2.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    a2.ok("vault-unlock|unlock", {{"vaultId", a2_vault_}, {"password", kPassword}});
    if (a2.ok("sync|sync_person_status")["identity_unlocked"] != true)
      a2.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  }

  const std::string gone_ = "---\ndeleted: 2026-12-19T11:00:00Z\n---\n# Contested\n\nbody\n";
  const std::string kept_ = "# Contested\n\nbody\nedited before the removal\n";
  std::string first_, contested_, m_fp_, a2_vault_;
};

// Whether the conflict copy is held by A2, the device that removes M, or by
// O's first device, which takes the rotation from the server.
class ConflictCopyRotation : public ConflictCopyVault, public ::testing::WithParamInterface<bool> {};

TEST_P(ConflictCopyRotation, TheOwnersDevicesSyncOnAfterAJoinedDeviceRemovesTheMember) {
  const bool copy_on_remover = GetParam();
  hold_conflict_copy(copy_on_remover);
  ASSERT_FALSE(HasFatalFailure());
  // The joined device removes M; O's first device takes the rotation.
  ASSERT_EQ(x_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  expect_synced_on_after_the_removal(copy_on_remover);
}

INSTANTIATE_TEST_SUITE_P(Holder, ConflictCopyRotation, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "CopyOnTheRemover" : "CopyOnTheFollowingDevice";
                         });

class ConflictCopyRemovalCut : public ConflictCopyVault {};

TEST_F(ConflictCopyRemovalCut, ARemovalKilledWhileItStagesTheConflictCopyGoesThroughWhenMadeAgain) {
  hold_conflict_copy(true);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> env = kCheap;
  env.push_back("ZUVO_TEST_REMOVAL_STOP=kill:staging.conflicts:1");
  restart_a2(env);
  json cut = x_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
  EXPECT_FALSE(cut.contains("ok")) << "the removal ran to its end: " << cut.dump();

  restart_a2();
  // What the kill left: the temporary of the staged copy's write.
  size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(x_.device->vault(a2_vault_) / "conflicts"))
    temporaries += e.path().filename().string().find(".rekeytmp.tmp.") != std::string::npos;
  EXPECT_EQ(temporaries, 1u);
  json again = x_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
  ASSERT_EQ(again, json({{"ok", nullptr}})) << again.dump();
  expect_synced_on_after_the_removal(true);
}

}  // namespace
}  // namespace zuvo::sharing_test
