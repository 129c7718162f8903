// An attachment one of the owner's devices uploaded before a member removal,
// reaching the owner's other device only after it. O has two devices, O1 and
// O2, and shares the vault with M; everything is synced. O1 imports an
// attachment and syncs while O2 stays away, then O1 removes M, which re-keys
// what O1 holds but leaves the server's blob sealed under the retired items
// key. When O2 next syncs it takes the new epoch: the attachment must still
// open there, whole, and O2's later cycles must be clean.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

// A GIF header and then bytes no compressor shrinks.
std::string picture_bytes(size_t size, uint64_t seed) {
  std::string s = "GIF89a";
  std::mt19937_64 rng(seed);
  while (s.size() < size) {
    uint64_t v = rng();
    s.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, size - s.size()));
  }
  return s;
}

// Devices that cycle only when the test says so: no loop of theirs runs
// between the steps, and the server's log holds only the steps' requests.
const std::vector<std::string> kManualClock = {"ZUVO_TEST_CLOCK=manual"};

class AttachmentsAcrossRemoval : public SharedVault {
 protected:
  std::string exported(Device& d, const std::string& id, json& answer) {
    const fs::path out = dir_ / ("export-" + std::to_string(++exports_));
    answer = d.call("attachments|attachment_export", {{"id", id}, {"destination", out.string()}, {"overwrite", true}});
    return fs::exists(out) ? file_text(out) : std::string();
  }
  uint64_t cursor_of(Device& d, const std::string& vault) {
    return json::parse(file_text(d.vault(vault) / "sync-state.json")).value("cursor", uint64_t{0});
  }
  uint64_t server_seq(const std::string& ns) {
    return server_->control(sync::HttpMethod::Get, "/account/" + ns).value("seq", uint64_t{0});
  }
  int exports_ = 0;
};

TEST_F(AttachmentsAcrossRemoval, AnOwnersOtherDeviceThatHadNotFetchedABlobOpensItAfterTheRemoval) {
  o_ = person("o", kManualClock);
  m_ = person("m", kManualClock);
  std::string ns;
  const std::string on_o1 = owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);
  Device& o1 = *o_.device;
  o1.create("# Harbour\n\nwritten before the removal\n");
  EXPECT_EQ(o1.sync()["state"], "idle");
  json to_m = invite(o1, m_.code);
  ASSERT_TRUE(to_m.contains("ok")) << to_m.dump();
  EXPECT_EQ(o1.sync()["state"], "idle");
  json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(o1.sync()["state"], "idle");

  // O2 joins the person and opens the vault, then comes back with its clock
  // standing still, so that it fetches nothing until it is told to sync.
  std::string vault;
  ASSERT_NO_FATAL_FAILURE(restart_owner_device("o2", kManualClock, vault));
  Device& o2 = *x_.device;

  // O1 imports an attachment and uploads it; O2 does not sync.
  const std::string picture = picture_bytes(200000, 3);
  const fs::path source = dir_ / "chart.gif";
  std::ofstream(source, std::ios::binary) << picture;
  json imported = o1.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", source.string()}}}});
  const std::string id = imported.is_object() ? imported.value("id", std::string()) : std::string();
  ASSERT_EQ(id.size(), 64u) << imported.dump();
  EXPECT_EQ(o1.sync()["state"], "idle");
  ASSERT_FALSE(fs::exists(o2.vault(vault) / "attachments" / id));

  // O1 removes M: a new group key and a new items key.
  const std::string m_fp = to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o1.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  EXPECT_EQ(o1.sync()["state"], "idle");
  const uint64_t epoch = epoch_of(o1.vault(on_o1));
  ASSERT_GT(epoch, 0u);

  // O2 takes the new epoch and reads the attachment whole.
  EXPECT_EQ(o2.sync()["state"], "idle");
  EXPECT_EQ(epoch_of(o2.vault(vault)), epoch);
  json answer;
  EXPECT_TRUE(exported(o2, id, answer) == picture) << answer.dump();
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();

  // A further cycle of O2 is clean: it pulls from where it stood, fetches
  // nothing, and its cursor reaches the server's.
  server_->clear_log();
  EXPECT_EQ(o2.sync()["state"], "idle");
  server_->settle_log();
  const json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
  ASSERT_TRUE(log.is_object() && log.contains("requests")) << log.dump();
  const json requests = log["requests"];
  size_t pulls = 0;
  // (The devices' poke and awareness listeners come and go meanwhile; only
  // the cycle's own requests are looked at.)
  for (const auto& r : requests) {
    const std::string path = r.value("path", "");
    EXPECT_EQ(path.find("/attachments/"), std::string::npos) << r.dump();
    if (path.find("/sync/pull") == std::string::npos) continue;
    ++pulls;
    EXPECT_EQ(r.value("status", 0), 200) << r.dump();
    const std::string target = r.value("target", "");
    EXPECT_NE(target.find("cursor="), std::string::npos) << r.dump();
    EXPECT_EQ(target.find("cursor=0"), std::string::npos) << r.dump();
  }
  EXPECT_GE(pulls, 1u) << requests.dump();
  EXPECT_EQ(cursor_of(o2, vault), server_seq(ns));
  json again;
  EXPECT_TRUE(exported(o2, id, again) == picture) << again.dump();
}

