// A device killed in the middle of a pulled page, between two of the renames
// that land the page's notes: after the restart every note is whole or
// absent, and the next cycle brings the rest.
#include <gtest/gtest.h>

#include <map>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class BatchedPull : public TwoDevices {};

TEST_F(BatchedPull, AKillBetweenTwoRenamesOfAPageLeavesNotesWholeOrAbsentAndTheNextCycleEndsIt) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  // B is down while A pushes: a poke would otherwise have B's own loop pull
  // the notes before the cut cycle below, leaving it nothing to cut.
  b_.reset();
  constexpr int kNotes = 300;  // more than one page's first hundred renames
  std::map<std::string, std::string> made;
  for (int i = 0; i < kNotes; ++i) {
    const std::string text = "# Page note " + std::to_string(i) + "\n\n" + std::string(200 + i, 'p') + "\n";
    made[a_->create(text)] = text;
  }
  EXPECT_EQ(a_->sync()["state"], "idle");

  // The host's clock stands still, so no background cycle runs: only the
  // cycles asked for here pull.
  b_ = std::make_unique<Device>(dir_ / "b", std::vector<std::string>{"ZUVO_TEST_REMOVAL_STOP=kill:files-together-rename:100",
                                                                     "ZUVO_TEST_CLOCK=manual"});
  b_->call("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  json cut = b_->call("sync|sync_now");
  EXPECT_FALSE(cut.contains("ok")) << "the pull ran to its end: " << cut.dump();
  b_.reset();

  b_ = std::make_unique<Device>(dir_ / "b", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  const auto landed = b_->ids();
  EXPECT_GE(landed.size(), 99u) << "the renames before the kill stay";
  EXPECT_LT(landed.size(), size_t(kNotes));
  for (const auto& id : landed) {
    ASSERT_TRUE(made.count(id)) << id;
    EXPECT_EQ(b_->read(id), made[id]) << id;
  }

  EXPECT_EQ(b_->sync()["state"], "idle");
  const auto all = b_->ids();
  EXPECT_EQ(all.size(), made.size());
  for (const auto& [id, text] : made) EXPECT_EQ(b_->read(id), text) << id;
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
}

}  // namespace
}  // namespace zuvo::synccycle_test
