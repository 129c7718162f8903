// A real MCP client end to end: the npm SDK's Client and
// StdioClientTransport start zuvo_mcp, which reaches the door of a running
// zuvo_headless holding an unlocked vault with notes and grants. The SDK
// checks every structured result against its tool's output schema; the
// writes are read back here through the host, and the refusals and a shut
// door are seen through the same client.
#include <cstdlib>
#include <fstream>
#include <set>

#include "desktop/context/release_version.h"
#include "tests/desktop/mcp/mcp_vault.h"

namespace zuvo::mcp_test {
namespace {

using headless_test::HeadlessProcess;

// Each client run leaves its output in root_ under a log named by its mode, so a failed check can
// print what that run said. A second run in the same mode overwrites the first one's log.
class SdkEndToEnd : public McpVault {
 protected:
  // The oracle's run rules: exit 77 when node or the SDK is missing.
  int run_client(const fs::path& fixture, const fs::path& out, const std::string& mode) {
    const std::string cmd = "sh " + std::string(ZUVO_SOURCE_DIR) + "/tests/oracles/run " + ZUVO_SOURCE_DIR +
                            "/tests/oracles/mcp-sdk @modelcontextprotocol/sdk desktop_client.mjs " + ZUVO_BIN_DIR +
                            "/zuvo_mcp " + root_.string() + " " + fixture.string() + " " + out.string() + " " + mode +
                            " > " + (root_ / ("sdk-" + mode + ".log")).string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    // The wait status is not the exit code itself: on Linux an exit of 77 arrives as 77 * 256 =
    // 19712 and is unpacked here. A shell ended by a signal gives -1, which matches neither
    // success nor the skip code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string client_log(const std::string& mode) {
    std::ifstream f(root_ / ("sdk-" + mode + ".log"));
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
};

// One run in mode "open" does the reads, writes and refusals and leaves its answers in out.json.
// Two later runs in mode "closed" are judged by their exit code alone.
TEST_F(SdkEndToEnd, TheSdkClientReadsWritesAndIsRefusedThroughTheDoor) {
  Prefs prefs = prefs::default_prefs();
  prefs.cli_enabled = true;
  prefs.saved_views.views = {status_board(1)};
  // This equals the version given to status_board above, and the client is expected to see the
  // view as approved.
  prefs.view_approvals["board"] = 1;
  prefs.mcp_connections["claude"] = exclude_grant({"Private"}, {"Inbox", "Moved"});
  // Only this connection has a verb switched off, which gives the verb_disabled refusal checked
  // below.
  prefs.mcp_connections["limited"] = exclude_grant({}, {}, {"note_read"});
  prefs.mcp_connections["reader"] = exclude_grant({}, {});
  store_prefs(prefs);

  HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  json fixture;
  // Creating a note and indexing it are two calls, and the id from the first goes into the second.
  // An ASSERT in here leaves the lambda only, not the test.
  const auto add = [&](const char* name, const std::string& text, const std::optional<std::string>& folder,
                       json properties = json::array()) {
    json made = host.call("notes|note_create", {{"plaintext", text}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    json entry = index_entry(made["ok"], "t", folder);
    entry["properties"] = std::move(properties);
    ASSERT_TRUE(host.call("vault-indices|vault_indices_apply", entry).contains("ok"));
    fixture[name] = made["ok"];
  };
  add("top", "# Top\nharbour crane\n", std::nullopt);
  add("inbox", "---\nfolder: Inbox\nstatus: open\n---\n# Mail\nharbour mail line\n", "Inbox");
  add("secret", "---\nfolder: Private\n---\n# Diary\nharbour secret\n", "Private");
  // The kind and start of the front matter are repeated as index properties. The other notes send
  // none, and this one alone is expected under "days".
  add("event", "---\nfolder: Inbox\nkind: event\nstart: 2026-03-02\n---\n# Dentist\n", "Inbox",
      json::array({{{"key", "kind"}, {"type", "text"}, {"value", "event"}},
                   {{"key", "start"}, {"type", "text"}, {"value", "2026-03-02"}}}));
  // The characters become JSON numbers, so the bytes sent are [116, 105, 100, 101].
  json file = host.call("attachments|attachment_import",
                        {{"source", {{"kind", "bytes"}, {"bytes", json::array({'t', 'i', 'd', 'e'})}, {"filename", "tide.txt"}}},
                         {"createdAt", 1000}});
  ASSERT_TRUE(file.contains("ok")) << file.dump();
  fixture["file"] = file["ok"]["id"];
  const fs::path fixture_path = root_ / "fixture.json", out_path = root_ / "out.json";
  std::ofstream(fixture_path) << fixture.dump();

  const int rc = run_client(fixture_path, out_path, "open");
  // The skip has to come before the check for 0, or a machine without node or the SDK would fail
  // the test.
  if (rc == 77) GTEST_SKIP() << client_log("open");
  ASSERT_EQ(rc, 0) << client_log("open") << headless_test::read_log(root_);
  json out = json::parse(std::ifstream(out_path));

  EXPECT_EQ(out["appVersion"], desktop::kVersionText);
  // Four notes were added and "claude" may not see Private, so 4 - 1 = 3.
  EXPECT_EQ(out["noteCount"], 3);
  // The set puts the two ids in sorted order, so the client's list must be sorted too. The diary
  // also contains "harbour" but is excluded, and the event does not contain it.
  EXPECT_EQ(out["found"], json(std::set<std::string>{fixture["top"], fixture["inbox"]}));
  EXPECT_EQ(out["readBody"], "---\nfolder: Inbox\nstatus: open\n---\n# Mail\nharbour mail line\n");
  EXPECT_EQ(out["days"], json::array({fixture["event"]}));
  EXPECT_EQ(out["files"], json::array({fixture["file"]}));
  ASSERT_EQ(out["views"].size(), 1u);
  EXPECT_EQ(out["views"][0]["approved"], true);

  // The writes, read back through the host.
  const std::string created = out["created"];
  const std::string made_text = host.call("notes|note_read", {{"noteId", created}})["ok"];
  EXPECT_NE(made_text.find("folder: Moved"), std::string::npos) << "created in Inbox, then moved: " << made_text;
  EXPECT_NE(made_text.find("made over MCP"), std::string::npos) << made_text;
  // One exact comparison covers three changes to the same note: status from open to done, "mail"
  // to "post" in the body line, and the appended last line, which has no newline after it.
  EXPECT_EQ(host.call("notes|note_read", {{"noteId", fixture["inbox"]}})["ok"],
            "---\nfolder: Inbox\nstatus: done\n---\n# Mail\nharbour post line\nappended over MCP");

  // The refusals.
  EXPECT_EQ(out["excluded"], "folder_out_of_scope");
  EXPECT_EQ(out["outside"], "folder_not_writable");
  EXPECT_EQ(out["zone"], "calendar_zone_unreadable");
  EXPECT_EQ(out["noGrant"], "no_grant");
  EXPECT_EQ(out["disabled"], "verb_disabled");
  // The count is exact, so a change to the read budget must change this number as well.
  EXPECT_EQ(out["readsInWindow"], 300);
  EXPECT_EQ(out["budget"], "read_budget_exhausted");
  EXPECT_EQ(out["foreign"], "door_unreachable") << "zuvo_mcp run as another user";
  json requests = host.call("mcp|mcp_external_access")["ok"]["writeRequests"];
  bool asked = false;
  // The flag gathers over the whole list, so other requests and their order do not matter.
  // Connection, folder and kind must match within a single request.
  for (const auto& r : requests) asked |= r["connection"] == "claude" && r["folder"] == "Elsewhere" && r["kind"] == "write";
  EXPECT_TRUE(asked) << requests.dump();

  // The door switched off, then the vault locked: no door at all.
  ASSERT_TRUE(host.call("prefs|set_cli_enabled", {{"enabled", false}}).contains("ok"));
  EXPECT_EQ(run_client(fixture_path, out_path, "closed"), 0) << client_log("closed");
  // The door is switched on again first, so that the next closed run depends on the lock alone.
  ASSERT_TRUE(host.call("prefs|set_cli_enabled", {{"enabled", true}}).contains("ok"));
  ASSERT_TRUE(host.call("vault-unlock|lock").contains("ok"));
  EXPECT_EQ(run_client(fixture_path, out_path, "closed"), 0) << client_log("closed");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace zuvo::mcp_test