// O1 imports an attachment and syncs; while its cycle waits for the
// server's listing, O2 removes M, rotating the keys. O1's cycle must not
// upload the blob under the retired key once the server holds the new
// epoch: the server keeps the first complete copy for good, and O2 (and any
// later device) could never open it. After everything syncs, both devices
// export the attachment whole.
TEST_F(AttachmentsAcrossRemoval, AnAttachmentImportedWhileAnotherDeviceRotatesOpensOnEveryDevice) {
  o_ = person("o", kManualClock);
  m_ = person("m", kManualClock);
  std::string ns;
  const std::string on_o1 = owner_vault(o_, ns);
  Device& o1 = *o_.device;
  o1.create("# Harbour\n\nwritten before the removal\n");
  EXPECT_EQ(o1.sync()["state"], "idle");
  json to_m = invite(o1, m_.code);
  ASSERT_TRUE(to_m.contains("ok")) << to_m.dump();
  EXPECT_EQ(o1.sync()["state"], "idle");
  json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(o1.sync()["state"], "idle");

  std::string vault;
  ASSERT_NO_FATAL_FAILURE(restart_owner_device("o2", kManualClock, vault));
  Device& o2 = *x_.device;
  EXPECT_EQ(o1.sync()["state"], "idle");  // O1 learns of O2's device

  const std::string picture = picture_bytes(200000, 5);
  const fs::path source = dir_ / "chart.gif";
  std::ofstream(source, std::ios::binary) << picture;
  json imported = o1.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", source.string()}}}});
  const std::string id = imported.is_object() ? imported.value("id", std::string()) : std::string();
  ASSERT_EQ(id.size(), 64u) << imported.dump();

  // The server answers O1's next listing late; the removal runs meanwhile.
  constexpr int kHeldMs = 12000;
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"delay_ms", kHeldMs}, {"count", 1}});
  std::future<json> o1_cycle = std::async(std::launch::async, [&] { return o1.sync(); });
  const auto held_at = std::chrono::steady_clock::now();
  auto pull_held = [&] {
    const json rules = server_->control(sync::HttpMethod::Get, "/faults").value("rules", json::array());
    return !rules.empty() && rules[0].value("hits", 0) >= 1;
  };
  while (!pull_held() && std::chrono::steady_clock::now() - held_at < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(pull_held());
  const auto removal_from = std::chrono::steady_clock::now();
  const std::string m_fp = to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o2.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  // The arrangement holds only while the removal ended before the listing
  // was answered.
  ASSERT_LT(std::chrono::steady_clock::now() - removal_from, std::chrono::milliseconds(kHeldMs - 1000));
  EXPECT_EQ(o1_cycle.get()["state"], "idle");
  const uint64_t epoch = epoch_of(o2.vault(vault));
  ASSERT_GT(epoch, 0u);

  sync_until_quiet(o1, o2);
  EXPECT_EQ(epoch_of(o1.vault(on_o1)), epoch);
  for (Device* d : {&o1, &o2}) {
    json answer;
    EXPECT_TRUE(exported(*d, id, answer) == picture) << (d == &o1 ? "o1 " : "o2 ") << answer.dump();
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  }
  // A device that comes later fetches the server's copy, which must open.
  r_.device = owner_device("o3");
  ASSERT_FALSE(HasFatalFailure());
  Device& o3 = *r_.device;
  EXPECT_EQ(o3.sync()["state"], "idle");
  EXPECT_EQ(o3.sync()["state"], "idle");
  json answer;
  EXPECT_TRUE(exported(o3, id, answer) == picture) << answer.dump();
}

