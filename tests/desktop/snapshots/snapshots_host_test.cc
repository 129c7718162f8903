// Note history through zuvo_headless on a manual clock: saves of sealed
// Markdown within five minutes coalesce, the versions of sealed Markdown
// (snapshot files) and CRDT notes (document changes) list,
// preview, restore and prune, a deleted note's snapshots go, the error
// records; and the history of a document made by the npm implementation
// lists and previews as that implementation reads it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/document.h"
#include "core/snapshot_store.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "protocol/vault_meta.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::HeadlessProcess;

// The name is pasted unquoted into a shell command, so pass a bare program name. A lookup that
// fails gives a non-zero status and so false, with the shell's output discarded.
bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Builds a driver line rather than a command call, so it goes out through `send`. The tests that
// use it start the host with ZUVO_TEST_CLOCK=manual.
json advance(uint64_t ms) { return json{{"driver", "advance"}, {"ms", ms}}; }

// Moves the clock on `ms` after the user was last active. A vault idle for
// the auto-lock's limit (300 s) is locked meanwhile; `unlock` opens it again.
void elapse(HeadlessProcess& host, uint64_t ms, const json& unlock = nullptr) {
  // Activity is reported before the clock moves, so the idle time counts from here and earlier
  // steps don't add to it: 299 s and then 1 s stay below the 300 s limit each time. A failed
  // ASSERT in this helper leaves only the helper; the calling test goes on.
  ASSERT_EQ(host.call("vault-unlock|report_user_activity"), (json{{"ok", nullptr}}));
  host.send(advance(ms));
  // The default null sends no unlock, which suits steps shorter than the limit. A longer step
  // needs the caller's unlock request, or the calls after it meet a locked vault.
  if (!unlock.is_null()) {
    ASSERT_TRUE(host.send(unlock).contains("ok"));
  }
}

