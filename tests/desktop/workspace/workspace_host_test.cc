// The workspace descriptor and the graph layout through zuvo_headless: the
// sealed round trip, the descriptor staged for the save at exit (read back
// at the next start; staged and then locked, nothing), the 16 MiB layout
// cap, the tamper table of the sealed files, a kill during writes, and no
// plain text on disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/vault_registry.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/workspace/store_files.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using headless_test::HeadlessProcess;
using namespace store_test;


// A vault made by the creation commands, in one process kept running.
class WorkspaceCreated : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "vault creation needs a keyring: dbus-run-session and gnome-keyring are not installed";
    root_ = headless_test::make_root("workspace");
  }
  void TearDown() override { headless_test::remove_root(root_); }

  // Each call starts a new process on the same root, so a later one finds what an earlier one
  // stored.
  std::unique_ptr<HeadlessProcess> start() {
    return std::make_unique<HeadlessProcess>(root_, std::vector<std::string>{"ZUVO_LOG=debug"},
                                             std::vector<std::string>{}, true);
  }
  // Runs begin and commit, then keeps the id that names the vault's folder and goes into the
  // unlock call. The vault is still locked afterwards.
  void create(HeadlessProcess& host) {
    json ticket = host.call("vault-creation|begin", {{"password", "workspace password 1"}});
    ASSERT_TRUE(ticket.contains("ok")) << ticket.dump() << headless_test::read_log(root_);
    json committed = host.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
    ASSERT_TRUE(committed.contains("ok")) << committed.dump();
    id_ = committed["ok"].get<std::string>();
    vault_ = root_ / "data" / "quvant.desktop" / "vaults" / id_;
  }
  json unlock(HeadlessProcess& host) {
    return host.call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "workspace password 1"}});
  }

  fs::path root_, vault_;
  std::string id_;
};

// Three processes share one root. The first stages a descriptor and exits, the second finds it
// saved, stages another and locks, and the third shows that the locked one was dropped.
TEST_F(WorkspaceCreated, DescriptorRoundTripsAndTheStagedOneIsSavedAtExit) {
  const std::string first = "{\"tabs\":[\"harbour-ledger-7\"]}", staged = "{\"tabs\":[\"staged-beacon-3\"]}";
  {
    auto host = start();
    create(*host);
    // Nothing unlocked: reads and writes refuse, staging still answers null.
    EXPECT_EQ(host->call("workspace|workspace_read"), error_kind("SlotNotUnlocked"));
    EXPECT_EQ(host->call("workspace|workspace_write", {{"descriptor", first}}), error_kind("SlotNotUnlocked"));
    EXPECT_EQ(host->call("graph-layout|graph_layout_read"), error_kind("SlotNotUnlocked"));
    // Staging while locked answers ok, yet the text belongs to no vault: the read after the unlock
    // finds nothing stored.
    EXPECT_EQ(host->call("workspace|workspace_stage", {{"descriptor", "unbound"}}), kOk);
    ASSERT_TRUE(unlock(*host).contains("ok"));
    EXPECT_EQ(host->call("workspace|workspace_read"), kOk) << "nothing stored yet";
    EXPECT_EQ(host->call("workspace|workspace_write", {{"descriptor", first}}), kOk);
    EXPECT_EQ(host->call("workspace|workspace_read"), (json{{"ok", first}}));
    const std::string sealed_once = read_bytes(vault_ / "vault.workspace");
    EXPECT_EQ(sealed_once.substr(0, 4), "ZUW1");
    EXPECT_EQ(host->call("workspace|workspace_write", {{"descriptor", first}}), kOk);
    EXPECT_NE(read_bytes(vault_ / "vault.workspace"), sealed_once) << "a fresh nonce every write";
    // The empty descriptor is stored, distinct from none.
    EXPECT_EQ(host->call("workspace|workspace_write", {{"descriptor", ""}}), kOk);
    EXPECT_EQ(host->call("workspace|workspace_read"), (json{{"ok", ""}}));
    // A missing or non-text argument is refused before the body.
    EXPECT_TRUE(host->call("workspace|workspace_write", {{"descriptor", 5}})["error"].is_string());
    // Staged: the read still answers the stored one; exit saves it.
    EXPECT_EQ(host->call("workspace|workspace_stage", {{"descriptor", staged}}), kOk);
    EXPECT_EQ(host->call("workspace|workspace_read"), (json{{"ok", ""}}));
    EXPECT_EQ(host->finish(), 0);
  }
  {
    auto host = start();
    ASSERT_TRUE(unlock(*host).contains("ok"));
    EXPECT_EQ(host->call("workspace|workspace_read"), (json{{"ok", staged}}));
    // Staged and then locked: nothing is written at exit, even after a new unlock.
    EXPECT_EQ(host->call("workspace|workspace_stage", {{"descriptor", "{\"lost\":true}"}}), kOk);
    // Locking discards what was staged. The unlock after it makes the vault writable again at
    // exit, so a save there would show up in the third process.
    EXPECT_EQ(host->call("vault-unlock|lock"), kOk);
    ASSERT_TRUE(unlock(*host).contains("ok"));
    EXPECT_EQ(host->finish(), 0);
  }
  {
    auto host = start();
    ASSERT_TRUE(unlock(*host).contains("ok"));
    // The value saved by the first process is still there, neither cleared nor replaced.
    EXPECT_EQ(host->call("workspace|workspace_read"), (json{{"ok", staged}}));
    EXPECT_EQ(host->finish(), 0);
  }
  // The first text was stored directly and the second through the save at exit, so both write
  // paths are covered.
  for (const char* folder : {"data", "state"}) {
    EXPECT_FALSE(found_on_disk(root_ / folder, "harbour-ledger-7")) << folder;
    EXPECT_FALSE(found_on_disk(root_ / folder, "staged-beacon-3")) << folder;
  }
}

