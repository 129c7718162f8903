// What an AI client sees once the interface's own indexer has indexed a
// vault, through zuvo_headless and the real MCP SDK client; the door's
// appends racing the editor's base-checked saves; and the backup export's
// sweep of its own stale temporaries.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "desktop/plugins/backup/export.h"
#include "protocol/hex.h"
#include "tests/desktop/mcp/mcp_vault.h"

namespace zuvo::mcp_test {
namespace {

class UiFaultsDoor : public McpVault {
 protected:
  void SetUp() override {
    McpVault::SetUp();
    Prefs prefs = prefs::default_prefs();
    prefs.cli_enabled = true;
    prefs.mcp_connections["claude"] = exclude_grant({}, {"Inbox"});
    store_prefs(prefs);
  }
  int run_client(const fs::path& fixture, const fs::path& out, const std::string& mode) {
    const std::string cmd = "sh " + std::string(ZUVO_SOURCE_DIR) + "/tests/oracles/run " + ZUVO_SOURCE_DIR +
                            "/tests/oracles/mcp-sdk @modelcontextprotocol/sdk index_client.mjs " + ZUVO_BIN_DIR +
                            "/zuvo_mcp " + root_.string() + " " + fixture.string() + " " + out.string() + " " + mode +
                            " > " + (root_ / ("sdk-" + mode + ".log")).string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string client_log(const std::string& mode) {
    std::ifstream f(root_ / ("sdk-" + mode + ".log"));
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  // The interface's indexer over `notes` (id → text), through node.
  json indexer_entries(const json& notes) {
    const fs::path in = root_ / "notes.json", out = root_ / "entries.json";
    std::ofstream(in) << notes.dump();
    const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/mcp/index_entries.mjs " +
                            in.string() + " > " + out.string();
    if (std::system(cmd.c_str()) != 0) return nullptr;
    return json::parse(std::ifstream(out), nullptr, false);
  }
};

TEST_F(UiFaultsDoor, AVaultTheInterfaceIndexedShowsItsLiveNotesAndEventsToTheClient) {
  if (std::system("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
  headless_test::HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  json notes = json::object();
  std::map<std::string, std::string> ids;
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "# Plain\nharbour\n"},
           {"inbox", "---\nfolder: Inbox\n---\n# Mail\n"},
           {"event", "---\nfolder: Inbox\nkind: event\nstart: 2026-03-02\n---\n# Dentist\n"},
           {"trashed", "---\ntrashed: 2026-01-02T03:04:05Z\n---\n# Old\n"},
           {"conflict", "---\nconflict: true\n---\n# Copy\n"},
       }) {
    json made = host.call("notes|note_create", {{"plaintext", text}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    ids[name] = made["ok"];
    notes[ids[name]] = text;
  }
  const json entries = indexer_entries(notes);
  ASSERT_TRUE(entries.is_array()) << "the indexer did not run";
  for (const auto& e : entries) ASSERT_TRUE(host.call("vault-indices|vault_indices_apply", e).contains("ok")) << e.dump();
  // Two files of different content (the same bytes are kept once).
  for (const std::string name : {"tide", "reef"}) {
    json bytes = json::array();
    for (char ch : name) bytes.push_back(ch);
    json file = host.call("attachments|attachment_import",
                          {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", name + ".txt"}}},
                           {"createdAt", 1000}});
    ASSERT_TRUE(file.contains("ok")) << file.dump();
  }

  json range = host.call("vault-indices|vault_indices_calendar_range",
                         {{"windowStart", "2026-03-01"}, {"windowEnd", "2026-03-31"}, {"bounded", true}});
  ASSERT_TRUE(range.contains("ok")) << range.dump();
  EXPECT_NE(range["ok"].dump().find(ids["event"]), std::string::npos) << range.dump();

  const fs::path fixture = root_ / "fixture.json", out_path = root_ / "out.json";
  std::ofstream(fixture) << json::object().dump();
  const int rc = run_client(fixture, out_path, "indexed");
  if (rc == 77) GTEST_SKIP() << client_log("indexed");
  ASSERT_EQ(rc, 0) << client_log("indexed") << headless_test::read_log(root_);
  json out = json::parse(std::ifstream(out_path));
  EXPECT_EQ(out["noteCount"], 3) << "the trashed note and the conflict copy are not live";
  EXPECT_EQ(out["days"], json::array({ids["event"]}));
  EXPECT_EQ(out["files"]["items"].size(), 2u);
  EXPECT_EQ(out["files"]["truncated"], false);
  EXPECT_EQ(out["files"]["totalCount"], 2);
  EXPECT_EQ(host.finish(), 0);
}

// The editor's save: read, add the line, write against the hash read; a
// note that changed meanwhile is read again.
bool editor_save(headless_test::HeadlessProcess& host, const std::string& id, const std::string& line) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    json read = host.call("notes|note_read", {{"noteId", id}});
    if (!read.contains("ok")) return false;
    const std::string text = read["ok"];
    const std::string base = sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    json saved = host.call("notes|note_update", {{"noteId", id}, {"plaintext", text + line + "\n"},
                                                 {"expectedBaseHashHex", base}});
    if (saved.contains("ok")) return true;
    if (saved["error"].value("kind", "") != "BaseMismatch") return false;
  }
  return false;
}

TEST_F(UiFaultsDoor, AppendsRacingTheEditorsSavesLoseNoLine) {
  constexpr int kRuns = 10, kLines = 100;
  headless_test::HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  for (int run = 0; run < kRuns; ++run) {
    json made = host.call("notes|note_create", {{"plaintext", "---\nfolder: Inbox\n---\n# Log\n"}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    const std::string id = made["ok"];
    ASSERT_TRUE(host.call("vault-indices|vault_indices_apply", index_entry(id, "Log", "Inbox")).contains("ok"));
    const fs::path fixture = root_ / "fixture.json", out_path = root_ / "out.json";
    std::ofstream(fixture) << json{{"note", id}, {"count", kLines}}.dump();
    int rc = -1;
    std::thread client([&] { rc = run_client(fixture, out_path, "append"); });
    int saved = 0;
    for (int i = 0; i < kLines; ++i) saved += editor_save(host, id, "user line " + std::to_string(i));
    client.join();
    if (rc == 77) GTEST_SKIP() << client_log("append");
    ASSERT_EQ(rc, 0) << client_log("append");
    EXPECT_EQ(saved, kLines);
    json out = json::parse(std::ifstream(out_path));
    EXPECT_EQ(out["refused"], json::array()) << "run " << run;
    const std::string text = host.call("notes|note_read", {{"noteId", id}})["ok"];
    int lost = 0;
    for (int i = 0; i < kLines; ++i) {
      lost += text.find("user line " + std::to_string(i) + "\n") == std::string::npos;
      lost += text.find("mcp line " + std::to_string(i)) == std::string::npos;
    }
    EXPECT_EQ(lost, 0) << "run " << run << ":\n" << text;
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(UiFaultsBackup, AnExportSweepsOnlyItsOwnKindOfTemporariesOlderThanItself) {
  namespace backup = desktop::backup;
  const fs::path root = headless_test::make_root("door-index-backup");
  const fs::path vault = root / "vault", out = root / "out";
  fs::create_directories(vault / "notes");
  fs::create_directories(out);
  std::ofstream(vault / "vault.meta") << "META";
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto in_an_hour = fs::file_time_type::clock::now() + std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old, kept;
  };
  const std::vector<Case> cases = {
      {"Zuvo backup 2026-01-02 0304.zuvo-backup.tmp.0123456789abcdef", true, false},  // killed last week
      {"Zuvo backup 2026-01-02 0305.zuvo-backup.tmp.0123456789abcdef", false, true},  // another export running
      {"Zuvo backup 2026-01-02 0306.zuvo-backup.tmp.0123456789ABCDEF", true, true},   // not the pattern
      {"Zuvo backup 2026-01-02 0307.zuvo-backup.tmp.0123456789abcde", true, true},    // 15 digits
      {"Zuvo backup 2026-01-02 0308.zuvo-backup.tmp", true, true},
      {"notes.txt.tmp.0123456789abcdef", true, true},  // another program's
  };
  for (const auto& c : cases) {
    std::ofstream(out / c.name) << "x";
    fs::last_write_time(out / c.name, c.old ? hour_ago : in_an_hour);
  }
  fs::create_directories(out / "Zuvo backup 2026-01-02 0309.zuvo-backup.tmp.0123456789abcdef");  // a folder
  const fs::path dest = out / "Zuvo backup 2026-03-04 0506.zuvo-backup";
  auto staged = backup::backup_export_worker(vault, dest, {});
  ASSERT_TRUE(staged.has_value());
  ASSERT_TRUE(backup::finish_backup_export(std::move(*staged), dest, {}).has_value());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(out / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(out / "Zuvo backup 2026-01-02 0309.zuvo-backup.tmp.0123456789abcdef"));
  EXPECT_TRUE(fs::exists(dest));
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::mcp_test
