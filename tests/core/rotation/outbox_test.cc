// The rotation outbox and the requests of a rotation's delivery: the
// record's written form and its strict reading, how a new rotation inherits
// an old record, and the status rules of the four requests against
// zuvo_test_server (answers set by fault rules, requests read back from its
// log). Also the staging of re-keyed files, the item walk's name rules and
// the tombstoning of a removed member's devices.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "../support/faulty_io.h"
#include "../support/test_support.h"
#include "core/enrol/server_peer.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "core/plugins/sync/membership/member_removal.h"
#include "core/plugins/sync/membership/rotation_outbox.h"
#include "core/synctransport/process_peer.h"
#include "protocol/device_binding_blob.h"
#include "protocol/hex.h"
#include "protocol/person_key.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::run;
using E = SyncCommandError;

RotationOutbox sample() {
  RotationOutbox o;
  o.account_hash_hex = std::string(32, 'a');
  o.retired_epoch = 4;
  o.replacement_epoch = 5;
  o.reclaim_sync_ids_hex = {std::string(32, '1'), std::string(32, '2')};
  o.removed_person_id_hex = std::string(32, 'd');
  o.pending = {{std::string(32, 'b'), "AAEC"}, {std::string(32, 'c'), "AwQF"}};
  return o;
}

TEST(RotationOutboxRecord, WritesItsKeysInOrderAndLeavesEmptyListsOut) {
  RotationOutbox bare;
  bare.account_hash_hex = "ab";
  bare.retired_epoch = 1;
  bare.replacement_epoch = 2;
  EXPECT_EQ(serialize_rotation_outbox(bare),
            R"({"version":1,"account_hash_hex":"ab","retired_epoch":1,"replacement_epoch":2,"pending":[]})");

  RotationOutbox full = sample();
  full.inherited_removals = {"e1"};
  full.inherited_retirements = {{2, 3, {"f1"}}};
  full.inherited_pending = {{std::string(32, 'e'), "BgcI"}};
  const std::string text = serialize_rotation_outbox(full);
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_LT(text.find("reclaim_sync_ids_hex"), text.find("removed_person_id_hex"));
  EXPECT_LT(text.find("removed_person_id_hex"), text.find("pending"));
  EXPECT_LT(text.find("inherited_removals"), text.find("inherited_retirements"));
  EXPECT_LT(text.find("inherited_retirements"), text.find("inherited_pending"));
  auto back = parse_rotation_outbox(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(RotationOutboxRecord, ReadsStrictlyButSkipsUnknownKeys) {
  const std::string base = R"("version":1,"account_hash_hex":"ab","retired_epoch":1,"replacement_epoch":2)";
  auto read = [&](const std::string& rest) { return parse_rotation_outbox("{" + base + rest + "}"); };
  EXPECT_TRUE(read(R"(,"pending":[],"later":{"x":[1]})"));
  auto without_lists = read(R"(,"pending":[])");
  ASSERT_TRUE(without_lists);
  EXPECT_TRUE(without_lists->inherited_removals.empty());
  EXPECT_FALSE(without_lists->removed_person_id_hex);
  const char* refused[] = {
      "",                                                              // no pending
      R"(,"pending":[],"pending":[])",                                 // twice
      R"(,"pending":{})",                                              // wrong type
      R"(,"pending":[{"person_id_hex":"ab"}])",                        // package missing
      R"(,"pending":[],"retired_epoch":3)",                            // a repeated epoch
      R"(,"pending":[],"removed_person_id_hex":null)",                 // null is not a text
      R"(,"pending":[],"inherited_retirements":[{"retired_epoch":1}])",  // obligation incomplete
  };
  for (const char* rest : refused) EXPECT_FALSE(read(rest)) << rest;
  EXPECT_FALSE(parse_rotation_outbox(R"({"version":"1","account_hash_hex":"ab","retired_epoch":1,)"
                                     R"("replacement_epoch":2,"pending":[]})"));
}

TEST(RotationOutboxRecord, FileOfAnotherVersionIsLeftAloneAndAnUnreadableOneIsAnError) {
  const fs::path dir = sync_test::make_temp_dir("rotation-outbox");
  const fs::path file = dir / "vault.rotation-outbox";
  run([&]() -> asio::awaitable<void> {
    auto none = co_await read_rotation_outbox(local_vault_io(), dir);
    EXPECT_TRUE(none && !*none);
    EXPECT_TRUE(co_await remove_rotation_outbox(local_vault_io(), dir));  // missing counts as removed
    std::ofstream(file) << R"({"version":2,"account_hash_hex":"ab","retired_epoch":1,"replacement_epoch":2,)"
                           R"("pending":[]})";
    auto other = co_await read_rotation_outbox(local_vault_io(), dir);
    EXPECT_TRUE(other && !*other);
    EXPECT_TRUE(fs::exists(file));
    std::ofstream(file, std::ios::trunc) << R"({"version":1})";
    auto broken = co_await read_rotation_outbox(local_vault_io(), dir);
    EXPECT_FALSE(broken);
    EXPECT_TRUE(co_await write_rotation_outbox(local_vault_io(), dir, sample()));
    auto back = co_await read_rotation_outbox(local_vault_io(), dir);
    EXPECT_TRUE(back && *back && **back == sample());
  }());
  fs::remove_all(dir);
}

TEST(RotationOutboxRecord, ANewRotationCarriesWhatTheOldRecordStillOwes) {
  RotationOutbox next;
  next.retired_epoch = 5;
  next.replacement_epoch = 6;
  next.pending = {{"p", "AA=="}};
  RotationOutbox old = sample();
  old.inherited_removals = {"r0"};
  old.inherited_retirements = {{2, 3, {"s0"}}};
  inherit_rotation_outbox(next, old);
  EXPECT_EQ(next.inherited_removals, (std::vector<std::string>{"r0", std::string(32, 'd')}));
  ASSERT_EQ(next.inherited_retirements.size(), 2u);
  EXPECT_EQ(next.inherited_retirements[1], (RetirementObligation{4, 5, old.reclaim_sync_ids_hex}));
  // The old record's packages are of the epoch the new one retires: kept
  // aside, not sent with the new epoch's.
  EXPECT_EQ(next.pending, (std::vector<PendingRotationPackage>{{"p", "AA=="}}));
  EXPECT_EQ(next.inherited_pending, old.pending);

  // An earlier attempt at the same rotation that never committed: its own
  // packages are of an epoch that never came, what it kept aside still
  // counts.
  RotationOutbox retry;
  retry.retired_epoch = 5;
  retry.replacement_epoch = 6;
  inherit_rotation_outbox(retry, next);
  EXPECT_EQ(retry.inherited_pending, old.pending);
  // Once a rotation to 6 committed, packages of 5 are stale.
  RotationOutbox later;
  later.retired_epoch = 6;
  later.replacement_epoch = 7;
  inherit_rotation_outbox(later, next);
  EXPECT_EQ(later.inherited_pending, next.pending);
  inherit_rotation_outbox(later, retry);
  EXPECT_TRUE(later.inherited_pending.empty());

  // A first rotation (retired epoch 0) or one with nothing to reclaim
  // leaves no retirement to inherit.
  RotationOutbox again;
  RotationOutbox first = sample();
  first.retired_epoch = 0;
  first.removed_person_id_hex.reset();
  inherit_rotation_outbox(again, first);
  EXPECT_TRUE(again.inherited_removals.empty());
  EXPECT_TRUE(again.inherited_retirements.empty());
}

TEST(RotationRequests, GroupPackageBodyIsCompactSortedAndCarriesTheEpochAsANumber) {
  const Bytes package = {0, 1, 2, 3};
  EXPECT_EQ(group_package_body(7, package), R"({"epoch":7,"package_b64":"AAECAw=="})");
}

// The server's answers are fault rules, so no account or token is needed;
// the log shows what was sent.
class RotationDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sync_test::make_temp_dir("rotation-delivery");
    ASSERT_TRUE(sync_test::make_certificates(dir_, "DNS:localhost,IP:127.0.0.1"));
    server_ = std::make_unique<enrol_test::TestServer>(dir_);
    ASSERT_TRUE(server_->up());
    for (const char* method : {"PUT", "POST", "DELETE"})
      server_->fault({{"method", method}, {"path", "/*"}, {"status", 200}, {"body_json", json::object()},
                      {"count", -1}});
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  // Rules are tried in the order they were added: a specific answer goes in
  // front of the defaults.
  void answer(const std::string& method, const std::string& path, int status) {
    server_->clear_faults();
    server_->fault({{"method", method}, {"path", path}, {"status", status}, {"body_json", json::object()}});
    for (const char* m : {"PUT", "POST", "DELETE"})
      server_->fault({{"method", m}, {"path", "/*"}, {"status", 200}, {"body_json", json::object()}, {"count", -1}});
  }
  // The server logs a request once it has answered it: read until two
  // looks a little apart agree.
  std::vector<std::string> sent() {
    auto look = [&] {
      std::vector<std::string> out;
      json log = server_->control(HttpMethod::Get, "/log?since=0");
      if (log.is_object())
        for (const auto& r : log["requests"]) out.push_back(r.value("method", "") + " " + r.value("path", ""));
      return out;
    };
    std::vector<std::string> out = look();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto again = look();
      if (again == out && !out.empty()) break;
      out = std::move(again);
    }
    server_->clear_log();
    return out;
  }
  RotationDelivery delivery(size_t packages) {
    RotationDelivery d;
    d.endpoint_url = server_->plain_url();
    d.bearer_token = "token";
    d.vault_meta = {'Z', 'U', 'V', '6'};
    for (size_t i = 0; i < packages; ++i) d.packages.emplace_back("p" + std::to_string(i), Bytes{uint8_t(i)});
    d.account_hash_hex = "acct";
    d.reclaim_sync_ids_hex = {"s1"};
    d.removed_person_id_hex = "gone";
    d.retired_epoch = 4;
    d.replacement_epoch = 5;
    return d;
  }
  static std::vector<std::string> full_sequence(size_t packages) {
    std::vector<std::string> out = {"PUT /vault.meta"};
    for (size_t i = 0; i < packages; ++i) out.push_back("PUT /b2b/vaults/acct/group-packages/p" + std::to_string(i));
    out.push_back("POST /b2b/vaults/acct/retire");
    out.push_back("DELETE /b2b/vaults/acct/members/gone");
    return out;
  }

  fs::path dir_;
  std::unique_ptr<enrol_test::TestServer> server_;
};

