// The move into shared form on a vault that zuvo_headless made and filled
// through its commands (notes, prefs, search index, indices, an attachment,
// the personal dictionary, themes, workspace, graph layout), run by
// zuvo_migrate_driver and read back through zuvo_headless with the password.
//
// Crash injection: the driver is killed (SIGKILL) right after each of its
// folder-changing storage operations in turn, and at random moments of the
// migration. Every time, the next unlock through zuvo_headless opens the
// single-owner vault when the kill came before the journal was written and
// the shared vault after it, never a mix, and every store reads back as it
// was. ZUVO_MIGRATION_RANDOM_KILLS sets the number of random moments (a few
// by default; the "migration_crash_full" test runs 1,000).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/vault_meta_generation.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/workspace/store_files.h"

namespace zuvo::migration_host_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using headless_test::call;
using headless_test::HeadlessProcess;
using store_test::found_on_disk;
using store_test::have;
using store_test::read_bytes;

constexpr const char* kPassword = "migration host password 1";
constexpr const char* kStores[] = {"vault.prefs",      "vault.search",  "vault.attachments", "vault.workspace",
                                   "vault.dictionary", "vault.indices", "vault.themes",      "vault.graph"};
// Texts of the filled vault that must never be on disk in the clear.
constexpr const char* kSecrets[] = {"kestrel-harbour", "Quillwortish", "c0ffee", "pane-heron", "quay-7x2",
                                    "Kittiwake-note"};

json palette() {
  json p = json::object();
  for (const char* n : {"--paper", "--paper-2", "--paper-3", "--accent-on"}) p[n] = "#ffffff";
  for (const char* n : {"--ink-0", "--ink-1"}) p[n] = "#000000";
  p["--ink-2"] = "#444444";
  p["--ink-3"] = "#666666";
  p["--line-1"] = "#c0ffee";
  for (const char* n : {"--line-2", "--line-3"}) p[n] = "#dddddd";
  for (const char* n : {"--accent", "--accent-hover", "--accent-press", "--danger", "--warning", "--success"})
    p[n] = "#003399";
  for (const char* n : {"--accent-soft", "--danger-soft", "--warning-soft", "--success-soft"}) p[n] = "#eeeeee";
  return p;
}

json index_entry(const std::string& id) {
  return {{"noteId", id},
          {"title", "Harbour"},
          {"wikilinks", json::array()},
          {"tags", json::array({{{"folded", "port"}, {"display", "Port"}}})},
          {"properties", json::array()},
          {"live", false},
          {"grantable", true},
          {"template", false}};
}

std::string ok_text(const json& answer) {
  EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_string()) << answer.dump();
  return answer.contains("ok") && answer["ok"].is_string() ? answer["ok"].get<std::string>() : std::string();
}

