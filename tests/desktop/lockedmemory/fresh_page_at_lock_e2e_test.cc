// Which locks start the main window's page anew, through zuvo_headless: every
// lock that leaves no vault open, whichever command made it, tells the
// window its cause once; the unlock of a second vault, which is no lock,
// tells it nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"

namespace zuvo::window_test {
namespace {

namespace fs = std::filesystem;
using headless_test::HeadlessProcess;
using headless_test::json;

const std::string kPassword = "fresh page password";

// A private root with two vaults of one password.
struct TwoVaults {
  fs::path root = headless_test::make_root("fresh-page");
  std::string first = vault_id_to_string(*new_uuid_v7()), second = vault_id_to_string(*new_uuid_v7());
  TwoVaults() {
    for (const std::string* id : {&first, &second})
      headless_test::add_vault(root, *id, unlock_test::write_vault(unlock_test::Gen::ZUV5, kPassword));
  }
  ~TwoVaults() { headless_test::remove_root(root); }
  fs::path meta_of(const std::string& id) const { return root / "data" / "quvant.desktop" / "vaults" / id / "vault.meta"; }
};

json unlock(HeadlessProcess& p, const std::string& id) {
  return p.call("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}});
}

// The causes the main window's page was started anew for.
json fresh_pages(HeadlessProcess& p) {
  const json answer = p.send(json{{"driver", "windows"}});
  for (const auto& w : answer["windows"])
    if (w["label"] == "main") return w["fresh_pages"];
  ADD_FAILURE() << "no main window: " << answer.dump();
  return nullptr;
}

TEST(FreshPageAtLock, EveryLockThatLeavesNoVaultOpenTellsTheWindowItsCause) {
  struct Case {
    const char* name;
    bool open_first;  // the first vault is open when `locks` runs
    std::function<json(const TwoVaults&, HeadlessProcess&)> locks;
    json causes;
  };
  const std::vector<Case> cases = {
      {"the lock command", true, [](const TwoVaults&, HeadlessProcess& p) { return p.call("vault-unlock|lock"); },
       json::array({"asked"})},
      {"the open vault deleted", true,
       [](const TwoVaults& v, HeadlessProcess& p) { return p.call("vault-delete|vault_delete", {{"vaultId", v.first}}); },
       json::array({"vault_deleted"})},
      {"a locked vault deleted", false,
       [](const TwoVaults& v, HeadlessProcess& p) { return p.call("vault-delete|vault_delete", {{"vaultId", v.second}}); },
       json::array({"vault_deleted"})},
      // vault.meta changed on the disk under the open vault: the change is
      // refused and every vault locked.
      {"a password change refused", true,
       [](const TwoVaults& v, HeadlessProcess& p) {
         std::ofstream(v.meta_of(v.first), std::ios::binary | std::ios::app) << '\0';
         json refused = p.call("vault-change-password|change_password",
                               {{"vaultId", v.first}, {"currentPassword", kPassword},
                                {"newPassword", "another fresh page password"}});
         EXPECT_EQ(refused["error"]["kind"], "VaultMetaChangedExternally") << refused.dump();
         return refused.contains("error") ? json{{"ok", nullptr}} : refused;
       },
       json::array({"vault_meta_changed"})},
      // A switch locks the first vault without a lock: the page goes on.
      {"a second vault unlocked", true, [](const TwoVaults& v, HeadlessProcess& p) { return unlock(p, v.second); },
       json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TwoVaults vaults;
    HeadlessProcess p(vaults.root, {}, {}, true);
    if (c.open_first) {
      ASSERT_TRUE(unlock(p, vaults.first).contains("ok"));
    }
    EXPECT_EQ(fresh_pages(p), json::array()) << "an unlock starts no page anew";
    const json answer = c.locks(vaults, p);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(fresh_pages(p), c.causes);
  }
}

}  // namespace
}  // namespace zuvo::window_test