// O1 imports an attachment and syncs; its cycle finds the server still at
// the old epoch and uploads the blob, and the server stores it but answers
// late. O2 removes M meanwhile, rotating the keys, and only then does O1's
// cycle go on. The server keeps that copy, sealed under the retired items
// key, for good; O2 held that key until its removal and must still open
// the blob once it is listed, as O1 does once it takes the new epoch.
TEST_F(AttachmentsAcrossRemoval, AnAttachmentUploadedAsAnotherDeviceRotatesOpensThere) {
  o_ = person("o", kManualClock);
  m_ = person("m", kManualClock);
  std::string ns;
  const std::string on_o1 = owner_vault(o_, ns);
  Device& o1 = *o_.device;
  o1.create("# Harbour\n\nwritten before the removal\n");
  EXPECT_EQ(o1.sync()["state"], "idle");
  json to_m = invite(o1, m_.code);
  ASSERT_TRUE(to_m.contains("ok")) << to_m.dump();
  EXPECT_EQ(o1.sync()["state"], "idle");
  json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(o1.sync()["state"], "idle");

  std::string vault;
  ASSERT_NO_FATAL_FAILURE(restart_owner_device("o2", kManualClock, vault));
  Device& o2 = *x_.device;
  EXPECT_EQ(o1.sync()["state"], "idle");

  const std::string picture = picture_bytes(200000, 7);
  const fs::path source = dir_ / "chart.gif";
  std::ofstream(source, std::ios::binary) << picture;
  json imported = o1.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", source.string()}}}});
  const std::string id = imported.is_object() ? imported.value("id", std::string()) : std::string();
  ASSERT_EQ(id.size(), 64u) << imported.dump();

  // The upload is stored at once and answered late; the removal runs meanwhile.
  constexpr int kHeldMs = 12000;
  server_->fault({{"method", "PUT"}, {"path", "/attachments/*"}, {"delay_ms", kHeldMs}, {"count", 1}});
  std::future<json> o1_cycle = std::async(std::launch::async, [&] { return o1.sync(); });
  const auto held_at = std::chrono::steady_clock::now();
  auto upload_held = [&] {
    const json rules = server_->control(sync::HttpMethod::Get, "/faults").value("rules", json::array());
    return !rules.empty() && rules[0].value("hits", 0) >= 1;
  };
  while (!upload_held() && std::chrono::steady_clock::now() - held_at < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(upload_held());
  const auto removal_from = std::chrono::steady_clock::now();
  const std::string m_fp = to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o2.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  // The arrangement holds only while the removal ended before the upload
  // was answered.
  ASSERT_LT(std::chrono::steady_clock::now() - removal_from, std::chrono::milliseconds(kHeldMs - 1000));
  o1_cycle.get();
  const uint64_t epoch = epoch_of(o2.vault(vault));
  ASSERT_GT(epoch, 0u);

  sync_until_quiet(o1, o2);
  EXPECT_EQ(epoch_of(o1.vault(on_o1)), epoch);
  for (Device* d : {&o1, &o2}) {
    json answer;
    EXPECT_TRUE(exported(*d, id, answer) == picture) << (d == &o1 ? "o1 " : "o2 ") << answer.dump();
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  }
}

// O2 holds an attachment whose blob no key it holds opens (its key wrap
// damaged here; a blob sealed under an epoch the device never held is the
// same to it) and another that opens. O1 removes M. O2 takes the new epoch
// all the same: the blob it cannot open is left as it was, the other moves
// to the new key and opens, and notes go both ways from then on. Were the
// re-key to stop at that blob, O2 would refuse every cycle for good, and
// nothing it wrote or deleted would leave it.
TEST_F(AttachmentsAcrossRemoval, AnOwnersOtherDeviceHoldingABlobNoKeyOpensTakesTheRemovalAndKeepsTheRest) {
  o_ = person("o", kManualClock);
  m_ = person("m", kManualClock);
  std::string ns;
  const std::string on_o1 = owner_vault(o_, ns);
  Device& o1 = *o_.device;
  const std::string first = o1.create("# Harbour\n\nwritten before the removal\n");
  EXPECT_EQ(o1.sync()["state"], "idle");
  json to_m = invite(o1, m_.code);
  ASSERT_TRUE(to_m.contains("ok")) << to_m.dump();
  EXPECT_EQ(o1.sync()["state"], "idle");
  json joined = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(o1.sync()["state"], "idle");

  std::string vault;
  ASSERT_NO_FATAL_FAILURE(restart_owner_device("o2", kManualClock, vault));
  Device& o2 = *x_.device;

  // Two attachments reach O2; the wrap of one is damaged there.
  std::map<std::string, std::string> pictures;
  for (uint64_t seed : {7, 8}) {
    const std::string picture = picture_bytes(60000, seed);
    const fs::path source = dir_ / ("chart-" + std::to_string(seed) + ".gif");
    std::ofstream(source, std::ios::binary) << picture;
    json imported = o1.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", source.string()}}}});
    const std::string id = imported.is_object() ? imported.value("id", std::string()) : std::string();
    ASSERT_EQ(id.size(), 64u) << imported.dump();
    pictures[id] = picture;
  }
  EXPECT_EQ(o1.sync()["state"], "idle");
  EXPECT_EQ(o2.sync()["state"], "idle");
  const std::string unopened = pictures.begin()->first, kept = std::next(pictures.begin())->first;
  const fs::path blob = o2.vault(vault) / "attachments" / unopened;
  ASSERT_TRUE(fs::exists(blob));
  std::string bytes = file_text(blob);
  ASSERT_GT(bytes.size(), 112u);
  for (size_t i = 64; i < 96; ++i) bytes[i] = char(bytes[i] ^ 0x5a);  // inside the sealed content key
  std::ofstream(blob, std::ios::binary | std::ios::trunc) << bytes;

  const std::string m_fp = to_m["ok"]["member_fingerprint_hex"];
  ASSERT_EQ(o1.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp}}), json({{"ok", nullptr}}));
  const std::string by_o1 = o1.create("# Tide\n\nwritten on O1 after the removal\n");
  EXPECT_EQ(o1.sync()["state"], "idle");
  const uint64_t epoch = epoch_of(o1.vault(on_o1));
  ASSERT_GT(epoch, 0u);

  // O2 takes the new epoch; the blob it could not open stays as it was.
  EXPECT_EQ(o2.sync()["state"], "idle");
  EXPECT_EQ(epoch_of(o2.vault(vault)), epoch);
  EXPECT_EQ(o2.read(by_o1), "# Tide\n\nwritten on O1 after the removal\n");
  json answer;
  EXPECT_TRUE(exported(o2, kept, answer) == pictures[kept]) << answer.dump();
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(file_text(blob) == bytes);

  // What O2 writes and deletes from here on reaches O1.
  o2.update(first, "# Harbour\n\nedited on O2 after the removal\n");
  const std::string by_o2 = o2.create("# Quay\n\nwritten on O2 after the removal\n");
  o2.ok("notes|note_delete", {{"noteId", by_o1}});
  o2.ok("sync|sync_mark_tombstone", {{"noteIdHex", synccycle_test::bare_hex(by_o1)}});
  sync_until_quiet(o1, o2);
  EXPECT_EQ(o1.read(first), "# Harbour\n\nedited on O2 after the removal\n");
  EXPECT_EQ(o1.read(by_o2), "# Quay\n\nwritten on O2 after the removal\n");
  EXPECT_FALSE(o1.ids().contains(by_o1));
  EXPECT_EQ(o2.sync()["state"], "idle");
  for (Device* d : {&o1, &o2}) {
    json again;
    EXPECT_TRUE(exported(*d, kept, again) == pictures[kept]) << (d == &o1 ? "o1 " : "o2 ") << again.dump();
  }
}