TEST_F(RotationDeliveryTest, ImmediateDeliveryFollowsItsStatusRules) {
  EXPECT_TRUE(deliver_rotation_now(delivery(3)));
  EXPECT_EQ(sent(), full_sequence(3));

  // A refused first package: the rest still go, the outcome remembers it.
  answer("PUT", "/b2b/vaults/acct/group-packages/p0", 403);
  EXPECT_EQ(deliver_rotation_now(delivery(3)).error(), E::Unauthenticated);
  EXPECT_EQ(sent(), full_sequence(3));

  // A failed retirement ends the sequence before the member removal.
  answer("POST", "/b2b/vaults/acct/retire", 500);
  EXPECT_EQ(deliver_rotation_now(delivery(1)).error(), E::Transport);
  EXPECT_EQ(sent(), (std::vector<std::string>{"PUT /vault.meta", "PUT /b2b/vaults/acct/group-packages/p0",
                                              "POST /b2b/vaults/acct/retire"}));

  // Without vault.meta nothing else is sent.
  answer("PUT", "/vault.meta", 401);
  EXPECT_EQ(deliver_rotation_now(delivery(2)).error(), E::Transport);
  EXPECT_EQ(sent(), (std::vector<std::string>{"PUT /vault.meta"}));

  // A member the server no longer knows counts as removed; a first rotation
  // retires nothing; no removed person, no DELETE.
  answer("DELETE", "/b2b/vaults/acct/members/gone", 404);
  RotationDelivery first = delivery(0);
  first.retired_epoch = 0;
  first.replacement_epoch = 1;
  EXPECT_TRUE(deliver_rotation_now(first));
  EXPECT_EQ(sent(), (std::vector<std::string>{"PUT /vault.meta", "DELETE /b2b/vaults/acct/members/gone"}));
  RotationDelivery skipped = delivery(0);
  skipped.replacement_epoch = 7;
  skipped.removed_person_id_hex.reset();
  EXPECT_TRUE(deliver_rotation_now(skipped));
  EXPECT_EQ(sent(), (std::vector<std::string>{"PUT /vault.meta"}));
}

