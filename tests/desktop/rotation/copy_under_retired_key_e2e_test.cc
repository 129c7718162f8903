// A note changed on both sides across a member removal, where the server's
// side is sealed under the key the removal retired. O shares a vault with M
// and R; M edits a note and pushes it while the server leaves it out of
// every listing, so O removes M without seeing M's change and then edits
// the same note. The server's copy is M's, sealed under the retired key.
// Once O has synced, O holds no conflict copy (nobody could open one),
// every staying device reads the same note with O's line in it, and that
// note still takes later edits. M's line is merged in too, also when O was
// started again after the removal: the removal kept the key it retired,
// sealed in the vault, so nothing is set aside.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using synccycle_test::bare_hex;

class CopyUnderRetiredKey : public SharedVault, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyUnderRetiredKey, NoConflictCopyNobodyCanOpenAndTheDevicesAgree) {
  const bool restarted = GetParam();
  std::string shared_note;
  SharedWithTwo shared;
  share_with_m_and_r([&](Device& o) { shared_note = o.create("# Shared\n\nfirst line\n"); }, shared);
  ASSERT_FALSE(HasFatalFailure());
  Device &m = *m_.device, &r = *r_.device;
  for (Device* d : {&m, &r}) ASSERT_EQ(d->read(shared_note), "# Shared\n\nfirst line\n");

  // Before M's push: O's own loop may pull the moment it lands. The
  // removal's own cycles do not see it either.
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"},
                  {"listing", {{"omit_ids", json::array({bare_hex(shared_note)})}}}, {"count", 1000}});
  m.update(shared_note, "# Shared\n\nfirst line\nline by M\n");
  ASSERT_EQ(m.sync()["state"], "idle");
  const std::string m_fp = shared.to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  if (restarted) {
    o_.device = std::make_unique<Device>(dir_ / "o", kCheap);
    o_.device->ok("vault-unlock|unlock", {{"vaultId", shared.vault}, {"password", kPassword}});
    o_.device->ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  }
  o_.device->update(shared_note, "# Shared\n\nfirst line\nline by O\n");
  server_->clear_faults();

  Device& o = *o_.device;
  // The cycle that meets the copy may say so; the ones after are idle.
  o.sync();
  r.sync();
  sync_until_quiet(o, r);
  EXPECT_EQ(o.ok("sync|sync_pending_conflicts"), json::array());
  EXPECT_EQ(r.ok("sync|sync_pending_conflicts"), json::array());
  const std::string on_o = o.read(shared_note);
  EXPECT_EQ(r.read(shared_note), on_o);
  EXPECT_NE(on_o.find("line by O\n"), std::string::npos) << on_o;
  EXPECT_NE(on_o.find("line by M\n"), std::string::npos) << on_o;
  EXPECT_EQ(file_text(dir_ / "o" / "err.log").find("set aside"), std::string::npos);

  // The note goes on syncing both ways.
  r.update(shared_note, on_o + "line by R\n");
  EXPECT_EQ(r.sync()["state"], "idle");
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_EQ(o.read(shared_note), on_o + "line by R\n");
}

INSTANTIATE_TEST_SUITE_P(Session, CopyUnderRetiredKey, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "AfterARestart" : "RetiredKeyStillHeld";
                         });

}  // namespace
}  // namespace zuvo::sharing_test