// A member that stays, L, has not fetched the attachments O imported before
// removing K: L did not sync since the import, or its fetch of one of them
// failed once. When L takes the new epoch it fetches them first, while it
// still holds the retired key, and both open there.
struct MissedFetch {
  const char* name;
  bool failed_once;
};
void PrintTo(const MissedFetch& m, std::ostream* os) { *os << m.name; }

class MemberMissedFetch : public AttachmentsAcrossRemoval, public ::testing::WithParamInterface<MissedFetch> {};

TEST_P(MemberMissedFetch, BothAttachmentsOpenOnTheMemberAfterTheRemoval) {
  o_ = person("o", kManualClock);
  r_ = person("k", kManualClock);
  m_ = person("l", kManualClock);
  std::string ns;
  owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);
  Device& o = *o_.device;
  o.create("# Harbour\n\nwritten before the removal\n");
  EXPECT_EQ(o.sync()["state"], "idle");
  json to_k = invite(o, r_.code);
  json to_l = invite(o, m_.code);
  ASSERT_TRUE(to_k.contains("ok") && to_l.contains("ok")) << to_k.dump() << to_l.dump();
  EXPECT_EQ(o.sync()["state"], "idle");
  for (Person* p : {&r_, &m_}) {
    json joined = accept(*p, p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(p->device->sync()["state"], "idle");
  }
  EXPECT_EQ(o.sync()["state"], "idle");
  Device& l = *m_.device;

  const std::string letter = "a letter filed before the removal\n";
  const std::string picture = picture_bytes(150000, 5);
  std::map<std::string, std::string> attached;
  for (const auto& [name, bytes] : {std::pair{"letter.txt", letter}, std::pair{"chart.gif", picture}}) {
    const fs::path source = dir_ / name;
    std::ofstream(source, std::ios::binary) << bytes;
    json imported = o.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", source.string()}}}});
    const std::string id = imported.is_object() ? imported.value("id", std::string()) : std::string();
    ASSERT_EQ(id.size(), 64u) << imported.dump();
    attached[id] = bytes;
  }
  EXPECT_EQ(o.sync()["state"], "idle");
  const std::string letter_id = std::find_if(attached.begin(), attached.end(), [&](const auto& a) {
                                  return a.second == letter;
                                })->first;
  if (GetParam().failed_once) {
    server_->fault({{"method", "GET"}, {"path", "/attachments/" + letter_id}, {"status", 500}, {"count", 1}});
    l.sync();
    ASSERT_FALSE(fs::exists(l.vault(l.ok("sync|sync_person_list_vaults")[0].value("vault_id", "")) / "attachments" /
                            letter_id));
  }

  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", to_k["ok"]["member_fingerprint_hex"]}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(o.sync()["state"], "idle");
  for (int round = 0; round < 3; ++round) EXPECT_EQ(l.sync()["state"], "idle") << round;
  for (const auto& [id, bytes] : attached) {
    json answer;
    EXPECT_TRUE(exported(l, id, answer) == bytes) << answer.dump();
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  }
  const json text = l.call("attachments|attachment_read_text", {{"id", letter_id}});
  EXPECT_NE(text.dump().find("a letter filed before the removal"), std::string::npos) << text.dump();
}

