// A note deleted on one device and kept against the deletion on another,
// then a member's removal. O has two devices, O1 and A2, and shares the
// vault with M and R. One device deletes the note; the keeper, which had
// added a line the deletion never saw, holds the deletion as a conflict
// copy, settles it by keeping its own text, and that text goes out over the
// deletion. A third device, the holder, took the deletion before that and
// holds the note marked deleted. Then O1 removes M: the rotation seals every
// note file of the holder again, so its deleted copy looks changed there
// when it meets the kept one. The kept line ends on every device that
// stays, the note live, whether the holder is the remover, O's other device
// taking the rotation, or a member taking it. Every clock stands still:
// each cycle is one the test runs.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

using synccycle_test::bare_hex;

const std::vector<std::string> kStill = {"ZUVO_TEST_CLOCK=manual"};

// The devices' parts in one case.
struct Parts {
  const char* name;
  const char* deleter;
  const char* keeper;
  const char* holder;
};

bool deleted(const std::string& text) {
  if (!text.starts_with("---\n")) return false;
  const size_t end = text.find("\n---", 3);
  return text.substr(0, end == std::string::npos ? text.size() : end).find("\ndeleted: ") != std::string::npos;
}

class KeptAgainstDeletion : public SharedVault, public ::testing::WithParamInterface<Parts> {
 protected:
  // O1 shares the vault with M and R, A2 joins O's person, and every
  // device holds the note.
  void share() {
    o_ = person("o1", kStill);
    m_ = person("m", kStill);
    r_ = person("r", kStill);
    std::string ns;
    owner_vault(o_, ns);
    Device& o1 = *o_.device;
    note_ = o1.create(kText);
    ASSERT_EQ(o1.sync()["state"], "idle");
    json to_m = invite(o1, m_.code), to_r = invite(o1, r_.code);
    ASSERT_TRUE(to_m.contains("ok") && to_r.contains("ok")) << to_m.dump() << to_r.dump();
    m_fp_ = to_m["ok"]["member_fingerprint_hex"];
    ASSERT_EQ(o1.sync()["state"], "idle");
    for (Person* p : {&m_, &r_}) {
      json joined = accept(*p, p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
      ASSERT_TRUE(joined.contains("ok")) << joined.dump();
      ASSERT_EQ(p->device->sync()["state"], "idle");
    }
    x_.device = join_device(o_, "a2", kStill);
    ASSERT_TRUE(x_.device);
    Device& a2 = *x_.device;
    json listed = a2.ok("sync|sync_person_list_vaults");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    a2.ok("vault-unlock|unlock", {{"vaultId", listed[0].value("vault_id", "")}, {"password", kPassword}});
    a2.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    ASSERT_EQ(a2.sync()["state"], "idle");
    for (Device* d : staying()) ASSERT_EQ(d->read(note_), kText);
  }
  Device& named(const std::string& name) {
    if (name == "o1") return *o_.device;
    if (name == "a2") return *x_.device;
    return *r_.device;
  }
  std::vector<Device*> staying() { return {o_.device.get(), x_.device.get(), r_.device.get()}; }

  static constexpr const char* kText = "# Nets\n\nmended on the quay\n";
  static constexpr const char* kKept = "<added before the deletion was seen>";
  std::string note_, m_fp_;
};

TEST_P(KeptAgainstDeletion, TheKeptLineEndsOnEveryDeviceAfterTheRotation) {
  ASSERT_NO_FATAL_FAILURE(share());
  const Parts& parts = GetParam();
  Device &deleter = named(parts.deleter), &keeper = named(parts.keeper), &holder = named(parts.holder);
  const std::string hex = bare_hex(note_);

  ASSERT_TRUE(deleter.call("notes|note_delete", {{"noteId", note_}}).contains("ok"));
  deleter.ok("sync|sync_mark_tombstone", {{"noteIdHex", hex}});
  ASSERT_EQ(deleter.sync()["state"], "idle");
  // The keeper's line, added before it took the deletion.
  keeper.update(note_, std::string(kText) + kKept + "\n");
  ASSERT_EQ(keeper.sync()["state"], "idle");
  ASSERT_EQ(keeper.ok("sync|sync_pending_conflicts"), json::array({hex}));
  ASSERT_EQ(holder.sync()["state"], "idle");
  ASSERT_TRUE(deleted(holder.read(note_))) << holder.read(note_);
  // The keeper settles the copy keeping its own text, which goes out over
  // the deletion.
  ASSERT_TRUE(deleted(keeper.ok("sync|sync_take_conflict", {{"originalIdHex", hex}}).get<std::string>()));
  keeper.ok("sync|sync_resolve_conflict", {{"originalIdHex", hex}});
  ASSERT_EQ(keeper.sync()["state"], "idle");

  ASSERT_EQ(o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  for (int round = 0; round < 3; ++round)
    for (Device* d : staying()) EXPECT_EQ(d->sync()["state"], "idle") << round;

  for (Device* d : staying()) {
    const std::string text = d->read(note_);
    EXPECT_FALSE(deleted(text)) << text;
    EXPECT_NE(text.find(kKept), std::string::npos) << text;
    EXPECT_EQ(d->ok("sync|sync_pending_conflicts"), json::array());
  }
}

void PrintTo(const Parts& p, std::ostream* os) { *os << p.name; }

INSTANTIATE_TEST_SUITE_P(Holder, KeptAgainstDeletion,
                         ::testing::Values(Parts{"TheRemover", "r", "a2", "o1"},
                                           Parts{"TheOwnersOtherDevice", "r", "o1", "a2"},
                                           Parts{"AMember", "a2", "o1", "r"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::sharing_test
