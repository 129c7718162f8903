// The owner O removes member M from a vault that M and R share, each person
// with their own zuvo_headless process, folders and keyring, against
// zuvo_test_server. The server receives the new vault.meta, R's group
// package at the new epoch (none for M), the retirement of the old group
// key's sync ids and M's removal; O's device-binding map holds owner-signed
// tombstones in place of M's devices, and O goes on reading and writing.
//
// When the immediate delivery fails, the outbox keeps what the server is
// owed and the finish step of O's next sync cycle delivers it.
//
// O is also killed (SIGKILL) at each durable point of the removal: after the
// outbox, after staging, after the journal, half-way through the promotion
// and after vault.meta. After a restart and an unlock the vault opens whole
// under the old or the new keys, nothing staged is left, and the outbox
// drain (at the end of the next cycle, once the person is unlocked again)
// delivers the committed rotation or drops the uncommitted one, after which
// the removal is simply made again.
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/state/markers.h"
#include "core/plugins/vault_unlock/commands.h"
#include "desktop/scratch_root.h"
#include "desktop/sharing/shared_vault.h"
#include "protocol/base64.h"
#include "protocol/device_binding_blob.h"
#include "protocol/group_records.h"

namespace zuvo::sharing_test {
namespace {

struct OpenedVault {
  VaultMetaExt ext;
  Key32 group_key;
};
// What the password opens of O's vault as it stands on disk.
std::optional<OpenedVault> open_owner_vault(const fs::path& vault) {
  const Bytes meta = bytes_of(file_text(vault / "vault.meta"));
  auto keys = unlock_kdf_task_ext(meta, SecretBytes(std::string_view(kPassword)));
  auto ext = parse_vault_meta_ext(meta);
  if (!keys || !keys->group_key || !ext) return std::nullopt;
  return OpenedVault{std::move(*ext), std::move(*keys->group_key)};
}

std::optional<DeviceBindingMap> bindings_of(const fs::path& vault, const OpenedVault& v) {
  auto context = device_binding_context(v.group_key.span(), v.ext.base.vault_id, v.ext.group_key_epoch);
  auto map = open_device_binding_blob(context.key.span(), context.vault_id, context.epoch,
                                      bytes_of(file_text(vault / "vault.device-bindings")));
  if (!map) return std::nullopt;
  return *map;
}

std::vector<std::string> leftovers(const fs::path& vault) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(vault)) {
    const std::string name = e.path().filename().string();
    if (name == ".rekey-journal" || name.ends_with(".rekeytmp")) out.push_back(name);
  }
  return out;
}

// The epoch of the group package the server holds for `person`; 0 for none.
uint64_t package_epoch(const json& account, const std::string& person) {
  if (!account.is_object() || !account.contains("group_packages") || !account["group_packages"].contains(person))
    return 0;
  return account["group_packages"][person].value("epoch", uint64_t(0));
}