TEST_F(WorkspaceCreated, GraphLayoutHoldsSixteenMebibytesAndNotOneByteMore) {
  auto host = start();
  create(*host);
  ASSERT_TRUE(unlock(*host).contains("ok"));
  EXPECT_EQ(host->call("graph-layout|graph_layout_read"), kOk);
  // 16u << 20 is 16,777,216 bytes, the largest layout accepted.
  std::string layout(16u << 20, 'g');
  // The replacement is 20 characters long like the part it replaces, so the size stays at the
  // limit while the text gains a needle for the disk search.
  layout.replace(0, 20, "{\"node\":\"quay-9x1\"} ");
  EXPECT_EQ(host->call("graph-layout|graph_layout_write", {{"payload", layout}}), kOk);
  const std::string stored = read_bytes(vault_ / "vault.graph");
  EXPECT_EQ(stored.substr(0, 4), "ZUG1");
  json back = host->call("graph-layout|graph_layout_read");
  ASSERT_TRUE(back.contains("ok") && back["ok"].is_string());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both 16 MiB strings.
  EXPECT_TRUE(back["ok"].get<std::string>() == layout);
  // One more byte makes 16,777,217. The refusal must come before the stored file is touched, as
  // the next check shows.
  EXPECT_EQ(host->call("graph-layout|graph_layout_write", {{"payload", layout + "g"}}),
            error_kind("GraphLayoutEncodeFailed"));
  EXPECT_TRUE(read_bytes(vault_ / "vault.graph") == stored) << "the stored layout is unchanged";
  // A missing payload is refused with a bare string instead of an error object with a kind.
  EXPECT_TRUE(host->call("graph-layout|graph_layout_write", json::object())["error"].is_string());
  EXPECT_EQ(host->finish(), 0);
  EXPECT_FALSE(found_on_disk(root_ / "data", "quay-9x1"));
  EXPECT_FALSE(found_on_disk(root_ / "state", "quay-9x1"));
}

