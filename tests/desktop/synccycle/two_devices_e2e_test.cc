// Two zuvo_headless devices of one account against zuvo_test_server: edits
// made on both while the server is away converge once it is back, a poke
// brings one device's change to the other without a manual sync, conflicts
// wait for the user, a password change reaches the other device, a save
// made from a text read before a pull does not take the pulled line out, and
// neither a kill -9 nor a rate-limiting server loses or doubles a change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/enrol/server_peer.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/synccycle/two_devices.h"
#include "protocol/account_number.h"
#include "protocol/base64.h"
#include "protocol/hex.h"

namespace zuvo::synccycle_test {
namespace {

TEST_F(TwoDevices, OfflineEditsOnBothConvergeAndAPokeBringsTheNextChange) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string shared = a_->create("# Shared\n\nfirst line\n");
  const std::string doomed = a_->create("# Doomed\n\nsoon gone\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->read(shared), "# Shared\n\nfirst line\n");

  // The server goes away; both devices keep working.
  server_.reset();
  a_->update(shared, "# Shared\n\nfirst line\nadded on A\n");
  const std::string only_a = a_->create("# Made on A\n");
  a_->update(doomed, "---\ndeleted: 2026-12-19T10:00:00Z\n---\n# Doomed\n\nsoon gone\n");
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(doomed)}});
  b_->update(shared, "# Shared\n\nadded on B\nfirst line\n");
  const std::string only_b = b_->create("# Made on B\n");
  EXPECT_EQ(a_->call("sync|sync_now")["ok"]["state"], "error");

  start_server();
  ASSERT_FALSE(HasFatalFailure());
  point_both_at_server();
  a_->sync();
  b_->sync();
  a_->sync();
  expect_same_notes();
  std::string merged = a_->read(shared);
  EXPECT_NE(merged.find("added on A"), std::string::npos) << merged;
  EXPECT_NE(merged.find("added on B"), std::string::npos) << merged;
  EXPECT_EQ(a_->ids().count(only_b), 1u);
  EXPECT_EQ(b_->ids().count(only_a), 1u);
  EXPECT_NE(b_->read(doomed).find("deleted:"), std::string::npos);

  // A's next change reaches B through the poke and B's own loop.
  const std::string late = a_->create("# After the poke\n");
  a_->sync();
  bool arrived = false;
  for (int i = 0; i < 6 && !arrived; ++i) {
    for (const auto& e : b_->events("sync://remote-merged", 10000))
      if (e.value("event", "") == "sync://remote-merged" && e["payload"] == late) arrived = true;
  }
  EXPECT_TRUE(arrived);
  EXPECT_EQ(b_->read(late), "# After the poke\n");

  // The server holds none of the texts.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "server-data"))
    if (e.is_regular_file()) all += sync_test::read_text(e.path());
  ASSERT_FALSE(all.empty());
  for (const char* secret : {"first line", "added on A", "added on B", "Made on A", "Shared", "soon gone"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  EXPECT_EQ(all.find("sync-token"), std::string::npos);
}


TEST_F(TwoDevices, DeletedOnOneAndEditedOnTheOtherWaitsAsAConflict) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Contested\n\nbody\n");
  a_->sync();
  b_->sync();
  // Both change the note while the server is away, so no cycle of either
  // device's loop sees the other's change first.
  server_.reset();
  const std::string gone = "---\ndeleted: 2026-12-19T11:00:00Z\n---\n# Contested\n\nbody\n";
  a_->update(note, gone);
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(note)}});
  const std::string kept = "# Contested\n\nbody\nedited on B\n";
  b_->update(note, kept);
  start_server();
  ASSERT_FALSE(HasFatalFailure());
  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  a_->sync();
  b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  b_->sync();
  // B keeps its edit and holds the deletion as a conflict copy.
  EXPECT_EQ(b_->read(note), kept);
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(note)}));
  EXPECT_EQ(b_->settled_status()["state"], "conflicts");
  EXPECT_EQ(b_->ok("sync|sync_take_conflict", {{"originalIdHex", upper(bare_hex(note))}}), gone);
  EXPECT_EQ(b_->call("sync|sync_take_conflict", {{"originalIdHex", "abc"}}),
            (json{{"error", {{"kind", "BadRequest"}}}}));
  EXPECT_TRUE(b_->ok("sync|sync_resolve_conflict", {{"originalIdHex", upper(bare_hex(note))}}).is_null());
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
  // Resolved: B's text goes out over the deletion and reaches A.
  b_->sync();
  a_->sync();
  EXPECT_EQ(a_->read(note), kept);
  EXPECT_EQ(b_->read(note), kept);
}

