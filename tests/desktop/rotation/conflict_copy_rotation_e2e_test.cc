// A member removal while one of the owner's devices holds a conflict copy.
// O shares a vault with M and adds a second device, A2, which joins the
// person. A note is deleted on one of O's devices and edited on the other
// while the server is away, so the editing device keeps its text and holds
// the deletion as a conflict copy ("conflicts/<hex>.zuv" and its ".meta").
// Then A2 removes M. The removal goes through, O's first device takes the
// rotation, and from then on edits made on either device reach the other;
// the conflict copy still opens and M's device syncs nothing more.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using synccycle_test::bare_hex;

// Whether the conflict copy is held by A2, the device that removes M, or by
// O's first device, which takes the rotation from the server.
class ConflictCopyRotation : public SharedVault, public ::testing::WithParamInterface<bool> {};

TEST_P(ConflictCopyRotation, TheOwnersDevicesSyncOnAfterAJoinedDeviceRemovesTheMember) {
  const bool copy_on_remover = GetParam();
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  owner_vault(o_, ns);
  Device& o = *o_.device;
  const std::string first = o.create("# Harbour\n\nwritten before the removal\n");
  o.sync();
  json to_m = invite(o, m_.code);
  ASSERT_TRUE(to_m.contains("ok")) << to_m.dump();
  o.sync();
  json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  Device& m = *m_.device;
  EXPECT_EQ(m.sync()["state"], "idle");
  x_.device = owner_device("a2");
  Device& a2 = *x_.device;
  EXPECT_EQ(a2.sync()["state"], "idle");
  EXPECT_EQ(a2.read(first), "# Harbour\n\nwritten before the removal\n");

  // Deleted on one device and edited on the other while the server is
  // away, so neither device's loop sees the other's change first.
  const std::string contested = o.create("# Contested\n\nbody\n");
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_EQ(a2.sync()["state"], "idle");
  ASSERT_EQ(a2.read(contested), "# Contested\n\nbody\n");
  Device& keeper = copy_on_remover ? a2 : o;
  Device& deleter = copy_on_remover ? o : a2;
  server_.reset();
  const std::string gone = "---\ndeleted: 2026-12-19T11:00:00Z\n---\n# Contested\n\nbody\n";
  deleter.update(contested, gone);
  deleter.ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(contested)}});
  const std::string kept = "# Contested\n\nbody\nedited before the removal\n";
  keeper.update(contested, kept);
  restart_server();
  ASSERT_FALSE(HasFatalFailure());
  deleter.sync();
  keeper.sync();
  ASSERT_EQ(keeper.ok("sync|sync_pending_conflicts"), json::array({bare_hex(contested)}));

  // The joined device removes M; O's first device takes the rotation.
  const std::string m_fp = to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(a2.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  const std::string by_a2 = a2.create("# Tide\n\nwritten on A2 after the removal\n");
  EXPECT_EQ(a2.sync()["state"], "idle");
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_EQ(o.read(by_a2), "# Tide\n\nwritten on A2 after the removal\n");
  o.update(first, "# Harbour\n\nedited on O after the removal\n");
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_EQ(a2.sync()["state"], "idle");
  EXPECT_EQ(a2.read(first), "# Harbour\n\nedited on O after the removal\n");
  sync_until_quiet(o, a2);
  // Apart from the contested note, which waits for the user, both hold the same.
  auto on_o = snapshot(o), on_a2 = snapshot(a2);
  on_o.erase(contested);
  on_a2.erase(contested);
  EXPECT_EQ(on_o, on_a2);

  // The copy is still there and opens under the vault's new keys.
  EXPECT_EQ(keeper.read(contested), kept);
  EXPECT_EQ(keeper.ok("sync|sync_pending_conflicts"), json::array({bare_hex(contested)}));
  EXPECT_EQ(keeper.ok("sync|sync_take_conflict", {{"originalIdHex", bare_hex(contested)}}), gone);

  // M's device stops at the removal and takes nothing written since.
  EXPECT_EQ(m.sync()["state"], "error");
  EXPECT_FALSE(m.ids().contains(by_a2));
}

INSTANTIATE_TEST_SUITE_P(Holder, ConflictCopyRotation, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "CopyOnTheRemover" : "CopyOnTheFollowingDevice";
                         });

}  // namespace
}  // namespace zuvo::sharing_test
