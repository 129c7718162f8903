// The external-access views through zuvo_headless: refused while no vault is
// unlocked, then the grants, folders and requests of the stored preferences
// over the note table the interface sent; an excluded root over notes that
// all sit in folders.
#include "tests/desktop/mcp/mcp_vault.h"

namespace zuvo::mcp_test {
namespace {

TEST_F(McpVault, ExternalAccessViewsOverTheStoredGrants) {
  Prefs prefs = prefs::default_prefs();
  // This exclusion is not part of the claude grant, yet the view and the preview below both list
  // "private/" among the excluded folders, so it adds to whatever a connection excludes itself.
  prefs.cli_excluded_folders = {"Private"};
  prefs.mcp_connections["claude"] = exclude_grant({"Projects"}, {"Inbox", "Projects/Alpha"}, {"note_move"});
  prefs.mcp_connections["claude"].last_used_at = 1'700'000'100;
  // Only the first request is expected back: the second targets a folder under the excluded
  // Projects, although the grant also names it as a write folder, and the third comes from a name
  // with no stored connection.
  prefs.mcp_write_requests = {
      {"claude", "Inbox/Later", "a summary", "note_create", 1'700'000'200, McpRequestKind::Write},
      {"claude", "Projects/Alpha", "", "note_create", 1'700'000'300, McpRequestKind::Write},
      {"nobody", "Inbox", "", "note_create", 1'700'000'400, McpRequestKind::Write}};
  store_prefs(prefs);

  // Answers are matched to calls by position: 0 and 1 run before the unlock, 2 is the unlock, 3 to
  // 7 fill the note table, and 8 to 11 query it. A call added in between shifts every index below.
  auto answers = headless_test::run_calls(
      root_, {call("mcp|mcp_external_access"), call("mcp|mcp_grant_preview", {{"excluded", json::array()}}),
              unlock_line(), call("vault-indices|vault_indices_apply", index_entry("n1", "Top", std::nullopt)),
              call("vault-indices|vault_indices_apply", index_entry("n2", "Plan", "Projects/Alpha")),
              call("vault-indices|vault_indices_apply", index_entry("n3", "Mail", "Inbox")),
              call("vault-indices|vault_indices_apply", index_entry("n4", "Diary", "Private")),
              call("vault-indices|vault_indices_apply", index_entry("n5", "Gone", "Inbox", false)),
              call("mcp|mcp_external_access"), call("mcp|mcp_grant_preview", {{"excluded", {" inbox ", "Nowhere"}}}),
              call("mcp|mcp_grant_preview", {{"excluded", {1}}}), call("mcp|mcp_grant_preview")});
  ASSERT_EQ(answers.size(), 12u) << headless_test::read_log(root_);
  EXPECT_EQ(answers[0]["error"], json({{"kind", "vaultLocked"}}));
  EXPECT_EQ(answers[1]["error"], json({{"kind", "vaultLocked"}}));
  for (size_t i = 2; i < 8; ++i) ASSERT_FALSE(answers[i].contains("error")) << answers[i].dump();

  const json& view = answers[8]["ok"];
  // Folders come back in lower case with a trailing slash, and "" is the root. "projects/" is
  // listed though no note sits directly in it, as the parent of "projects/alpha/".
  EXPECT_EQ(view["folders"], json({"", "inbox/", "private/", "projects/", "projects/alpha/"}));
  // Five entries were applied, but n5, passed with false, is not counted.
  EXPECT_EQ(view["noteCount"], 4);
  ASSERT_EQ(view["connections"].size(), 1u);
  const json& c = view["connections"][0];
  EXPECT_EQ(c["name"], "claude");
  EXPECT_EQ(c["excludedFolders"], json({"private/", "projects/"}));
  EXPECT_EQ(c["writeFolders"], json({"inbox/"})) << "a write folder inside an exclusion is not one";
  // Left after the exclusions are n1 at the root and n3 in Inbox, hence two notes in the two
  // folders "" and "inbox/".
  EXPECT_EQ(c["noteCount"], 2);
  EXPECT_EQ(c["folderCount"], 2);
  EXPECT_EQ(c["lastUsedAt"], 1'700'000'100);
  EXPECT_EQ(c["tools"][6]["verb"], "note_move");
  EXPECT_EQ(c["tools"][6]["enabled"], false);
  ASSERT_EQ(view["writeRequests"].size(), 1u) << view["writeRequests"].dump();
  EXPECT_EQ(view["writeRequests"][0]["folder"], "Inbox/Later");
  EXPECT_EQ(view["toolCatalog"].size(), 12u);

  // " inbox " is trimmed and matched to "inbox/", while "Nowhere" matches no folder and drops out.
  // n1 and n2 remain. Comparing the dumped text also pins the order of the keys.
  EXPECT_EQ(answers[9]["ok"].dump(),
            R"({"noteCount":2,"folderCount":3,"excludedCount":2,"excludedFolders":["inbox/","private/"],)"
            R"("folders":["","projects/","projects/alpha/"]})");
  // A number in the list and a missing argument both fail with a plain string, unlike the object
  // with a kind that a locked vault gives.
  EXPECT_TRUE(answers[10]["error"].is_string()) << answers[10].dump();
  EXPECT_TRUE(answers[11]["error"].is_string()) << answers[11].dump();
}

// An excluded root hides every folder, also where no note sits at the top
// level: the preview leaves every note out, and the saved grant's root
// exclusion is not reported as gone.
TEST_F(McpVault, AnExcludedRootLeavesOutANotesInFoldersVault) {
  Prefs prefs = prefs::default_prefs();
  prefs.mcp_connections["claude"] = exclude_grant({"/"}, {});
  store_prefs(prefs);
  auto answers = headless_test::run_calls(
      root_, {unlock_line(), call("vault-indices|vault_indices_apply", index_entry("n1", "Plan", "Projects/Alpha")),
              call("vault-indices|vault_indices_apply", index_entry("n2", "Mail", "Inbox")),
              call("mcp|mcp_grant_preview", {{"excluded", json::array({"/"})}}), call("mcp|mcp_external_access")});
  ASSERT_EQ(answers.size(), 5u) << headless_test::read_log(root_);
  for (size_t i = 0; i < 3; ++i) ASSERT_FALSE(answers[i].contains("error")) << answers[i].dump();
  // The root, written "/", becomes "" and counts as one exclusion; the folders beneath it are not
  // listed separately.
  EXPECT_EQ(answers[3]["ok"].dump(),
            R"({"noteCount":0,"folderCount":0,"excludedCount":1,"excludedFolders":[""],"folders":[]})");
  const json& c = answers[4]["ok"]["connections"][0];
  EXPECT_EQ(c["excludedFolders"], json({""}));
  EXPECT_EQ(c["staleExcludedFolders"], json::array());
  EXPECT_EQ(c["noteCount"], 0);
  EXPECT_EQ(c["folderCount"], 0);
}

}  // namespace
}  // namespace zuvo::mcp_test
