// The export view in the real window, through its buttons: a note's
// Markdown, HTML and with-attachments exports, the vault's Markdown tree and
// a calendar file read and saved; then what landed on disk (names, contents,
// times) and that nothing else did.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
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

// Seeds a throwaway vault with one attachment and four notes through the headless host, lets
// export_view.js press the export buttons in the real window, then checks the steps, the recorded
// dialogs and the out folder. The order matters: the attachment comes first because a note embeds
// its id, and the notes are read back before the window runs so that exported files can be
// compared with stored text. The small helpers read bytes, list the tree, read file times and
// build the expected rewritten Markdown.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every file and folder below `dir`, as paths relative to it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  // Directory iteration has no fixed order, so the names are sorted bytewise: capitals come before
  // small letters, and "Trip (1).md" before "Trip.md" because a space sorts below a dot. A missing
  // folder or a failed step ends the loop through ec and gives a shorter list, which the exact
  // comparison then reports.
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    names.push_back(fs::relative(it->path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whole seconds since the epoch; the nanoseconds are dropped. If stat fails, the zeroed struct
// makes the result 0. EXPECT is used because a fatal ASSERT cannot stand in a function that
// returns a value.
int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

// Replaces the first occurrence only. A missing `from` is recorded as a failure and the text comes
// back unchanged, so an expectation cannot quietly be built without the embed in it.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(ExportViewSmoke, NoteVaultAndCalendarExportsLandOnDisk) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-export");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV1, "page password"));
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}});
  const std::string picture = "\x89PNG map of the coast";
  // Going through unsigned char matters for bytes above 127: 0x89 must be sent as 137, while a
  // signed char would give -119.
  json bytes = json::array();
  for (unsigned char c : picture) bytes.push_back(c);
  // Answers come back in call order and each batch starts with its own unlock, so the first real
  // answer is at index 1.
  auto stored = ht::run_calls(root, {unlock, ht::call("attachments|attachment_import",
                                                      {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", "map.png"}}}})});
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_TRUE(stored[1].contains("ok")) << stored[1].dump();
  const std::string attachment = stored[1]["ok"]["id"];
  const std::string embed = "![[att:" + attachment + "]]";
  // The notes cover separate cases: an embed with an "updated:" time, a second note with the same
  // title and folder to force a numbered name, one without a folder, and one in the trash that the
  // vault export must leave out.
  auto made = ht::run_calls(
      root, {unlock,
             ht::call("notes|note_create", {{"plaintext", "---\ntitle: Trip\nfolder: Travel\nupdated: 2024-01-02T03:04:05Z\n---\n"
                                                          "Pack the tent.\n\n" + embed + "\n"}}),
             ht::call("notes|note_create", {{"plaintext", "---\ntitle: Trip\nfolder: Travel\n---\nThe second trip.\n"}}),
             ht::call("notes|note_create", {{"plaintext", "---\ntitle: Loose\n---\nNo folder.\n"}}),
             ht::call("notes|note_create", {{"plaintext", "---\ntitle: Old\ntrashed: 2024-03-01T00:00:00Z\n---\ngone\n"}})});
  ASSERT_EQ(made.size(), 5u);
  for (size_t i = 1; i < made.size(); ++i) ASSERT_TRUE(made[i].contains("ok")) << made[i].dump();
  const std::string trip = made[1]["ok"], second = made[2]["ok"], loose = made[3]["ok"];
  // Expected file contents come from what the host returns, not from the literals above, so the
  // test does not depend on how the host stores a new note.
  auto read = ht::run_calls(root, {unlock, ht::call("notes|note_read", {{"noteId", trip}}),
                                   ht::call("notes|note_read", {{"noteId", second}}),
                                   ht::call("notes|note_read", {{"noteId", loose}})});
  ASSERT_EQ(read.size(), 4u);
  const std::string trip_text = read[1]["ok"], second_text = read[2]["ok"], loose_text = read[3]["ok"];

  const fs::path out = root / "out";
  fs::create_directories(out / "md");  // the folders a person would pick
  fs::create_directories(out / "html");
  // This file already exists when the view first exports to its path, which must fail; a later
  // step replaces it. The unnamed stream closes at the end of the statement, so the text is on
  // disk before the window starts.
  std::ofstream(out / "taken.md") << "mine";
  // The literal is split after \xBC because the following "c" is a hex digit and would be read as
  // part of the escape.
  const std::string calendar = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Ferry\r\nEND:VEVENT\r\n"
                               "BEGIN:VEVENT\r\nSUMMARY:R\xC3\xBC" "ckfahrt\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::ofstream(out / "plan.ics", std::ios::binary) << calendar;

  // Dumping through json quotes and escapes the values, so ids and paths become valid script
  // string literals.
  const std::string params = "const VAULT = " + json(vault_id).dump() + ", NOTE = " + json(trip).dump() +
                             ", PASSWORD = 'page password', OUT = " + json(out.string()).dump() + ";";
  auto run = wt::run_window(root, "export_view.js", params, wt::shots_dir("export-view"));
  EXPECT_EQ(run.exit_code, 0);
  // Fatal, because the steps are read through a const reference, where looking up a missing key is
  // undefined.
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump() << wt::read_text(root / "window.err.log");
  const json& s = run.probe["steps"];

  // What the view said.
  EXPECT_EQ(s["markdown"], "Saved " + (out / "trip.md").string());
  // Here the view picks a folder and the file is named after the title, "Trip.md"; the plain save
  // above uses the path its dialog returned, "trip.md".
  EXPECT_EQ(s["withAttachments"], "Saved Trip.md with 1 attachment files.");
  EXPECT_EQ(s["htmlWithAttachments"], "Saved Trip.html with 1 attachment files.");
  EXPECT_TRUE(s["taken"].get<std::string>().starts_with("Export failed")) << s["taken"];
  EXPECT_EQ(s["replaced"], "Saved " + (out / "taken.md").string());
  // Four notes were made and one is in the trash, which leaves three; "Travel" is the one folder.
  EXPECT_EQ(s["vault"], "Exported 3 notes, 1 attachments and 1 folders; 1 trashed notes left out.");
  EXPECT_TRUE(s["cancelHidden"].get<bool>());
  // Both Travel notes are counted but no folder, since the exported folder itself becomes the top
  // of the tree.
  EXPECT_EQ(s["scoped"], "Exported 2 notes, 1 attachments and 0 folders.");
  EXPECT_TRUE(s["again"].get<std::string>().starts_with("Export failed")) << s["again"];
  // The u-umlaut takes two bytes in UTF-8 but is one character: the file has 119 bytes and the
  // view reports 118 characters, with each CR and LF counted.
  EXPECT_EQ(s["calendar"], "plan.ics: 2 events, " + std::to_string(calendar.size() - 1) + " characters.");
  EXPECT_TRUE(s["saveShown"].get<bool>());
  EXPECT_EQ(s["afterCancel"], s["calendarSaved"]);

  // What the view asked its dialogs: a save for a file, a folder for the
  // with-attachments exports, calendar files for reading.
  const json& d = s["dialogs"];
  // Fatal, since the checks below index into the list as far as 10.
  ASSERT_EQ(d.size(), 12u) << d.dump();
  EXPECT_EQ(d[0], (json{{"command", "save"}, {"args", {{"defaultPath", "Trip.md"}}}}));
  EXPECT_EQ(d[1]["args"]["defaultPath"], "Trip.html");
  for (int i : {2, 3}) {
    EXPECT_EQ(d[i]["command"], "open");
    EXPECT_EQ(d[i]["args"]["options"]["directory"], true);
  }
  EXPECT_EQ(d[9]["command"], "open");
  EXPECT_EQ(d[9]["args"]["options"]["filters"][0]["extensions"], json::array({"ics"}));
  EXPECT_EQ(d[10]["args"]["defaultPath"], "plan.ics");

  // What landed on disk, and nothing else (no temporary, no staging).
  EXPECT_EQ(tree(out), (std::vector<std::string>{
                           "Travel only", "Travel only/Trip (1).md", "Travel only/Trip.md", "Travel only/attachments",
                           "Travel only/attachments/map.png",
                           "Vault", "Vault/Loose.md", "Vault/Travel", "Vault/Travel/Trip (1).md", "Vault/Travel/Trip.md",
                           "Vault/attachments", "Vault/attachments/map.png", "copy.ics", "html", "html/Trip.html",
                           "html/map.png", "md", "md/Trip.md", "md/map.png", "plan.ics", "taken.md", "trip.html",
                           "trip.md"}));
  EXPECT_EQ(slurp(out / "trip.md"), trip_text);
  // 1704164645 is 2024-01-02T03:04:05Z, the note's "updated:" value, so the export sets the file's
  // time instead of leaving the time of writing.
  EXPECT_EQ(mtime_of(out / "trip.md"), 1704164645);
  EXPECT_EQ(slurp(out / "taken.md"), trip_text);
  const std::string page = slurp(out / "trip.html");
  EXPECT_TRUE(page.starts_with("<!doctype html>")) << page;
  EXPECT_NE(page.find("<title>Trip</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("Pack the tent."), std::string::npos) << page;
  EXPECT_NE(page.find("<img src=\"attachment://" + attachment + "\""), std::string::npos) << page;

  EXPECT_EQ(slurp(out / "md" / "Trip.md"), replaced(trip_text, embed, "![[map.png]]"));
  EXPECT_EQ(slurp(out / "md" / "map.png"), picture);
  const std::string linked = slurp(out / "html" / "Trip.html");
  EXPECT_NE(linked.find("<img src=\"map.png\""), std::string::npos) << linked;
  EXPECT_EQ(linked.find("attachment://"), std::string::npos) << linked;
  EXPECT_EQ(slurp(out / "html" / "map.png"), picture);

  // The vault tree: the repeated title numbered in note-id order, the embed
  // pointing at the copied attachment, the time from "updated:".
  const bool trip_first = trip < second;
  // The host chooses the ids, so which note keeps the plain name is worked out at run time: the
  // smaller id gets "Trip.md", the other "Trip (1).md".
  const fs::path first = out / "Vault/Travel" / (trip_first ? "Trip.md" : "Trip (1).md");
  const fs::path other = out / "Vault/Travel" / (trip_first ? "Trip (1).md" : "Trip.md");
  EXPECT_EQ(slurp(first), replaced(trip_text, embed, "![[map.png]]"));
  EXPECT_EQ(mtime_of(first), 1704164645);
  EXPECT_EQ(slurp(other), second_text);
  EXPECT_EQ(slurp(out / "Vault/Loose.md"), loose_text);
  EXPECT_EQ(slurp(out / "Vault/attachments/map.png"), picture);
  // One folder exported: its notes at the top of the tree.
  EXPECT_EQ(slurp(out / "Travel only" / (trip_first ? "Trip.md" : "Trip (1).md")), slurp(first));

  // Compared byte for byte, so the CRLF line ends and the two-byte character must survive reading
  // and saving.
  EXPECT_EQ(slurp(out / "copy.ics"), calendar);
  ht::remove_root(root);
}

}  // namespace
