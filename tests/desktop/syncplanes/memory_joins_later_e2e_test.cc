// Agent memory reaches a device whose AI was switched off while the other
// device wrote it: the first cycle after AI is switched on there fetches the
// memory catalog, its entries and the personality, though the cycles before
// had moved the cursor past them; what of them fails to come in that cycle
// comes with the next. Entries written there afterwards reach the first
// device. A personality the plane skips for an unreadable local copy comes
// with the next cycle too.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "desktop/synccycle/two_devices.h"
#include "protocol/base64.h"

namespace zuvo::synccycle_test {
namespace {

class MemoryJoinsLater : public TwoDevices {
 protected:
  static std::set<std::string> memory_ids(Device& d) {
    std::set<std::string> out;
    const json listed = d.ok("memory|memory_list");
    for (const auto& row : listed.value("rows", json::array())) out.insert(row.value("id", ""));
    return out;
  }
  void switch_ai(Device& d, bool on) { d.ok("prefs|set_ai_enabled", {{"enabled", on}}); }
  // Both hold A's first entry and personality; then B switches AI off,
  // A writes a second entry and a newer personality, and both sync.
  struct MissedWhileOff {
    std::string first, second;
    json directives;  // A's newer personality
  };
  MissedWhileOff b_misses_memory_while_off() {
    MissedWhileOff out;
    switch_ai(*a_, true);
    switch_ai(*b_, true);
    out.first = a_->ok("memory|memory_write", {{"text", "Sails on Sundays"}});
    a_->ok("memory|personality_write", {{"directives", json::array({{{"text", "Be brief"}, {"updated_at", 7}}})}});
    expect_idle(*a_);
    expect_idle(*b_);
    EXPECT_EQ(memory_ids(*b_), std::set<std::string>{out.first});

    switch_ai(*b_, false);
    out.second = a_->ok("memory|memory_write", {{"text", "Keeps bees"}});
    out.directives = {{{"text", "Answer in French"}, {"updated_at", 9}}};
    a_->ok("memory|personality_write", {{"directives", out.directives}});
    expect_idle(*a_);
    expect_idle(*b_);
    return out;
  }
  // Both enrolled, and from then on cycling only when the test says so (no
  // cycle of their own loops, a poke's included, comes between its steps).
  void enrol_both_held_still() {
    enrol_both();
    if (HasFatalFailure()) return;
    restart_on_manual_clock(a_, "a", id_a_);
    restart_on_manual_clock(b_, "b", id_b_);
  }
  void expect_idle(Device& d) { EXPECT_EQ(d.sync()["state"], "idle"); }
  uint64_t cursor_of(Device& d, const std::string& vault_id) {
    return json::parse(sync_test::read_text(d.vault(vault_id) / "sync-state.json")).value("cursor", uint64_t{0});
  }
};

// B joins with AI off, syncs past A's memory, then switches AI on.
TEST_F(MemoryJoinsLater, MemoryWrittenBeforeADeviceSwitchedAiOnReachesIt) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  switch_ai(*a_, true);
  const std::string payload = json{{"turns", {{{"id", "t1"}, {"role", "user"}, {"text", "harbour chat"}}}}}.dump();
  const std::string chat = a_->ok("chats|chats_create", {{"firstTurnPayload", payload}});
  const std::string memory = a_->ok("memory|memory_write", {{"text", "Sails on Sundays"}});
  const json directives = {{{"text", "Be brief"}, {"updated_at", 7}}};
  a_->ok("memory|personality_write", {{"directives", directives}});
  expect_idle(*a_);

  join_b();
  ASSERT_FALSE(HasFatalFailure());
  expect_idle(*b_);
  EXPECT_EQ(b_->call("memory|memory_list")["error"]["kind"], "AiDisabled");

  switch_ai(*b_, true);
  expect_idle(*b_);
  EXPECT_EQ(memory_ids(*b_), std::set<std::string>{memory});
  EXPECT_EQ(b_->ok("memory|memory_read", {{"memoryIdHex", memory}}), "Sails on Sundays");
  EXPECT_EQ(b_->ok("memory|personality_read")["directives"], directives);
  EXPECT_EQ(b_->ok("chats|chats_read", {{"conversationIdHex", chat}}), payload);

