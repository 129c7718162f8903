// The device list marks the device whose token asked as the server says,
// whatever this device's "person-auth.json" holds as its own id: the id in
// capitals, or no id at all.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

class DeviceListCurrent : public SharedVault {
 protected:
  fs::path auth_file() const { return person_auth_file("o"); }
  void put(const std::string& text) const { replace_person_auth("o", text); }
};

TEST_F(DeviceListCurrent, TheServersMarkNamesThisDevice) {
  o_ = person("o");
  ASSERT_FALSE(HasFatalFailure());
  // A person-held vault: the list is asked with the person's token.
  std::string ns;
  owner_vault(o_, ns);
  Device& o = *o_.device;
  const std::string written = file_text(auth_file());
  const json auth = json::parse(written);
  const std::string own = auth["device_id_hex"];
  ASSERT_EQ(own.size(), 32u);

  const struct {
    const char* name;
    std::string device_id_hex;
  } cases[] = {{"as written", own}, {"in capitals", synccycle_test::upper(own)}, {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json changed = auth;
    changed["device_id_hex"] = c.device_id_hex;
    put(changed.dump(2));
    const json listed = o.ok("sync|sync_list_devices");
    ASSERT_TRUE(listed.is_array() && !listed.empty()) << listed.dump();
    std::vector<std::string> current;
    for (const auto& d : listed)
      if (d["is_current"] == true) current.push_back(d["device_id_hex"]);
    EXPECT_EQ(current, std::vector<std::string>{own}) << listed.dump();
  }
  put(written);
}

}  // namespace
}  // namespace zuvo::sharing_test