class MemberRemoval : public SharedVault {
 protected:
  void share() {
    SharedWithTwo shared;
    share_with_m_and_r(
        [&](Device& o) {
          notes_[o.create("# Harbour\n\nthe first line\n")] = "# Harbour\n\nthe first line\n";
          notes_[o.create("# Plans\nthe owner's own line")] = "# Plans\nthe owner's own line";
        },
        shared);
    ASSERT_FALSE(HasFatalFailure());
    vault_ = shared.vault;
    m_vault_ = shared.m_vault;
    ns_ = shared.ns;
    m_fp_ = shared.to_m["ok"]["member_fingerprint_hex"];
    r_fp_ = shared.to_r["ok"]["member_fingerprint_hex"];
    o_fp_ = shared.to_m["ok"]["owner_fingerprint_hex"];
  }
  fs::path vault_dir() const { return o_.device->vault(vault_); }
  json server_account() const {
    json state = json::parse(file_text(dir_ / "server-data" / "state.json"), nullptr, false);
    return state.is_object() && state.contains("accounts") ? state["accounts"].value(ns_, json::object()) : json();
  }
  // O's process with its folders and keyring, the vault and the person
  // unlocked.
  void start_owner(std::vector<std::string> env = kCheap) {
    o_.device = std::make_unique<Device>(dir_ / "o", std::move(env));
    Device& o = *o_.device;
    o.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    o.ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
    if (o.ok("sync|sync_person_status")["identity_unlocked"] != true)
      o.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  }
  // O started again with its clock standing still: only the test's cycles,
  // and those the removals run, run there.
  void restart_owner_on_still_clock() {
    o_.device.reset();
    std::vector<std::string> still = kCheap;
    still.push_back("ZUVO_TEST_CLOCK=manual");
    start_owner(still);
  }
  void expect_notes_read_back() {
    for (const auto& [id, text] : notes_) EXPECT_EQ(o_.device->read(id), text) << id;
  }
  // The rows of `fingerprint` in O's stored binding map.
  std::map<std::string, DeviceBindingEntry> rows_of(const std::string& fingerprint) {
    std::map<std::string, DeviceBindingEntry> out;
    auto opened = open_owner_vault(vault_dir());
    EXPECT_TRUE(opened);
    if (!opened) return out;
    auto rows = bindings_of(vault_dir(), *opened);
    EXPECT_TRUE(rows) << "vault.device-bindings does not open under the vault's group key";
    if (!rows) return out;
    for (const auto& [id, row] : *rows)
      if (row.person_fingerprint == fingerprint) out[id] = row;
    return out;
  }
  // The devices O's bound-device listing shows for `fingerprint`.
  std::set<std::string> listed_devices_of(const std::string& fingerprint) {
    std::set<std::string> out;
    const json listed = o_.device->ok("device-binding|device_bindings_list");
    for (const auto& row : listed["rows"])
      if (row["person_fingerprint_hex"] == fingerprint) out.insert(row["device_id_hex"].get<std::string>());
    return out;
  }
  static std::set<std::string> live_keys(const std::map<std::string, DeviceBindingEntry>& rows) {
    std::set<std::string> out;
    for (const auto& [id, row] : rows)
      if (!row.tombstone) out.insert(id);
    return out;
  }
  uint64_t local_epoch() { return epoch_of(vault_dir()); }
  std::string vault_, m_vault_, ns_, m_fp_, r_fp_, o_fp_;
  std::map<std::string, std::string> notes_;
};

// A vault that is not shared is refused as such only once a person is held:
// without one there is nobody to remove a member as.
TEST_F(MemberRemoval, AnUnsharedVaultAsksForThePersonFirst) {
  o_.device = std::make_unique<Device>(dir_ / "o", kCheap);
  Device& o = *o_.device;
  json ticket = o.ok("vault-creation|begin", {{"password", kPassword}});
  const std::string id = o.ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}});
  o.ok("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
  const json args = {{"memberFingerprintHex", std::string(64, 'a')}};
  EXPECT_EQ(kind(o.call("sync|sync_remove_member", args)), "NotEnrolled");
  o.ok("sync|sync_person_setup");
  EXPECT_EQ(kind(o.call("sync|sync_remove_member", args)), "BadRequest");
}

