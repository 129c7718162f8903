// The owner O removes member M right after M's device published the head
// the server holds, each person with their own zuvo_headless process,
// folders and keyring, against zuvo_test_server: O's later cycles go on,
// O's later notes reach the server, and the remaining member R reads them.
// When O removes M before any cycle of O took what M sent last, O takes it
// first, and R reads it too.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using SyncEndsRemoval = SharedVault;

// Every later cycle of O goes through, and its notes land; R, who stays,
// follows the rotation and reads them.
void writes_after_the_removal_reach(Device& o, Device& r) {
  const std::string later = o.create("# After\n\nwritten after the removal\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(o.sync()["state"], "idle") << i;
  const std::string again = o.create("# Again\n\nand once more\n");
  EXPECT_EQ(o.sync()["state"], "idle");
  for (int i = 0; i < 3 && r.read(again).empty(); ++i) r.sync();
  EXPECT_EQ(r.read(later), "# After\n\nwritten after the removal\n");
  EXPECT_EQ(r.read(again), "# Again\n\nand once more\n");
}

TEST_F(SyncEndsRemoval, AnOwnerWhoRemovesTheMemberThatPushedLastKeepsSyncing) {
  SharedWithTwo shared;
  share_with_m_and_r([](Device& o) { o.create("# Harbour\n\nthe first line\n"); }, shared);
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  Device& m = *m_.device;
  Device& r = *r_.device;
  const std::string m_fp = shared.to_m["ok"]["member_fingerprint_hex"];

  // M's device signs the head the server holds; O and R take it.
  const std::string from_m = m.create("# From M\n\nwritten by the member\n");
  ASSERT_EQ(m.sync()["state"], "idle");
  ASSERT_EQ(o.sync()["state"], "idle");
  ASSERT_EQ(r.sync()["state"], "idle");
  ASSERT_EQ(o.read(from_m), "# From M\n\nwritten by the member\n");

  json removed = o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}});
  ASSERT_EQ(removed, json({{"ok", nullptr}})) << removed.dump();

  writes_after_the_removal_reach(o, r);
  EXPECT_EQ(r.sync()["state"], "idle");
}

// O has not synced since M's device wrote a note, changed another and
// published the head the server holds. The removal re-keys what O holds,
// so O takes those first: nothing M sent stays sealed under the retired
// key, and R, who stays, reads it all.
TEST_F(SyncEndsRemoval, AnOwnerWhoRemovesTheMemberBeforeSyncingTakesTheMembersLastWritesFirst) {
  SharedWithTwo shared;
  std::string harbour;
  share_with_m_and_r([&](Device& o) { harbour = o.create("# Harbour\n\nthe first line\n"); }, shared);
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  Device& m = *m_.device;
  Device& r = *r_.device;
  const std::string m_fp = shared.to_m["ok"]["member_fingerprint_hex"];

  const std::string from_m = m.create("# From M\n\nwritten by the member\n");
  m.update(harbour, "# Harbour\n\nthe first line\nand one by the member\n");
  ASSERT_EQ(m.sync()["state"], "idle");
  // When O cannot take them first, the keys stay as they are, and the
  // removal asked again finishes.
  // (Every pull fails meanwhile, the other devices' loops included.)
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"status", 500}, {"count", -1}});
  EXPECT_EQ(kind(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}})), "Transport");
  server_->clear_faults();
  EXPECT_EQ(o.sync()["state"], "idle");

  json removed = o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}});
  ASSERT_EQ(removed, json({{"ok", nullptr}})) << removed.dump();
  EXPECT_EQ(o.read(from_m), "# From M\n\nwritten by the member\n");

  writes_after_the_removal_reach(o, r);
  EXPECT_EQ(r.read(from_m), "# From M\n\nwritten by the member\n");
  EXPECT_EQ(r.read(harbour), "# Harbour\n\nthe first line\nand one by the member\n");
  EXPECT_EQ(o.read(harbour), "# Harbour\n\nthe first line\nand one by the member\n");
  EXPECT_EQ(r.sync()["state"], "idle");
}

}  // namespace
}  // namespace zuvo::sharing_test