TEST_F(RotationDeliveryTest, TheDrainsPassResendsEverythingAndKeepsOnlyWhatFailed) {
  RotationOutbox o;
  o.account_hash_hex = "acct";
  o.retired_epoch = 4;
  o.replacement_epoch = 5;
  o.reclaim_sync_ids_hex = {"s1"};
  o.removed_person_id_hex = "gone";
  o.pending = {{"p0", "AA=="}, {"p1", "AQ=="}, {"p2", "Ag=="}};
  o.inherited_removals = {"old"};
  o.inherited_retirements = {{2, 3, {"s0"}}};

  // The second package fails: it alone stays; retirements and removals
  // all go, inherited ones first.
  answer("PUT", "/b2b/vaults/acct/group-packages/p1", 500);
  RotationOutbox pass = o;
  auto built = build_sync_transport(server_->plain_url());
  ASSERT_TRUE(built);
  EXPECT_EQ(send_rotation_requests(**built, "token", pass, Bytes{1}, false).error(), E::Transport);
  EXPECT_EQ(pass.pending, (std::vector<PendingRotationPackage>{{"p1", "AQ=="}}));
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "PUT /b2b/vaults/acct/group-packages/p0", "PUT /b2b/vaults/acct/group-packages/p1",
                        "PUT /b2b/vaults/acct/group-packages/p2", "POST /b2b/vaults/acct/retire",
                        "POST /b2b/vaults/acct/retire", "DELETE /b2b/vaults/acct/members/old",
                        "DELETE /b2b/vaults/acct/members/gone"}));

  // A package text that is not Base64 stops the pass, and every package
  // stays, the delivered ones too.
  RotationOutbox broken = o;
  broken.pending[1].package_b64 = "AQ";
  const auto all = broken.pending;
  EXPECT_EQ(send_rotation_requests(**built, "token", broken, Bytes{1}, true).error(), E::Internal);
  EXPECT_EQ(broken.pending, all);
  EXPECT_EQ(sent(), (std::vector<std::string>{"PUT /vault.meta", "PUT /b2b/vaults/acct/group-packages/p0"}));

  // The own retirement only when it is one; inherited ones always.
  RotationOutbox odd = o;
  odd.pending.clear();
  odd.replacement_epoch = 9;
  odd.inherited_removals.clear();
  odd.removed_person_id_hex.reset();
  EXPECT_TRUE(send_rotation_requests(**built, "token", odd, Bytes{1}, false));
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /b2b/vaults/acct/retire"}));
  auto job = drain_delivery_job("http://", o, "token", Bytes{1}, false);
  EXPECT_EQ(job.outcome.error(), E::Transport);
  EXPECT_EQ(job.outbox, o);
}