std::optional<VaultMetaGeneration> generation_of(const fs::path& meta) {
  const std::string bytes = read_bytes(meta);
  return read_vault_meta_generation(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The driver's run: its exit (or the signal that ended it) and its answer.
struct DriverRun {
  bool killed = false;
  int exit_code = -1;
  json answer;
};

DriverRun run_driver(const fs::path& root, const std::string& vault_id, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  const std::string program = std::string(ZUVO_BIN_DIR) + "/zuvo_migrate_driver";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int err = ::open((root / "driver.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(err, 2);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("ZUVO_TEST_PERSON_KDF", "cheap", 1);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    execl(program.c_str(), program.c_str(), vault_id.c_str(), "Harbour Master", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const std::string line = std::string(kPassword) + "\n";
  (void)!write(in[1], line.data(), line.size());
  close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  DriverRun r;
  r.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.answer = json::parse(text, nullptr, false);
  return r;
}

class MigrationHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "vault creation needs a keyring: dbus-run-session and gnome-keyring are not installed";
    root_ = headless_test::make_root("migrate-host");
    make_and_fill();
  }
  void TearDown() override { headless_test::remove_root(root_); }

  fs::path vault() const { return root_ / "data" / "quvant.desktop" / "vaults" / vault_id_; }
  json unlock_line() const { return call("vault-unlock|unlock", {{"vaultId", vault_id_}, {"password", kPassword}}); }

  // The vault as the person leaves it: made by the creation commands,
  // filled through the commands, its index and workspace saved at exit.
  void make_and_fill() {
    HeadlessProcess host(root_, {}, {}, true);
    json ticket = host.call("vault-creation|begin", {{"password", kPassword}});
    ASSERT_TRUE(ticket.contains("ok")) << ticket.dump() << headless_test::read_log(root_);
    vault_id_ = ok_text(host.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}}));
    ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
    notes_.push_back(ok_text(host.call("notes|note_create", {{"plaintext", "# Harbour\nkestrel-harbour at dawn\n"}})));
    json png = json::array();
    for (int b : {0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 7, 7, 7}) png.push_back(b);
    json imported = host.call("attachments|attachment_import",
                              {{"source", {{"kind", "bytes"}, {"bytes", png}, {"filename", "chart.png"}}}});
    ASSERT_TRUE(imported.contains("ok")) << imported.dump();
    attachment_ = imported["ok"]["id"].get<std::string>();
    notes_.push_back(ok_text(
        host.call("notes|note_create", {{"plaintext", "# Kittiwake-note\nthe harbour chart ![[chart.png]]\n"}})));
    for (const json& c : {call("prefs|set_daily_folder", {{"folder", "Journal"}}),
                          call("spell|add_to_personal_dictionary", {{"word", "Quillwortish"}}),
                          call("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", palette().dump()}}),
                          call("workspace|workspace_write", {{"descriptor", "{\"pane\":\"pane-heron\"}"}}),
                          call("graph-layout|graph_layout_write", {{"payload", "{\"node\":\"quay-7x2\"}"}}),
                          call("vault-indices|vault_indices_apply", index_entry(notes_[0])),
                          call("vault-indices|vault_indices_persist")}) {
      json answer = host.send(c);
      ASSERT_FALSE(answer.contains("error")) << c.dump() << " -> " << answer.dump();
    }
    expected_ = read_back(host);
    ASSERT_EQ(expected_["search"]["ok"].size(), 2u) << expected_["search"].dump();
    ASSERT_EQ(host.finish(), 0) << headless_test::read_log(root_);
    for (const char* store : kStores) ASSERT_TRUE(fs::exists(vault() / store)) << store << " was not written";
    ASSERT_EQ(generation_of(vault() / "vault.meta"), VaultMetaGeneration::Zuv5);
    fs::copy(vault(), root_ / "pristine", fs::copy_options::recursive);
  }

  // Every store through its commands, as one record to compare.
  json read_back(HeadlessProcess& host) {
    json r = json::object();
    for (const auto& n : notes_) r["note " + n] = host.call("notes|note_read", {{"noteId", n}});
    r["prefs"] = host.call("prefs|prefs_read");
    r["search"] = host.call("notes|note_search", {{"query", "harbour"}});
    r["themes"] = host.call("themes|themes_list");
    r["workspace"] = host.call("workspace|workspace_read");
    r["graph"] = host.call("graph-layout|graph_layout_read");
    r["spell"] = host.call("spell|spell_check", {{"words", "Quillwortish"}, {"langs", {"en-US"}}});
    host.call("vault-indices|vault_indices_hydrate");
    r["indices"] = host.call("vault-indices|vault_indices_by_tag", {{"foldedTag", "port"}});
    const fs::path out = root_ / "exported.bin";
    fs::remove(out);
    r["attachment"] =
        host.call("attachments|attachment_export", {{"id", attachment_}, {"destination", out.string()}, {"overwrite", true}});
    r["attachment bytes"] = read_bytes(out);
    return r;
  }

  // Unlocks through zuvo_headless; answers what every store reads.
  json unlock_and_read() {
    HeadlessProcess host(root_);
    json unlocked = host.send(unlock_line());
    EXPECT_TRUE(unlocked.contains("ok")) << unlocked.dump() << headless_test::read_log(root_);
    if (!unlocked.contains("ok")) return unlocked;
    json r = read_back(host);
    EXPECT_EQ(host.finish(), 0);
    return r;
  }

  void restore() {
    fs::remove_all(vault());
    fs::copy(root_ / "pristine", vault(), fs::copy_options::recursive);
  }

  bool committed_on_disk() const {
    return fs::exists(vault() / ".b2b-migration-journal") ||
           generation_of(vault() / "vault.meta") == VaultMetaGeneration::Zuv6;
  }

  // After a stop: the unlock settles the vault in one form or the other,
  // leaves no staging name or journal, and every store reads as it was.
  void check_settled(bool shared, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(unlock_and_read(), expected_);
    EXPECT_EQ(generation_of(vault() / "vault.meta"),
              shared ? VaultMetaGeneration::Zuv6 : VaultMetaGeneration::Zuv5);
    EXPECT_FALSE(fs::exists(vault() / ".b2b-migration-journal"));
    for (const char* store : kStores) EXPECT_FALSE(fs::exists(vault() / (std::string(store) + ".b2btmp"))) << store;
  }

  fs::path root_;
  std::string vault_id_, attachment_;
  std::vector<std::string> notes_;
  json expected_;
};

