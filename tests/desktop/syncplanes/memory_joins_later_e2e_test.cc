// Agent memory reaches a device whose AI was switched off while the other
// device wrote it: the first cycle after AI is switched on there fetches the
// memory catalog, its entries and the personality, though the cycles before
// had moved the cursor past them; what of them fails to come in that cycle
// comes with the next. Entries written there afterwards reach the first
// device.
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
  void expect_idle(Device& d) { EXPECT_EQ(d.sync()["state"], "idle"); }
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
  switch_ai(*a_, true);
  switch_ai(*b_, true);
  const std::string first = a_->ok("memory|memory_write", {{"text", "Sails on Sundays"}});
  a_->ok("memory|personality_write", {{"directives", json::array({{{"text", "Be brief"}, {"updated_at", 7}}})}});
  expect_idle(*a_);
  expect_idle(*b_);
  ASSERT_EQ(memory_ids(*b_), std::set<std::string>{first});

  switch_ai(*b_, false);
  const std::string second = a_->ok("memory|memory_write", {{"text", "Keeps bees"}});
  const json directives = {{{"text", "Answer in French"}, {"updated_at", 9}}};
  a_->ok("memory|personality_write", {{"directives", directives}});
  expect_idle(*a_);
  expect_idle(*b_);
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
  std::string personality_blob_hex() {
    const std::string account = account_hex();
    const json blobs = server_->control(sync::HttpMethod::Get, "/account/" + account)["blobs"];
    std::vector<std::string> found;
    for (const auto& [id, blob] : blobs.items()) {
      const fs::path file = dir_ / "server-data" / "blobs" /
                            (account + "-" + id + "-" + std::to_string(blob.value("version", uint64_t{0})));
      auto bytes = base64_decode_strict(fs::exists(file) ? sync_test::read_text(file) : std::string());
      if (bytes && bytes->size() > 4 && std::memcmp(bytes->data(), "ZUZ", 3) == 0) found.push_back(id);
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::string() : found.front();
  }
  uint64_t cursor_of(Device& d, const std::string& vault_id) {
    return json::parse(sync_test::read_text(d.vault(vault_id) / "sync-state.json")).value("cursor", uint64_t{0});
  }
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

}  // namespace
}  // namespace zuvo::synccycle_test
