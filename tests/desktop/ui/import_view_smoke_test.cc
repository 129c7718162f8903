// The import view in the real window beyond a vault source: a backup opened
// as the source, a note of it imported with its attachment re-sealed, its
// dictionary merged, the source closed without staging left; and a folder of
// plain files browsed and imported from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// Builds a second vault with an attachment, two notes and two dictionary words, exports it as a
// backup, and lays out a folder of plain files. import_view.js then imports from both sources into
// the page's own vault through the real window. The checks cover the messages and dialogs first,
// then the resulting notes, where the attachment must have moved to a new id. Everything lives
// below page.root, so removing that folder at the end clears the source vault, the backup and the
// files together.
TEST(ImportViewSmoke, BackupSourceDictionaryAndPlainFiles) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto page = wt::page_vault_with_note("ui-import-view", "# Mooring plan\nberth seven");
  ASSERT_FALSE(page.note_id.empty());
  const std::string source = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  // Another seed: other keys, so the attachment gets another id here.
  ht::add_vault(page.root, source,
                zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "source password",
                                               zuvo::unlock_test::smallest_kdf(), 7));
  const std::string picture = "GIF89a harbour picture";
  json bytes = json::array();
  for (unsigned char c : picture) bytes.push_back(c);
  const fs::path backup = page.root / "harbour.zuvo-backup";
  const auto unlock_source = ht::call("vault-unlock|unlock", {{"vaultId", source}, {"password", "source password"}});
  // The attachment is stored in a batch of its own because the note text below has to contain its
  // id.
  auto stored = ht::run_calls(page.root, {unlock_source, ht::call("attachments|attachment_import",
                                                                  {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", "pic.gif"}}}})});
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_TRUE(stored[1].contains("ok")) << stored[1].dump();
  const std::string attachment = stored[1]["ok"]["id"];
  const std::string note_text = "---\ntitle: Harbour plan\nfolder: Port\ntags: [sea]\n---\nBerth seven.\n\n![[att:" +
                                attachment + "]]\n";
  // The backup is the last call so that it holds both notes and both words. With the unlock at
  // index 0, the six answers put the note ids at 1 and 2.
  auto made = ht::run_calls(page.root, {unlock_source, ht::call("notes|note_create", {{"plaintext", note_text}}),
                                        ht::call("notes|note_create", {{"plaintext", "# Left behind\nnot picked"}}),
                                        ht::call("spell|add_to_personal_dictionary", {{"word", "Quillwort"}}),
                                        ht::call("spell|add_to_personal_dictionary", {{"word", "Bollardish"}}),
                                        ht::call("backup|vault_export_backup",
                                                 {{"vaultId", source}, {"destination", backup.string()}})});
  ASSERT_EQ(made.size(), 6u);
  for (const auto& m : made) ASSERT_TRUE(m.contains("ok")) << json(made).dump();
  const std::string picked = made[1]["ok"], left = made[2]["ok"];

  const fs::path files = page.root / "files";
  fs::create_directories(files / "sub");
  fs::create_directories(page.root / "outside");
  std::ofstream(files / "top.md") << "# Top file\nfirst words\n";
  std::ofstream(files / "sub" / "deep.txt") << "deep words\n";
  // A file that is not text must be listed without an import button.
  std::ofstream(files / "picture.bin") << "binary";
  // A link leading out of the chosen folder: the view may list "away" but must offer no way to
  // open it, which the button check below confirms.
  fs::create_directory_symlink(page.root / "outside", files / "away");

  // The script gets the backup's path and the source password but not the source vault's id, so
  // the source is opened from the backup file.
  const std::string params = page.params + " const SOURCE_NOTE = " + json(picked).dump() +
                             ", SOURCE_PASSWORD = 'source password', BACKUP = " + json(backup.string()).dump() +
                             ", FILES = " + json(files.string()).dump() + ";";
  auto run = wt::run_window(page.root, "import_view.js", params, wt::shots_dir("import-view"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << wt::read_text(page.root / "window.err.log");
  const json& s = run.probe["steps"];

  EXPECT_TRUE(s["refused"].get<std::string>().starts_with("The source did not open")) << s["refused"];
  EXPECT_TRUE(s["secretCleared"].get<bool>());
  // The view lists notes in id order, while the ids here are in creation order, so they are sorted
  // before comparing.
  std::vector<std::string> both{picked, left};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(s["listed"], json(both));
  // The source holds two notes and one is picked; "Left behind" must stay out, which the count of
  // four notes below also depends on.
  EXPECT_EQ(s["imported"], "Imported 1 notes.");
  EXPECT_EQ(s["merged"], "Added 2 of 2 dictionary words.");
  // A second merge finds both words already present and adds none, so repeating it makes no
  // duplicates.
  EXPECT_EQ(s["mergedAgain"], "Added 0 of 2 dictionary words.");
  EXPECT_EQ(s["closed"], "Source closed.");
  EXPECT_EQ(s["listAfterClose"], 0);
  // The staging folder may be missing or empty after closing. The exists test comes first because
  // is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(page.root / "data" / "quvant.desktop" / "import-staging") &&
               !fs::is_empty(page.root / "data" / "quvant.desktop" / "import-staging"));

  // The folder: folders open, text files import, the rest is only listed.
  const json buttons = s["buttons"];
  EXPECT_EQ(buttons, (json{{"away", json::array()}, {"picture.bin", json::array()}, {"sub/", {"Open"}}, {"top.md", {"Import"}}}))
      << buttons.dump();
  EXPECT_EQ(s["subEntries"], json::array({"deep.txt"}));
  EXPECT_EQ(s["top"], "Imported top.md.");
  EXPECT_EQ(s["deep"], "Imported deep.txt.");
  const json& d = s["dialogs"];
  ASSERT_EQ(d.size(), 3u) << d.dump();
  EXPECT_EQ(d[0]["args"]["options"]["filters"][0]["extensions"], json::array({"zuvo-backup"}));
  EXPECT_EQ(d[2]["args"]["options"]["directory"], true);

  // The vault's notes: its own, the one from the backup with its front
  // matter kept and the attachment under an id of this vault, and the two
  // plain files.
  const json& texts = s["texts"];
  // One note from the start, one from the backup and two plain files make four.
  ASSERT_EQ(texts.size(), 4u) << texts.dump();
  std::string from_backup, top, deep;
  // The test does not know the ids given to imported notes, so each is found by a phrase from its
  // text; a phrase that is not found leaves its string empty.
  for (const auto& [id, text] : texts.items()) {
    const std::string t = text;
    if (t.find("Berth seven.") != std::string::npos) from_backup = t;
    if (t.find("first words") != std::string::npos) top = t;
    if (t.find("deep words") != std::string::npos) deep = t;
  }
  ASSERT_FALSE(from_backup.empty()) << texts.dump();
  EXPECT_TRUE(from_backup.starts_with("---\ntitle: Harbour plan\nfolder: Port\ntags: [sea]\n---\n")) << from_backup;
  // The search starts at 4, just past the opening "---" line. The next "---" must be the one right
  // before the body, at offset 49 in both searches; a second front matter block would make the two
  // offsets differ.
  EXPECT_EQ(from_backup.find("---", 4), from_backup.find("---\nBerth"));  // one front matter
  // The source vault's id means nothing under this vault's keys, so the embed must have been
  // rewritten.
  EXPECT_EQ(from_backup.find(attachment), std::string::npos) << from_backup;
  const size_t at = from_backup.find("![[att:");
  ASSERT_NE(at, std::string::npos) << from_backup;
  // "![[att:" is 7 characters long and the id after it is 64; the stored attachment file bears
  // that id as its name.
  const std::string target = from_backup.substr(at + 7, 64);
  EXPECT_TRUE(fs::exists(page.vault_dir / "attachments" / target)) << target;
  // Searched for rather than compared whole, so the import may add text around the file's own
  // words.
  EXPECT_NE(top.find("# Top file\nfirst words\n"), std::string::npos) << top;
  EXPECT_NE(deep.find("deep words\n"), std::string::npos) << deep;

  // The merged words are known now.
  ASSERT_TRUE(s["spelled"].is_array()) << s["spelled"].dump();
  // The words were added to the source vault's dictionary, so passing the spelling check here
  // shows that the merge took effect.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(s["spelled"][i]["misspelled"], false) << s["spelled"].dump();
  ht::remove_root(page.root);
}

}  // namespace
