// The trash from the note bar: the bar claims no edit once the open note is
// in the trash, and a note restored from the trash is listed where it lives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(TrashWindow, TheBarClaimsNoEditAfterTheTrashAndARestoredNoteIsListedAgain) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("window-trash", "---\ntitle: Harbour log\n---\ntides\n");
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  ht::run_calls(v.root, {unlock, ht::call("notes|note_create", {{"plaintext", "# Pier\n"}}),
                         ht::call("notes|note_create", {{"plaintext", "# Buoys\n"}})});
  auto r = wt::run_window(v.root, "trash_bar.js", v.params, wt::shots_dir("window-trash"));
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << wt::read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  EXPECT_EQ(s["barAfterTrash"].get<std::string>().find("Edited"), std::string::npos) << s["barAfterTrash"];
  EXPECT_EQ(s["listedAfterRestore"], true);
  EXPECT_EQ(s["trashSelected"], false);
  EXPECT_EQ(s["countAfterRestore"], "3 of 3 notes");
  EXPECT_EQ(s["barAfterRestore"], "Harbour log|");
  wt::remove_root(v.root);
}

}  // namespace
