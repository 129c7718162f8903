// An attachment uploaded at an epoch one of the owner's devices never held.
// O has devices O1, O2 and O3 and shares the vault with M and L; everything
// is synced and O3 is closed. O1 removes M; O2 takes that epoch, imports an
// attachment and syncs; O2 removes L. O3 comes back two epochs on: the
// server keeps the attachment sealed under the middle items key, which only
// the devices that held that epoch have. O3 learns it from the keys the
// vault's rotations retired and opens the attachment whole, whether it
// syncs before or after O2's first cycle under the newest epoch.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

struct Case {
  const char* name;
  bool o3_syncs_before_o2_pushes;
};

const Case kCases[] = {
    {"AfterTheRemoversPush", false},
    {"BeforeTheRemoversPush", true},
};

class AttachmentAtASkippedEpoch : public SharedVault, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    o3_.reset();
    SharedVault::TearDown();
  }
  std::unique_ptr<Device> o3_;
};

TEST_P(AttachmentAtASkippedEpoch, TheDeviceThatSkippedTheEpochOpensItWhole) {
  const Case& c = GetParam();
  SharedWithTwo shared;
  share_with_m_and_r([](Device& o) { o.create("# Harbour\n\nwritten by O1"); }, shared);
  ASSERT_FALSE(HasFatalFailure());
  Device &o1 = *o_.device, &m = *m_.device, &l = *r_.device;
  x_.device = owner_device("o2");
  o3_ = owner_device("o3");
  Device& o2 = *x_.device;
  json listed = o3_->ok("sync|sync_person_list_vaults");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string o3_vault = listed[0].value("vault_id", "");
  for (Device* d : {&o2, o3_.get(), &o1, &m, &l}) EXPECT_EQ(d->sync()["state"], "idle");
  const fs::path o3_root = vaults("o3") / o3_vault;
  const uint64_t epoch = epoch_of(o3_root);
  ASSERT_GT(epoch, 0u);
  o3_.reset();

  // O1 removes M; O2 takes that epoch, imports an attachment and syncs.
  const std::string m_fp = shared.to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o1.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  EXPECT_EQ(o1.sync()["state"], "idle");
  EXPECT_EQ(o2.sync()["state"], "idle");
  const std::string content = "a chart of the harbour, drawn at the middle epoch\n";
  const fs::path file = dir_ / "chart.txt";
  { std::ofstream(file) << content; }
  json imported = o2.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", file.string()}}}});
  const std::string id = imported.value("id", std::string());
  ASSERT_FALSE(id.empty()) << imported.dump();
  EXPECT_EQ(o2.sync()["state"], "idle");
  EXPECT_EQ(o2.sync()["state"], "idle");

  // O2 removes L, its push held back until O3 has synced in one case.
  if (c.o3_syncs_before_o2_pushes)
    server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 503}, {"count", -1}});
  const std::string l_fp = shared.to_r["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o2.call("sync|sync_remove_member", {{"memberFingerprintHex", l_fp}}), json({{"ok", nullptr}}));
  o2.call("sync|sync_now");

  auto exported = [&](Device& d, const std::string& name) {
    const fs::path out = dir_ / ("export-" + name);
    json answer = d.call("attachments|attachment_export", {{"id", id}, {"destination", out.string()}, {"overwrite", true}});
    return answer.contains("ok") ? headless_test::slurp(out) : answer.dump();
  };
  EXPECT_EQ(exported(o2, "o2"), content);

  // O3 comes back, as a person starts it.
  o3_ = std::make_unique<Device>(dir_ / "o3", kCheap);
  Device& o3 = *o3_;
  o3.ok("vault-unlock|unlock", {{"vaultId", o3_vault}, {"password", kPassword}});
  if (o3.ok("sync|sync_person_status")["identity_unlocked"] != true)
    o3.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  if (c.o3_syncs_before_o2_pushes) {
    o3.call("sync|sync_now");
    server_->clear_faults();
    EXPECT_EQ(o2.sync()["state"], "idle");
  }
  // An attachment refused before the keys came is looked at again by the
  // cycle after the one that brings them, from a whole listing.
  o3.call("sync|sync_now");
  EXPECT_EQ(epoch_of(o3_root), epoch + 2);
  if (c.o3_syncs_before_o2_pushes && exported(o3, "o3-first") != content) o3.call("sync|sync_now");
  EXPECT_EQ(exported(o3, "o3"), content);
  EXPECT_EQ(o3.sync()["state"], "idle");
  EXPECT_EQ(exported(o3, "o3-again"), content);
  EXPECT_EQ(o2.sync()["state"], "idle");
  // O1 held the middle key: the cycle that takes the newest epoch fetches
  // the blob, the next one brings its row.
  for (int i = 0; i < 2; ++i) o1.call("sync|sync_now");
  EXPECT_EQ(exported(o1, "o1"), content);
}

INSTANTIATE_TEST_SUITE_P(Cases, AttachmentAtASkippedEpoch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::sharing_test