// ---------------------------------------------------------------- files

class RekeyFiles : public ::testing::Test {
 protected:
  void SetUp() override { root_ = sync_test::make_temp_dir("rekey-files"); }
  void TearDown() override { fs::remove_all(root_); }
  fs::path put(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
    return root_ / rel;
  }
  Result<std::vector<StagedFile>, RemovalError> walk() {
    Result<std::vector<StagedFile>, RemovalError> out = std::unexpected(RemovalError::Unavailable);
    run([&]() -> asio::awaitable<void> {
      const std::array<uint8_t, 16> id{};
      out = co_await rekey_vault_items(local_vault_io(), root_, id, old_, new_);
    }());
    return out;
  }
  fs::path root_;
  Key32 old_{}, new_{};
};

TEST_F(RekeyFiles, TheItemWalkTakesOnlyTheNamesItKnows) {
  // Missing folders are empty; unknown names in attachments and snapshots
  // and other extensions in notes are skipped.
  put("notes/readme.txt", "plain");
  put("attachments/" + std::string(64, 'A'), "upper");
  put("attachments/" + std::string(63, 'a'), "short");
  put("snapshots/not-a-snapshot.zuv", "x");
  auto skipped = walk();
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());

  // A note that opens under neither key fails the walk; a conflict or
  // quarantined copy or an attachment blob that opens under neither
  // (another side's bytes, sealed under a key this device never held) is
  // left as it is.
  put("conflicts/0190b2a4-1c7e-7def-8abc-0123456789ab-3.zuv", std::string(200, 'z'));
  put("quarantine/0190b2a4-1c7e-7def-8abc-0123456789ab.zuv", std::string(200, 'y'));
  put("attachments/" + std::string(64, 'b'), std::string(200, 'x'));
  auto aside = walk();
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside->empty());
  put("notes/0190b2a4-1c7e-7def-8abc-0123456789ab.zuv", std::string(200, 'z'));
  EXPECT_EQ(walk().error(), RemovalError::RekeyFailed);
  for (const char* dir : {"notes", "conflicts", "quarantine", "attachments"}) fs::remove_all(root_ / dir);
  // A note file whose name is no note id fails the walk; a file kept aside
  // whose name names no note is left as it is.
  put("notes/not-a-uuid.zuv", "x");
  EXPECT_EQ(walk().error(), RemovalError::Invalid);
  fs::remove_all(root_ / "notes");
  put("quarantine/whatever", "x");
  auto unnamed = walk();
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(unnamed->empty());
}

