// The head authority of a person-held vault while its person identity is
// locked, through zuvo_headless against zuvo_test_server: the device's bound
// key still signs the vault's heads, a device that lost its key runs
// pull-only cycles, and the unlocked identity signs again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

class HeadAuthorityLocked : public SharedVault {
 protected:
  // Whether the server holds the note under the person's namespace.
  bool served(const std::string& ns, const std::string& note) {
    json account = server_->control(sync::HttpMethod::Get, "/account/" + ns);
    return account["blobs"].contains(synccycle_test::bare_hex(note));
  }
  // The device key of O's device, wherever its key store keeps it.
  std::optional<fs::path> device_key_file() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "o"))
      if (e.is_regular_file() && e.path().filename() == "device-key.dpapi") return e.path();
    return std::nullopt;
  }
};

TEST_F(HeadAuthorityLocked, TheBoundDeviceSignsWhileTheIdentityIsLockedAndALostKeyWaitsPulling) {
  o_ = person("o");
  std::string ns;
  const std::string vault = owner_vault(o_, ns);
  ASSERT_EQ(ns.size(), 32u);
  Device& o = *o_.device;
  // The identity unlocked with the vault open: the vault records whose it is.
  o.ok("sync|sync_person_lock");
  o.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});
  EXPECT_EQ(o.sync()["state"], "idle");
  const json state = json::parse(file_text(o.vault(vault) / "sync-state.json"));
  ASSERT_EQ(state.value("own_identity_code", ""), o_.code) << state.dump();
  ASSERT_EQ(o.ok("sync|sync_vault_doctor")["authority"], json::parse(R"({"state":"device_key"})"));
  const std::optional<fs::path> device_key = device_key_file();
  ASSERT_TRUE(device_key);

  struct Step {
    const char* what;
    std::function<void()> arrange;
    const char* state;
    const char* detail;  // empty: none
    bool locked, uploads;
  };
  auto text = [](const json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  const Step steps[] = {
      {"identity locked, the device key bound", [&] { o.ok("sync|sync_person_lock"); }, "idle", "", true, true},
      {"identity locked, the device key lost", [&] { ASSERT_TRUE(fs::remove(*device_key)); }, "uploads_blocked",
       "device_key_missing", true, false},
      {"identity unlocked again", [&] { o.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}}); }, "idle", "",
       false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.arrange();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(o.ok("sync|sync_person_status")["identity_unlocked"] != true, s.locked);
    const std::string note = o.create(std::string("# ") + s.what + "\n");
    const json answer = o.sync();
    EXPECT_EQ(text(answer, "state"), s.state) << answer.dump();
    EXPECT_EQ(text(answer, "detail"), s.detail) << answer.dump();
    EXPECT_EQ(served(ns, note), s.uploads);
  }
}

}  // namespace
}  // namespace zuvo::sharing_test
