// Import sources through zuvo_headless on vaults made by the creation
// commands: vault B (notes, attachments, dictionary words) opened beside the
// unlocked vault A with its password and with its recovery phrase, read,
// re-sealed, merged, closed, torn down by lock and expired on the clock; a
// backup of B opened and closed; every refusal record; and no plaintext of
// B in any staging or target file.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "desktop/headless_driver.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::headless_test::HeadlessProcess;

// Drives one zuvo_headless process through the life of an import source: vault B is filled and
// left locked, vault A is unlocked as the target, and B is then opened beside it and read. The
// fixture's create() and unlock() feed make_vaults(), which records the ids, B's phrase and the
// notes that the tests use afterwards. Answers are compared as whole records, and the log and the
// files on disk are searched for what the answers do not show. The steps of a test build on each
// other within the same process, so their order matters.
const std::string kPwA = "target password 1";
const std::string kPwB = "source password 2";
// The unusual words in the note and the picture serve as markers: a file that holds one of them in
// clear can be found by a plain text search.
const std::string kNoteText = "# Quay\nbollard inventory zephyrine";
const std::string kPicture = "GIF89a harbour picture quillwort";

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a search in it finds nothing.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Whether any regular file below `dir` holds `needle`.
bool any_file_holds(const fs::path& dir, const std::string& needle) {
  // With the error code a folder that is missing or cannot be opened does not throw; the answer is
  // then false, the same as for a folder without the text.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && slurp(it->path()).find(needle) != std::string::npos) return true;
  return false;
}

// A message to the driver and not a command of the program, which is why it goes out through
// send() and not call().
json advance(uint64_t ms) { return json{{"driver", "advance"}, {"ms", ms}}; }

