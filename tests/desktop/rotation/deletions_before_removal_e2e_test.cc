// A note O deleted before removing member M: the deletion O pushed was
// sealed under the items key the removal retires, and O no longer holds
// the note to re-key it. The removal seals it again under the new key, so
// R, who had not taken the deletion yet, and a device of O's added after
// the removal, take it and sync on from their cursor. So does a deletion
// made right after the removal, and one O's other device made before it and
// sends only after.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

class DeletionsBeforeRemoval : public SharedVault {
 protected:
  // O shares a vault with M and R holding two notes: `kept_` and `gone_`.
  void share_two_notes() {
    SharedWithTwo shared;
    share_with_m_and_r([&](Device& o) { kept_ = o.create("# Harbour\n\nstays\n"); }, shared);
    ASSERT_FALSE(HasFatalFailure());
    m_fp_ = shared.to_m["ok"]["member_fingerprint_hex"];
    ns_ = shared.ns;
    vault_ = shared.vault;
    gone_ = o_.device->create("# Old nets\n\nto be thrown away\n");
    ASSERT_EQ(o_.device->sync()["state"], "idle");
    ASSERT_EQ(r_.device->sync()["state"], "idle");
    ASSERT_TRUE(r_.device->ids().contains(gone_));
  }
  // The id the server knows device `name` by: its log names the device of
  // each request, so a check of one device's requests leaves out those of
  // the others' loops (M's, refused once it is removed, among them).
  std::string device_id(const std::string& name) const {
    std::string id = json::parse(file_text(person_auth_file(name))).value("device_id_hex", "");
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
  }
  // O's program started again on its folders, as a person starts it.
  Device& restart_o() {
    o_.device.reset();
    o_.device = std::make_unique<Device>(dir_ / "o", kCheap);
    Device& o = *o_.device;
    o.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    o.ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
    if (o.ok("sync|sync_person_status")["identity_unlocked"] != true) o.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    return o;
  }
  json server_account() const {
    json state = json::parse(file_text(dir_ / "server-data" / "state.json"), nullptr, false);
    return state.is_object() && state.contains("accounts") ? state["accounts"].value(ns_, json::object()) : json();
  }
  std::string kept_, gone_, m_fp_, ns_, vault_;
};

// Gone, or held with front matter that says it was deleted.
bool deleted(const std::string& text) {
  if (text.empty()) return true;
  if (!text.starts_with("---\n")) return false;
  const size_t end = text.find("\n---", 3);
  return text.substr(0, end == std::string::npos ? text.size() : end).find("\ndeleted: ") != std::string::npos;
}

// The requests of the device `id` among the server's log entries after `since`.
std::vector<json> requests_of(enrol_test::TestServer& server, const std::string& id, uint64_t since) {
  server.settle_log();
  std::vector<json> out;
  for (const json& e : server.control(sync::HttpMethod::Get, "/log?since=0").value("requests", json::array()))
    if (e.value("seq", uint64_t{0}) > since && e.value("token_device", "") == id) out.push_back(e);
  return out;
}

// The pulls of `d` (the device `id`) in its next two cycles, once a first
// one took what waited.
std::vector<std::string> later_pulls(enrol_test::TestServer& server, Device& d, const std::string& id) {
  EXPECT_EQ(d.sync()["state"], "idle");
  server.settle_log();
  const uint64_t since = server.control(sync::HttpMethod::Get, "/log?since=0").value("last_seq", uint64_t{0});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(d.sync()["state"], "idle") << i;
  std::vector<std::string> pulls;
  for (const json& e : requests_of(server, id, since))
    if (e.value("target", "").starts_with("/sync/pull")) pulls.push_back(e.value("target", ""));
  return pulls;
}

