// Agent memory reaches a device whose AI was switched off while the other
// device wrote it: the first cycle after AI is switched on there fetches the
// memory catalog, its entries and the personality, though the cycles before
// had moved the cursor past them. Entries written there afterwards reach
// the first device.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/synccycle/two_devices.h"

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

}  // namespace
}  // namespace zuvo::synccycle_test
