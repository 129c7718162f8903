// A vault deleted while its pull still has pages to write, through
// zuvo_headless against zuvo_test_server: B's cycle is held as it writes its
// first batch of A's notes, B's vault is deleted (open, or locked first),
// then the cycle goes on. The deletion answers success and B's vault folder
// stays gone: the rest of the pull writes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

using headless_test::wait_for;

constexpr size_t kPage = 256;  // notes a batch fetch asks for at most

class DeletionBesidePull : public TwoDevices, public ::testing::WithParamInterface<bool> {};

TEST_P(DeletionBesidePull, TheRestOfThePullWritesNothing) {
  const bool locked_first = GetParam();
  ASSERT_NO_FATAL_FAILURE(enrol_both());
  b_.reset();
  for (size_t i = 0; i < kPage + 10; ++i) a_->create("# Note " + std::to_string(i) + "\n\ntext\n");
  ASSERT_EQ(a_->sync()["state"], "idle");

  const fs::path gate = dir_ / "pull-gate";
  b_ = std::make_unique<Device>(dir_ / "b", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual",
                                                                     "ZUVO_TEST_REMOVAL_STOP=hold:pulled_notes_write:" +
                                                                         gate.string()});
  const fs::path vault = b_->vault(id_b_);
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  b_->post_line(json{{"cmd", "plugin:sync|sync_now"}, {"args", json::object()}, {"window", "main"}, {"async", "cycle"}});
  ASSERT_TRUE(wait_for([&] { return fs::exists(gate.string() + ".held"); })) << "B's pull wrote no batch";

  if (locked_first) b_->ok("vault-unlock|lock", {{"vaultId", id_b_}});
  // The deletion waits a while for the cycle, then goes on without it.
  EXPECT_EQ(b_->call("vault-delete|vault_delete", {{"vaultId", id_b_}}), (json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(vault));
  std::ofstream(gate) << "open\n";
  const json cycle = b_->receive();
  EXPECT_EQ(cycle.value("async", ""), "cycle") << cycle.dump();
  EXPECT_FALSE(fs::exists(vault)) << "the deleted vault's folder came back";
  for (const auto& v : b_->ok("vault-unlock|vault_list")) EXPECT_NE(v["id"], id_b_);
  EXPECT_EQ(b_->end(), 0);
  EXPECT_FALSE(fs::exists(vault));
}

INSTANTIATE_TEST_SUITE_P(OpenOrLocked, DeletionBesidePull, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Locked" : "Open"; });

}  // namespace
}  // namespace zuvo::synccycle_test