TEST_F(MemberRemoval, TheServerReceivesTheRotationAndTheMembersDevicesBecomeOwnerTombstones) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  const uint64_t epoch = local_epoch();
  ASSERT_GT(epoch, 0u);
  const auto m_rows = rows_of(m_fp_);
  const auto r_rows = rows_of(r_fp_);
  EXPECT_FALSE(m_rows.empty()) << "M's device claimed no binding row that O holds";
  EXPECT_EQ(listed_devices_of(m_fp_), live_keys(m_rows));
  EXPECT_EQ(listed_devices_of(r_fp_), live_keys(r_rows));

  // Refusals change nothing: a member's own device is not the owner, and a
  // fingerprint is compared as the roster writes it (lowercase).
  const std::string meta_before = file_text(vault_dir() / "vault.meta");
  EXPECT_EQ(kind(m_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", r_fp_}})), "NotOwner");
  EXPECT_EQ(kind(o.call("sync|sync_remove_member", {{"memberFingerprintHex", synccycle_test::upper(m_fp_)}})),
            "BadRequest");
  EXPECT_EQ(kind(o.call("sync|sync_remove_member", {{"memberFingerprintHex", o_fp_}})), "BadRequest");
  {
    // A vault.meta that cannot be read refuses the removal as well.
    const fs::path meta = vault_dir() / "vault.meta", kept = vault_dir() / "vault.meta.kept";
    fs::rename(meta, kept);
    fs::create_directory(meta);
    EXPECT_EQ(kind(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}})), "BadRequest");
    fs::remove(meta);
    fs::rename(kept, meta);
  }
  EXPECT_EQ(file_text(vault_dir() / "vault.meta"), meta_before);
  EXPECT_FALSE(fs::exists(vault_dir() / "vault.rotation-outbox"));

  const uint64_t seq = server_->control(sync::HttpMethod::Get, "/log")["last_seq"];
  json removed = o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
  ASSERT_EQ(removed, json({{"ok", nullptr}})) << removed.dump();

  // The requests, in the order they went out.
  const json log = server_->control(sync::HttpMethod::Get, "/log?since=" + std::to_string(seq));
  const std::string vaults = "/b2b/vaults/" + ns_;
  std::vector<std::string> rotation;
  bool meta_sent = false;
  for (const auto& r : log["requests"]) {
    // Only what writes: the members' devices may read meanwhile.
    const std::string method = r.value("method", ""), path = r.value("path", "");
    if (method == "GET" || method == "HEAD") continue;
    if (path == "/vault.meta" || path.starts_with(vaults + "/group-packages") || path == vaults + "/retire" ||
        path.starts_with(vaults + "/members/")) {
      // The member's writes stop first; the delivery's own removal then
      // finds it gone.
      const int want = path.starts_with(vaults + "/members/") && !rotation.empty() ? 404 : 200;
      EXPECT_EQ(r.value("status", 0), want) << method << " " << path;
      // The rotation sends the new vault.meta first; a cycle beside it may
      // send the same file again at any moment, which is not a step.
      if (path == "/vault.meta" && std::exchange(meta_sent, true)) continue;
      rotation.push_back(method + " " + path);
    }
  }
  const std::vector<std::string> expected = {"DELETE " + vaults + "/members/" + m_.person_id, "PUT /vault.meta",
                                             "PUT " + vaults + "/group-packages/" + r_.person_id,
                                             "POST " + vaults + "/retire",
                                             "DELETE " + vaults + "/members/" + m_.person_id};
  ASSERT_GE(rotation.size(), expected.size()) << log.dump();
  EXPECT_EQ(std::vector<std::string>(rotation.begin(), rotation.begin() + 5), expected) << log.dump();
  for (const auto& line : rotation) EXPECT_EQ(line.find("/group-packages/" + m_.person_id), std::string::npos);

  // What the server holds now.
  const json account = server_account();
  ASSERT_TRUE(account.is_object()) << account.dump();
  EXPECT_EQ(package_epoch(account, r_.person_id), epoch + 1);
  EXPECT_NE(package_epoch(account, m_.person_id), epoch + 1);
  EXPECT_FALSE(account["members"].contains(m_.person_id));
  EXPECT_TRUE(account["members"].contains(r_.person_id));
  ASSERT_FALSE(account["retirements"].empty());
  const json& retirement = account["retirements"].back();
  EXPECT_EQ(retirement["retired_epoch"], epoch);
  EXPECT_EQ(retirement["replacement_epoch"], epoch + 1);
  EXPECT_EQ(retirement["reclaim_sync_ids_hex"].size(), 7u);
  EXPECT_EQ(account["vault_meta_b64"], base64_encode(bytes_of(file_text(vault_dir() / "vault.meta"))));

  // O's vault: the new epoch, nothing left over, every note readable.
  EXPECT_EQ(local_epoch(), epoch + 1);
  EXPECT_TRUE(leftovers(vault_dir()).empty());
  EXPECT_FALSE(fs::exists(vault_dir() / "vault.rotation-outbox"));
  expect_notes_read_back();

  // M's rows are tombstones the owner signed, one version up; R's are as
  // they were.
  auto owner = parse_person_code(o_.code);
  ASSERT_TRUE(owner);
  const auto m_after = rows_of(m_fp_);
  EXPECT_EQ(m_after.size(), m_rows.size());
  for (const auto& [id, row] : m_after) {
    EXPECT_TRUE(row.tombstone) << id;
    EXPECT_FALSE(row.device_ed_pk || row.device_mldsa_vk) << id;
    EXPECT_EQ(row.version, m_rows.at(id).version + 1) << id;
    EXPECT_TRUE(verify_owner_tombstone(owner->keys, *parse_hex_id16(id), row)) << id;
  }
  EXPECT_EQ(rows_of(r_fp_), r_rows);
  // The bound-device listing no longer shows M's devices; R's stay.
  EXPECT_TRUE(listed_devices_of(m_fp_).empty());
  EXPECT_EQ(listed_devices_of(r_fp_), live_keys(r_rows));

  // O goes on writing and syncing under the new keys.
  const std::string later = o.create("# After\nwritten after the rotation");
  notes_[later] = "# After\nwritten after the rotation";
  EXPECT_EQ(o.sync()["state"], "idle");
  expect_notes_read_back();
}