// Whether one line of the host's log names `target` and holds every text of `parts`.
bool logged(const fs::path& log, const std::string& target, std::initializer_list<std::string> parts) {
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    // All texts have to stand on the same line; parts spread over two log entries do not count as
    // a match.
    bool all = line.find(target + ":") != std::string::npos;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

class ImportSourceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before a root is made. After a skip the test body does not run but TearDown still
    // does, with root_ empty.
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "vault creation needs a keyring";
    root_ = zuvo::headless_test::make_root("import");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { zuvo::headless_test::remove_root(root_); }
  fs::path app() const { return root_ / "data" / "quvant.desktop"; }
  fs::path vaults() const { return app() / "vaults"; }

  // A vault made by the creation commands; answers its id and phrase.
  std::pair<std::string, std::string> create(HeadlessProcess& p, const std::string& pw) {
    json ticket = p.call("vault-creation|begin", {{"password", pw}});
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(ticket.contains("ok")) << ticket.dump();
    std::string phrase;
    // Joins the words with single spaces and none at the ends, the form in which the phrase is
    // later passed as recoveryPhrase.
    for (const auto& w : ticket["ok"]["phrase"]) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
    json committed = p.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
    EXPECT_TRUE(committed.contains("ok")) << committed.dump();
    // A refused commit has no "ok" string, so get throws here and the test ends instead of going
    // on with an empty id.
    return {committed["ok"].get<std::string>(), phrase};
  }
  json unlock(HeadlessProcess& p, const std::string& id, const std::string& pw) {
    return p.call("vault-unlock|unlock", {{"vaultId", id}, {"password", pw}});
  }

  // B with two notes, two attachments of equal content and three words;
  // then A unlocked. Fills a_, b_, phrase_b_, notes_.
  void make_vaults(HeadlessProcess& p) {
    // B has to be filled before A is unlocked: the note, attachment and dictionary commands name
    // no vault and work on the active one.
    auto [b, phrase] = create(p, kPwB);
    b_ = b;
    phrase_b_ = phrase;
    ASSERT_EQ(unlock(p, b_, kPwB), (json{{"ok", nullptr}}));
    for (const auto& text : {kNoteText, std::string("# Second\nsecond note body")}) {
      json made = p.call("notes|note_create", {{"plaintext", text}});
      ASSERT_TRUE(made.contains("ok")) << made.dump();
      // Kept in the order of creation, so notes_[0] is the note with kNoteText.
      notes_.push_back(made["ok"]);
    }
    json bytes = json::array();
    // Read as unsigned char so that each byte becomes a number from 0 to 255, whatever the sign of
    // plain char.
    for (unsigned char c : kPicture) bytes.push_back(c);
    json first = p.call("attachments|attachment_import",
                        {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", "pic.gif"}}}});
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    source_attachment_ = first["ok"]["id"];
    for (const char* w : {"Zephyrine", "Quillwort", "Bollardish"})
      ASSERT_EQ(p.call("spell|add_to_personal_dictionary", {{"word", w}}), (json{{"ok", nullptr}}));
    auto [a, _] = create(p, kPwA);
    a_ = a;
    ASSERT_EQ(unlock(p, a_, kPwA), (json{{"ok", nullptr}}));
    // Everything after this takes A as the target and B as locked, so the active vault is checked
    // and not assumed.
    ASSERT_EQ(p.call("vault-unlock|vault_active_id"), (json{{"ok", a_}})) << b_;
    // Differs from B's "Zephyrine" only in its capital. The merge is expected to treat the two as
    // one word, so of B's three words only two are new to A.
    ASSERT_EQ(p.call("spell|add_to_personal_dictionary", {{"word", "zephyrine"}}), (json{{"ok", nullptr}}));
  }

  fs::path root_;
  std::string a_, b_, phrase_b_, source_attachment_;
  std::vector<std::string> notes_;
};

TEST_F(ImportSourceHost, OpenReadResealMergeCloseAndRefusals) {
  // The manual clock lets the expiry below be reached by advance messages instead of half an hour
  // of waiting.
  HeadlessProcess p(root_, {"ZUVO_TEST_CLOCK=manual"}, {}, true);
  make_vaults(p);
  const json ok_null{{"ok", nullptr}};
  // Refusals before any key is derived.
  EXPECT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", b_}, {"password", kPwB}, {"recoveryPhrase", phrase_b_}}),
            (json{{"error", {{"kind", "InvalidCredentialOrVault"}}}}));
  EXPECT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", b_}}),
            (json{{"error", {{"kind", "InvalidCredentialOrVault"}}}}));
  // The same id in capitals is not found: ids are matched by their exact spelling, not by their
  // value.
  std::string upper = b_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", upper}, {"password", kPwB}}),
            (json{{"error", {{"kind", "VaultNotFound"}}}}));
  EXPECT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", a_}, {"password", kPwA}}),
            (json{{"error", {{"kind", "VaultAlreadyUnlocked"}}}}));
  // A well-formed id without a vault gets as far as the file system, so the answer is an I/O error
  // and not VaultNotFound.
  EXPECT_EQ(p.call("importer|import_source_open",
                   {{"sourceVaultId", "01900000-0000-7000-8000-0000000000ff"}, {"password", kPwB}}),
            (json{{"error", {{"kind", "IoError"}, {"detail", {{"io_error_kind", "NotFound"}}}}}}));
  EXPECT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", b_}, {"password", "wrong password 9"}}),
            (json{{"error", {{"kind", "InvalidCredentialOrVault"}}}}));
  // None of the refused opens may have left a source behind.
  EXPECT_EQ(p.call("importer|import_source_list_notes", {{"sourceVaultId", b_}}),
            (json{{"error", {{"kind", "SessionClosed"}}}}));

  // Open with the password; list and read.
  ASSERT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", b_}, {"password", kPwB}}), ok_null);
  // A second open is refused even with the right password; it neither joins nor replaces the open
  // source.
  EXPECT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", b_}, {"password", kPwB}}),
            (json{{"error", {{"kind", "VaultOpenAsImportSource"}}}}));
  json listed = p.call("importer|import_source_list_notes", {{"sourceVaultId", b_}});
  // The listing is expected in the order of the ids. A copy is sorted because notes_[0] must
  // remain the first note made.
  std::vector<std::string> sorted = notes_;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, (json{{"ok", sorted}}));
  EXPECT_EQ(p.call("importer|import_source_read_note", {{"sourceVaultId", b_}, {"noteId", notes_[0]}}),
            (json{{"ok", kNoteText}}));
  // A is unlocked but not open as a source, and the import readers serve sources only.
  EXPECT_EQ(p.call("importer|import_source_read_note", {{"sourceVaultId", a_}, {"noteId", notes_[0]}}),
            (json{{"error", {{"kind", "SessionClosed"}}}}));
  EXPECT_EQ(p.call("importer|import_source_read_note",
                   {{"sourceVaultId", b_}, {"noteId", "01900000-0000-7000-8000-0000000000aa"}}),
            (json{{"error", {{"kind", "NoteNotFound"}}}}));
  EXPECT_EQ(p.call("importer|import_source_read_note", {{"sourceVaultId", b_}, {"noteId", "not-a-note"}}),
            (json{{"error", {{"kind", "InvalidNoteId"}}}}));

  // Re-seal: a target id of A's own, the second time deduplicated.
  json first = p.call("importer|import_source_reseal_attachment",
                      {{"sourceVaultId", b_}, {"attachmentId", source_attachment_}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["deduplicated"], false);
  // The id in A must differ from the one in B although the content is the same, so callers have to
  // use the returned id and cannot carry the old one over.
  const std::string target_id = first["ok"]["target_id"];
  EXPECT_NE(target_id, source_attachment_);
  EXPECT_EQ(p.call("importer|import_source_reseal_attachment",
                   {{"sourceVaultId", b_}, {"attachmentId", source_attachment_}}),
            (json{{"ok", {{"target_id", target_id}, {"deduplicated", true}}}}));
  EXPECT_TRUE(fs::exists(vaults() / a_ / "attachments" / target_id));
  // Both ids are 64 characters long. Capital A is refused as malformed, while small a is well
  // formed and merely absent, hence the two error kinds.
  EXPECT_EQ(p.call("importer|import_source_reseal_attachment",
                   {{"sourceVaultId", b_}, {"attachmentId", std::string(64, 'A')}}),
            (json{{"error", {{"kind", "InvalidAttachmentId"}}}}));
  EXPECT_EQ(p.call("importer|import_source_reseal_attachment",
                   {{"sourceVaultId", b_}, {"attachmentId", std::string(64, 'a')}}),
            (json{{"error", {{"kind", "NotFound"}}}}));

  // Dictionary: "zephyrine" is known to A already; a repeat adds nothing.
  EXPECT_EQ(p.call("importer|import_source_merge_dictionary", {{"sourceVaultId", b_}}),
            (json{{"ok", {{"added", 2}, {"read", 3}}}}));
  EXPECT_EQ(p.call("importer|import_source_merge_dictionary", {{"sourceVaultId", b_}}),
            (json{{"ok", {{"added", 0}, {"read", 3}}}}));
  // Quillwort was added to B only, so A can know it only from the merge; no language is passed.
  json checked = p.call("spell|spell_check", {{"words", {"Quillwort"}}, {"langs", json::array()}});
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
  EXPECT_EQ(checked["ok"][0]["misspelled"], false);

  // Close; the readers answer SessionClosed; open again with the phrase.
  EXPECT_EQ(p.call("importer|import_source_close", {{"sourceVaultId", b_}}), ok_null);
  // Closing answers ok for an id that is no vault and for one that is no source. The slot check
  // below shows that closing A's id did not lock A.
  EXPECT_EQ(p.call("importer|import_source_close", {{"sourceVaultId", "junk"}}), ok_null);
  EXPECT_EQ(p.call("importer|import_source_close", {{"sourceVaultId", a_}}), ok_null);
  EXPECT_EQ(p.call("vault-unlock|vault_slot_kind", {{"vaultId", a_}})["ok"], "Unlocked");
  EXPECT_EQ(p.call("importer|import_source_merge_dictionary", {{"sourceVaultId", b_}}),
            (json{{"error", {{"kind", "SessionClosed"}}}}));
  ASSERT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", b_}, {"recoveryPhrase", phrase_b_}}), ok_null);
  EXPECT_EQ(p.call("importer|import_source_read_note", {{"sourceVaultId", b_}, {"noteId", notes_[0]}}),
            (json{{"ok", kNoteText}}));

  // Expiry on the clock, while the import hold keeps A from its idle lock:
  // just under 30 minutes the source stays, then it goes.
  auto held_advance = [&](uint64_t ms) {
    ASSERT_EQ(p.call("importer|import_set_hold", {{"active", true}}), ok_null);
    ASSERT_TRUE(p.send(advance(ms)).contains("ok"));
  };
  // 59 steps of 30 s and one of 20 s make 1790 s, 29 min 50 s after the open with the phrase. The
  // 15 s that follow make 1805 s, 5 s past the half hour.
  for (int i = 0; i < 59; ++i) held_advance(30'000);
  held_advance(20'000);
  EXPECT_EQ(p.call("vault-unlock|vault_slot_kind", {{"vaultId", b_}})["ok"], "ImportSource");
  held_advance(15'000);
  // With A still unlocked, the source has gone by its own expiry and not because a lock tore it
  // down.
  EXPECT_EQ(p.call("vault-unlock|vault_slot_kind", {{"vaultId", a_}})["ok"], "Unlocked");
  EXPECT_EQ(p.call("vault-unlock|vault_slot_kind", {{"vaultId", b_}})["ok"], "Empty");
  EXPECT_EQ(p.call("importer|import_source_list_notes", {{"sourceVaultId", b_}}),
            (json{{"error", {{"kind", "SessionClosed"}}}}));

  // A lock tears an open source down; with nothing unlocked an open refuses.
  ASSERT_EQ(unlock(p, a_, kPwA), (json{{"error", {{"kind", "VaultAlreadyUnlocked"}}}}));
  ASSERT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", b_}, {"password", kPwB}}), ok_null);
  ASSERT_EQ(p.call("vault-unlock|lock"), ok_null);
  EXPECT_EQ(p.call("vault-unlock|vault_slot_kind", {{"vaultId", b_}})["ok"], "Empty");
  // The password is right and B is free again; what is missing is an unlocked vault to import
  // into.
  EXPECT_EQ(p.call("importer|import_source_open", {{"sourceVaultId", b_}, {"password", kPwB}}),
            (json{{"error", {{"kind", "NoActiveVaultToImportInto"}}}}));
  EXPECT_EQ(p.finish(), 0);

  // Read after the process has ended, so that the entries of its shutdown are in the file too.
  // Teardown and expiry each have their own event, and both happened above.
  const std::string log = zuvo::headless_test::read_log(root_);
  EXPECT_NE(log.find("import_sources_closed_on_teardown"), std::string::npos);
  EXPECT_NE(log.find("import_source_expired"), std::string::npos);
  // Nothing of B stands in clear in A's folder.
  for (const std::string& secret : {std::string("zephyrine inventory"), std::string("quillwort"),
                                    std::string("Bollardish")})
    EXPECT_FALSE(any_file_holds(vaults() / a_, secret)) << secret;
}

TEST_F(ImportSourceHost, BackupOpensAsSourceAndClosesWithoutStaging) {
  HeadlessProcess p(root_, {}, {}, true);
  make_vaults(p);
  // Lies beside the program's data folder, so it cannot show up in the staging checks, and goes
  // with the root at the end.
  const fs::path backup = root_ / "b.zuvo-backup";
  json exported = p.call("backup|vault_export_backup", {{"vaultId", b_}, {"destination", backup.string()}});
  ASSERT_TRUE(exported.contains("ok")) << exported.dump();
  // The backup commands spell their error kinds in lower case with underscores, unlike
  // import_source_open, and put io_error_kind beside the kind instead of under a detail.
  EXPECT_EQ(p.call("importer|import_source_open_backup",
                   {{"backupPath", backup.string()}, {"password", kPwB}, {"recoveryPhrase", phrase_b_}}),
            (json{{"error", {{"kind", "invalid_credential_or_vault"}}}}));
  // The credentials are counted before anything is staged, so this refusal does not even create
  // the folder.
  EXPECT_FALSE(fs::exists(app() / "import-staging"));
  EXPECT_EQ(p.call("importer|import_source_open_backup", {{"backupPath", (root_ / "none").string()}, {"password", kPwB}}),
            (json{{"error", {{"kind", "io"}, {"io_error_kind", "NotFound"}}}}));
  json opened = p.call("importer|import_source_open_backup", {{"backupPath", backup.string()}, {"password", kPwB}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  // The open answers a new id of 36 characters, the length of a UUID in text. It stands for the
  // source in the calls below and names its staging folder; B's own id does not.
  const std::string source = opened["ok"];
  EXPECT_EQ(source.size(), 36u);
  EXPECT_NE(source, b_);
  EXPECT_TRUE(logged(root_ / "err.log", "zuvo_desktop_lib::plugins::importer::backup_source",
                     {"a backup was opened for reading", "event=\"import_source_backup_opened\""}));
  const fs::path staging = app() / "import-staging" / source;
  EXPECT_TRUE(fs::is_directory(staging));
  // The mask keeps the nine read, write and execute bits, which must come to 0700: nobody but the
  // owner may enter the staged copy.
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(p.call("importer|import_source_open_backup", {{"backupPath", backup.string()}, {"password", kPwB}}),
            (json{{"error", {{"kind", "vault_open_as_import_source"}}}}));
  // Note ids survive the export, so the id from B finds the same note in the backup.
  EXPECT_EQ(p.call("importer|import_source_read_note", {{"sourceVaultId", source}, {"noteId", notes_[0]}}),
            (json{{"ok", kNoteText}}));
  json resealed = p.call("importer|import_source_reseal_attachment",
                         {{"sourceVaultId", source}, {"attachmentId", source_attachment_}});
  ASSERT_TRUE(resealed.contains("ok")) << resealed.dump();
  // Nothing was decrypted into staging.
  EXPECT_FALSE(any_file_holds(staging, "zephyrine"));
  EXPECT_FALSE(any_file_holds(staging, "quillwort"));
  std::string upper = source;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Unlike import_source_close, this close refuses an id it does not recognise, and the exact
  // spelling still has to work afterwards.
  EXPECT_EQ(p.call("importer|import_source_close_backup", {{"sourceVaultId", upper}}),
            (json{{"error", {{"kind", "vault_open_failed"}}}}));
  EXPECT_EQ(p.call("importer|import_source_close_backup", {{"sourceVaultId", source}}), (json{{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(staging));
  // The shared parent folder stays and must be empty; is_empty would throw if it were gone.
  EXPECT_TRUE(fs::is_empty(app() / "import-staging"));
  EXPECT_EQ(p.call("vault-unlock|vault_slot_kind", {{"vaultId", source}})["ok"], "Empty");
  EXPECT_EQ(p.finish(), 0);
}

// The readers' refusals are logged under the import source's own target,
// before any vault is looked at.
TEST(ImportSourceReadLog, RefusedReadsAreLoggedUnderTheImportSourceTarget) {
  // No vault is created here, so the test stands outside the fixture and also runs where no
  // keyring is available.
  const fs::path root = zuvo::headless_test::make_root("import-log");
  ASSERT_FALSE(root.empty());
  {
    // The entries are written at debug level, so the filter raises just this target to debug.
    // NO_COLOR keeps colour codes from splitting the texts searched for. The block ends the
    // process before its log is read.
    HeadlessProcess p(root, {"NO_COLOR=1", "ZUVO_LOG=info,zuvo_core::plugins::vault_unlock::import_source=debug"});
    const std::string source = "01890a5d-ac96-774b-bcce-b302099a8057";
    // The id is a valid UUID apart from its capitals, so the strict parse fails on a character.
    // The next call uses small letters, passes the parse and reaches the slot check.
    EXPECT_EQ(p.call("importer|import_source_read_note",
                     {{"sourceVaultId", source}, {"noteId", "01890A5D-AC96-774B-BCCE-B302099A8057"}}),
              (json{{"error", {{"kind", "InvalidNoteId"}}}}));
    EXPECT_EQ(p.call("importer|import_source_read_note",
                     {{"sourceVaultId", source}, {"noteId", "01890a5d-ac96-774b-bcce-b302099a8058"}}),
              (json{{"error", {{"kind", "SessionClosed"}}}}));
    EXPECT_EQ(p.finish(), 0);
  }
  const std::string target = "zuvo_core::plugins::vault_unlock::import_source";
  EXPECT_TRUE(logged(root / "err.log", target,
                     {"DEBUG", "import source read: note_id strict-parse failed", "stage=\"InvalidChar\""}))
      << slurp(root / "err.log");
  // The quotation marks belong to the text searched for: the log writes these fields as
  // name="value".
  EXPECT_TRUE(logged(root / "err.log", target,
                     {"DEBUG", "import source read rejected: no import slot for that vault", "stage=\"slot_check\"",
                      "outcome=\"session_closed\""}));
  zuvo::headless_test::remove_root(root);
}

}  // namespace