TEST_F(DeletionsBeforeRemoval, TheRemainingDevicesTakeTheDeletionAndSyncOn) {
  ASSERT_NO_FATAL_FAILURE(share_two_notes());
  Device &o = *o_.device, &r = *r_.device;

  ASSERT_TRUE(o.call("notes|note_delete", {{"noteId", gone_}}).contains("ok"));
  ASSERT_EQ(o.sync()["state"], "idle");
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  ASSERT_EQ(o.sync()["state"], "idle");

  for (const auto& p : later_pulls(*server_, r, device_id("r")))
    EXPECT_FALSE(p.starts_with("/sync/pull?cursor=0&")) << "R: " << p;
  EXPECT_TRUE(deleted(r.read(gone_))) << r.read(gone_);
  EXPECT_EQ(r.read(kept_), "# Harbour\n\nstays\n");

  x_.device = owner_device("a2");
  Device& a2 = *x_.device;
  for (const auto& p : later_pulls(*server_, a2, device_id("a2")))
    EXPECT_FALSE(p.starts_with("/sync/pull?cursor=0&")) << "a2: " << p;
  EXPECT_TRUE(deleted(a2.read(gone_))) << a2.read(gone_);
  EXPECT_EQ(a2.read(kept_), "# Harbour\n\nstays\n");
  EXPECT_TRUE(deleted(o.read(gone_))) << o.read(gone_);
}

// O deletes a note right after the removal, before any cycle of its own:
// the server's copy, which only the retired key opens, still gets its
// deletion, and R takes it.
TEST_F(DeletionsBeforeRemoval, ANoteDeletedRightAfterTheRemovalIsDeletedOnTheRemainingDevices) {
  ASSERT_NO_FATAL_FAILURE(share_two_notes());
  Device &o = *o_.device, &r = *r_.device;

  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(o.call("notes|note_delete", {{"noteId", gone_}}).contains("ok"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(o.sync()["state"], "idle") << i;

  for (int i = 0; i < 2; ++i) EXPECT_EQ(r.sync()["state"], "idle") << i;
  EXPECT_TRUE(deleted(r.read(gone_))) << r.read(gone_);
  EXPECT_EQ(r.read(kept_), "# Harbour\n\nstays\n");
  EXPECT_TRUE(deleted(o.read(gone_))) << o.read(gone_);
}

// O's other device A2 deletes a note it holds whole and has not sent the
// deletion when O removes M: A2's next cycle takes the rotation first, and
// the deletion still goes out and holds against the removal's re-keyed
// copy, which adds nothing A2 had not seen.
TEST_F(DeletionsBeforeRemoval, ADeletionAnotherOwnerDeviceHasNotSentOutlastsTheRemoval) {
  ASSERT_NO_FATAL_FAILURE(share_two_notes());
  Device &o = *o_.device, &r = *r_.device;
  x_.device = owner_device("a2");
  Device& a2 = *x_.device;
  ASSERT_EQ(a2.sync()["state"], "idle");
  ASSERT_TRUE(a2.ids().contains(gone_));

  ASSERT_TRUE(a2.call("notes|note_delete", {{"noteId", gone_}}).contains("ok"));
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));

  for (int round = 0; round < 3; ++round)
    for (Device* d : {&a2, &o, &r}) EXPECT_EQ(d->sync()["state"], "idle") << round;
  for (Device* d : {&a2, &o, &r}) {
    EXPECT_TRUE(deleted(d->read(gone_))) << d->read(gone_);
    EXPECT_FALSE(d->ids().contains(gone_));
    EXPECT_EQ(d->read(kept_), "# Harbour\n\nstays\n");
  }
}

// Every push fails from the removal on, its own re-push of the re-keyed
// notes first: the server still holds every note sealed under the retired
// key when O deletes one, at once or after one more failed cycle. Once the
// pushes go through, the deletion takes on O's other device and on R.
class DeletionAfterAFailedRePush : public DeletionsBeforeRemoval, public ::testing::WithParamInterface<int> {};