// The metadata beside a conflict copy is two lines: a version with at most
// one '+', and the nonce line alone. A refused version keeps both files.
TEST_F(TwoDevices, ResolvingReadsTheConflictMetadataAsTwoLines) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path conflicts = a_->vault(id_a_) / "conflicts";
  fs::create_directories(conflicts);
  struct Case {
    const char* meta;
    std::optional<uint64_t> version;  // none: refused
    const char* nonce;
  };
  const Case cases[] = {
      {"42\nab", 42, "ab"},
      {"+7\nab\ncd\n", 7, "ab"},
      {"42", 42, ""},
      {"++7\nab", std::nullopt, ""},
      {"+\nab", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    const std::string id = bare_hex(a_->create("# Set aside\n"));
    write_text(conflicts / (id + ".zuv"), "copy");
    write_text(conflicts / (id + ".meta"), c.meta);
    json answer = a_->call("sync|sync_resolve_conflict", {{"originalIdHex", id}});
    const json state = json::parse(sync_test::read_text(a_->vault(id_a_) / "sync-state.json"));
    if (!c.version) {
      EXPECT_EQ(answer, (json{{"error", {{"kind", "Internal"}}}}));
      EXPECT_TRUE(fs::exists(conflicts / (id + ".zuv")) && fs::exists(conflicts / (id + ".meta")));
      continue;
    }
    EXPECT_EQ(answer, (json{{"ok", nullptr}}));
    ASSERT_TRUE(state["blobs"].contains(id)) << state.dump();
    EXPECT_EQ(state["blobs"][id]["version"], *c.version);
    EXPECT_EQ(state["blobs"][id]["content_nonce_hex"], c.nonce);
    EXPECT_FALSE(fs::exists(conflicts / (id + ".zuv")) || fs::exists(conflicts / (id + ".meta")));
  }
}

TEST_F(TwoDevices, RefusedServedRecordsLeaveTheVaultUntouched) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Guarded\n\none\n");
  a_->sync();
  b_->sync();
  fs::path file = b_->vault(id_b_) / "notes" / (note + ".zuv");
  const std::string before = sync_test::read_text(file);
  ASSERT_FALSE(before.empty());
  struct Fault {
    const char* what;
    json rule;
  };
  const std::vector<Fault> faults = {
      {"flipped byte", {{"method", "POST"}, {"path", "/sync/blobs"}, {"serve", {{"flip_byte", -1}}}}},
      {"another nonce", {{"method", "POST"}, {"path", "/sync/blobs"}, {"serve", {{"other_nonce_at", 112}}}}},
      {"older version", {{"method", "POST"}, {"path", "/sync/blobs"}, {"serve", {{"older_version", true}}}}},
      {"head failing its check", {{"method", "GET"}, {"path", "/sync/pull"}, {"head", "flip_record"}}},
      {"head id not the record's", {{"method", "GET"}, {"path", "/sync/pull"}, {"head", "wrong_id"}}},
  };
  // Every rule is in force before the change exists, and the next one
  // before the last goes, so no cycle of B's own loop sees an honest reply.
  auto add = [&](json rule) {
    rule["count"] = -1;
    json r = server_->control(sync::HttpMethod::Post, "/faults", rule);
    return r.value("id", json()).dump();
  };
  std::string current = add(faults[0].rule);
  a_->update(note, "# Guarded\n\none\ntwo\n");
  a_->sync();
  for (size_t i = 0; i < faults.size(); ++i) {
    if (i > 0) {
      std::string next = add(faults[i].rule);
      server_->control(sync::HttpMethod::Delete, "/faults/" + current);
      current = next;
    }
    b_->call("sync|sync_now");
    EXPECT_EQ(sync_test::read_text(file), before) << faults[i].what;
  }
  server_->clear_faults();
  bool alerted = false;
  for (const auto& e : b_->all_events()) alerted = alerted || e.value("event", "") == "sync://integrity-alert";
  EXPECT_TRUE(alerted);
  b_->sync();
  EXPECT_EQ(b_->read(note), "# Guarded\n\none\ntwo\n");
}

