// A memory entry or a chat that A changed and pushed; the server took the
// push, and A's program was killed before the answer came. B takes A's
// change and changes the record again; only then does A cycle, still
// holding its own change as one the server lacks. B's later change is no
// older copy for A to push over: both devices end with it (a chat with
// every turn of both). And a memory entry rewritten on A and then on B,
// neither having synced between, ends with B's later text on both, though
// B's reached the server first.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

json chat(std::initializer_list<const char*> texts) {
  json out = {{"turns", json::array()}};
  int n = 0;
  for (const char* t : texts) out["turns"].push_back({{"id", "t" + std::to_string(++n)}, {"role", "user"}, {"text", t}});
  return out;
}

// One record of a store, changed in turn on A and on B.
struct Record {
  const char* name;
  // Made on A and synced to both; answers the record's id.
  std::function<std::string(Device&)> create;
  // A's change, then B's change made over it.
  std::function<void(Device&, const std::string&)> change_on_a, change_on_b;
  // What each device shows of the record.
  std::function<std::string(Device&, const std::string&)> read;
  const char* a_text;  // in A's change only
  const char* b_text;  // in B's change only
  bool keeps_a_text;   // B's change holds A's text too (a chat's turns)
};

const Record kRecords[] = {
    {"MemoryEntry", [](Device& d) { return d.ok("memory|memory_write", {{"text", "Sails on Sundays"}}).get<std::string>(); },
     [](Device& d, const std::string& id) {
       d.ok("memory|memory_write", {{"memoryIdHex", id}, {"text", "Sails on Saturdays"}});
     },
     [](Device& d, const std::string& id) {
       d.ok("memory|memory_write", {{"memoryIdHex", id}, {"text", "Sails at dawn"}});
     },
     [](Device& d, const std::string& id) { return d.ok("memory|memory_read", {{"memoryIdHex", id}}).get<std::string>(); },
     "Saturdays", "at dawn", false},
    {"ChatTurn",
     [](Device& d) {
       return d.ok("chats|chats_create", {{"firstTurnPayload", chat({"harbour chat"}).dump()}}).get<std::string>();
     },
     [](Device& d, const std::string& id) {
       d.ok("chats|chats_append_turn", {{"conversationIdHex", id}, {"turnsPayload", chat({"harbour chat", "tide tables"}).dump()}});
     },
     [](Device& d, const std::string& id) {
       const json all = chat({"harbour chat", "tide tables", "moon phases"});
       d.ok("chats|chats_append_turn", {{"conversationIdHex", id}, {"turnsPayload", all.dump()}});
     },
     [](Device& d, const std::string& id) {
       return d.ok("chats|chats_read", {{"conversationIdHex", id}}).get<std::string>();
     },
     "tide tables", "moon phases", true},
};

void PrintTo(const Record& r, std::ostream* os) { *os << r.name; }

class StoreEditOvertaken : public TwoDevices, public ::testing::WithParamInterface<Record> {
 protected:
  // Both enrolled, then cycling only when the test says so.
  void enrol_both_held_still() {
    enrol_both();
    if (HasFatalFailure()) return;
    restart_on_manual_clock(a_, "a", id_a_);
    restart_on_manual_clock(b_, "b", id_b_);
  }
};

TEST_P(StoreEditOvertaken, TheLaterChangeMadeElsewhereEndsOnBothDevices) {
  const Record& r = GetParam();
  enrol_both_held_still();
  ASSERT_FALSE(HasFatalFailure());
  for (Device* d : {a_.get(), b_.get()}) d->ok("prefs|set_ai_enabled", {{"enabled", true}});
  const std::string id = r.create(*a_);
  ASSERT_FALSE(id.empty());
  for (Device* d : {a_.get(), b_.get(), a_.get()}) ASSERT_EQ(d->sync()["state"], "idle");

  // A's push lands; A is killed while the server holds the answer.
  r.change_on_a(*a_, id);
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"count", 1}, {"delay_ms", 600000}});
  a_->post("sync|sync_now");
  bool held = false;
  for (int i = 0; i < 3000 && !held; ++i) {
    const json rules = server_->control(sync::HttpMethod::Get, "/faults")["rules"];
    held = !rules.empty() && rules[0].value("hits", 0) > 0;
    if (!held) {
      ASSERT_FALSE(a_->answer_waiting(20)) << "A's cycle ended before its push";
    }
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(a_->kill9());
  server_->clear_faults();
  restart_on_manual_clock(a_, "a", id_a_);

  // B takes A's change and changes the record again.
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_NE(r.read(*b_, id).find(r.a_text), std::string::npos) << r.read(*b_, id);
  r.change_on_b(*b_, id);
  ASSERT_EQ(b_->sync()["state"], "idle");

  for (int round = 0; round < 2; ++round)
    for (Device* d : {a_.get(), b_.get()}) EXPECT_EQ(d->sync()["state"], "idle") << round;
  for (Device* d : {a_.get(), b_.get()}) {
    const std::string who = d == a_.get() ? "A" : "B";
    const std::string shown = r.read(*d, id);
    EXPECT_NE(shown.find(r.b_text), std::string::npos) << who << ": " << shown;
    EXPECT_EQ(shown.find(r.a_text) != std::string::npos, r.keeps_a_text) << who << ": " << shown;
  }
}

// The devices' wall clocks follow the system's here, as the rows' times do
// for a person; their timed waits stand still.
TEST_F(StoreEditOvertaken, OfTwoRewritesMadeApartTheLaterEndsOnBothDevices) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  for (auto [d, name, vault] : {std::tuple{&a_, "a", id_a_}, std::tuple{&b_, "b", id_b_}}) {
    d->reset();
    *d = std::make_unique<Device>(dir_ / name, std::vector<std::string>{"ZUVO_TEST_CLOCK=still"});
    (*d)->ok("vault-unlock|unlock", {{"vaultId", vault}, {"password", kPassword}});
    (*d)->ok("prefs|set_ai_enabled", {{"enabled", true}});
  }
  const Record& r = kRecords[0];
  const std::string id = r.create(*a_);
  for (Device* d : {a_.get(), b_.get(), a_.get()}) ASSERT_EQ(d->sync()["state"], "idle");

  r.change_on_a(*a_, id);
  r.change_on_b(*b_, id);
  for (int round = 0; round < 2; ++round)
    for (Device* d : {b_.get(), a_.get()}) EXPECT_EQ(d->sync()["state"], "idle") << round;
  for (Device* d : {a_.get(), b_.get()}) EXPECT_EQ(r.read(*d, id), "Sails at dawn") << (d == a_.get() ? "A" : "B");
}

INSTANTIATE_TEST_SUITE_P(KilledBeforeItsPushAnswer, StoreEditOvertaken, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::synccycle_test
