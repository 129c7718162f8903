// A shared vault where the newest member wrote last: owner O shares with M
// and R, then invites X while M and R are locked. X joins and writes; the
// server's head is then X's alone. R, unlocked again with the roster it
// had before X's invite, takes the server's roster (it verifies as O's)
// and syncs X's note instead of failing on a head signer it does not know.
#include <gtest/gtest.h>

#include <string>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using SyncNewestMember = SharedVault;

TEST_F(SyncNewestMember, AMemberWhoseRosterPredatesTheWriterTakesTheServersRosterAndSyncs) {
  SharedWithTwo shared;
  share_with_m_and_r([](Device& o) { o.create("# Harbour\n"); }, shared);
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  Device& m = *m_.device;
  Device& r = *r_.device;
  for (Device* d : {&m, &r, &o, &m, &r}) ASSERT_EQ(d->sync()["state"], "idle");
  const std::string before = file_text(r.vault(shared.r_vault) / "vault.meta");
  for (Device* d : {&m, &r}) d->ok("vault-unlock|lock");

  // O invites X and goes quiet once the invite is out: X writes last.
  x_ = person("x");
  json to_x = invite(o, x_.code);
  ASSERT_TRUE(to_x.contains("ok")) << to_x.dump();
  ASSERT_EQ(o.sync()["state"], "idle");
  o.ok("vault-unlock|lock");
  const std::string invite_id = x_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"];
  json joined = accept(x_, invite_id, o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  Device& x = *x_.device;
  EXPECT_EQ(x.sync()["state"], "idle");
  const std::string note = x.create("# From X\n\nthe newest member writes");
  EXPECT_EQ(x.sync()["state"], "idle");

  ASSERT_EQ(r.call("sync|sync_person_unlock_member_vault_with_password",
                   {{"vaultIdHex", shared.r_vault}, {"password", kMemberPassword}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(file_text(r.vault(shared.r_vault) / "vault.meta"), before) << "R's roster predates X";
  json synced = r.sync();
  EXPECT_EQ(synced["state"], "idle") << synced.dump();
  EXPECT_EQ(r.read(note), "# From X\n\nthe newest member writes");
  EXPECT_NE(file_text(r.vault(shared.r_vault) / "vault.meta"), before);
  // What R writes next reaches X.
  const std::string reply = r.create("# From R\n\nanswering X");
  EXPECT_EQ(r.sync()["state"], "idle");
  EXPECT_EQ(x.sync()["state"], "idle");
  EXPECT_EQ(x.read(reply), "# From R\n\nanswering X");
}

}  // namespace
}  // namespace zuvo::sharing_test