TEST_F(TwoDevices, StaleHeadsTwiceThenTheThirdRunLands) {
  // A's loop runs no cycle of its own: one woken by B's poke would push the
  // note too, and the pushes counted would not be this cycle's alone.
  enrol_both({"ZUVO_TEST_CLOCK=manual"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Raced\n");
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 409}, {"error_code", "head_stale"},
                  {"count", 2}});
  server_->clear_log();
  EXPECT_EQ(a_->sync()["state"], "idle");
  int pushes = 0;
  for (const auto& p : server_->logged_paths()) pushes += p == "/sync/push";
  EXPECT_EQ(pushes, 3);
  b_->sync();
  EXPECT_EQ(b_->read(note), "# Raced\n");
}

TEST_F(TwoDevices, AnExpiredCursorWithAShortListingQuarantinesAndRestoreBringsItBack) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string lost = a_->create("# Lost on the server\n\nkeep me\n");
  const std::string stays = a_->create("# Stays\n");
  a_->sync();
  b_->sync();
  // The faults are for B: a cycle of A's own loop would meet them first.
  a_.reset();
  // The short listing goes in first: a cycle of B's own loop may meet the
  // expired cursor the moment it is set, and reconcile at once.
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"query_contains", "reconcile=1"},
                  {"listing", {{"omit_ids", json::array({bare_hex(lost)})}}}, {"count", 1}});
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"status", 410}, {"error_code", "cursor_expired"},
                  {"count", 1}});
  // The second run starts after whichever cycle met the rules has ended.
  b_->sync();
  b_->sync();
  EXPECT_EQ(b_->ids().count(lost), 0u);
  EXPECT_EQ(b_->ids().count(stays), 1u);
  json rows = b_->ok("sync|sync_list_quarantine");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["note_id_hex"], lost);
  const std::string file_name = rows[0]["file_name"];
  EXPECT_EQ(b_->ok("sync|sync_read_quarantine", {{"fileName", file_name}}), "# Lost on the server\n\nkeep me\n");
  EXPECT_EQ(b_->call("sync|sync_read_quarantine", {{"fileName", "../sync-token"}}),
            (json{{"error", {{"kind", "BadRequest"}}}}));
  std::string restored = b_->ok("sync|sync_restore_quarantine", {{"fileName", file_name}});
  EXPECT_NE(restored, lost);
  EXPECT_EQ(b_->read(restored), "# Lost on the server\n\nkeep me\n");
  EXPECT_EQ(b_->ok("sync|sync_list_quarantine"), json::array());
  b_->sync();
  a_ = std::make_unique<Device>(dir_ / "a");
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  a_->sync();
  EXPECT_EQ(a_->read(restored), "# Lost on the server\n\nkeep me\n");
}

