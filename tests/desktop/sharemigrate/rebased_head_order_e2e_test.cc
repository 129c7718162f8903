// After the move into shared form the owner's device A publishes its
// re-based head over the server's owner-tier head, which it can no longer
// verify. B, the owner's other device, saw A's earlier heads: it takes the
// re-based one as newer, not as a rollback, however often A pushed before
// the move, and holds every line A wrote.
#include <map>

#include "desktop/sharemigrate/owner_devices.h"

namespace zuvo::sharemigrate_test {
namespace {

const std::vector<std::string> kStill = {"ZUVO_TEST_PERSON_KDF=cheap", "ZUVO_TEST_CLOCK=manual"};

// The vector of the last head the device observed, by device.
std::map<std::string, uint64_t> last_vector(const json& state) {
  std::map<std::string, uint64_t> out;
  const json& log = state.value("vv_log", json::array());
  if (!log.empty())
    for (const auto& e : log.back().value("version_vector", json::array()))
      out[e.value("device_id_hex", "")] = e.value("counter", uint64_t{0});
  return out;
}

class RebasedHead : public OwnerDevices {};

TEST_F(RebasedHead, TheOwnersOtherDeviceTakesTheRebasedHeadAfterManyEarlierPushes) {
  enrol_a(kStill);
  ASSERT_FALSE(HasFatalFailure());
  std::map<std::string, std::string> want;
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    const std::string text = "# Recipe " + std::to_string(i) + "\n\nstep one of " + std::to_string(i) + "\n";
    ids.push_back(a_->create(text));
    want[ids.back()] = text;
  }
  EXPECT_EQ(a_->sync()["state"], "idle");
  join_b_cheap(kStill);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(b_->sync()["state"], "idle");
  // A pushes a few more times, and B follows each push; B pushes once too.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = static_cast<size_t>(round); i < ids.size(); i += 50) {
      want[ids[i]] += "a step A added in round " + std::to_string(round) + "\n";
      a_->update(ids[i], want[ids[i]]);
    }
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(b_->sync()["state"], "idle");
  }
  want[ids[7]] += "a step B added\n";
  b_->update(ids[7], want[ids[7]]);
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  const auto before = last_vector(sync_state());
  ASSERT_GE(before.size(), 2u) << sync_state().dump();
  person_on_a();
  person_on_b();
  ASSERT_FALSE(HasFatalFailure());

  json migrated = a_->ok("sync|sync_start_b2b_migration", {{"ownerDisplayName", "Olive"}});
  ASSERT_EQ(migrated.value("group_key_epoch", 0), 1) << migrated.dump();
  // Lines A saves around the move go out with the re-based head.
  for (size_t i = 3; i < 300; i += 50) {
    want[ids[i]] += "a step A added with the move\n";
    a_->update(ids[i], want[ids[i]]);
  }
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(sync_state()["rekey_rebase_pending"], false) << "the re-based head landed";
  // It carries every counter A's earlier heads did.
  const auto after = last_vector(sync_state());
  for (const auto& [device, counter] : before)
    EXPECT_GE(after.count(device) ? after.at(device) : 0, counter) << device;

  ASSERT_TRUE(b_takes_the_move());
  for (int round = 0; round < 2; ++round) {
    json answer = b_->call("sync|sync_now");
    EXPECT_EQ(answer.value("ok", json()).value("state", ""), "idle") << round << ": " << answer.dump();
  }
  for (const auto& [id, text] : want) EXPECT_EQ(b_->read(id), text) << id;

  const std::string from_b = b_->create("# From B\n\nafter the move\n");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(from_b), "# From B\n\nafter the move\n");
}

}  // namespace
}  // namespace zuvo::sharemigrate_test
