// Backup export and restore through zuvo_headless on a vault made by the
// creation commands: a fresh data folder gets a byte-identical vault without
// the device-local files, which unlocks with its password; collisions,
// salvage, the container cross-read by an independent reader and writer,
// and no note text on disk in clear.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "desktop/headless_driver.h"
#include "format/backup_container.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::headless_test::HeadlessProcess;

const std::string kPassword = "backup password 1";
// Version ids for the snapshot files that make_vault lays down by hand. The two differ so that
// each snapshot has its own name; kSnapA also serves as the name of the placeholder note in the
// last test.
const std::string kSnapA = "01900000-0000-7000-8000-000000000001";
const std::string kSnapB = "01900000-0000-7000-8000-000000000002";

// Binary mode keeps the bytes exact, zero bytes included, which the searches and the patching of
// containers below need. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The result is the raw wait status, not the exit code: a command that exits with 1 gives 256 on
// Linux. Compare it only with 0. Callers put paths in single quotes because the backup's name
// holds spaces.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string python_reader() { return std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/backup/zub1.py"; }

// Every regular file below `dir`, as names relative to it.
std::set<std::string> files_below(const fs::path& dir) {
  // Names are relative, so two copies of a vault under different ids give equal sets. Folders are
  // not entered in the set, so an empty folder left behind does not show in a comparison; a
  // missing `dir` throws.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// The files of a vault folder that a backup carries (derived indices and
// device-local files stay behind).
std::set<std::string> backed_up_files(const fs::path& dir) {
  // The choice is left to the program's own classify_backup_entry, so the expected names follow
  // its rule. The export test therefore also checks that certain names are in the set and that the
  // quick-unlock file is not restored.
  std::set<std::string> out;
  for (const auto& name : files_below(dir))
    if (zuvo::backup::classify_backup_entry(name)) out.insert(name);
  return out;
}

// Reads stdout of a command.
std::string capture(const std::string& cmd) {
  std::string out;
  // The exit status is dropped and a command that cannot start gives an empty string. For the
  // reader's listing that still fails the test, as json::parse throws on empty text.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Works with two separate data roots: src_ holds the vault that is backed up and dst_ starts
// without one, so a restore there can take nothing from the source but the container. Containers
// go to out_, which lies in src_ but beside its "data" folder, since a destination inside the
// vaults is refused.
class BackupRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* r : {&src_, &dst_}) {
      *r = zuvo::headless_test::make_root("backup");
      ASSERT_FALSE(r->empty());
    }
    out_ = src_ / "out";
    fs::create_directories(out_);
  }
  void TearDown() override {
    for (auto* r : {&src_, &dst_}) fs::remove_all(*r);
  }
  static fs::path vaults(const fs::path& root) { return root / "data" / "quvant.desktop" / "vaults"; }

  // A vault with three notes, two attachments, two snapshot files and a
  // quick-unlock PIN, made through the program; answers its id.
  std::string make_vault(HeadlessProcess& p) {
    // begin hands out a session token and commit turns it into a vault and its id. The checks here
    // are EXPECT because the ASSERT macros cannot be used in a function that returns a value; if
    // commit fails, reading the id as a string throws instead.
    json ticket = p.call("vault-creation|begin", {{"password", kPassword}});
    EXPECT_TRUE(ticket.contains("ok")) << ticket.dump();
    json committed = p.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
    EXPECT_TRUE(committed.contains("ok")) << committed.dump();
    const std::string id = committed["ok"];
    EXPECT_EQ(p.call("vault-unlock|unlock", {{"vaultId", id}, {"password", kPassword}}), (json{{"ok", nullptr}}));
    // notes_ is filled in the order of texts_, so notes_[i] is the id of texts_[i]. The check
    // after the restore pairs them by that index.
    for (const auto& text : texts_) {
      json made = p.call("notes|note_create", {{"plaintext", text}});
      EXPECT_TRUE(made.contains("ok")) << made.dump();
      notes_.push_back(made["ok"]);
    }
    // The two imports take the two forms of source, a list of byte values and base64 text. 4000
    // letters Q are valid base64, 4 letters to 3 bytes, so the second attachment has 3000 bytes.
    // Their contents differ, and the export has to count two attachments.
    json bytes = json::array();
    for (unsigned char c : std::string("GIF89a lighthouse picture")) bytes.push_back(c);
    EXPECT_TRUE(p.call("attachments|attachment_import",
                       {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", "pic.gif"}}}})
                    .contains("ok"));
    EXPECT_TRUE(p.call("attachments|attachment_import",
                       {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", std::string(4000, 'Q')}}}})
                    .contains("ok"));
    // Setting a PIN leaves vault.quickunlock in the vault folder, the device-local file that a
    // backup must not carry.
    EXPECT_EQ(p.call("quick-unlock|quick_unlock_setup_pin", {{"pin", "246810"}}), (json{{"ok", nullptr}}));
    const fs::path dir = vaults(src_) / id;
    // A snapshot is a sealed note file under the name note id, two underscores, snapshot id.
    // Copies of real notes will do, as the tests only count and compare them. The third note gets
    // none, so notes (3) and snapshots (2) cannot be mixed up unseen.
    fs::create_directories(dir / "snapshots");
    fs::copy_file(dir / "notes" / (notes_[0] + ".zuv"), dir / "snapshots" / (notes_[0] + "__" + kSnapA + ".zuv"));
    fs::copy_file(dir / "notes" / (notes_[1] + ".zuv"), dir / "snapshots" / (notes_[1] + "__" + kSnapB + ".zuv"));
    return id;
  }

  fs::path src_, dst_, out_;
  // Each text is a heading and one more line. The tests search for what follows the first line
  // break, such as "tidal chart annex", both to prove it is absent from the disk and to find it in
  // a note read back.
  std::vector<std::string> texts_ = {"# Harbour\nlighthouse keeper rota", "# Tides\ntidal chart annex",
                                     "# Stores\nlamp oil and wicks"};
  std::vector<std::string> notes_;
};

// The steps build on one another: p makes and exports the vault, then q restores the same
// container into dst_ again and again. new_id is the folder the later clashes name, and `listing`
// supplies the sizes for finding the byte to flip.
TEST_F(BackupRoundTrip, ExportRestoreUnlockCollideAndSalvage) {
  // The same name must come back from backup_default_filename for day 31 of month 1 at 9:30, so
  // month and hour are padded to two digits.
  const fs::path backup = out_ / "Zuvo backup 2026-01-31 0930.zuvo-backup";
  std::string id;
  {
    HeadlessProcess p(src_, {}, {}, true);
    id = make_vault(p);
    EXPECT_EQ(p.call("backup|backup_default_filename",
                     {{"year", 2026}, {"month", 1}, {"day", 31}, {"hour", 9}, {"minute", 30}}),
              (json{{"ok", backup.filename().string()}}));
    // The vault as it stands when backed up (the export then records its
    // time in the preferences).
    ASSERT_EQ(sh("cp -a '" + (vaults(src_) / id).string() + "' '" + (src_ / "as-backed-up").string() + "'"), 0);
    // Takes away the events gathered while the vault was made, so that the progress check further
    // down sees those of the export.
    p.take_line_events();
    json counts = p.call("backup|vault_export_backup", {{"vaultId", id}, {"destination", backup.string()}});
    ASSERT_TRUE(counts.contains("ok")) << counts.dump();
    const json& c = counts["ok"];
    EXPECT_EQ(c["notes"], 3);
    EXPECT_EQ(c["snapshots"], 2);
    EXPECT_EQ(c["attachments"], 2);
    EXPECT_EQ(c["prefs_included"], true);
    EXPECT_EQ(c.begin().key(), "members");

    // Progress in order: copy 1..n, blobs 1..2, verify 1..n.
    p.events();
    // Whole lists are compared, so a step that is missing, repeated or out of order fails. With 9
    // members and the 2 attachments, for example, 9 + 2 + 9 = 20 pairs are expected. The key
    // checks on the answer and on the events work because ordered_json keeps the order in which
    // keys arrive.
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& e : p.take_line_events())
      if (e["event"] == "backup://progress") {
        EXPECT_EQ(std::prev(e["payload"].end()).key(), "phase");
        seen.emplace_back(e["payload"]["phase"], e["payload"]["done"]);
      }
    const int n = c["members"];
    std::vector<std::pair<std::string, int>> expected;
    for (int i = 1; i <= n; ++i) expected.emplace_back("copy", i);
    for (int i = 1; i <= 2; ++i) expected.emplace_back("blobs", i);
    for (int i = 1; i <= n; ++i) expected.emplace_back("verify", i);
    EXPECT_EQ(seen, expected);

    // The preferences now carry the time of this backup.
    json prefs = p.call("prefs|prefs_read", json::object());
    EXPECT_TRUE(prefs["ok"]["last_backup_at"].is_number()) << prefs.dump();

    // Refused destinations: inside the program's folder, no parent folder.
    EXPECT_EQ(p.call("backup|vault_export_backup",
                     {{"vaultId", id}, {"destination", (vaults(src_) / id / "vault.meta").string()}}),
              (json{{"error", {{"kind", "InvalidDestination"}}}}));
    EXPECT_EQ(p.call("backup|vault_export_backup",
                     {{"vaultId", id}, {"destination", (out_ / "missing" / "b.zuvo-backup").string()}}),
              (json{{"error", {{"kind", "InvalidDestination"}}}}));
    EXPECT_EQ(p.call("backup|vault_export_backup", {{"vaultId", "01890A5D-AC96-774B-BCCE-B302099A8057"},
                                                    {"destination", backup.string()}}),
              (json{{"error", {{"kind", "VaultNotFound"}}}}));
  }
  const fs::path source_dir = src_ / "as-backed-up";
  // Without this file in the source, its absence from the restored folder would prove nothing.
  ASSERT_TRUE(fs::exists(source_dir / "vault.quickunlock"));
  for (const auto& e : fs::directory_iterator(out_)) EXPECT_EQ(e.path(), backup) << "left over: " << e.path();

  // The independent reader agrees, and sees no device-local file.
  json listing = json::parse(capture("python3 " + python_reader() + " read '" + backup.string() + "'"));
  ASSERT_TRUE(listing.contains("entries")) << listing.dump();
  std::set<std::string> names;
  for (const auto& e : listing["entries"]) names.insert(e[0].get<std::string>());
  const std::set<std::string> expected_names = backed_up_files(source_dir);
  // Keeps the comparison below from passing on two empty or nearly empty sets.
  EXPECT_TRUE(expected_names.count("vault.meta") && expected_names.count("vault.attachments"));
  EXPECT_EQ(names, expected_names);

  // No note text in clear in the container.
  for (const auto& t : texts_) EXPECT_EQ(slurp(backup).find(t.substr(t.find('\n') + 1)), std::string::npos);

  HeadlessProcess q(dst_, {}, {}, true);
  json restored = q.call("backup|vault_restore_backup", {{"source", backup.string()}});
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  const std::string new_id = restored["ok"]["vault_id"];
  // The restored folder gets an id of its own. The clash found later is reported under new_id, so
  // it cannot come from a folder named like the original vault.
  EXPECT_NE(new_id, id);
  EXPECT_EQ(restored["ok"]["collided_vault_id"], nullptr);
  EXPECT_EQ(restored["ok"]["skipped"], json::array());
  EXPECT_EQ(restored["ok"]["notes"], 3);
  const fs::path restored_dir = vaults(dst_) / new_id;
  EXPECT_EQ(files_below(restored_dir), expected_names);
  for (const auto& name : expected_names)
    EXPECT_EQ(sh("cmp -s '" + (source_dir / name).string() + "' '" + (restored_dir / name).string() + "'"), 0)
        << name;
  EXPECT_FALSE(fs::exists(restored_dir / "vault.quickunlock"));
  for (const auto& e : fs::recursive_directory_iterator(restored_dir)) {
    if (!e.is_regular_file()) continue;
    for (const auto& t : texts_) EXPECT_EQ(slurp(e.path()).find(t.substr(t.find('\n') + 1)), std::string::npos);
  }

  // Unlocking comes after the byte comparison, because a vault in use can write files, such as its
  // search index, that the backup does not have.
  EXPECT_EQ(q.call("vault-unlock|unlock", {{"vaultId", new_id}, {"password", kPassword}}), (json{{"ok", nullptr}}));
  for (size_t i = 0; i < notes_.size(); ++i) {
    json note = q.call("notes|note_read", {{"noteId", notes_[i]}});
    ASSERT_TRUE(note.contains("ok")) << note.dump();
    EXPECT_NE(note.dump().find(texts_[i].substr(texts_[i].find('\n') + 1)), std::string::npos) << note.dump();
  }

  // Again: the vault is here already; keep-both then adds a second copy.
  EXPECT_EQ(q.call("backup|vault_restore_backup", {{"source", backup.string()}}),
            (json{{"error", {{"kind", "VaultAlreadyExists"}, {"detail", {{"vault_id", new_id}}}}}}));
  json both = q.call("backup|vault_restore_backup",
                     {{"source", backup.string()}, {"options", {{"on_collision", "keep-both"}}}});
  ASSERT_TRUE(both.contains("ok")) << both.dump();
  EXPECT_EQ(both["ok"]["collided_vault_id"], new_id);
  EXPECT_NE(both["ok"]["vault_id"], new_id);
  EXPECT_TRUE(fs::exists(restored_dir / "vault.meta"));

  // Several folders carry the vault's id now: the one named is the first of
  // the vault listing, in id order, whatever order the folder gives them.
  std::vector<fs::path> copies;
  // A folder with nothing but a copy of vault.meta already counts as this vault. One digit after
  // eleven zeros keeps the last group of the id at 12 characters, hence at most nine copies; the
  // one ending in 1 sorts first and must be the one named.
  for (int i = 1; i <= 9; ++i) {
    copies.push_back(vaults(dst_) / ("00000000-0000-7000-8000-00000000000" + std::to_string(i)));
    fs::create_directories(copies.back());
    fs::copy_file(restored_dir / "vault.meta", copies.back() / "vault.meta");
  }
  EXPECT_EQ(q.call("backup|vault_restore_backup", {{"source", backup.string()}}),
            (json{{"error",
                   {{"kind", "VaultAlreadyExists"}, {"detail", {{"vault_id", "00000000-0000-7000-8000-000000000001"}}}}}}));
  for (const auto& c : copies) fs::remove_all(c);

  // One flipped byte inside a note's data: refused, or salvaged without it.
  json entries = listing["entries"];
  // Finds the middle of the first note's data: 22 bytes, then 42 plus the name's length for each
  // index entry, then the data in index order. With entries of name lengths 10 and 11 the data
  // starts at 22 + 52 + 53 = 127; if the first holds 200 bytes and the second is a note of 100,
  // the byte is 127 + 200 + 50 = 377.
  uint64_t offset = 22, index_len = 0;
  for (const auto& e : entries) index_len += 42 + e[0].get<std::string>().size();
  offset += index_len;
  std::string damaged_name;
  for (const auto& e : entries) {
    if (e[0].get<std::string>().rfind("notes/", 0) == 0) {
      damaged_name = e[0];
      offset += e[1].get<uint64_t>() / 2;
      break;
    }
    offset += e[1].get<uint64_t>();
  }
  std::string bytes = slurp(backup);
  // Flipping one bit always changes the byte and leaves every length as it was, so only a check of
  // the content can notice it.
  bytes[offset] ^= 0x01;
  const fs::path flipped = out_ / "flipped.zuvo-backup";
  std::ofstream(flipped, std::ios::binary) << bytes;
  const auto before = files_below(vaults(dst_));
  // keep-both is needed here: the vault is already in dst_, and without it the clash could be
  // answered in place of the damage.
  EXPECT_EQ(q.call("backup|vault_restore_backup",
                   {{"source", flipped.string()}, {"options", {{"on_collision", "keep-both"}}}}),
            (json{{"error", {{"kind", "DamagedBackup"}}}}));
  EXPECT_EQ(files_below(vaults(dst_)), before);
  json salvaged = q.call("backup|vault_restore_backup",
                         {{"source", flipped.string()}, {"options", {{"on_collision", "keep-both"}, {"salvage", true}}}});
  ASSERT_TRUE(salvaged.contains("ok")) << salvaged.dump();
  EXPECT_EQ(salvaged["ok"]["skipped"], json::array({damaged_name}));
  EXPECT_EQ(salvaged["ok"]["members"].get<size_t>(), entries.size() - 1);
  auto salvaged_files = files_below(vaults(dst_) / salvaged["ok"]["vault_id"].get<std::string>());
  auto without = expected_names;
  without.erase(damaged_name);
  EXPECT_EQ(salvaged_files, without);

  // Containers the program does not take.
  const fs::path future = out_ / "future.zuvo-backup";
  // This file has 34 bytes and the next one only the 4 of the same marker. The different errors
  // show that a file too short to be a container is not reported as a newer version.
  std::ofstream(future, std::ios::binary) << "ZUB5" + std::string(30, '\0');
  const fs::path tiny = out_ / "tiny.zuvo-backup";
  std::ofstream(tiny, std::ios::binary) << "ZUB5";
  EXPECT_EQ(q.call("backup|vault_restore_backup", {{"source", future.string()}}),
            (json{{"error", {{"kind", "FutureVersionBackup"}}}}));
  EXPECT_EQ(q.call("backup|vault_restore_backup", {{"source", tiny.string()}}),
            (json{{"error", {{"kind", "NotABackupFile"}}}}));
  EXPECT_EQ(q.call("backup|vault_restore_backup", {{"source", (out_ / "absent").string()}}),
            (json{{"error", {{"kind", "Io"}, {"detail", {{"io_error_kind", "NotFound"}}}}}}));
  EXPECT_EQ(q.call("backup|backup_cancel", json::object()), (json{{"ok", nullptr}}));
  // Looks at the folders themselves, since files_below would miss a staging folder that is empty.
  for (const auto& e : fs::directory_iterator(vaults(dst_)))
    EXPECT_NE(e.path().filename().string().rfind(".restore-staging-", 0), 0u) << e.path();
}

// The other direction: a container written by the independent writer
// restores through the program, byte for byte; names the program would
// refuse are refused with nothing written.
TEST_F(BackupRoundTrip, RestoresContainersOfTheIndependentWriter) {
  std::string id;
  {
    HeadlessProcess p(src_, {}, {}, true);
    id = make_vault(p);
  }
  const fs::path dir = vaults(src_) / id;
  std::string args;
  // Each argument is a pair of entry name and file path. Program p has ended by now, so the files
  // no longer change between this and the comparison with the restored copy.
  for (const auto& name : backed_up_files(dir)) args += " '" + name + "=" + (dir / name).string() + "'";
  const fs::path written = out_ / "python.zuvo-backup";
  ASSERT_EQ(sh("python3 " + python_reader() + " write '" + written.string() + "'" + args), 0);

  HeadlessProcess q(dst_, {}, {}, true);
  json restored = q.call("backup|vault_restore_backup", {{"source", written.string()}});
  ASSERT_TRUE(restored.contains("ok")) << restored.dump();
  const fs::path restored_dir = vaults(dst_) / restored["ok"]["vault_id"].get<std::string>();
  for (const auto& name : files_below(restored_dir))
    EXPECT_EQ(sh("cmp -s '" + (dir / name).string() + "' '" + (restored_dir / name).string() + "'"), 0) << name;
  EXPECT_EQ(q.call("vault-unlock|unlock", {{"vaultId", restored["ok"]["vault_id"]}, {"password", kPassword}}),
            (json{{"ok", nullptr}}));

  // Hand-made containers with a refused name or kind: DamagedBackup and
  // nothing below "vaults" changes.
  const std::string meta_pair = "'vault.meta=" + (dir / "vault.meta").string() + "'";
  // Writes a proper container of two entries and overwrites the first "vault.prefs" in it, which
  // is the one in the index, as the index comes before the data. A name of equal length moves
  // nothing else: "/vault.pref" fills the same 11 bytes.
  auto refused = [&](const std::string& name) {
    // The writer refuses these names itself, so patch one in: same length
    // as "vault.prefs" (11 bytes).
    const fs::path f = out_ / "refused.zuvo-backup";
    EXPECT_EQ(sh("python3 " + python_reader() + " write '" + f.string() + "' " + meta_pair + " 'vault.prefs=" +
                 (dir / "vault.prefs").string() + "'"),
              0);
    std::string bytes = slurp(f);
    const size_t at = bytes.find("vault.prefs");
    EXPECT_NE(at, std::string::npos);
    bytes.replace(at, name.size(), name);
    std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
    return f;
  };
  const auto before = files_below(vaults(dst_));
  // A step to the parent folder, an absolute path, a name of no known kind and a backslash. Each
  // must be 11 bytes long to fit the patch; in the last one the doubled backslash is a single
  // character.
  for (const std::string name : {"../vault.xx", "/vault.pref", "vault.quick", "vault\\prefs"}) {
    ASSERT_EQ(name.size(), 11u);
    EXPECT_EQ(q.call("backup|vault_restore_backup",
                     {{"source", refused(name).string()}, {"options", {{"on_collision", "keep-both"}}}}),
              (json{{"error", {{"kind", "DamagedBackup"}}}}))
        << name;
  }
  EXPECT_EQ(files_below(vaults(dst_)), before);
}

// File permissions do not apply to root: the export runs as an unprivileged
// user, over a notes folder that user may list but not search, so no entry
// of it can be looked at. The export fails instead of leaving them out.
TEST(BackupExportAsUser, ANotesFolderThatCannotBeSearchedIsIo) {
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and setpriv to run the case as another user";
  const fs::path root = zuvo::headless_test::make_root("backup-user");
  ASSERT_FALSE(root.empty());
  // The other user has to pass through the root folder to reach home and out, which chown hands
  // over below.
  fs::permissions(root, fs::perms(0755));
  const fs::path home = root / "home";
  const std::string id = "01890a5d-ac96-774b-bcce-b302099a8057";
  fs::create_directories(root / "out");
  const fs::path vault =
      zuvo::headless_test::add_vault(home, id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "pw"));
  fs::create_directories(vault / "notes");
  // The content need not be a real note: the vault is never unlocked here, and the export is to
  // fail before it reads the file.
  std::ofstream(vault / "notes" / (kSnapA + ".zuv"), std::ios::binary) << "sealed note";
  ASSERT_EQ(sh("chown -R 65534:65534 '" + home.string() + "' '" + (root / "out").string() + "'"), 0);
  // On a folder, mode 0600 lets the owner read the names but, without the execute bit, not reach
  // the entries. The mode is set last, once the note is in place.
  fs::permissions(vault / "notes", fs::perms(0600));
  const fs::path backup = root / "out" / "b.zuvo-backup";
  {
    std::ofstream in(root / "in.jsonl");
    in << json{{"cmd", "plugin:backup|vault_export_backup"},
               {"args", {{"vaultId", id}, {"destination", backup.string()}}}}
              .dump()
       << "\n";
  }
  // The shell opens the redirected files before setpriv gives up root, so input, output and log
  // can lie in a folder where the other user may not write. Clearing the groups keeps root's group
  // rights from being carried along.
  const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + home.string() +
                          " XDG_DATA_HOME=" + (home / "data").string() + " XDG_STATE_HOME=" +
                          (home / "state").string() + " XDG_RUNTIME_DIR=" + (home / "run").string() + " " +
                          ZUVO_BIN_DIR + "/zuvo_headless < " + (root / "in.jsonl").string() + " > " +
                          (root / "out.jsonl").string() + " 2>" + (root / "err.log").string();
  const int rc = sh(cmd);
  std::string line;
  {
    std::ifstream f(root / "out.jsonl");
    std::getline(f, line);
  }
  // Everything the checks need is gathered before the tree is removed, so a failing check or the
  // skip leaves nothing on disk.
  const size_t left = size_t(std::distance(fs::directory_iterator(root / "out"), fs::directory_iterator()));
  const std::string log = slurp(root / "err.log");
  fs::remove_all(root);
  // Only a failed command without any answer counts as being unable to switch user. Once an answer
  // line exists it is judged, whatever the exit status.
  if (rc != 0 && line.empty()) GTEST_SKIP() << "could not run the driver as another user";
  EXPECT_EQ(json::parse(line),
            json::parse(R"({"error":{"kind":"Io","detail":{"io_error_kind":"PermissionDenied"}}})"))
      << log;
  EXPECT_EQ(left, 0u) << "nothing at the destination, no temporary file";
}

}  // namespace
