// The device list marks as current exactly the entry that names this
// device's own id, as "person-auth.json" holds it, whatever the server
// marked: another listed device's id moves the mark to that entry, and the
// id in capitals or no id at all leaves no entry marked.
#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

class DeviceListCurrent : public SharedVault {
 protected:
  fs::path auth_file() const { return person_auth_file("o"); }
  void put(const std::string& text) const { replace_person_auth("o", text); }
};

TEST_F(DeviceListCurrent, TheEntryNamingThisDevicesOwnIdIsCurrent) {
  o_ = person("o");
  ASSERT_FALSE(HasFatalFailure());
  // A person-held vault: the list is asked with the person's token, so the
  // server marks this device whatever its file says.
  std::string ns;
  owner_vault(o_, ns);
  Device& o = *o_.device;
  auto second = join_device(o_, "o2");
  ASSERT_FALSE(HasFatalFailure());
  const std::string other = json::parse(file_text(person_auth_file("o2")))["device_id_hex"];
  const std::string written = file_text(auth_file());
  const json auth = json::parse(written);
  const std::string own = auth["device_id_hex"];
  ASSERT_EQ(own.size(), 32u);
  ASSERT_NE(own, other);

  const struct {
    const char* name;
    std::string device_id_hex;
    std::vector<std::string> current;
  } cases[] = {{"as written", own, {own}},
               {"another listed device", other, {other}},
               {"in capitals", synccycle_test::upper(own), {}},
               {"empty", "", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json changed = auth;
    changed["device_id_hex"] = c.device_id_hex;
    put(changed.dump(2));
    const json listed = o.ok("sync|sync_list_devices");
    ASSERT_TRUE(listed.is_array() && listed.size() == 2) << listed.dump();
    EXPECT_LT(listed[0]["device_id_hex"].get<std::string>(), listed[1]["device_id_hex"].get<std::string>());
    std::vector<std::string> current;
    for (const auto& d : listed)
      if (d["is_current"] == true) current.push_back(d["device_id_hex"]);
    EXPECT_EQ(current, c.current) << listed.dump();
  }
  put(written);
}

}  // namespace
}  // namespace zuvo::sharing_test
