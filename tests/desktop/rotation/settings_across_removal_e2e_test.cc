// A preference one of the owner's devices sent just before another of them
// removed a member. O2 saves a date format and sends it; O1, which has not
// taken it, removes M, so the new epoch's preferences record is O1's, made
// without it. The date format must still end on both devices.
#include <map>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

// Devices that cycle only when the test says so.
const std::vector<std::string> kStillClock = {"ZUVO_TEST_CLOCK=manual"};

using SettingsAcrossRemoval = SharedVault;

std::string date_format(Device& d) {
  json r = d.call("prefs|prefs_read");
  return r.contains("ok") ? r["ok"].value("date_format", std::string()) : r.dump();
}

TEST_F(SettingsAcrossRemoval, APreferenceSentJustBeforeAnotherDevicesRemovalReachesIt) {
  o_ = person("o", kStillClock);
  m_ = person("m", kStillClock);
  std::string ns;
  owner_vault(o_, ns);
  Device& o1 = *o_.device;
  std::map<Person*, json> invites, accepted;
  ASSERT_NO_FATAL_FAILURE(invite_and_accept({&m_}, invites, accepted));
  const json to_m = invites[&m_];
  EXPECT_EQ(o1.sync()["state"], "idle");
  std::string vault;
  ASSERT_NO_FATAL_FAILURE(restart_owner_device("o2", kStillClock, vault));
  Device& o2 = *x_.device;
  EXPECT_EQ(o2.sync()["state"], "idle");
  EXPECT_EQ(o1.sync()["state"], "idle");

  o2.ok("prefs|set_date_format", {{"value", "d MMM yyyy"}});
  EXPECT_EQ(o2.sync()["state"], "idle");
  ASSERT_EQ(o1.call("sync|sync_remove_member", {{"memberFingerprintHex", to_m["ok"]["member_fingerprint_hex"]}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(o1.sync()["state"], "idle");

  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(o2.sync()["state"], "idle") << round;
    EXPECT_EQ(o1.sync()["state"], "idle") << round;
  }
  EXPECT_EQ(date_format(o2), "d MMM yyyy");
  EXPECT_EQ(date_format(o1), "d MMM yyyy");
}

}  // namespace
}  // namespace zuvo::sharing_test