// Reads the folder directly instead of asking the host, so the tests can check what is on disk.
// Gives the snapshot ids of one note; a missing folder gives an empty list, and names that don't
// parse or belong to another note are passed over.
std::vector<std::string> snapshot_files(const fs::path& vault, const std::string& note) {
  std::vector<std::string> out;
  if (!fs::exists(vault / "snapshots")) return out;
  for (const auto& e : fs::directory_iterator(vault / "snapshots")) {
    auto parts = parse_snapshot_file_name(e.path().filename().string());
    if (parts && parts->note_id == note) out.push_back(parts->snapshot_id);
  }
  // Directory iteration has no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Unwraps a string answer. Anything else, an error or an `ok` that is not a string, comes back as
// the whole answer's JSON, so a failed comparison prints what the host said instead of throwing.
std::string ok_text(const json& answer) {
  return answer.contains("ok") && answer["ok"].is_string() ? answer["ok"].get<std::string>() : answer.dump();
}

// Gives each test its own root folder, made before it and removed after it, so that vaults, logs
// and oracle files of one test are not seen by another.
class SnapshotsHost : public ::testing::Test {
 protected:
  void SetUp() override { root_ = headless_test::make_root("snapshots"); }
  void TearDown() override { ::zuvo::headless_test::remove_root(root_); }
  // The folder must match where the host keeps its vaults under this root, since the tests look
  // into it behind the host's back.
  fs::path vault_dir(const std::string& id) const { return root_ / "data" / "quvant.desktop" / "vaults" / id; }

  fs::path root_;
};

// The created vault writes CRDT notes: their versions are the document's
// changes, so a save keeps no snapshot file.
TEST_F(SnapshotsHost, CreatedVaultListsAndRestoresCrdtVersions) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
    GTEST_SKIP() << "vault creation needs a keyring: dbus-run-session and gnome-keyring are not installed";
  HeadlessProcess host(root_, {"ZUVO_TEST_CLOCK=manual", "ZUVO_LOG=debug"}, {}, true);
  json ticket = host.call("vault-creation|begin", {{"password", "snapshot password 1"}});
  ASSERT_TRUE(ticket.contains("ok")) << ticket.dump() << headless_test::read_log(root_);
  json committed = host.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  // The commit answers with the new vault's id, which serves both as its folder name and as the
  // `vaultId` of the unlock.
  const fs::path vault = vault_dir(committed["ok"]);
  const json unlock = headless_test::call("vault-unlock|unlock", {{"vaultId", committed["ok"]}, {"password", "snapshot password 1"}});
  json opened = host.send(unlock);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string note = ok_text(host.call("notes|note_create", {{"plaintext", "# Plan\none"}}));
  ASSERT_TRUE(notes::strict_parse_note_id(note)) << note;

  // The saves fall at 0 s ("two"), 299 s ("three") and 300 s ("four"). With sealed Markdown the
  // middle one would be coalesced; here each must show up as a version of its own.
  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Plan\ntwo"}}), (json{{"ok", nullptr}}));
  elapse(host, 299'000);
  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Plan\nthree"}}), (json{{"ok", nullptr}}));
  elapse(host, 1'000);
  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Plan\nfour"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(snapshot_files(vault, note).empty());
  EXPECT_EQ(headless_test::read_log(root_).find("pre-overwrite snapshot captured"), std::string::npos);

  json listed = host.call("snapshots|snapshot_list", {{"noteId", note}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 4u) << listed.dump();  // created, then three saves
  std::vector<std::string> texts;
  for (const auto& e : listed["ok"]) {
    // The id of a CRDT version is a 64-character change hash, not a UUID, in spite of the field's
    // name.
    EXPECT_EQ(e["snapshot_uuid"].get<std::string>().size(), 64u);
    EXPECT_EQ(e["resolved_author"]["kind"], "Device") << e.dump();
    texts.push_back(ok_text(host.call("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", e["snapshot_uuid"]}})));
  }
  // The list runs from newest to oldest, and the indexes used below rely on it: 0 is "four" at 300
  // s and 2 is "two" at 0 s, hence the difference of 300,000 ms.
  EXPECT_EQ(texts, (std::vector<std::string>{"# Plan\nfour", "# Plan\nthree", "# Plan\ntwo", "# Plan\none"}));
  EXPECT_EQ(listed["ok"][0]["captured_at_ms"].get<uint64_t>() - listed["ok"][2]["captured_at_ms"].get<uint64_t>(),
            300'000u);

  // A change of the history restored over the note becomes one more change.
  ASSERT_EQ(host.call("snapshots|snapshot_restore", {{"noteId", note}, {"snapshotUuid", listed["ok"][2]["snapshot_uuid"]}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(ok_text(host.call("notes|note_read", {{"noteId", note}})), "# Plan\ntwo");
  EXPECT_TRUE(snapshot_files(vault, note).empty());
  EXPECT_EQ(host.call("snapshots|snapshot_list", {{"noteId", note}})["ok"].size(), 5u);
  // Prune answers with the number of snapshots it removed. The five versions live inside the
  // document, so there is nothing for it to take.
  EXPECT_EQ(host.call("snapshots|snapshot_prune", {{"noteId", note}}), (json{{"ok", 0}}));

  // Errors, then the deletion.
  EXPECT_EQ(host.call("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", "abc"}}),
            (json{{"error", {{"kind", "SnapshotNotFound"}}}}));
  EXPECT_EQ(host.call("snapshots|snapshot_list", {{"noteId", "not-a-note"}}), (json{{"error", {{"kind", "InvalidNoteId"}}}}));
  ASSERT_EQ(host.call("notes|note_delete", {{"noteId", note}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(host.call("vault-unlock|lock"), (json{{"ok", nullptr}}));
  // The vault is locked by now, and that is the error reported, although the note has been deleted
  // too.
  EXPECT_EQ(host.call("snapshots|snapshot_prune", {{"noteId", note}}), (json{{"error", {{"kind", "VaultNotUnlocked"}}}}));
}

// A vault of the first generation writes sealed Markdown notes, whose
// versions are the snapshot files.
TEST_F(SnapshotsHost, SealedMarkdownVersionsListPreviewRestoreAndPrune) {
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root_, id, write_vault(Gen::ZUV1, "pw"));
  HeadlessProcess host(root_, {"ZUVO_TEST_CLOCK=manual", "ZUVO_LOG=debug"});
  const json unlock = headless_test::call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}});
  ASSERT_TRUE(host.send(unlock).contains("ok"));
  const std::string note = ok_text(host.call("notes|note_create", {{"plaintext", "# Log\nmonday"}}));
  // 0:00 keeps "monday"; 4:59 is inside the window; 5:00 after the first keeps "tuesday".
  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Log\ntuesday"}}), (json{{"ok", nullptr}}));
  // Creating the note kept nothing. The first save is what captures a version, and it captures the
  // text being replaced, not the new one.
  ASSERT_EQ(snapshot_files(vault, note).size(), 1u);
  elapse(host, 299'000);
  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Log\ntuesday"}}), (json{{"ok", nullptr}}));
  // At 299 s the save itself succeeds and only the capture is skipped, which the debug log
  // records.
  EXPECT_EQ(snapshot_files(vault, note).size(), 1u);
  EXPECT_NE(headless_test::read_log(root_).find("snapshot skipped: within window"), std::string::npos);
  // The clock now stands at exactly 300 s after the first capture. The limit is inclusive, and it
  // is measured from the last capture rather than the last save: the save one second ago did not
  // restart the window.
  elapse(host, 1'000);
  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Log\nwednesday"}}), (json{{"ok", nullptr}}));
  json listed = host.call("snapshots|snapshot_list", {{"noteId", note}});
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  // Index 0 is "tuesday", captured at 300 s, and index 1 is "monday", captured at 0 s.
  EXPECT_EQ(listed["ok"][0]["captured_at_ms"].get<uint64_t>() - listed["ok"][1]["captured_at_ms"].get<uint64_t>(), 300'000u);
  for (const auto& e : listed["ok"]) {
    EXPECT_EQ(e["resolved_author"], (json{{"kind", "Unknown"}}));
    // The size is that of the sealed file on disk, not the length of the note's text.
    EXPECT_EQ(e["size_bytes"], fs::file_size(vault / "snapshots" / snapshot_file_name(note, e["snapshot_uuid"].get<std::string>())));
  }
  const std::string tuesday = listed["ok"][0]["snapshot_uuid"], monday = listed["ok"][1]["snapshot_uuid"];
  EXPECT_EQ(ok_text(host.call("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", monday}})), "# Log\nmonday");
  // Well-formed in length but belonging to no snapshot of this note, this id is refused as invalid
  // rather than as not found.
  EXPECT_EQ(host.call("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", std::string(64, 'c')}}),
            (json{{"error", {{"kind", "InvalidSnapshotId"}}}}));
  // This restore happens at 300 s, the same moment "tuesday" was captured, yet "wednesday" is
  // still kept: a restore does not go through the five-minute window as a save does.
  ASSERT_EQ(host.call("snapshots|snapshot_restore", {{"noteId", note}, {"snapshotUuid", monday}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(ok_text(host.call("notes|note_read", {{"noteId", note}})), "# Log\nmonday");
  // Each restore kept the version it replaced first ("wednesday", then "monday").
  elapse(host, 1'000);
  ASSERT_EQ(host.call("snapshots|snapshot_restore", {{"noteId", note}, {"snapshotUuid", tuesday}}), (json{{"ok", nullptr}}));
  listed = host.call("snapshots|snapshot_list", {{"noteId", note}});
  // Newest first there are now "monday" (301 s), "tuesday" and "wednesday" (both 300 s) and the
  // first "monday" (0 s).
  ASSERT_EQ(listed["ok"].size(), 4u) << listed.dump();
  EXPECT_EQ(ok_text(host.call("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", listed["ok"][0]["snapshot_uuid"]}})),
            "# Log\nmonday");
  // "tuesday" and the kept "wednesday" share a millisecond: either comes first.
  std::vector<std::string> same_ms;
  for (size_t i : {1, 2})
    same_ms.push_back(ok_text(host.call("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", listed["ok"][i]["snapshot_uuid"]}})));
  std::sort(same_ms.begin(), same_ms.end());
  EXPECT_EQ(same_ms, (std::vector<std::string>{"# Log\ntuesday", "# Log\nwednesday"}));
  EXPECT_EQ(ok_text(host.call("notes|note_read", {{"noteId", note}})), "# Log\ntuesday");
  // A restore must also refresh the search index, or the restored word would not lead to the note.
  EXPECT_EQ(host.call("notes|note_search", {{"query", "tuesday"}})["ok"].dump().find(note) != std::string::npos, true);

  // A plain file where the folder goes, then no snapshot file at all.
  fs::rename(vault / "snapshots", vault / "aside");
  std::ofstream(vault / "snapshots") << "x";
  EXPECT_EQ(host.call("snapshots|snapshot_list", {{"noteId", note}}), (json{{"error", {{"kind", "NotesDirNotADirectory"}}}}));
  fs::remove(vault / "snapshots");
  // A missing folder is no error: the listing is empty and the folder is created on the way, as
  // the next check shows.
  EXPECT_EQ(host.call("snapshots|snapshot_list", {{"noteId", note}}), (json{{"ok", json::array()}}));
  EXPECT_TRUE(fs::is_directory(vault / "snapshots"));
  // Clears the empty folder the listing just made, so the one set aside can take its name back.
  fs::remove(vault / "snapshots");
  fs::rename(vault / "aside", vault / "snapshots");
  // The oldest snapshot is only 301 s old, too young to be pruned.
  EXPECT_EQ(host.call("snapshots|snapshot_prune", {{"noteId", note}}), (json{{"ok", 0}}));
  // Eight days on, the prune removes all of them.
  elapse(host, 8ull * 86'400'000, unlock);
  // Eight days are 691,200,000 ms, far beyond the idle limit, which is why the unlock request was
  // passed along. The answer counts all four files listed earlier.
  EXPECT_EQ(host.call("snapshots|snapshot_prune", {{"noteId", note}}), (json{{"ok", 4}}));
  EXPECT_TRUE(snapshot_files(vault, note).empty());
  // With the old captures gone, the next save keeps one again, giving the deletion below a file to
  // purge.
  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Log\nlast"}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(snapshot_files(vault, note).size(), 1u);
  ASSERT_EQ(host.call("notes|note_delete", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(snapshot_files(vault, note).empty());
  EXPECT_NE(headless_test::read_log(root_).find("purged note snapshots on delete"), std::string::npos);
  // Listing a deleted note gives an empty list rather than an error, because the id is still well
  // formed.
  EXPECT_EQ(host.call("snapshots|snapshot_list", {{"noteId", note}}), (json{{"ok", json::array()}}));
}

// The npm implementation makes a document of several authors (one of them
// with a label on this device, one of 16 zero bytes, one of 2 bytes, one
// change dated before 1970); sealed as a note, its listing and previews
// must be what that implementation reads.
TEST_F(SnapshotsHost, CrdtHistoryMatchesTheNpmImplementation) {
  const fs::path doc = root_ / "doc.bin", expected_file = root_ / "expected.json";
  const std::string cmd = "sh " + std::string(ZUVO_SOURCE_DIR) + "/tests/oracles/run " + ZUVO_SOURCE_DIR +
                          "/tests/oracles/crdt @automerge/automerge snapshot_history.mjs " + doc.string() + " " +
                          expected_file.string() + " > " + (root_ / "oracle.log").string() + " 2>&1";
  // `std::system` returns a wait status, not an exit code, so it has to be unpacked before it is
  // compared. Exit code 77 means the oracle could not run here and turns into a skip with its log
  // as the reason; any other non-zero code fails the test.
  const int status = std::system(cmd.c_str());
  std::ifstream log_file(root_ / "oracle.log");
  const std::string oracle_log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << oracle_log;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << oracle_log;
  std::ifstream ef(expected_file);
  const json expected = json::parse(ef);
  std::ifstream df(doc, std::ios::binary);
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration. The file is opened as binary because the document must reach the sealing step
  // byte for byte.
  const Bytes document((std::istreambuf_iterator<char>(df)), std::istreambuf_iterator<char>());

  const std::string id = vault_id_to_string(*new_uuid_v7());
  auto written = write_vault(Gen::ZUV5, "pw");
  const fs::path vault = headless_test::add_vault(root_, id, written);
  Prefs prefs = prefs::default_prefs();
  // Gives one of the document's authors a label, keyed by the author's full 32-digit id. It is the
  // only one expected to be listed with a name.
  prefs.device_names["fedcba9876543210fedcba9876543210"] = "Tablet";
  KeyTier tier{KeyTier::Kind::Owner, written.root_key.copy()};
  // The preferences are sealed under a subkey derived from the vault's root key and tied to the
  // vault id taken from its meta file. All of these must belong to the vault written above for the
  // host to open them.
  Key32 subkey = singleton_subkey(tier, true, subkey_label::kPreferences);
  auto sealed_prefs = prefs::seal_prefs_blob(true, subkey.span(), parse_vault_meta(written.meta)->vault_id, prefs);
  ASSERT_TRUE(sealed_prefs);
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the host starts.
  std::ofstream(vault / "vault.prefs", std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed_prefs->data()), std::streamsize(sealed_prefs->size()));
  const notes::NoteId note_id = notes::new_note_id();
  const std::string note = notes::note_id_text(note_id);
  // The document is sealed for this very note id, so the file name below must carry the same id.
  auto sealed = notes::seal_note_blob(written.items_key.span(), written.items_key_id.bytes, note_id, document);
  ASSERT_TRUE(sealed);
  fs::create_directories(vault / "notes");
  std::ofstream(vault / "notes" / (note + ".zuv"), std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));

  // No manual clock here: the times compared come from the document's changes.
  HeadlessProcess host(root_);
  ASSERT_TRUE(host.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}}).contains("ok"));
  json listed = host.call("snapshots|snapshot_list", {{"noteId", note}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // The expected listing is built in the oracle's order. Arrays compare element by element, and
  // `ordered_json` objects compare in key order too, so the keys below must be added in the order
  // the host writes them.
  json want = json::array();
  for (const auto& c : expected) {
    const std::string actor = c["actor"];
    json author = {{"kind", "Unknown"}};
    if (actor == "fedcba9876543210fedcba9876543210") author = {{"kind", "Device"}, {"name", "Tablet"}, {"code", "fedcba"}};
    else if (actor.size() == 32 && actor != std::string(32, '0')) author = {{"kind", "Device"}, {"name", nullptr}, {"code", actor.substr(0, 6)}};
    const int64_t time = c["time"];
    // A time before 1970 is negative and is expected to be listed as 0.
    want.push_back({{"snapshot_uuid", c["hash"]}, {"captured_at_ms", time < 0 ? 0 : time}, {"size_bytes", c["size"]},
                    {"resolved_author", author}});
  }
  EXPECT_EQ(listed["ok"], want);
  // Every change is previewed, not just the latest, so the text is compared at each point of the
  // history.
  for (const auto& c : expected)
    EXPECT_EQ(ok_text(host.call("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", c["hash"]}})),
              c["text"].get<std::string>())
        << c["hash"];
  // Restoring the oldest change writes its text as a new change.
  ASSERT_EQ(host.call("snapshots|snapshot_restore", {{"noteId", note}, {"snapshotUuid", expected.back()["hash"]}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(ok_text(host.call("notes|note_read", {{"noteId", note}})), expected.back()["text"].get<std::string>());
  // The restore adds to the history and removes nothing, so the list grows by exactly one.
  EXPECT_EQ(host.call("snapshots|snapshot_list", {{"noteId", note}})["ok"].size(), expected.size() + 1);
}

}  // namespace
}  // namespace zuvo::unlock_test