TEST_F(TwoDevices, APasswordChangedOnOneDeviceOpensTheOther) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Before the change\n");
  a_->sync();
  b_->sync();
  const std::string second = "second password 8";
  a_->ok("vault-change-password|change_password", {{"currentPassword", kPassword}, {"newPassword", second}});
  EXPECT_FALSE(fs::exists(a_->vault(id_a_) / "vault.meta-dirty"));
  // The record uploaded with the change is what A and the server agree on
  // now: a later change that fails to upload is then A's alone, and A's
  // next cycle sends it instead of weighing it against the server's copy.
  {
    const std::string meta = sync_test::read_text(a_->vault(id_a_) / "vault.meta");
    const auto state = json::parse(sync_test::read_text(a_->vault(id_a_) / "sync-state.json"));
    EXPECT_EQ(state.value("meta_baseline_hex", json()),
              sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(meta.data()), meta.size())));
  }
  b_->sync();
  EXPECT_EQ(sync_test::read_text(b_->vault(id_b_) / "vault.meta"), sync_test::read_text(a_->vault(id_a_) / "vault.meta"));
  b_->ok("vault-unlock|lock", {{"vaultId", id_b_}});
  EXPECT_TRUE(b_->call("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}}).contains("error"));
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", second}});
  EXPECT_EQ(b_->read(note), "# Before the change\n");

  // With the upload refused the marker stays, and a later cycle uploads.
  server_->fault({{"method", "PUT"}, {"path", "/vault.meta"}, {"status", 500}, {"count", -1}});
  const std::string third = "third password 9";
  a_->ok("vault-change-password|change_password", {{"currentPassword", second}, {"newPassword", third}});
  EXPECT_TRUE(fs::exists(a_->vault(id_a_) / "vault.meta-dirty"));
  EXPECT_EQ(a_->ok("sync|sync_unsynced_edits")["credential_pending"], true);
  server_->clear_faults();
  a_->sync();
  EXPECT_FALSE(fs::exists(a_->vault(id_a_) / "vault.meta-dirty"));
  b_->sync();
  b_->ok("vault-unlock|lock", {{"vaultId", id_b_}});
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", third}});
  EXPECT_EQ(b_->read(note), "# Before the change\n");
  // A kept its newest password through its own cycle.
  a_->ok("vault-unlock|lock", {{"vaultId", id_a_}});
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", third}});
}

TEST_F(TwoDevices, UnsyncedEditsShrinkWithACycleAndAResetForgetsOnlyTheBookkeeping) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string first = a_->create("# First\n");
  a_->sync();
  // No push lands meanwhile, whichever cycle of A's loop runs.
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 503}, {"count", -1}});
  const std::string second = a_->create("# Second\n");
  json edits = a_->ok("sync|sync_unsynced_edits");
  EXPECT_EQ(edits, (json{{"note_ids", {second}}, {"tracking", true}, {"credential_pending", false}}));
  server_->clear_faults();
  a_->sync();
  EXPECT_EQ(a_->ok("sync|sync_unsynced_edits")["note_ids"], json::array());
  json progress = a_->ok("sync|sync_materialisation_progress");
  EXPECT_EQ(progress.size(), 4u) << progress.dump();
  EXPECT_EQ(progress["active"], false);

  // A conflict copy, a queued deletion and a quarantined file: the reset
  // drops the first two with the token and state, and keeps the notes.
  const fs::path root = a_->vault(id_a_);
  fs::create_directories(root / "conflicts");
  write_text(root / "conflicts" / (bare_hex(first) + ".zuv"), "copy");
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(second)}});
  fs::create_directories(root / "quarantine");
  write_text(root / "quarantine" / (first + ".zuv"), "kept");
  EXPECT_TRUE(a_->ok("sync|sync_reset_local").is_null());
  for (const char* gone : {"sync-token", "sync-state.json", "vault.head-state", "pending-tombstones", "conflicts"})
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  EXPECT_TRUE(fs::exists(root / "quarantine" / (first + ".zuv")));
  EXPECT_EQ(a_->read(first), "# First\n");
  EXPECT_EQ(a_->read(second), "# Second\n");
  EXPECT_EQ(a_->ok("sync|sync_unsynced_edits")["note_ids"].size(), 2u);
  EXPECT_EQ(a_->ok("sync|sync_status")["state"], "not_enrolled");
  bool announced = false;
  for (const auto& e : a_->all_events()) announced = announced || e.value("event", "") == "sync://enrollment-changed";
  EXPECT_TRUE(announced);
  // B, untouched, still syncs.
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->read(second), "# Second\n");
}