  // Later cycles on both sides keep it, and what B writes reaches A.
  expect_idle(*a_);
  expect_idle(*b_);
  EXPECT_EQ(memory_ids(*b_), std::set<std::string>{memory});
  const std::string from_b = b_->ok("memory|memory_write", {{"text", "Keeps bees"}});
  expect_idle(*b_);
  expect_idle(*a_);
  EXPECT_EQ(memory_ids(*a_), (std::set<std::string>{memory, from_b}));
  EXPECT_EQ(a_->ok("memory|memory_read", {{"memoryIdHex", from_b}}), "Keeps bees");
}

// B had AI on and held A's memory; while it is off there, A writes more and
// changes the personality. Switched on again (in the same run of the
// program, or after a restart of it), B fetches what it missed.
class MemoryJoinsAgain : public MemoryJoinsLater, public ::testing::WithParamInterface<bool> {};

TEST_P(MemoryJoinsAgain, MemoryWrittenWhileADeviceHadAiOffReachesItOnceOnAgain) {
  const bool restart = GetParam();
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const auto [first, second, directives] = b_misses_memory_while_off();
  ASSERT_FALSE(HasFailure());
  expect_idle(*b_);
  if (restart) {
    b_.reset();
    b_ = std::make_unique<Device>(dir_ / "b");
    b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  }

  switch_ai(*b_, true);
  expect_idle(*b_);
  EXPECT_EQ(memory_ids(*b_), (std::set<std::string>{first, second}));
  EXPECT_EQ(b_->ok("memory|memory_read", {{"memoryIdHex", second}}), "Keeps bees");
  EXPECT_EQ(b_->ok("memory|personality_read")["directives"], directives);
  // Nothing older went back over A's newer copies.
  expect_idle(*a_);
  EXPECT_EQ(memory_ids(*a_), (std::set<std::string>{first, second}));
  EXPECT_EQ(a_->ok("memory|personality_read")["directives"], directives);
}

INSTANTIATE_TEST_SUITE_P(SameRunOrRestarted, MemoryJoinsAgain, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterARestart" : "InTheSameRun"; });

// The first cycle after B switches AI on lists everything; one record of
// A's memory fails to come in there, once. The next cycle brings it.
struct FailedOnce {
  const char* name;
  bool personality;  // the personality, else one of the two entries
  json fault;        // what the server does to that one fetch
};
void PrintTo(const FailedOnce& c, std::ostream* os) { *os << c.name; }
const FailedOnce kFailedOnce[] = {
    {"AnEntryWhoseFetchFails", false, {{"status", 500}}},
    {"AnEntryServedWithAnotherNonce", false, {{"serve", {{"other_nonce_at", 6}}}}},
    {"ThePersonalityServedWithAnotherNonce", true, {{"serve", {{"other_nonce_at", 6}}}}},
};

class MemoryJoinsLaterPastAFailure : public MemoryJoinsLater, public ::testing::WithParamInterface<FailedOnce> {
 protected:
  // The one blob the server holds that begins with the personality's magic.
  std::string personality_blob_hex() { return blob_with_magic("ZUZ"); }
};

TEST_P(MemoryJoinsLaterPastAFailure, WhatFailedInTheFirstCycleWithAiOnComesWithTheNext) {
  const FailedOnce& c = GetParam();
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  switch_ai(*a_, true);
  const std::string kept = a_->ok("memory|memory_write", {{"text", "Sails on Sundays"}});
  const std::string other = a_->ok("memory|memory_write", {{"text", "Keeps bees"}});
  const json directives = {{{"text", "Be brief"}, {"updated_at", 7}}};
  a_->ok("memory|personality_write", {{"directives", directives}});
  expect_idle(*a_);

  join_b();
  ASSERT_FALSE(HasFatalFailure());
  expect_idle(*b_);
  const std::string failing = c.personality ? personality_blob_hex() : other;
  ASSERT_FALSE(failing.empty());
  json rule = c.fault;
  rule.update({{"method", "GET"}, {"path", "/sync/blob"}, {"query_contains", failing}, {"count", 1}});
  server_->fault(rule);

  switch_ai(*b_, true);
  expect_idle(*b_);
  const json rules = server_->control(sync::HttpMethod::Get, "/faults")["rules"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].value("hits", 0), 1);
  EXPECT_EQ(b_->ok("memory|memory_read", {{"memoryIdHex", kept}}), "Sails on Sundays");

  expect_idle(*b_);
  EXPECT_EQ(memory_ids(*b_), (std::set<std::string>{kept, other}));
  EXPECT_EQ(b_->ok("memory|memory_read", {{"memoryIdHex", other}}), "Keeps bees");
  EXPECT_EQ(b_->ok("memory|personality_read")["directives"], directives);
  // Once it has all, B pulls from its cursor again, not everything each time.
  EXPECT_GT(cursor_of(*b_, id_b_), 0u);
}

INSTANTIATE_TEST_SUITE_P(OneRecordFailsOnce, MemoryJoinsLaterPastAFailure, ::testing::ValuesIn(kFailedOnce),
                         [](const auto& info) { return std::string(info.param.name); });

// B held A's first entry, then had AI off while A wrote a second one and a
// newer personality; A's note edit since gives the next pull a new head.
// The first cycle after B switches AI on fails on the memory catalog's
// fetch, once. The cycles after it (and after a restart of B's program)
// bring B the second entry and the personality, and nothing B sends takes
// A's rows out of the server's catalog.
TEST_F(MemoryJoinsLater, ACycleCutShortOnTheCatalogLeavesTheWholeListingForTheNext) {
  enrol_both_held_still();
  ASSERT_FALSE(HasFatalFailure());
  const auto [first, second, directives] = b_misses_memory_while_off();
  ASSERT_FALSE(HasFailure());
  const std::string note = a_->create("# Harbour\n\nTide tables\n");
  expect_idle(*a_);

  const std::string catalog = blob_with_magic("ZUN");
  ASSERT_FALSE(catalog.empty());
  const uint64_t catalog_version = server_version(catalog);
  server_->fault({{"method", "GET"}, {"path", "/sync/blob"}, {"query_contains", catalog}, {"status", 500}, {"count", 1}});
  switch_ai(*b_, true);
  EXPECT_EQ(b_->sync()["state"], "error");
  const json rules = server_->control(sync::HttpMethod::Get, "/faults")["rules"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].value("hits", 0), 1);