// The immediate delivery fails half-way: the removal stands, the command
// answers the failure, and the outbox keeps what was not delivered until
// the finish step of the next sync cycle sends it.
TEST_F(MemberRemoval, WhatTheImmediateDeliveryMissesTheNextCycleDrains) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  // O starts again with its clock standing still, so its background loop
  // (due a cycle for the notes written above) cannot drain the outbox
  // before the test has looked at it.
  restart_owner_on_still_clock();
  Device& o = *o_.device;
  const uint64_t epoch = local_epoch();
  const std::string package_path = "/b2b/vaults/" + ns_ + "/group-packages/" + r_.person_id;
  server_->fault({{"method", "PUT"}, {"path", package_path}, {"status", 500}, {"count", 1}});
  json removed = o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
  EXPECT_EQ(kind(removed), "Transport") << removed.dump();
  EXPECT_EQ(local_epoch(), epoch + 1);
  auto outbox = json::parse(file_text(vault_dir() / "vault.rotation-outbox"), nullptr, false);
  ASSERT_TRUE(outbox.is_object());
  EXPECT_EQ(outbox["replacement_epoch"], epoch + 1);
  EXPECT_EQ(outbox["account_hash_hex"], ns_);
  ASSERT_EQ(outbox["pending"].size(), 1u);
  EXPECT_EQ(outbox["pending"][0]["person_id_hex"], r_.person_id);
  EXPECT_FALSE(package_epoch(server_account(), r_.person_id) == epoch + 1);

  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_FALSE(fs::exists(vault_dir() / "vault.rotation-outbox"));
  const json account = server_account();
  EXPECT_EQ(package_epoch(account, r_.person_id), epoch + 1);
  EXPECT_FALSE(account["members"].contains(m_.person_id));
  expect_notes_read_back();
}