const MissedFetch kMissedFetches[] = {{"NotSyncedSinceTheImport", false}, {"FetchFailedOnce", true}};
INSTANTIATE_TEST_SUITE_P(Fetches, MemberMissedFetch, ::testing::ValuesIn(kMissedFetches),
                         [](const ::testing::TestParamInfo<MissedFetch>& info) { return std::string(info.param.name); });

// L's program is stopped before O imports the attachments and stays
// stopped through the removal of K, so L never fetched them. It is started
// again and L unlocks the vault; the unlock or the cycles after it take the
// new epoch. In the second case L's vault.meta had reached the new epoch
// before its files did (as a stop in an adoption of an earlier build leaves
// it), so the unlock itself re-keys them: it fetches the attachments first,
// while the record's keys still open them.
struct StoppedThroughRemoval {
  const char* name;
  bool meta_ahead_of_files;
};
void PrintTo(const StoppedThroughRemoval& s, std::ostream* os) { *os << s.name; }

class MemberStoppedThroughRemoval : public AttachmentsAcrossRemoval,
                                    public ::testing::WithParamInterface<StoppedThroughRemoval> {};

TEST_P(MemberStoppedThroughRemoval, TheAttachmentsOpenOnceTheMemberUnlocksAgain) {
  o_ = person("o", kManualClock);
  r_ = person("k", kManualClock);
  m_ = person("l", kManualClock);
  std::string ns;
  const std::string on_o = owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);
  Device& o = *o_.device;
  o.create("# Harbour\n\nwritten before the removal\n");
  EXPECT_EQ(o.sync()["state"], "idle");
  json to_k = invite(o, r_.code);
  json to_l = invite(o, m_.code);
  ASSERT_TRUE(to_k.contains("ok") && to_l.contains("ok")) << to_k.dump() << to_l.dump();
  EXPECT_EQ(o.sync()["state"], "idle");
  std::string on_l;
  for (Person* p : {&r_, &m_}) {
    json joined = accept(*p, p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    if (p == &m_) on_l = joined["ok"]["vault_id"];
    EXPECT_EQ(p->device->sync()["state"], "idle");
  }
  ASSERT_FALSE(on_l.empty());
  EXPECT_EQ(o.sync()["state"], "idle");
  const uint64_t old_epoch = epoch_of(o.vault(on_o));
  m_.device.reset();

  const std::string letter = "a letter filed before the removal\n";
  const std::string picture = picture_bytes(150000, 9);
  std::map<std::string, std::string> attached;
  for (const auto& [name, bytes] : {std::pair{"letter.txt", letter}, std::pair{"chart.gif", picture}}) {
    const fs::path source = dir_ / name;
    std::ofstream(source, std::ios::binary) << bytes;
    json imported = o.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", source.string()}}}});
    const std::string id = imported.is_object() ? imported.value("id", std::string()) : std::string();
    ASSERT_EQ(id.size(), 64u) << imported.dump();
    attached[id] = bytes;
  }
  EXPECT_EQ(o.sync()["state"], "idle");
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", to_k["ok"]["member_fingerprint_hex"]}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(o.sync()["state"], "idle");
  const uint64_t epoch = epoch_of(o.vault(on_o));
  ASSERT_EQ(epoch, old_epoch + 1);

  const fs::path l_root = vaults("l") / on_l;
  for (const auto& [id, bytes] : attached) ASSERT_FALSE(fs::exists(l_root / "attachments" / id)) << id;
  ASSERT_EQ(epoch_of(l_root), old_epoch);
  if (GetParam().meta_ahead_of_files)
    fs::copy_file(o.vault(on_o) / "vault.meta", l_root / "vault.meta", fs::copy_options::overwrite_existing);

  std::vector<std::string> env = kCheap;
  env.insert(env.end(), kManualClock.begin(), kManualClock.end());
  m_.device = std::make_unique<Device>(dir_ / "l", std::move(env));
  Device& l = *m_.device;
  ASSERT_EQ(l.call("sync|sync_person_unlock_member_vault_with_password",
                   {{"vaultIdHex", on_l}, {"password", kMemberPassword}}),
            json({{"ok", nullptr}}));
  for (int round = 0; round < 3; ++round) EXPECT_EQ(l.sync()["state"], "idle") << round;
  EXPECT_EQ(epoch_of(l_root), epoch);
  for (const auto& [id, bytes] : attached) {
    json answer;
    EXPECT_TRUE(exported(l, id, answer) == bytes) << answer.dump();
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  }
  const std::string letter_id = std::find_if(attached.begin(), attached.end(), [&](const auto& a) {
                                  return a.second == letter;
                                })->first;
  const json text = l.call("attachments|attachment_read_text", {{"id", letter_id}});
  EXPECT_NE(text.dump().find("a letter filed before the removal"), std::string::npos) << text.dump();
}

