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

// O's second device or R writes a note and pushes it; the server leaves it
// out of O's listings while O removes M, as when the push lands after the
// removal's own cycle, so the removal's re-key and re-push never hold the
// note and the server's copy stays sealed under the retired key. The writer still opens it when it takes the rotation: every device
// ends reading the note, and the writer's later deletion of it takes
// everywhere instead of waiting behind a copy nobody can open.
class NotePushedBeforeRemoval : public SharedVault, public ::testing::WithParamInterface<std::string> {};

TEST_P(NotePushedBeforeRemoval, EveryDeviceReadsItAndItsDeletionTakes) {
  SharedWithTwo shared;
  share_with_m_and_r([](Device&) {}, shared);
  ASSERT_FALSE(HasFatalFailure());
  x_.device = owner_device("a2");
  Device &o = *o_.device, &r = *r_.device, &a2 = *x_.device;
  ASSERT_EQ(a2.sync()["state"], "idle");
  Device& writer = GetParam() == "o2" ? a2 : r;
  const std::string text = "# Late\n\nwritten just before the removal";
  const std::string late = writer.create(text);
  // Before the push: O's own loop may pull the moment it lands.
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"},
                  {"listing", {{"omit_ids", json::array({synccycle_test::bare_hex(late)})}}}, {"count", 1000}});
  ASSERT_EQ(writer.sync()["state"], "idle");

  const std::string m_fp = shared.to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  server_->clear_faults();
  EXPECT_NE(o.read(late), text) << "the removal held the note after all";
  const std::vector<std::pair<std::string, Device*>> staying = {{"o", &o}, {"o2", &a2}, {"r", &r}};
  // The writer's first cycle takes the rotation, its next one pushes.
  for (int round = 0; round < 3; ++round)
    for (const auto& [name, d] : staying) EXPECT_EQ(d->sync()["state"], "idle") << name << ", round " << round;
  for (const auto& [name, d] : staying) EXPECT_EQ(d->read(late), text) << name;

  ASSERT_TRUE(writer.call("notes|note_delete", {{"noteId", late}}).contains("ok"));
  for (int round = 0; round < 2; ++round)
    for (const auto& [name, d] : staying) EXPECT_EQ(d->sync()["state"], "idle") << name << ", round " << round;
  for (const auto& [name, d] : staying) EXPECT_FALSE(d->ids().contains(late)) << name;
}

// O adds a line to a note and pushes it; O's second device, O2, which has
// not synced since, adds another line to the same note. O removes M, its
// push after the removal fails, and O2 syncs before O's next cycle sends
// the note again under the new key: O2
// takes the rotation and then meets the server's copy under the key it just
// retired. It merges that copy, so both lines end on both devices, instead
// of keeping it as a conflict copy that opens nowhere, which would leave
// each line on one device only.
TEST_F(NotesBeforeRemoval, ACopyPushedUnderTheRetiredKeyMergesOnTheDeviceThatTakesTheRotation) {
  const std::vector<std::string> manual = {"ZUVO_TEST_CLOCK=manual"};
  o_ = person("o", manual);
  m_ = person("m", manual);
  std::string ns;
  owner_vault(o_, ns);
  Device& o = *o_.device;
  const std::string pier = o.create("# Pier\n\nthe first line\n");
  EXPECT_EQ(o.sync()["state"], "idle");
  json to_m = invite(o, m_.code);
  ASSERT_TRUE(to_m.contains("ok")) << to_m.dump();
  EXPECT_EQ(o.sync()["state"], "idle");
  json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(o.sync()["state"], "idle");

  // O2, started again with its clock standing still: it cycles only when told.
  std::string vault;
  ASSERT_NO_FATAL_FAILURE(restart_owner_device("o2", manual, vault));
  Device& o2 = *x_.device;
  EXPECT_EQ(o.sync()["state"], "idle");
  ASSERT_EQ(o2.read(pier), "# Pier\n\nthe first line\n");

  o.update(pier, "# Pier\n\nthe first line\na line by O\n");
  EXPECT_EQ(o.sync()["state"], "idle");
  o2.update(pier, "# Pier\n\nthe first line\na line by O2\n");
  // The removal's own cycle after it fails to push, so the server's copy
  // stays the one under the key it retires.
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 500}, {"count", -1}});
  const std::string m_fp = to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  server_->clear_faults();

  EXPECT_EQ(o2.sync()["state"], "idle");
  sync_until_quiet(o, o2);
  for (Device* d : {&o, &o2}) {
    const std::string text = d->read(pier);
    const char* who = d == &o ? "O: " : "O2: ";
    EXPECT_NE(text.find("a line by O\n"), std::string::npos) << who << text;
    EXPECT_NE(text.find("a line by O2\n"), std::string::npos) << who << text;
    EXPECT_EQ(d->ok("sync|sync_pending_conflicts"), json::array()) << who;
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, NotePushedBeforeRemoval, ::testing::Values("o2", "r"),
                         [](const auto& info) { return info.param == "o2" ? "OwnersOtherDevice" : "StayingMember"; });

}  // namespace
}  // namespace zuvo::sharing_test