TEST_P(DeletionAfterAFailedRePush, TakesOnEveryDeviceOnceACycleGoesThrough) {
  ASSERT_NO_FATAL_FAILURE(share_two_notes());
  Device &o = *o_.device, &r = *r_.device;
  x_.device = owner_device("a2");
  Device& a2 = *x_.device;
  ASSERT_EQ(a2.sync()["state"], "idle");
  ASSERT_TRUE(a2.ids().contains(gone_));

  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 500}, {"count", -1}});
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  for (int i = 0; i < GetParam(); ++i) EXPECT_NE(o.sync()["state"], "idle") << "the push went through";
  ASSERT_TRUE(o.call("notes|note_delete", {{"noteId", gone_}}).contains("ok"));
  EXPECT_FALSE(o.ids().contains(gone_));
  server_->clear_faults();

  for (int round = 0; round < 3; ++round)
    for (Device* d : {&o, &a2, &r}) EXPECT_EQ(d->sync()["state"], "idle") << round;
  for (Device* d : {&o, &a2, &r}) {
    EXPECT_TRUE(deleted(d->read(gone_))) << d->read(gone_);
    EXPECT_FALSE(d->ids().contains(gone_));
    EXPECT_EQ(d->read(kept_), "# Harbour\n\nstays\n");
  }
}

// The number of failed cycles of O's between the removal and the deletion.
INSTANTIATE_TEST_SUITE_P(FailedCycles, DeletionAfterAFailedRePush, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "AtOnce" : "AfterAFailedCycle"; });

// O's removal cannot push: every push fails, and O, offline then, deletes
// a note whose server copy only the retired key opens, so O keeps it marked
// deleted. R takes the rotation, adds a line to that note or only seals it
// again, and pushes before O is back. A line the deletion never saw brings
// the note back on every device; a copy that adds none lets the deletion
// hold. Either way nothing waits in conflicts and nothing stays queued.
struct MetTheDeletion {
  const char* name;
  bool adds_a_line;
};

class DeletionMeetsAMembersCopy : public DeletionsBeforeRemoval, public ::testing::WithParamInterface<MetTheDeletion> {};

TEST_P(DeletionMeetsAMembersCopy, EveryDeviceEndsTheSameWithNothingLeftQueued) {
  ASSERT_NO_FATAL_FAILURE(share_two_notes());
  const std::string line = "a line R added before O's deletion went out\n";
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 503}, {"count", -1}});
  ASSERT_EQ(o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  ASSERT_TRUE(o_.device->call("notes|note_delete", {{"noteId", gone_}}).contains("ok"));
  ASSERT_TRUE(deleted(o_.device->read(gone_)));
  o_.device.reset();
  server_->clear_faults();

  Device& r = *r_.device;
  if (GetParam().adds_a_line) r.update(gone_, r.read(gone_) + line);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(r.sync()["state"], "idle") << i;
  Device& o = restart_o();
  for (int round = 0; round < 3; ++round)
    for (Device* d : {&o, &r}) EXPECT_EQ(d->sync()["state"], "idle") << round;

  const std::string on_o = o.read(gone_);
  EXPECT_EQ(r.read(gone_), on_o);
  EXPECT_EQ(deleted(on_o), !GetParam().adds_a_line) << on_o;
  if (GetParam().adds_a_line) {
    EXPECT_NE(on_o.find(line), std::string::npos) << on_o;
  }
  for (Device* d : {&o, &r}) {
    EXPECT_EQ(d->ids().contains(gone_), GetParam().adds_a_line);
    EXPECT_EQ(d->ok("sync|sync_pending_conflicts"), json::array());
    EXPECT_EQ(d->read(kept_), "# Harbour\n\nstays\n");
  }
  EXPECT_EQ(file_text(o.vault(vault_) / "pending-tombstones"), "");
}