const StoppedThroughRemoval kStoppedThroughRemoval[] = {{"VaultMetaOfTheOldEpoch", false},
                                                        {"VaultMetaAheadOfItsFiles", true}};
INSTANTIATE_TEST_SUITE_P(Unlocks, MemberStoppedThroughRemoval, ::testing::ValuesIn(kStoppedThroughRemoval),
                         [](const ::testing::TestParamInfo<StoppedThroughRemoval>& info) {
                           return std::string(info.param.name);
                         });

// O1 imports an attachment and removes a member at once, without a sync
// between: the removal's first cycle takes the server's changes, and a blob
// it sent then would be kept by the server for good under the items key the
// removal retires. O2 never held that key: it was one rotation behind when
// the removal came (it skipped the epoch of the import, taking the next one
// at once), or it joins only after the removal. The blob must go out under
// the new key, and open on O2 whole.
struct NeverHeldTheKey {
  const char* name;
  bool skipped_the_epoch;  // else added after the removal
};
void PrintTo(const NeverHeldTheKey& n, std::ostream* os) { *os << n.name; }

class ImportedJustBeforeRemoval : public AttachmentsAcrossRemoval,
                                  public ::testing::WithParamInterface<NeverHeldTheKey> {};

TEST_P(ImportedJustBeforeRemoval, TheAttachmentOpensOnAnOwnerDeviceThatNeverHeldTheRetiredKey) {
  const bool skipped = GetParam().skipped_the_epoch;
  o_ = person("o", kManualClock);
  m_ = person("m", kManualClock);
  if (skipped) r_ = person("k", kManualClock);
  std::string ns;
  const std::string on_o1 = owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);
  Device& o1 = *o_.device;
  o1.create("# Harbour\n\nwritten before the removal\n");
  EXPECT_EQ(o1.sync()["state"], "idle");
  std::vector<Person*> members = {&m_};
  if (skipped) members.push_back(&r_);
  std::map<Person*, std::string> fingerprints;
  for (Person* p : members) {
    json to = invite(o1, p->code);
    ASSERT_TRUE(to.contains("ok")) << to.dump();
    fingerprints[p] = to["ok"]["member_fingerprint_hex"];
  }
  EXPECT_EQ(o1.sync()["state"], "idle");
  for (Person* p : members) {
    json joined = accept(*p, p->device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(p->device->sync()["state"], "idle");
  }
  EXPECT_EQ(o1.sync()["state"], "idle");

  std::string vault;
  uint64_t o2_epoch = 0;
  if (skipped) {
    // O2 holds the vault at this epoch, then stays away through a removal.
    ASSERT_NO_FATAL_FAILURE(restart_owner_device("o2", kManualClock, vault));
    o2_epoch = epoch_of(x_.device->vault(vault));
    ASSERT_EQ(o2_epoch, epoch_of(o1.vault(on_o1)));
    ASSERT_EQ(o1.call("sync|sync_remove_member", {{"memberFingerprintHex", fingerprints[&r_]}}),
              json({{"ok", nullptr}}));
    EXPECT_EQ(o1.sync()["state"], "idle");
  }
  const uint64_t import_epoch = epoch_of(o1.vault(on_o1));

  const std::string picture = picture_bytes(120000, 11);
  const fs::path source = dir_ / "chart.gif";
  std::ofstream(source, std::ios::binary) << picture;
  json imported = o1.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", source.string()}}}});
  const std::string id = imported.is_object() ? imported.value("id", std::string()) : std::string();
  ASSERT_EQ(id.size(), 64u) << imported.dump();
  ASSERT_EQ(o1.call("sync|sync_remove_member", {{"memberFingerprintHex", fingerprints[&m_]}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(o1.sync()["state"], "idle");
  const uint64_t epoch = epoch_of(o1.vault(on_o1));
  ASSERT_EQ(epoch, import_epoch + 1);

  if (!skipped) {
    ASSERT_NO_FATAL_FAILURE(restart_owner_device("o2", kManualClock, vault));
  }
  Device& o2 = *x_.device;
  EXPECT_EQ(o2.sync()["state"], "idle");
  EXPECT_EQ(epoch_of(o2.vault(vault)), epoch);
  if (skipped) {
    EXPECT_EQ(o2_epoch + 2, epoch) << "o2 took the newest epoch from the one before the import's";
  }
  for (Device* d : {&o1, &o2}) {
    json answer;
    EXPECT_TRUE(exported(*d, id, answer) == picture) << (d == &o1 ? "o1 " : "o2 ") << answer.dump();
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  }
}

const NeverHeldTheKey kNeverHeldTheKey[] = {{"SkippedTheEpochOfTheImport", true}, {"AddedAfterTheRemoval", false}};
INSTANTIATE_TEST_SUITE_P(Devices, ImportedJustBeforeRemoval, ::testing::ValuesIn(kNeverHeldTheKey),
                         [](const ::testing::TestParamInfo<NeverHeldTheKey>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zuvo::sharing_test