  auto b_holds_all = [&] {
    EXPECT_EQ(memory_ids(*b_), (std::set<std::string>{first, second}));
    EXPECT_EQ(b_->ok("memory|memory_read", {{"memoryIdHex", second}}), "Keeps bees");
    EXPECT_EQ(b_->ok("memory|personality_read")["directives"], directives);
    EXPECT_TRUE(fs::exists(b_->vault(id_b_) / "memories" / second));
  };
  for (int cycle = 0; cycle < 4; ++cycle) {
    expect_idle(*b_);
    EXPECT_EQ(server_version(catalog), catalog_version) << "cycle " << cycle;
  }
  b_holds_all();
  EXPECT_EQ(b_->read(note), "# Harbour\n\nTide tables\n");
  expect_idle(*a_);
  EXPECT_EQ(memory_ids(*a_), (std::set<std::string>{first, second}));
  EXPECT_EQ(a_->ok("memory|personality_read")["directives"], directives);

  b_.reset();
  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  expect_idle(*b_);
  b_holds_all();
  EXPECT_EQ(server_version(catalog), catalog_version);
}

// B's catalog, left over from before AI was off, is one the pull only
// seeds a record for, and the server serves another copy of the catalog
// than it lists, cycle after cycle and past a restart of B's program: B's
// older catalog never goes out over A's, and once the server serves the
// listed copy again B merges it.
TEST_F(MemoryJoinsLater, ACatalogServedOtherThanListedIsNeverPushedOverTheListedOne) {
  enrol_both_held_still();
  ASSERT_FALSE(HasFatalFailure());
  const auto [first, second, directives] = b_misses_memory_while_off();
  ASSERT_FALSE(HasFailure());
  const std::string catalog = blob_with_magic("ZUN");
  ASSERT_FALSE(catalog.empty());
  const uint64_t catalog_version = server_version(catalog);
  server_->fault({{"method", "GET"}, {"path", "/sync/blob"}, {"query_contains", catalog},
                  {"serve", {{"other_nonce_at", 6}}}, {"count", -1}});
  switch_ai(*b_, true);
  for (int cycle = 0; cycle < 3; ++cycle) {
    expect_idle(*b_);
    EXPECT_EQ(server_version(catalog), catalog_version) << "cycle " << cycle;
  }
  restart_on_manual_clock(b_, "b", id_b_);
  expect_idle(*b_);
  EXPECT_EQ(server_version(catalog), catalog_version);

  server_->clear_faults();
  expect_idle(*b_);
  EXPECT_EQ(memory_ids(*b_), (std::set<std::string>{first, second}));
  expect_idle(*a_);
  EXPECT_EQ(memory_ids(*a_), (std::set<std::string>{first, second}));
}

// B changed its personality (with an older newest directive) while A's
// newer one went up. B's first run does not see A's (the listing leaves it
// out once), so its push meets a newer version and the cycle runs again from
// the start, where A's copy wins. That run pushes nothing of the
// personality: A's stays on the server, and A keeps it.
TEST_F(MemoryJoinsLater, APersonalityThatLostInARepeatedRunIsNotPushed) {
  enrol_both_held_still();
  ASSERT_FALSE(HasFatalFailure());
  switch_ai(*a_, true);
  switch_ai(*b_, true);
  a_->ok("memory|personality_write", {{"directives", json::array({{{"text", "Be brief"}, {"updated_at", 5}}})}});
  expect_idle(*a_);
  expect_idle(*b_);
  const json newer = {{{"text", "Answer in French"}, {"updated_at", 9}}};
  a_->ok("memory|personality_write", {{"directives", newer}});
  expect_idle(*a_);
  b_->ok("memory|personality_write", {{"directives", json::array({{{"text", "Use lists"}, {"updated_at", 3}}})}});

  const std::string personality = blob_with_magic("ZUZ");
  ASSERT_FALSE(personality.empty());
  server_->fault({{"method", "GET"}, {"path", "/sync/pull"}, {"listing", {{"omit_ids", json::array({personality})}}},
                  {"count", 1}});
  expect_idle(*b_);
  EXPECT_EQ(b_->ok("memory|personality_read")["directives"], newer);
  expect_idle(*a_);
  EXPECT_EQ(a_->ok("memory|personality_read")["directives"], newer);
  expect_idle(*b_);
  EXPECT_EQ(b_->ok("memory|personality_read")["directives"], newer);
}