TEST_F(RekeyFiles, StagingStreamsTheRestOfAFileAndAFailureLeavesNoSibling) {
  const std::string body(3 << 20, 'q');
  const fs::path big = put("attachments/big", std::string(112, 'h') + body);
  std::vector<StagedFile> staged;
  staged.push_back(StagedFile{big, Bytes(112, 'H'), true});
  for (int i = 0; i < 4; ++i) staged.push_back(StagedFile{put("f" + std::to_string(i), "old"), Bytes{'n'}, false});
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await stage_rekeyed_files(local_vault_io(), staged));
  }());
  EXPECT_EQ(sync_test::read_text(rekey_tmp_path(big)), std::string(112, 'H') + body);
  EXPECT_EQ(sync_test::read_text(big), std::string(112, 'h') + body);  // the target is untouched
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await promote_rekeytmp_files(local_vault_io(), staged)); }());
  EXPECT_EQ(sync_test::read_text(big), std::string(112, 'H') + body);
  EXPECT_EQ(sync_test::read_text(root_ / "f3"), "n");

  // The third of five writes fails: none of the siblings stays.
  test_support::FaultyIo io;
  io.fail_write = test_support::fail_file_names({"f1.rekeytmp"}, IoFailureKind::Other);
  run([&]() -> asio::awaitable<void> {
    auto r = co_await stage_rekeyed_files(io, staged);
    EXPECT_EQ(r.error(), RemovalError::Io);
  }());
  for (const auto& e : fs::recursive_directory_iterator(root_))
    EXPECT_FALSE(e.path().string().ends_with(".rekeytmp")) << e.path();
}

TEST(MemberDevices, OnlyTheMembersLiveRowsBecomeOwnerTombstones) {
  std::array<uint8_t, 64> kem{};
  std::array<uint8_t, 32> ed{}, dsa{};
  kem.fill(1);
  ed.fill(2);
  dsa.fill(3);
  const std::optional<PersonKeypair> owner = person_keypair_from_seed(kem, ed, dsa);
  const std::string member(64, 'a'), other(64, 'b');
  auto row = [](const std::string& fp, uint64_t version, bool tombstone) {
    DeviceBindingEntry e;
    e.person_fingerprint = fp;
    e.version = version;
    e.tombstone = tombstone;
    e.signature_hex = "00";
    return e;
  };
  const std::string d1(32, '1'), d2(32, '2'), d3(32, '3'), d4(32, '4');
  DeviceBindingMap rows = {{d1, row(member, 3, false)},
                           {d2, row(member, 9, true)},
                           {d3, row(other, 1, false)},
                           {d4, row(member, UINT64_MAX, false)}};
  const DeviceBindingMap before = rows;
  auto n = tombstone_member_devices(rows, *owner, member);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(rows.at(d2), before.at(d2));
  EXPECT_EQ(rows.at(d3), before.at(d3));
  for (const auto& [id, version] : {std::pair{d1, uint64_t(4)}, std::pair{d4, UINT64_MAX}}) {
    const DeviceBindingEntry& t = rows.at(id);
    EXPECT_TRUE(t.tombstone);
    EXPECT_EQ(t.version, version);
    EXPECT_EQ(t.person_fingerprint, member);
    EXPECT_TRUE(verify_owner_tombstone(owner->public_keys(), *parse_hex_id16(id), t));
  }
  DeviceBindingMap bad = {{"not-an-id", row(member, 1, false)}};
  EXPECT_EQ(tombstone_member_devices(bad, *owner, member).error(), RemovalError::Invalid);
}

}  // namespace
}  // namespace zuvo::sync
