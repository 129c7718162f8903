// A request the MCP door leaves keeps the folder as the connection spelled
// it; granting that folder or renaming it matches the request by its folder
// key, through zuvo_headless and its door.
#include <set>
#include <string>

#include "tests/desktop/mcp/door_client.h"
#include "tests/desktop/mcp/mcp_vault.h"

namespace zuvo::mcp_test {
namespace {

using headless_test::HeadlessProcess;

std::set<std::string> pending_folders(HeadlessProcess& host) {
  std::set<std::string> out;
  const json view = host.call("mcp|mcp_external_access");
  EXPECT_TRUE(view.contains("ok")) << view.dump();
  for (const auto& r : view["ok"]["writeRequests"]) out.insert(r["folder"].get<std::string>());
  return out;
}

std::set<std::string> stored_folders(HeadlessProcess& host) {
  std::set<std::string> out;
  const json prefs = host.call("prefs|prefs_read");
  for (const auto& r : prefs["ok"]["mcp_write_requests"]) out.insert(r["folder"].get<std::string>());
  return out;
}

class McpPendingFolderKey : public McpVault {};

TEST_F(McpPendingFolderKey, AGrantAndARenameMatchADoorRequestByItsFolderKey) {
  Prefs prefs = prefs::default_prefs();
  prefs.cli_enabled = true;
  prefs.mcp_connections["claude"] = exclude_grant({}, {"Notes"});
  store_prefs(prefs);
  HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));

  DoorClient claude(root_, "claude");
  for (const char* folder : {"Inbox/Ideas", "Drafts/Old"})
    EXPECT_EQ(reason_of(claude.call("note_create", {{"folder", folder}, {"title", "Plan"}, {"body", "x"}})),
              "folder_not_writable")
        << folder;
  EXPECT_EQ(pending_folders(host), (std::set<std::string>{"Drafts/Old", "Inbox/Ideas"}));

  // Granting the folder under another spelling answers the request.
  json granted = host.call("prefs|set_mcp_connection_grant", {{"name", "claude"},
                                                              {"excludedFolders", json::array()},
                                                              {"writeFolders", {"Notes", "inbox/ideas/"}},
                                                              {"disabledVerbs", json::array()}});
  EXPECT_EQ(granted, (json{{"ok", true}}));
  EXPECT_EQ(pending_folders(host), (std::set<std::string>{"Drafts/Old"})) << "the granted request is no longer listed";
  EXPECT_EQ(stored_folders(host), (std::set<std::string>{"Drafts/Old"})) << "nor kept";
  EXPECT_EQ(reason_of(claude.call("note_create", {{"folder", "Inbox/Ideas"}, {"title", "Plan"}, {"body", "x"}})), "ok");

  // A rename of the folder moves the request with it.
  EXPECT_EQ(host.call("prefs|rewrite_mcp_folder_paths", {{"from", "drafts/old"}, {"to", "Drafts/New"}}),
            (json{{"ok", 1}}));
  EXPECT_EQ(stored_folders(host), (std::set<std::string>{"drafts/new/"}));
  EXPECT_EQ(pending_folders(host), (std::set<std::string>{"drafts/new/"}));
  // A rename of a folder it is not in leaves it as it is.
  EXPECT_EQ(host.call("prefs|rewrite_mcp_folder_paths", {{"from", "Drafts"}, {"to", "Papers"}}), (json{{"ok", 1}}));
  EXPECT_EQ(host.call("prefs|rewrite_mcp_folder_paths", {{"from", "Draft"}, {"to", "Other"}}), (json{{"ok", 0}}));
  EXPECT_EQ(stored_folders(host), (std::set<std::string>{"papers/new/"}));
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace zuvo::mcp_test
