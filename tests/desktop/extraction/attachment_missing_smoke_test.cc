// The attachments view in the real window, for an attachment that is listed
// but whose file is not on this device: asking for its contents says so in
// the status line, in the sentence that tells a person why and what to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

TEST(AttachmentMissingSmoke, AListedFileNotOnThisDeviceSaysWhy) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto page = wt::page_vault_with_note("ui-att-missing", "# Harbour\ntide table attached");
  ASSERT_FALSE(page.note_id.empty());
  const fs::path file = page.root / "tides.docx";
  std::ofstream(file) << "tide table";
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", page.vault_id}, {"password", "page password"}});
  auto made = ht::run_calls(page.root, {unlock, ht::call("attachments|attachment_import",
                                                         {{"source", {{"kind", "path"}, {"path", file.string()}}}})});
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  const std::string id = made[1]["ok"]["id"];
  // Listed in the catalog, but neither its file nor its read text is here.
  for (const char* folder : {"attachments", "attachments-text"}) fs::remove(page.vault_dir / folder / id);
  ASSERT_FALSE(fs::exists(page.vault_dir / "attachments" / id));
  const std::string params = page.params + " const ATTACHMENT = " + json(id).dump() + ";";
  auto run = wt::run_window(page.root, "attachment_missing.js", params, wt::shots_dir("attachment-missing"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps"))
      << run.steps_error << run.probe.dump() << wt::read_text(page.root / "window.err.log");
  const json& s = run.probe["steps"];
  EXPECT_EQ(s["kind"], "error") << s.dump();
  EXPECT_EQ(s["status"],
            "This file is listed, but its contents are not on this device. A file added before a member was removed "
            "cannot be opened on a device that joined the vault after that removal; on a device that held the vault "
            "before it, sync and try again.")
      << s.dump();
  EXPECT_EQ(s["dialog"], false) << "no empty dialog opens for a file that is not here";
}

}  // namespace
