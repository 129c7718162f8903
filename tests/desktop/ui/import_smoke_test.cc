// The import view in the real window: a second vault opened as a source,
// one of its notes imported into the unlocked vault, the source closed.
#include <gtest/gtest.h>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(ImportSmoke, ANoteOfAnotherVaultIsImportedFromTheView) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto page = wt::page_vault_with_note("ui-import", "# Mooring plan\nberth seven");
  ASSERT_FALSE(page.note_id.empty());
  const std::string source = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(page.root, source, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "source password"));
  auto made = ht::run_calls(page.root, {ht::call("vault-unlock|unlock", {{"vaultId", source}, {"password", "source password"}}),
                                        ht::call("notes|note_create", {{"plaintext", "# Tide table\nhigh at noon"}})});
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  const std::string source_note = made[1]["ok"];
  const std::string params = page.params + " const SOURCE = " + json(source).dump() + ", SOURCE_NOTE = " +
                             json(source_note).dump() + ", SOURCE_PASSWORD = 'source password';";
  auto run = wt::run_window(page.root, "import.js", params, wt::shots_dir("import"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["listed"], json::array({source_note}));
  EXPECT_EQ(s["notes"].size(), 2u) << s.dump();  // the vault's own note and the imported one
  EXPECT_EQ(s["sourceKind"], "Empty");
  ht::remove_root(page.root);
}

}  // namespace