INSTANTIATE_TEST_SUITE_P(MembersCopy, DeletionMeetsAMembersCopy,
                         ::testing::Values(MetTheDeletion{"AddsALine", true}, MetTheDeletion{"OnlySealedAgain", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// R deletes a note and O takes the deletion, keeping the note marked
// deleted; O's removal of M seals that copy again and O pushes it. It goes
// out as a deletion still: past the server's horizon the server reclaims
// it, and a device that joins then never holds the note.
TEST_F(DeletionsBeforeRemoval, ADeletedNoteSealedAgainIsStillReclaimedPastTheHorizon) {
  ASSERT_NO_FATAL_FAILURE(share_two_notes());
  Device &o = *o_.device, &r = *r_.device;
  ASSERT_TRUE(r.call("notes|note_delete", {{"noteId", gone_}}).contains("ok"));
  ASSERT_EQ(r.sync()["state"], "idle");
  ASSERT_EQ(o.sync()["state"], "idle");
  ASSERT_TRUE(deleted(o.read(gone_))) << o.read(gone_);
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  for (int round = 0; round < 2; ++round)
    for (Device* d : {&o, &r}) ASSERT_EQ(d->sync()["state"], "idle") << round;
  const std::string hex = synccycle_test::bare_hex(gone_);
  ASSERT_TRUE(server_account()["blobs"].contains(hex));

  server_->control(sync::HttpMethod::Post, "/clock", {{"advance_s", 31 * 24 * 3600}});
  x_.device = owner_device("a2");
  Device& a2 = *x_.device;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(a2.sync()["state"], "idle") << i;
  EXPECT_EQ(a2.read(gone_), "") << "a device that joined later holds the deleted note";
  EXPECT_EQ(a2.read(kept_), "# Harbour\n\nstays\n");
  for (Device* d : {&o, &r}) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(d->sync()["state"], "idle") << i;
    EXPECT_FALSE(d->ids().contains(gone_));
    EXPECT_EQ(d->read(kept_), "# Harbour\n\nstays\n");
  }
}

// R's cursor falls below the server's floor (O's deletion reclaimed past
// the horizon) just before the removal, and the server lists a retired
// record with no body. R's first cycle pays a 410 and lists from the start;
// once it is idle, its next cycles list from where that listing ended.
TEST_F(DeletionsBeforeRemoval, AnExpiredCursorMetAfterTheRemovalIsPaidOnce) {
  ASSERT_NO_FATAL_FAILURE(share_two_notes());
  Device &o = *o_.device, &r = *r_.device;

  ASSERT_TRUE(o.call("notes|note_delete", {{"noteId", gone_}}).contains("ok"));
  ASSERT_EQ(o.sync()["state"], "idle");
  server_->control(sync::HttpMethod::Post, "/clock", {{"advance_s", 31 * 24 * 3600}});
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  ASSERT_EQ(o.sync()["state"], "idle");
  // What a retired store's record leaves once a device that had not taken
  // the rotation sent it again and it was retired once more: a record with
  // no body under an id no remaining device holds.
  server_->control(sync::HttpMethod::Post, "/tamper",
                   {{"account_hash_hex", ns_},
                    {"blob", {{"blob_id_hex", std::string(31, '0') + "7"}, {"nonce_hex", std::string(48, 'a')},
                              {"ciphertext_b64", ""}}}});

  for (int i = 0; i < 2; ++i) ASSERT_EQ(r.sync()["state"], "idle") << i;
  server_->settle_log();
  const uint64_t since = server_->control(sync::HttpMethod::Get, "/log?since=0").value("last_seq", uint64_t{0});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(r.sync()["state"], "idle") << i;
  size_t pulls = 0;
  for (const json& e : requests_of(*server_, device_id("r"), since)) {
    const std::string target = e.value("target", "");
    if (!target.starts_with("/sync/pull")) continue;
    ++pulls;
    EXPECT_LT(e.value("status", 0), 400) << e.dump();
    EXPECT_FALSE(target.starts_with("/sync/pull?cursor=0&")) << target;
    EXPECT_EQ(target.find("reconcile"), std::string::npos) << target;
  }
  EXPECT_GE(pulls, 2u);
  EXPECT_EQ(r.read(kept_), "# Harbour\n\nstays\n");
  EXPECT_TRUE(deleted(r.read(gone_))) << r.read(gone_);
  EXPECT_EQ(o.read(kept_), "# Harbour\n\nstays\n");
}

}  // namespace
}  // namespace zuvo::sharing_test