// Vaults written by the test, for the cases that need no keyring.
class WorkspaceWritten : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("workspace-w");
    id_ = vault_id_to_string(*new_uuid_v7());
    // The written vault isn't kept, since these tests work through the password alone and derive
    // no key themselves.
    vault_ = headless_test::add_vault(root_, id_, write_vault(Gen::ZUV5, "pw"));
  }
  void TearDown() override { headless_test::remove_root(root_); }
  json unlock_line() const { return call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}}); }
  // Runs one process from start to end: unlock, then the given calls. The unlock's answer is
  // counted but removed, so the results line up with the calls. It isn't checked here; callers see
  // a failed unlock through their own answers.
  std::vector<json> run(std::vector<json> calls) {
    calls.insert(calls.begin(), unlock_line());
    auto answers = headless_test::answers_of(headless_test::run_lines(root_, dump(calls), "ZUVO_LOG=debug"));
    EXPECT_EQ(answers.size(), calls.size());
    if (!answers.empty()) answers.erase(answers.begin());
    return answers;
  }
  // The host takes one call per line. dump() without an indent writes no line breaks and escapes
  // those inside strings.
  static std::vector<std::string> dump(const std::vector<json>& calls) {
    std::vector<std::string> lines;
    for (const auto& c : calls) lines.push_back(c.dump());
    return lines;
  }

  fs::path root_, vault_;
  std::string id_;
};

// Each damaged file reads as null with the reason logged.
TEST_F(WorkspaceWritten, TamperedFilesReadAsNullWithTheirReason) {
  auto seeded = run({call("workspace|workspace_write", {{"descriptor", "{\"pane\":1}"}}),
                     call("graph-layout|graph_layout_write", {{"payload", "{\"xy\":[1,2]}"}})});
  ASSERT_EQ(seeded, (std::vector<json>{kOk, kOk}));
  // Undamaged copies; each case starts from these, so damage never adds up.
  const std::string ws = read_bytes(vault_ / "vault.workspace"), graph = read_bytes(vault_ / "vault.graph");
  // Another vault's file under this vault's key: sealed for another vault id.
  const std::string other_id = vault_id_to_string(*new_uuid_v7());
  const fs::path other = headless_test::add_vault(root_, other_id, write_vault(Gen::ZUV5, "pw2", smallest_kdf(), 9));
  // run() would unlock this vault, so the other one gets its own lines. The three answers are the
  // unlock and two writes.
  ASSERT_EQ(headless_test::answers_of(headless_test::run_lines(
                root_, dump({call("vault-unlock|unlock", {{"vaultId", other_id}, {"password", "pw2"}}),
                             call("workspace|workspace_write", {{"descriptor", "{\"pane\":2}"}}),
                             call("graph-layout|graph_layout_write", {{"payload", "{}"}})})))
                .size(),
            3u);
  // The damage functions capture nothing, so plain function pointers hold them. reason is the text
  // expected in the log.
  struct Case {
    const char* what;
    std::string (*damage)(const std::string& blob);
    const char* reason;
  };
  // The reasons show the order of the checks. 33 letters Z have a wrong magic too but give
  // header_too_short, so the length of the header is tested first. 0x7f at byte 30 makes the
  // length too large, and losing the last byte leaves less than the stated length. With only the
  // last bit flipped, the header is intact and decryption fails.
  const Case cases[] = {
      {"magic", [](const std::string& b) { return "ZUX1" + b.substr(4); }, "magic_mismatch"},
      {"kind byte", [](const std::string& b) { auto c = b; c[5] ^= 0x07; return c; },
       "format_unsupported"},
      {"length", [](const std::string& b) { auto c = b; c[30] = '\x7f'; return c; },
       "ciphertext_len_overflow"},
      {"cut short", [](const std::string& b) { return b.substr(0, b.size() - 1); },
       "ciphertext_truncated"},
      {"tag", [](const std::string& b) { auto c = b; c.back() ^= 0x01; return c; }, "aead_fail"},
      {"header", [](const std::string&) { return std::string(33, 'Z'); }, "header_too_short"},
      {"empty", [](const std::string&) { return std::string(); }, "header_too_short"},
  };
  for (const auto& c : cases) {
    write_bytes(vault_ / "vault.workspace", c.damage(ws));
    write_bytes(vault_ / "vault.graph", c.damage(graph));
    auto answers = run({call("workspace|workspace_read"), call("graph-layout|graph_layout_read")});
    // The answer equals that for a file never written, so only the log tells damage from absence.
    EXPECT_EQ(answers, (std::vector<json>{kOk, kOk})) << c.what;
    const std::string log = headless_test::read_log(root_);
    EXPECT_NE(log.find("workspace_decode_failed"), std::string::npos) << c.what << log;
    EXPECT_NE(log.find("graph_layout_decode_failed"), std::string::npos) << c.what;
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.what << log;
  }
  // Copied from the other vault: the vault id of the associated data differs.
  fs::copy_file(other / "vault.workspace", vault_ / "vault.workspace", fs::copy_options::overwrite_existing);
  fs::copy_file(other / "vault.graph", vault_ / "vault.graph", fs::copy_options::overwrite_existing);
  EXPECT_EQ(run({call("workspace|workspace_read"), call("graph-layout|graph_layout_read")}),
            (std::vector<json>{kOk, kOk}));
  EXPECT_NE(headless_test::read_log(root_).find("aead_fail"), std::string::npos);
  // Bytes after the ciphertext are not examined.
  write_bytes(vault_ / "vault.graph", graph + "trailing");
  // The length in the header bounds the ciphertext, so the 8 added bytes don't change the result.
  EXPECT_EQ(run({call("graph-layout|graph_layout_read")}), (std::vector<json>{json{{"ok", "{\"xy\":[1,2]}"}}}));
  // vault.meta gone after the unlock: Io NotFound; unparsable: InvalidVaultMeta.
  HeadlessProcess host(root_);
  // The unlock comes first, while vault.meta is still there. The errors below show that these
  // commands read that file again.
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  const std::string meta = read_bytes(vault_ / "vault.meta");
  fs::remove(vault_ / "vault.meta");
  const json not_found{{"error", {{"kind", "Io"}, {"detail", {{"io_error_kind", "NotFound"}}}}}};
  EXPECT_EQ(host.call("workspace|workspace_read"), not_found);
  EXPECT_EQ(host.call("graph-layout|graph_layout_write", {{"payload", "{}"}}), not_found);
  // The magic is right but nothing usable follows, so this is a parse error and not a missing
  // file.
  write_bytes(vault_ / "vault.meta", "ZUV5 and nothing more");
  EXPECT_EQ(host.call("graph-layout|graph_layout_read"), error_kind("InvalidVaultMeta"));
  EXPECT_EQ(host.call("workspace|workspace_write", {{"descriptor", "{}"}}), error_kind("InvalidVaultMeta"));
  write_bytes(vault_ / "vault.meta", meta);
  EXPECT_EQ(host.finish(), 0);
}

