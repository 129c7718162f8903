// The author a device's saves carry, through zuvo_headless, once the device
// keeps its actor for the unlock instead of reading it at every save: a save
// after enrolling comes under the enrolled device id, and so does one after
// a lock and unlock, while a save reads no file for it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

// The authors of a note's listed history, newest first, as "kind:code".
std::vector<std::string> history_authors(Device& d, const std::string& note) {
  std::vector<std::string> out;
  const json listed = d.ok("snapshots|snapshot_list", {{"noteId", note}});
  for (const auto& e : listed)
    out.push_back(e["resolved_author"].value("kind", "") + ":" + e["resolved_author"].value("code", ""));
  return out;
}

class KeptNoteActor : public TwoDevices {};

TEST_F(KeptNoteActor, SavesFollowTheDeviceIdAcrossEnrolmentAndLock) {
  // The host's clock stands still: no background cycle writes the sync
  // state while the test reads it.
  a_ = std::make_unique<Device>(dir_ / "a", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
  json ticket = a_->ok("vault-creation|begin", {{"password", kPassword}});
  number_ = ticket["account_number"];
  id_a_ = a_->ok("vault-creation|commit", {{"sessionToken", ticket["session_token"]}}).get<std::string>();
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  // Saves before enrolling: no device id yet, one actor for the session.
  const std::string note = a_->create("# Keys\none");
  a_->update(note, "# Keys\ntwo");
  const auto before = history_authors(*a_, note);
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0], before[1]);

  a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  json enrolled = a_->ok("sync|sync_enroll", {{"accountNumber", number_}, {"credential", kPassword},
                                              {"credentialKind", "password"}});
  ASSERT_EQ(enrolled["approved"], true);
  const auto state = json::parse(sync_test::read_text(a_->vault(id_a_) / "sync-state.json"));
  const std::string device = "Device:" + state["device_id_hex"].get<std::string>().substr(0, 6);
  ASSERT_NE(device, before[0]);

  a_->update(note, "# Keys\nthree");
  a_->update(note, "# Keys\nfour");
  a_->ok("vault-unlock|lock");
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  a_->update(note, "# Keys\nfive");
  const std::string other = a_->create("# Other\nafter the lock");

  const auto after = history_authors(*a_, note);
  ASSERT_GE(after.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 3),
            (std::vector<std::string>{device, device, device}));
  EXPECT_EQ(after.back(), before.back());
  EXPECT_EQ(history_authors(*a_, other), std::vector<std::string>{device});

  // Saves no longer read the file: one that no longer decodes leaves the
  // kept actor as it was until the next lock.
  const fs::path state_file = a_->vault(id_a_) / "sync-state.json";
  const std::string kept = sync_test::read_text(state_file);
  { std::ofstream(state_file, std::ios::trunc) << "{"; }
  a_->update(note, "# Keys\nsix");
  { std::ofstream(state_file, std::ios::trunc) << kept; }
  EXPECT_EQ(history_authors(*a_, note).front(), device);
}

}  // namespace
}  // namespace zuvo::synccycle_test