// B's own personality cannot be read in the cycle whose pull lists A's
// newer one: the plane skips that cycle and leaves the cursor, so the next
// cycle lists A's personality again and B takes it.
struct LocalCopyFails {
  const char* name;
  bool folder;  // a folder stands where the file was, else bytes that do not open
};
void PrintTo(const LocalCopyFails& c, std::ostream* os) { *os << c.name; }
const LocalCopyFails kLocalCopyFails[] = {{"UnreadableBytes", false}, {"AReadThatFails", true}};

class PersonalitySkippedOnce : public MemoryJoinsLater, public ::testing::WithParamInterface<LocalCopyFails> {};

TEST_P(PersonalitySkippedOnce, ThePeersNewerPersonalityComesWithTheNextCycle) {
  const LocalCopyFails& c = GetParam();
  enrol_both_held_still();
  ASSERT_FALSE(HasFatalFailure());
  switch_ai(*a_, true);
  switch_ai(*b_, true);
  a_->ok("memory|personality_write", {{"directives", json::array({{{"text", "Be brief"}, {"updated_at", 7}}})}});
  expect_idle(*a_);
  expect_idle(*b_);
  ASSERT_EQ(b_->ok("memory|personality_read")["directives"][0]["text"], "Be brief");

  const json newer = {{{"text", "Answer in French"}, {"updated_at", 9}}};
  a_->ok("memory|personality_write", {{"directives", newer}});
  expect_idle(*a_);

  const fs::path file = b_->vault(id_b_) / "vault.personality";
  const std::string kept = sync_test::read_text(file);
  ASSERT_FALSE(kept.empty());
  fs::remove(file);
  if (c.folder) fs::create_directory(file);
  else write_text(file, "not a personality record at all, under any key");
  expect_idle(*b_);
  fs::remove_all(file);
  write_text(file, kept);
  ASSERT_EQ(b_->ok("memory|personality_read")["directives"][0]["text"], "Be brief");

  expect_idle(*b_);
  EXPECT_EQ(b_->ok("memory|personality_read")["directives"], newer);
  // B's older copy never went back over A's.
  expect_idle(*a_);
  EXPECT_EQ(a_->ok("memory|personality_read")["directives"], newer);
}

// B's own personality cannot be read while the pull lists nothing new of
// it: the plane skips, and the cursor still moves past what the pull took.
TEST_P(PersonalitySkippedOnce, WithNothingNewListedTheCursorStillMoves) {
  const LocalCopyFails& c = GetParam();
  enrol_both_held_still();
  ASSERT_FALSE(HasFatalFailure());
  switch_ai(*a_, true);
  switch_ai(*b_, true);
  a_->ok("memory|personality_write", {{"directives", json::array({{{"text", "Be brief"}, {"updated_at", 7}}})}});
  expect_idle(*a_);
  expect_idle(*b_);
  ASSERT_EQ(b_->ok("memory|personality_read")["directives"][0]["text"], "Be brief");

  const fs::path file = b_->vault(id_b_) / "vault.personality";
  const std::string kept = sync_test::read_text(file);
  fs::remove(file);
  if (c.folder) fs::create_directory(file);
  else write_text(file, "not a personality record at all, under any key");
  for (const char* title : {"# Tides", "# Moorings"}) {
    const uint64_t before = cursor_of(*b_, id_b_);
    const std::string note = a_->create(std::string(title) + "\n");
    expect_idle(*a_);
    expect_idle(*b_);
    EXPECT_EQ(b_->read(note), std::string(title) + "\n");
    EXPECT_GT(cursor_of(*b_, id_b_), before) << title;
  }
  fs::remove_all(file);
  write_text(file, kept);
  EXPECT_EQ(b_->ok("memory|personality_read")["directives"][0]["text"], "Be brief");
}

INSTANTIATE_TEST_SUITE_P(LocalCopy, PersonalitySkippedOnce, ::testing::ValuesIn(kLocalCopyFails),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::synccycle_test
