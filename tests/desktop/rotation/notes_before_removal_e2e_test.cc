// Notes written before a member removal reach the devices added after it.
// O shares a vault with M and R; O and R write notes and everyone syncs.
// O removes M, and O and R sync. Then O adds a second device, and a new
// person X accepts an invite of O's: each reads every note, those written
// before the removal included, and R's later edit of one of them; M's
// device syncs nothing more.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using NotesBeforeRemoval = SharedVault;

TEST_F(NotesBeforeRemoval, DevicesAddedAfterTheRemovalReadEveryEarlierNote) {
  std::map<std::string, std::string> notes;
  SharedWithTwo shared;
  share_with_m_and_r(
      [&](Device& o) {
        notes[o.create("# Harbour\n\nwritten by O before the removal")] = "# Harbour\n\nwritten by O before the removal";
      },
      shared);
  ASSERT_FALSE(HasFatalFailure());
  Device &o = *o_.device, &m = *m_.device, &r = *r_.device;
  const std::string nets = r.create("# Nets\n\nwritten by R before the removal");
  notes[nets] = "# Nets\n\nwritten by R before the removal";
  EXPECT_EQ(r.sync()["state"], "idle");
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_EQ(m.sync()["state"], "idle");
  for (const auto& [id, text] : notes) ASSERT_EQ(o.read(id), text) << id;

  const std::string m_fp = shared.to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  const std::string after = o.create("# Tide\n\nwritten by O after the removal");
  sync_until_quiet(o, r);
  EXPECT_EQ(r.read(after), "# Tide\n\nwritten by O after the removal");
  notes[after] = "# Tide\n\nwritten by O after the removal";

  x_.device = owner_device("a2");
  Device& a2 = *x_.device;
  EXPECT_EQ(a2.sync(), json({{"state", "idle"}}));
  for (const auto& [id, text] : notes) EXPECT_EQ(a2.read(id), text) << "O's second device, " << id;

  Person x = person("x");
  ASSERT_TRUE(invite(o, x.code).contains("ok"));
  EXPECT_EQ(o.sync()["state"], "idle");
  json joined = accept(x, x.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(x.device->sync()["state"], "idle");
  for (const auto& [id, text] : notes) EXPECT_EQ(x.device->read(id), text) << "X, " << id;

  // An earlier note edited by R after all this reaches every device.
  r.update(nets, "# Nets\n\nedited by R after the removal");
  EXPECT_EQ(r.sync()["state"], "idle");
  for (Device* d : {&o, &a2, x.device.get()}) {
    EXPECT_EQ(d->sync()["state"], "idle");
    EXPECT_EQ(d->read(nets), "# Nets\n\nedited by R after the removal");
  }

  // M's device stops at the removal and takes nothing written since.
  EXPECT_EQ(m.sync()["state"], "error");
  EXPECT_FALSE(m.ids().contains(after));
}

}  // namespace
}  // namespace zuvo::sharing_test