TEST_F(TwoDevices, RateLimitedCyclesOfTheLoopBackOffOnItsDoublingSchedule) {
  // A's loop runs on a clock that moves only when the test says so.
  enrol_a({"ZUVO_TEST_CLOCK=manual"});
  ASSERT_FALSE(HasFatalFailure());
  // A's poke stream connects on its own schedule, and its first connection
  // wakes a cycle whatever the back-off: wait for it before counting.
  auto poke_open = [&] {
    json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
    std::set<int64_t> open;
    for (const auto& c : log.value("connections", json::array()))
      if (c.value("open", false)) open.insert(c.value("conn", int64_t{-1}));
    for (const auto& r : log.value("requests", json::array()))
      if (r.value("path", "") == "/sync/poke" && open.count(r.value("conn", int64_t{-1}))) return true;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !poke_open() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(poke_open()) << "A's poke stream never connected";
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"status", 429}, {"count", -1}});
  server_->clear_log();
  auto pulls = [&] {
    int n = 0;
    for (const auto& p : server_->logged_paths()) n += p == "/sync/pull";
    return n;
  };
  // Moves A's clock in steps short of the auto-lock, touching it between.
  auto pass = [&](uint64_t ms) {
    while (ms > 0) {
      const uint64_t step = std::min<uint64_t>(ms, 100000);
      a_->ok("vault-unlock|report_user_activity");
      EXPECT_TRUE(a_->advance(step).contains("ok"));
      ms -= step;
    }
    return pulls();
  };
  // A cycle the clock wakes reaches the server a moment after the clock
  // moved: its pulls are counted once they are in (or the time is up).
  auto pulls_reach = [&](int want) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         pulls() < want && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pulls();
  };
  // The first tick with the vault open runs a cycle.
  const int per_cycle = pulls_reach(std::max(pass(1000), 1));
  ASSERT_GE(per_cycle, 1);
  int seen = per_cycle;
  for (uint64_t wait : {60000, 120000, 240000, 300000, 300000}) {
    EXPECT_EQ(pass(wait - 1000), seen) << "nothing runs inside the " << wait << " ms back-off";
    seen += per_cycle;
    pass(1000);
    EXPECT_EQ(pulls_reach(seen), seen) << "the cycle runs when the " << wait << " ms back-off ends";
  }
  EXPECT_EQ(a_->ok("sync|sync_status")["detail"], "rate_limited");
  // An answered cycle ends the back-off: the next runs on the period.
  server_->clear_faults();
  pass(300000);
  EXPECT_EQ(a_->ok("sync|sync_status")["state"], "idle");
  const int after = pulls();
  pass(30000);
  EXPECT_GT(pulls(), after);
}