TEST_F(MigrationHost, TheDriverMigratesAFilledVaultThatReadsBackEqualAndShared) {
  DriverRun run = run_driver(root_, vault_id_, {});
  ASSERT_EQ(run.exit_code, 0) << run.answer.dump() << read_bytes(root_ / "driver.log");
  EXPECT_EQ(run.answer["ok"]["group_key_epoch"], 1);
  EXPECT_EQ(run.answer["ok"]["singletons_migrated"], 8);
  check_settled(true, "after the migration");
  // Nothing of the filled vault in the clear anywhere below the data folder.
  for (const char* text : kSecrets) EXPECT_FALSE(found_on_disk(vault(), text)) << text;
  DriverRun again = run_driver(root_, vault_id_, {});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.answer, (json{{"error", {{"kind", "AlreadyShared"}}}}));
}

TEST_F(MigrationHost, AKillAfterAnyFileOperationOrAtARandomMomentNeverLeavesAMix) {
  // A whole run counts the operations and times the migration.
  DriverRun whole = run_driver(root_, vault_id_, {});
  ASSERT_EQ(whole.exit_code, 0) << whole.answer.dump();
  const uint64_t operations = whole.answer["ok"]["file_operations"].get<uint64_t>();
  const uint64_t stores = whole.answer["ok"]["singletons_migrated"].get<uint64_t>();
  const uint64_t migration_us = whole.answer["ok"]["migration_us"].get<uint64_t>();
  // Eight staging writes, the folder sync, the journal (the commit point),
  // a write and a removal for each store, vault.meta, the journal's removal.
  ASSERT_EQ(stores, 8u);
  ASSERT_EQ(operations, stores + 2 + 2 * stores + 2);
  const uint64_t commit_operation = stores + 2;

  for (uint64_t k = 1; k <= operations; ++k) {
    restore();
    DriverRun run = run_driver(root_, vault_id_, {"ZUVO_TEST_MIGRATION_KILL_AFTER_OPS=" + std::to_string(k)});
    ASSERT_TRUE(run.killed) << "operation " << k << ": " << run.answer.dump();
    const bool shared = k >= commit_operation;
    EXPECT_EQ(committed_on_disk(), shared) << "operation " << k;
    check_settled(shared, "killed after operation " + std::to_string(k));
    if (HasFailure()) return;
  }

  const char* points_env = std::getenv("ZUVO_MIGRATION_RANDOM_KILLS");
  const int points = points_env ? std::atoi(points_env) : 6;
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<uint64_t> when(1, migration_us + migration_us / 5 + 1);
  int before = 0, after = 0;
  for (int i = 0; i < points; ++i) {
    restore();
    const uint64_t us = when(rng);
    DriverRun run = run_driver(root_, vault_id_, {"ZUVO_TEST_MIGRATION_KILL_AFTER_US=" + std::to_string(us)});
    ASSERT_TRUE(run.killed || run.exit_code == 0) << us << " us: " << run.answer.dump();
    const bool shared = run.killed ? committed_on_disk() : true;
    (shared ? after : before) += 1;
    check_settled(shared, "killed " + std::to_string(us) + " us into the migration");
    if (HasFailure()) return;
  }
  std::printf("random kills: %d before the commit point, %d after\n", before, after);
}

}  // namespace
}  // namespace zuvo::migration_host_test