// A removal whose content epoch cannot be written still commits, and its
// journal waits for the next unlock. The password changed before that
// unlock is the one that opens the vault after it, and again after the
// next: the replay keeps the later vault.meta and finishes the content
// epoch alone.
TEST_F(MemberRemoval, APasswordChangedBeforeTheJournalIsReplayedStillOpensTheVault) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t epoch = local_epoch();
  const fs::path gate = dir_ / "content-epoch-gate";
  o_.device.reset();
  std::vector<std::string> env = kCheap;
  env.push_back("ZUVO_TEST_CLOCK=manual");
  env.push_back("ZUVO_TEST_REMOVAL_STOP=hold:vault.meta:" + gate.string());
  start_owner(env);
  Device& o = *o_.device;
  o.post("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
  ASSERT_TRUE(headless_test::wait_for([&] { return fs::exists(gate.string() + ".held"); }))
      << "the removal never wrote vault.meta";
  // A folder with something in it stands where the content epoch goes.
  const fs::path content = vault_dir() / "vault.content-epoch";
  fs::remove(content);
  fs::create_directories(content / "in-the-way");
  std::ofstream(gate) << "open\n";
  EXPECT_EQ(o.receive(), json({{"ok", nullptr}}));
  ASSERT_TRUE(fs::exists(vault_dir() / ".rekey-journal"));
  fs::remove_all(content);
  EXPECT_EQ(local_epoch(), epoch + 1);

  const std::string next = "changed after the removal";
  o.ok("vault-change-password|change_password", {{"currentPassword", kPassword}, {"newPassword", next}});
  const std::string changed = file_text(vault_dir() / "vault.meta");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    o.ok("vault-unlock|lock", {{"vaultId", vault_}});
    EXPECT_TRUE(o.call("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}}).contains("error"));
    o.ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", next}});
    EXPECT_TRUE(file_text(vault_dir() / "vault.meta") == changed) << "the journal's vault.meta was put back";
    EXPECT_TRUE(leftovers(vault_dir()).empty());
    EXPECT_EQ(sync::decode_content_epoch(file_text(content)).value_or(0), epoch + 1);
    expect_notes_read_back();
  }
}

// The retirement of M's removal is refused by the server at once and again
// by the drain of the cycle that R's removal runs first, so R's rotation
// inherits it. R's delivery then goes through: the retirement it inherited
// is still owed, and the cycle after the removal sends it.
TEST_F(MemberRemoval, ARetirementInheritedFromAnEarlierRemovalStillReachesTheServer) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  // No cycle but those the test and the removals run.
  restart_owner_on_still_clock();
  Device& o = *o_.device;
  const uint64_t epoch = local_epoch();
  server_->fault({{"method", "POST"}, {"path", "/b2b/vaults/" + ns_ + "/retire"}, {"status", 500}, {"count", 2}});
  json first = o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
  EXPECT_EQ(kind(first), "Transport") << first.dump();
  ASSERT_EQ(local_epoch(), epoch + 1);

  json second = o.call("sync|sync_remove_member", {{"memberFingerprintHex", r_fp_}});
  ASSERT_EQ(second, json({{"ok", nullptr}})) << second.dump();
  ASSERT_EQ(local_epoch(), epoch + 2);
  EXPECT_EQ(o.sync()["state"], "idle");

  const json account = server_account();
  std::set<std::pair<uint64_t, uint64_t>> retired;
  for (const auto& r : account["retirements"]) {
    retired.insert({r.value("retired_epoch", uint64_t(0)), r.value("replacement_epoch", uint64_t(0))});
    EXPECT_EQ(r["reclaim_sync_ids_hex"].size(), 7u) << r.dump();
  }
  EXPECT_TRUE(retired.count({epoch, epoch + 1})) << account["retirements"].dump();
  EXPECT_TRUE(retired.count({epoch + 1, epoch + 2})) << account["retirements"].dump();
  EXPECT_FALSE(fs::exists(vault_dir() / "vault.rotation-outbox"));
  EXPECT_FALSE(account["members"].contains(m_.person_id));
  EXPECT_FALSE(account["members"].contains(r_.person_id));
  expect_notes_read_back();
}

// Retired keys that cannot be read (something other than a file in their
// place) would be forgotten by a re-key: the removal is refused in its own
// words before the server stops taking the member's writes, and goes
// through once the file reads again.
TEST_F(MemberRemoval, UnreadableRetiredKeysRefuseTheRemovalBeforeTheMemberIsCutOff) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  const uint64_t epoch = local_epoch();
  const fs::path retired = vault_dir() / "vault.retired-keys";
  ASSERT_FALSE(fs::exists(retired));
  fs::create_directories(retired / "in-the-way");
  const std::string meta = file_text(vault_dir() / "vault.meta");
  for (int attempt = 0; attempt < 2; ++attempt) {
    json refused = o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
    EXPECT_EQ(kind(refused), "RetiredKeysUnreadable") << attempt << " " << refused.dump();
  }
  EXPECT_EQ(file_text(vault_dir() / "vault.meta"), meta);
  EXPECT_FALSE(fs::exists(vault_dir() / "vault.rotation-outbox"));
  EXPECT_TRUE(server_account()["members"].contains(m_.person_id));
  // Nothing was cut off, so no removal stands unfinished.
  EXPECT_EQ(o.settled_status().value("detail", ""), "");
  const std::string from_m = m_.device->create("# From M\n\nwritten while the removal was refused\n");
  notes_[from_m] = "# From M\n\nwritten while the removal was refused\n";
  EXPECT_EQ(m_.device->sync()["state"], "idle");

  fs::remove_all(retired);
  EXPECT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
  EXPECT_EQ(local_epoch(), epoch + 1);
  EXPECT_FALSE(server_account()["members"].contains(m_.person_id));
  EXPECT_EQ(o.sync()["state"], "idle");
  expect_notes_read_back();
}