TEST_F(TwoDevices, KilledDuringAPushOrAnApplyBothConvergeWithoutDuplicates) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string kept = a_->create("# Kept\n\none\n");
  a_->sync();
  b_->sync();
  const std::string account = account_hex();
  auto head = [&] {
    json a = server_->control(sync::HttpMethod::Get, "/account/" + account);
    return a.is_object() ? a.value("head_id_hex", std::string()) : std::string();
  };

  // A's push is committed and its answer held back; A dies waiting for it.
  a_->update(kept, "# Kept\n\none\ntwo\n");
  std::vector<std::string> made_on_a;
  for (int i = 0; i < 3; ++i) made_on_a.push_back(a_->create("# From A " + std::to_string(i) + "\n"));
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"delay_ms", 60000}, {"count", 1}});
  const std::string before = head();
  a_->post("sync|sync_now");
  bool committed = false;
  for (int i = 0; i < 300 && !committed; ++i) {
    committed = head() != before;
    if (!committed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(committed) << "the push never reached the server";
  ASSERT_TRUE(a_->kill9());
  a_.reset();
  server_->clear_faults();

  // B dies while it applies a pull of many notes fetched in two batches.
  // Its clock stands still meanwhile, so the poke of A's push does not have
  // its loop fetch them before the fault is set.
  restart_on_manual_clock(b_, "b", id_b_);
  a_ = std::make_unique<Device>(dir_ / "a");
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  for (int i = 0; i < 300; ++i) made_on_a.push_back(a_->create("# Batch note " + std::to_string(i) + "\n"));
  EXPECT_EQ(a_->sync()["state"], "idle");
  server_->clear_log();
  server_->fault({{"method", "POST"}, {"path", "/sync/blobs"}, {"skip", 1}, {"delay_ms", 60000}, {"count", 1}});
  b_->post("sync|sync_now");
  bool fetching = false;
  for (int i = 0; i < 300 && !fetching; ++i) {
    for (const auto& p : server_->logged_paths()) fetching = fetching || p == "/sync/blobs";
    if (!fetching) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fetching) << "B never fetched";
  ASSERT_TRUE(b_->kill9());
  b_.reset();
  server_->clear_faults();

  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  a_->sync();
  b_->sync();
  a_->sync();
  expect_same_notes();
  EXPECT_EQ(b_->read(kept), "# Kept\n\none\ntwo\n") << "one edit, applied once";
  auto ids = b_->ids();
  EXPECT_EQ(ids.size(), made_on_a.size() + 1);
  for (const auto& id : made_on_a) EXPECT_EQ(ids.count(id), 1u) << id;
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
  EXPECT_EQ(a_->ok("sync|sync_pending_conflicts"), json::array());
}

TEST_F(TwoDevices, AFirstGenerationNoteEditedOnBothWaitsAsAConflictCopy) {
  // A vault of the first generation ("ZUV1", notes in "ZU01"), named by the
  // account it is enrolled under.
  const AccountNumber number = format_account_number(0x1234, 0x0fedcba987654321ULL);
  enrol_written(unlock_test::write_vault(unlock_test::Gen::ZUV1, kPassword, unlock_test::smallest_kdf(), 1,
                                         number.hash.bytes),
                number);
  ASSERT_FALSE(HasFatalFailure());

  const std::string note = a_->create("# Logbook\n\nfirst entry\n");
  ASSERT_EQ(sync_test::read_text(a_->vault(id_a_) / "notes" / (note + ".zuv")).substr(0, 4), "ZU01");
  a_->sync();
  b_->sync();
  ASSERT_EQ(b_->read(note), "# Logbook\n\nfirst entry\n");
  server_.reset();
  const std::string on_a = "# Logbook\n\nfirst entry\nwritten on A\n";
  const std::string on_b = "# Logbook\n\nfirst entry\nwritten on B\n";
  a_->update(note, on_a);
  b_->update(note, on_b);
  start_server();
  ASSERT_FALSE(HasFatalFailure());
  point_both_at_server();
  a_->sync();
  b_->sync();
  // B keeps its text and holds A's as the conflict copy; neither is lost.
  EXPECT_EQ(b_->read(note), on_b);
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array({bare_hex(note)}));
  EXPECT_EQ(b_->ok("sync|sync_take_conflict", {{"originalIdHex", bare_hex(note)}}), on_a);
  EXPECT_EQ(a_->read(note), on_a);
  b_->ok("sync|sync_resolve_conflict", {{"originalIdHex", bare_hex(note)}});
  b_->sync();
  a_->sync();
  EXPECT_EQ(a_->read(note), on_b);
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
}

