// The rendered view and the settings in the real window: embeds of notes by
// title (whole or one section), of an image by its file name through the
// attachment scheme, of a note that embeds itself and of a target that is
// nowhere; and commands reached from the views where a person looks for
// them (note windows, an assistant's access, periodic notes, the platform,
// the sync details).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// A 1×1 PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xfc, 0xcf, 0xc0, 0x50, 0x0f, 0x00, 0x04, 0x85, 0x01, 0x80,
    0x84, 0xa9, 0x8c, 0x21, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The notes are made first through the command channel, then embeds.js reports what the window
// drew for the note in LOG. That note has five embeds: a section, a whole note, a picture, a note
// that embeds itself and a title no note has.
TEST(EmbedsSmoke, NotesSectionsAndImagesRenderInPlace) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-embeds");
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  ht::add_vault(root, vault_id, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page password"));
  // JSON has no byte type, so the picture goes as an array of numbers from 0 to 255.
  json png = json::array();
  for (unsigned char c : kPng) png.push_back(c);
  // The section Berths runs from its heading to the next one, Tides, so its embed must show
  // "Berths berth seven check the ropes" without "high at noon". The script and image tags stand
  // in the last section and so reach the page only through the embed of the whole note.
  const std::string plan =
      "# Mooring plan\nintro line\n## Berths\nberth seven\n- [ ] check the ropes\n## Tides\nhigh at noon\n\n"
      "<script>window.__pwned = 'embedded script'</script>\n\n<img src=\"x\" onerror=\"window.__pwned = 'embedded img'\">\n";
  const std::string log =
      "# Harbour log\n- [ ] own task\n\n![[Mooring plan#Berths]]\n\n![[Mooring plan]]\n\n![[chart.png|the chart]]\n\n"
      "![[Loop]]\n\n![[Nowhere]]\n";
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}});
  // The unlock goes first because the commands after it work on the open vault. The answers are
  // read by position below, 1 for the import and 4 for the log note, so a call put in between
  // shifts the indexes.
  auto made = ht::run_calls(
      root, {unlock,
             ht::call("attachments|attachment_import",
                      {{"source", {{"kind", "bytes"}, {"bytes", png}, {"filename", "chart.png"}}}, {"createdAt", 1000}}),
             ht::call("notes|note_create", {{"plaintext", plan}}),
             ht::call("notes|note_create", {{"plaintext", "# Loop\nloop body\n\n![[Loop]]\n"}}),
             ht::call("notes|note_create", {{"plaintext", log}})});
  ASSERT_EQ(made.size(), 5u);
  for (const auto& r : made) ASSERT_FALSE(r.contains("error")) << r.dump();
  // The import may keep the picture recompressed ("chart.webp"); the note
  // names it as it was.
  const std::string image_id = made[1]["ok"]["id"], log_id = made[4]["ok"];
  const std::string params =
      "const VAULT = " + json(vault_id).dump() + ", LOG = " + json(log_id).dump() + ", PASSWORD = 'page password';";
  auto run = wt::run_window(root, "embeds.js", params, wt::shots_dir("embeds"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  // Five embeds give three titles: the picture is reported under "image" and the unknown target
  // under "links".
  EXPECT_EQ(s["titles"], json::array({"Mooring plan › Berths", "Mooring plan", "Loop"})) << s.dump();
  ASSERT_EQ(s["bodies"].size(), 3u) << s.dump();
  EXPECT_EQ(s["bodies"][0], "Berths berth seven check the ropes") << "the section only";
  const std::string whole = s["bodies"][1];
  EXPECT_TRUE(whole.starts_with("Mooring plan intro line Berths berth seven")) << whole;
  EXPECT_NE(whole.find("high at noon"), std::string::npos) << whole;
  EXPECT_NE(whole.find("<script>"), std::string::npos) << "embedded markup is shown as text: " << whole;
  EXPECT_EQ(s["bodies"][2], "Loop loop body Loop") << "a note embedding itself shows as a link there";
  EXPECT_EQ(s["image"]["src"], "attachment://localhost/" + image_id);
  EXPECT_EQ(s["image"]["width"], 1) << "the image came through the attachment scheme";
  // "Loop" is the embed inside the embedded Loop note, where the nesting stops after one level;
  // "Nowhere" matched no note.
  EXPECT_EQ(s["links"], json::array({"Loop", "Nowhere"}));
  // The task "check the ropes" is drawn twice, in the section and in the whole note. The log's own
  // task is not among these boxes.
  EXPECT_EQ(s["boxes"].size(), 2u);
  // A null line leaves the box with no place in the open note that a click could change.
  for (const auto& b : s["boxes"]) EXPECT_EQ(b, json({{"disabled", true}, {"line", nullptr}})) << s.dump();
  EXPECT_EQ(s["logAfterClicks"], log) << "a click on an embedded task leaves the open note as it was";
  EXPECT_TRUE(s["pwned"].is_null()) << s.dump();
  EXPECT_EQ(s["dangerous"], 0);
  EXPECT_EQ(s["handlers"], json::array());
  wt::remove_root(root);
}

// The answers come from different views of one run. The vault holds a single note and nothing else
// was set up before, which is why the provider, command line, publishing and presence answers are
// those of an unused device.
TEST(ReachSmoke, NoteWindowsAssistantsAndPeriodicNotesFromTheirViews) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const auto page = wt::page_vault_with_note("ui-reach", "# Mooring plan\nberth seven");
  ASSERT_FALSE(page.note_id.empty());
  const fs::path& root = page.root;
  const std::string& params = page.params;
  auto run = wt::run_window(root, "reach.js", params, wt::shots_dir("reach"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["windowsButton"], "Windows (1)");
  const std::string row = s["windowRow"];
  EXPECT_TRUE(row.starts_with("Mooring plan")) << row;
  EXPECT_NE(row.find("×"), std::string::npos) << "the window's size and place: " << row;
  EXPECT_EQ(s["provider"], "No AI provider is chosen; no key is stored.");
  EXPECT_EQ(s["cli"], "The command line has not been used since the program started.");
  // Stored as folder keys.
  EXPECT_EQ(s["grant"]["excluded_folders"], json::array({"journal/2026/", "private/"})) << s.dump();
  EXPECT_EQ(s["grant"]["disabled_verbs"], json::array({"delete"}));
  EXPECT_EQ(s["weekly"], "Weeks");
  EXPECT_EQ(s["autoLock"], 600);
  EXPECT_EQ(s["languages"], json::array({"de", "fr"}));
  EXPECT_EQ(s["spellingField"], "de, fr") << "the spelling view kept the languages it started with";
  EXPECT_EQ(s["keymap"], json::array({"Mod-b"}));
  EXPECT_EQ(s["platform"], "linux");
  EXPECT_EQ(s["published"], "This vault is not published on the sync server.");
  EXPECT_EQ(s["doctor"], "Vault metadata ZUV5. This vault does not sign its shared state.") << s.dump();
  // Nothing was sent or received: every counter at zero, no group key.
  ASSERT_EQ(s["presence"].size(), 15u) << s.dump();
  // Each row is a pair of a name and its shown text, so the counters are compared with "0" and not
  // with a number. The size is required first because an empty list would pass this loop without
  // checking anything.
  for (const auto& row : s["presence"])
    EXPECT_EQ(row[1], row[0] == "keypairGroup" ? "no" : "0") << row.dump();
  wt::remove_root(root);
}

}  // namespace