// A member whose retired keys cannot be read would forget them by taking a
// rotation: its sync says which file to see to, and once the file reads
// again the member takes the rotation and reads on.
TEST_F(MemberRemoval, UnreadableRetiredKeysOnAMemberAreNamedInItsStatus) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  Device& o = *o_.device;
  Device& m = *m_.device;
  const fs::path retired = m.vault(m_vault_) / "vault.retired-keys";
  fs::create_directories(retired / "in-the-way");
  ASSERT_EQ(o.call("sync|sync_remove_member", {{"memberFingerprintHex", r_fp_}}), json({{"ok", nullptr}}));
  const std::string after = o.create("# After\n\nwritten after R's removal\n");
  notes_[after] = "# After\n\nwritten after R's removal\n";
  EXPECT_EQ(o.sync()["state"], "idle");

  const json held = m.sync();
  EXPECT_EQ(held.value("detail", ""), "retired_keys_unreadable") << held.dump();
  const json status = m.settled_status();
  EXPECT_EQ(status.value("detail", ""), "retired_keys_unreadable") << status.dump();
  EXPECT_EQ(m.read(after), "");

  fs::remove_all(retired);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (m.read(after).empty() && std::chrono::steady_clock::now() < deadline) m.call("sync|sync_now");
  EXPECT_EQ(m.sync()["state"], "idle");
  for (const auto& [id, text] : notes_) EXPECT_EQ(m.read(id), text) << id;
  EXPECT_EQ(m.settled_status()["state"], "idle");
}

// Kill points: the durable step the removal had just finished, which hit of
// it, and whether the rotation stands committed afterwards.
struct KillPoint {
  const char* point;
  int hit;
  bool committed;
};
constexpr KillPoint kKillPoints[] = {{"outbox", 1, false},    {"staging", 1, false},   {"journal", 1, true},
                                     {"promotion", 2, true}, {"vault.meta", 1, true}};

TEST_F(MemberRemoval, AKillAtEachDurablePointLeavesOneKeySetAndTheDrainDelivers) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t epoch = local_epoch();
  const size_t m_rows = rows_of(m_fp_).size();
  // Everyone but O and the server stops; their state is kept to start over
  // from for each kill.
  m_.device.reset();
  r_.device.reset();
  o_.device.reset();
  server_.reset();
  const fs::path saved = dir_ / "saved";
  fs::create_directories(saved);
  test_scratch::copy_tree(dir_ / "o", saved / "o");
  test_scratch::copy_tree(dir_ / "server-data", saved / "server-data");

  for (const KillPoint& k : kKillPoints) {
    SCOPED_TRACE(std::string(k.point) + ":" + std::to_string(k.hit));
    o_.device.reset();
    server_.reset();
    for (const char* part : {"o", "server-data"}) {
      test_scratch::remove_root(dir_ / part);
      test_scratch::copy_tree(saved / part, dir_ / part);
    }
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());

    std::vector<std::string> env = kCheap;
    env.push_back("ZUVO_TEST_REMOVAL_STOP=kill:" + std::string(k.point) + ":" + std::to_string(k.hit));
    start_owner(env);
    json cut = o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
    EXPECT_FALSE(cut.contains("ok")) << "the removal ran to its end: " << cut.dump();
    o_.device.reset();

    // The restart: the unlock settles the vault.
    start_owner();
    EXPECT_TRUE(leftovers(vault_dir()).empty());
    EXPECT_EQ(local_epoch(), k.committed ? epoch + 1 : epoch);
    expect_notes_read_back();
    const auto m_after = rows_of(m_fp_);
    EXPECT_EQ(m_after.size(), m_rows);
    for (const auto& [id, row] : m_after) EXPECT_EQ(row.tombstone, k.committed) << id;

    // The drain: at the unlock when the person identity is already held,
    // else at the end of the next cycle.
    EXPECT_EQ(o_.device->sync()["state"], "idle");
    EXPECT_FALSE(fs::exists(vault_dir() / "vault.rotation-outbox"));

    json account = server_account();
    if (k.committed) {
      EXPECT_EQ(package_epoch(account, r_.person_id), epoch + 1);
      EXPECT_FALSE(account["members"].contains(m_.person_id));
      EXPECT_EQ(account["vault_meta_b64"], base64_encode(bytes_of(file_text(vault_dir() / "vault.meta"))));
    } else {
      // The server stopped taking the member's writes before the re-key.
      EXPECT_FALSE(account["members"].contains(m_.person_id));
      // Nothing was owed: the removal is simply made again.
      json again = o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
      EXPECT_EQ(again, json({{"ok", nullptr}})) << again.dump();
      EXPECT_EQ(local_epoch(), epoch + 1);
      account = server_account();
      EXPECT_EQ(package_epoch(account, r_.person_id), epoch + 1);
      EXPECT_FALSE(account["members"].contains(m_.person_id));
    }
    EXPECT_EQ(o_.device->sync()["state"], "idle");
    expect_notes_read_back();
  }
}