TEST_F(TwoDevices, ACycleStampsItsSuccessAndItsUploadAtMostHourly) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path file = a_->vault(id_a_) / "sync-state.json";
  auto stamps = [&] {
    json s = json::parse(sync_test::read_text(file));
    return std::make_pair(s.value("last_success_at_ms", json()), s.value("last_upload_at_ms", json()));
  };
  a_->create("# Stamped\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  const auto pushed = stamps();
  ASSERT_TRUE(pushed.first.is_number() && pushed.second.is_number()) << pushed.first << " " << pushed.second;

  // Within the hour a cycle leaves both as they are.
  ASSERT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(stamps(), pushed);

  // Past it, a cycle that sends nothing moves only its success.
  json s = json::parse(sync_test::read_text(file));
  s["last_success_at_ms"] = 1;
  s["last_upload_at_ms"] = 1;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << s.dump(2);
  ASSERT_EQ(a_->sync()["state"], "idle");
  const auto later = stamps();
  EXPECT_GE(later.first.get<uint64_t>(), pushed.first.get<uint64_t>());
  EXPECT_EQ(later.second, 1);
}

// After a push the cursor moves past the device's own writes, so the next
// cycle lists nothing again; but only when nothing else reached the server
// between its pull and its push. Here a note lands while A's push of two
// batches is on its way (a blob the server takes with no push, so A's head
// still follows the server's): A's next cycle pulls it.
TEST_F(TwoDevices, TheCursorPassesOwnPushesButNotAChangeLandedBetween) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  // Only the test's cycles run.
  restart_on_manual_clock(a_, "a", id_a_);
  restart_on_manual_clock(b_, "b", id_b_);
  auto state_of = [&] { return json::parse(sync_test::read_text(a_->vault(id_a_) / "sync-state.json")); };
  auto pulls = [&] {
    server_->settle_log();
    std::vector<std::string> out;
    json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
    for (const auto& r : log["requests"])
      if (r.value("path", "") == "/sync/pull") out.push_back(r.value("target", ""));
    return out;
  };

  const std::string note = a_->create("# Pushed\n\none\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  json state = state_of();
  uint64_t newest = 0;
  for (const auto& [id, blob] : state["blobs"].items()) newest = std::max(newest, blob.value("version", uint64_t{0}));
  EXPECT_GT(state["blobs"][bare_hex(note)].value("version", uint64_t{0}), 0u);
  EXPECT_EQ(state.value("cursor", uint64_t{0}), newest);
  server_->clear_log();
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(pulls(), std::vector<std::string>{"/sync/pull?cursor=" + std::to_string(newest)});

  // B's vault seals the note that lands between; B itself never syncs it.
  const std::string between = b_->create("# Landed between\n");
  std::ifstream file(b_->vault(id_b_) / "notes" / (between + ".zuv"), std::ios::binary);
  const std::vector<uint8_t> sealed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GE(sealed.size(), 136u);
  const std::string account = account_hex();
  for (int i = 0; i < 300; ++i) a_->create("# Batch note " + std::to_string(i) + "\n");
  // The push's answer is held until the note has landed.
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"hold", true}, {"count", 1}});
  json answer;
  std::thread cycle([&] { answer = a_->call("sync|sync_now"); });
  bool pushing = false;
  for (int i = 0; i < 600 && !pushing; ++i) {
    json rules = server_->control(sync::HttpMethod::Get, "/faults")["rules"];
    pushing = rules.is_array() && !rules.empty() && rules[0].value("hits", 0) > 0;
    if (!pushing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pushing)
    server_->control(sync::HttpMethod::Post, "/tamper",
                     {{"account_hash_hex", account},
                      {"blob", {{"blob_id_hex", bare_hex(between)},
                                {"nonce_hex", hex_lower(ByteView(sealed.data() + 112, 24))},
                                {"ciphertext_b64", base64_encode(ByteView(sealed.data(), sealed.size()))}}}});
  server_->clear_faults();
  cycle.join();
  ASSERT_TRUE(pushing) << "A never pushed";
  EXPECT_EQ(answer["ok"]["state"], "idle") << answer.dump();
  EXPECT_EQ(a_->ids().count(between), 0u) << "its pull came before the note";
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(between), "# Landed between\n");
}

}  // namespace
}  // namespace zuvo::synccycle_test
