// The external-access settings in the real window: the door switch, a
// pending request approved, a grant edited with its preview, one revoked
// and a new one granted, all read back from the stored preferences.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"
#include "protocol/vault_meta.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Writes a sealed preferences file with two grants and one pending write request into a new vault,
// then has external_access.js work the settings in the real window. The preferences must be in
// place before the window starts, because the requests and grants it shows come from them. The
// final checks compare the grants and requests that the script reports with the seeded ones.
TEST(ExternalAccessSmoke, RequestsApprovedGrantsEditedRevokedAndAdded) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-mcp");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  auto written = zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password");
  const fs::path vault = ht::add_vault(root, vault_id, written);
  zuvo::Prefs prefs = zuvo::prefs::default_prefs();
  zuvo::McpConnectionGrant claude;
  claude.model = zuvo::McpScopeModel::Exclude;
  claude.write_folders = {"Inbox"};
  claude.approved_at = 1'700'000'000;
  prefs.mcp_connections["claude"] = claude;
  // The same grant goes in under two names: one is edited in the window and the other revoked, so
  // each change can be told apart from the other.
  prefs.mcp_connections["old helper"] = claude;
  prefs.mcp_write_requests = {{"claude", "Inbox/Later", "a daily log", "note_create", 1'700'000'500,
                               zuvo::McpRequestKind::Write}};
  {
    // The preferences subkey is derived from the vault's own root key, and the blob is sealed with
    // the vault id parsed from its meta, so the file belongs to this very vault.
    zuvo::KeyTier tier{zuvo::KeyTier::Kind::Owner, written.root_key.copy()};
    zuvo::Key32 subkey = zuvo::singleton_subkey(tier, true, zuvo::subkey_label::kPreferences);
    auto sealed = zuvo::prefs::seal_prefs_blob(true, subkey.span(), zuvo::parse_vault_meta(written.meta)->vault_id, prefs);
    ASSERT_TRUE(sealed);
    // The unnamed stream closes at the end of the statement, so the whole blob is written before
    // the window opens the vault.
    std::ofstream(vault / "vault.prefs", std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
  }
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "external_access.js", params, wt::shots_dir("external-access"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_NE(s["doorBefore"].get<std::string>().find("is off"), std::string::npos) << s.dump();
  EXPECT_EQ(s["cliEnabled"], true);
  EXPECT_NE(s["request"].get<std::string>().find("a daily log"), std::string::npos) << s.dump();
  EXPECT_NE(s["preview"].get<std::string>().find("Leaves"), std::string::npos) << s.dump();
  const json& grants = s["grants"];
  EXPECT_FALSE(grants.contains("old helper")) << grants.dump();
  ASSERT_TRUE(grants.contains("new helper")) << grants.dump();
  // The seeding code above sets neither excluded folders nor disabled verbs, so these values show
  // that the edit was stored.
  EXPECT_EQ(grants["claude"]["excluded_folders"], json::array({"journal/", "private/"})) << grants.dump();
  EXPECT_EQ(grants["claude"]["disabled_verbs"], json::array({"note_move"}));
  const auto& write = grants["claude"]["write_folders"];
  // The request asked for "Inbox/Later"; approval stores it in lower case with a closing slash,
  // "inbox/later/". The list is searched rather than compared whole, since the grant started with
  // a write folder of its own.
  EXPECT_NE(std::find(write.begin(), write.end(), "inbox/later/"), write.end()) << write.dump();
  EXPECT_EQ(s["requests"], json::array()) << "the approved request is gone";
  wt::remove_root(root);
}

}  // namespace