// A person whose removal was cut makes it again at once, before any cycle
// ran: where the rotation had committed, the member is out already, so the
// removal answers ok, rotates no further and delivers what the server is
// still owed; where it had not, the removal runs whole. Either way the
// member ends removed at exactly one epoch more.
TEST_F(MemberRemoval, ARemovalMadeAgainAfterAKillInItGoesThroughOnce) {
  share();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t epoch = local_epoch();
  m_.device.reset();
  r_.device.reset();
  o_.device.reset();
  server_.reset();
  const fs::path saved = dir_ / "saved";
  fs::create_directories(saved);
  test_scratch::copy_tree(dir_ / "o", saved / "o");
  test_scratch::copy_tree(dir_ / "server-data", saved / "server-data");

  for (const KillPoint& k : kKillPoints) {
    SCOPED_TRACE(std::string(k.point) + ":" + std::to_string(k.hit));
    o_.device.reset();
    server_.reset();
    for (const char* part : {"o", "server-data"}) {
      test_scratch::remove_root(dir_ / part);
      test_scratch::copy_tree(saved / part, dir_ / part);
    }
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string(),
                                                                          "--keepalive-ms", "1000"});
    ASSERT_TRUE(server_->up());
    std::vector<std::string> env = kCheap;
    env.push_back("ZUVO_TEST_REMOVAL_STOP=kill:" + std::string(k.point) + ":" + std::to_string(k.hit));
    // A still clock: no background cycle delivers anything before the
    // removal is made again.
    env.push_back("ZUVO_TEST_CLOCK=manual");
    start_owner(env);
    json cut = o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
    EXPECT_FALSE(cut.contains("ok")) << "the removal ran to its end: " << cut.dump();
    restart_owner_on_still_clock();
    json again = o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
    EXPECT_EQ(again, json({{"ok", nullptr}})) << again.dump();
    EXPECT_EQ(local_epoch(), epoch + 1);
    EXPECT_FALSE(fs::exists(vault_dir() / "vault.rotation-outbox"));
    const json account = server_account();
    EXPECT_EQ(package_epoch(account, r_.person_id), epoch + 1);
    EXPECT_FALSE(account["members"].contains(m_.person_id));
    EXPECT_EQ(account["vault_meta_b64"], base64_encode(bytes_of(file_text(vault_dir() / "vault.meta"))));
    for (const auto& [id, row] : rows_of(m_fp_)) EXPECT_TRUE(row.tombstone) << id;

    // Made a third time it still changes nothing.
    const std::string meta = file_text(vault_dir() / "vault.meta");
    EXPECT_EQ(o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}}), json({{"ok", nullptr}}));
    EXPECT_EQ(file_text(vault_dir() / "vault.meta"), meta);
    EXPECT_EQ(o_.device->sync()["state"], "idle");
    expect_notes_read_back();
  }
}

// Cuts that end the removal command before its retirement reached the
// server: the rotation stands committed on O, and O's next cycle pushes the
// re-sealed stores and the old stores' tombstones before the rest is
// delivered: the vault.meta, the package, the retirement (which reclaims the
// blobs just tombstoned) and the removal, by that cycle's finish step or,
// after a kill, by the finish step of the first cycle once O's person is
// unlocked again. Every device syncs on
// from there: O and R hold every note, and M reads none written after the
// removal.
struct Cut {
  const char* name;
  const char* method;
  const char* path;  // below "/b2b/vaults/<vault>" when it begins with "/"; else as it stands
  json rule;         // the fault's action
  bool kill;         // O ends while the request is held
};