// A kill -9 while writes run leaves the old file or the new one, whole.
TEST_F(WorkspaceWritten, KillDuringWritesLeavesTheOldOrTheNewFile) {
  const std::string old_ws = "{\"w\":\"old\"}", old_graph = "{\"g\":\"old\"}";
  ASSERT_EQ(run({call("workspace|workspace_write", {{"descriptor", old_ws}}),
                 call("graph-layout|graph_layout_write", {{"payload", old_graph}})}),
            (std::vector<json>{kOk, kOk}));
  // 1 MiB and 8 MiB take longer to write than the old texts, so a kill can fall inside a write.
  std::string big_ws(1u << 20, 'w'), big_graph(8u << 20, 'g');
  for (int round = 0; round < 4; ++round) {
    {
      HeadlessProcess host(root_);
      ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
      // Posted without looking at the answers, since the kill may come before them.
      host.post(call("workspace|workspace_write", {{"descriptor", big_ws}}));
      host.post(call("graph-layout|graph_layout_write", {{"payload", big_graph}}));
      // Waits of 0, 15, 30 and 45 ms move the kill through the two writes.
      usleep(static_cast<useconds_t>(round * 15000));
      host.kill_program();
      host.finish();
    }
    auto answers = run({call("workspace|workspace_read"), call("graph-layout|graph_layout_read")});
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[0].contains("ok") && answers[1].contains("ok")) << round;
    // A torn file would read as null, as the tamper test shows, and match neither text. The two
    // files are judged apart, because the kill can fall between their writes. After a round that
    // saved the new text, later rounds find it in place of the old.
    EXPECT_TRUE(answers[0]["ok"] == old_ws || answers[0]["ok"] == big_ws) << round;
    EXPECT_TRUE(answers[1]["ok"] == old_graph || answers[1]["ok"] == big_graph) << round;
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