const Cut kCuts[] = {
    {"VaultMetaAnswered500", "PUT", "vault.meta", {{"status", 500}}, false},
    {"VaultMetaDropped", "PUT", "vault.meta", {{"drop", "before_reply"}}, false},
    {"RetirementAnswered500", "POST", "/retire", {{"status", 500}}, false},
    // The package is stored and its answer held back; O is killed before
    // it sends the retirement.
    {"KilledBeforeTheRetirement", "PUT", "/group-packages/", {{"delay_ms", 30000}}, true},
};

class RemovalCut : public MemberRemoval, public ::testing::WithParamInterface<Cut> {};

TEST_P(RemovalCut, EveryDeviceSyncsOnOnceTheRestIsDelivered) {
  const Cut& cut = GetParam();
  share();
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t epoch = local_epoch();
  // O runs on a still clock: only the test's cycles run there.
  std::vector<std::string> still = kCheap;
  still.push_back("ZUVO_TEST_CLOCK=manual");
  o_.device.reset();
  start_owner(still);
  std::string path = cut.path;
  if (path.starts_with("/")) path = "/b2b/vaults/" + ns_ + path + (path.ends_with("/") ? r_.person_id : "");
  else path = "/" + path;
  json rule = cut.rule;
  rule["method"] = cut.method;
  rule["path"] = path;
  rule["count"] = 1;
  server_->fault(rule);

  if (cut.kill) {
    o_.device->post("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (package_epoch(server_account(), r_.person_id) != epoch + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(package_epoch(server_account(), r_.person_id), epoch + 1);
    ASSERT_TRUE(o_.device->kill9());
    o_.device.reset();
    // O comes back with its vault open and its person still locked.
    o_.device = std::make_unique<Device>(dir_ / "o", still);
    o_.device->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    o_.device->ok("vault-unlock|unlock", {{"vaultId", vault_}, {"password", kPassword}});
  } else {
    json removed = o_.device->call("sync|sync_remove_member", {{"memberFingerprintHex", m_fp_}});
    EXPECT_FALSE(removed.contains("ok")) << removed.dump();
  }
  ASSERT_EQ(local_epoch(), epoch + 1);
  ASSERT_TRUE(fs::exists(vault_dir() / "vault.rotation-outbox"));
  // The server stopped taking the member's writes before the re-key.
  EXPECT_FALSE(server_account()["members"].contains(m_.person_id));

  Device& o = *o_.device;
  Device& r = *r_.device;
  const std::string after = o.create("# After\n\nwritten after the removal\n");
  notes_[after] = "# After\n\nwritten after the removal\n";
  EXPECT_EQ(o.sync()["state"], "idle");
  if (cut.kill) {
    // The drain needs the person: the next cycle's finish step delivers.
    EXPECT_TRUE(fs::exists(vault_dir() / "vault.rotation-outbox"));
    o.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
    EXPECT_EQ(o.sync()["state"], "idle");
  }
  EXPECT_FALSE(fs::exists(vault_dir() / "vault.rotation-outbox"));
  const json account = server_account();
  EXPECT_EQ(package_epoch(account, r_.person_id), epoch + 1);
  EXPECT_FALSE(account["members"].contains(m_.person_id));

  // R follows the rotation, reads O's note and writes one of its own; O
  // writes once more.
  for (int i = 0; i < 3 && r.read(after).empty(); ++i) r.sync();
  const std::string from_r = r.create("# From R\n\nwritten after the removal\n");
  notes_[from_r] = "# From R\n\nwritten after the removal\n";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(r.sync()["state"], "idle") << round;
    EXPECT_EQ(o.sync()["state"], "idle") << round;
  }
  const std::string again = o.create("# Again\n\nand once more\n");
  notes_[again] = "# Again\n\nand once more\n";
  EXPECT_EQ(o.sync()["state"], "idle");
  EXPECT_EQ(r.sync()["state"], "idle");
  for (const auto& [id, text] : notes_) {
    EXPECT_EQ(o.read(id), text) << id;
    EXPECT_EQ(r.read(id), text) << id;
  }

  // M's device syncs too, and reads nothing written after the removal.
  Device& m = *m_.device;
  m.call("sync|sync_now");
  for (const auto& id : {after, from_r, again}) EXPECT_EQ(m.read(id), "") << id;
}

INSTANTIATE_TEST_SUITE_P(Cuts, RemovalCut, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::sharing_test
