// The interface in the real window as a person uses it: a first session
// from an empty device, and a note of hostile markup rendered inert.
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

// The root starts without a vault and the script gets no parameters, so what is checked here was
// made through the page in this one run. The answers named "Again" must match what was seen
// earlier in the run: what was sealed has to come back the same.
TEST(SessionSmoke, AFirstSessionFromVaultCreationToUnlockingAgain) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  const fs::path root = ht::make_root("ui-session");
  // shots_dir empties the folder first, so the pictures counted below all come from this run.
  const fs::path shots = wt::shots_dir("session");
  auto run = wt::run_window(root, "session.js", "", shots);
  EXPECT_EQ(run.exit_code, 0) << "the program exits cleanly";
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["strength"], "Strong");
  EXPECT_EQ(s["phraseWords"], 24);
  EXPECT_EQ(s["passwordCleared"], true) << "the password fields are emptied once sent";
  EXPECT_EQ(s["phraseHidden"], true) << "the phrase leaves the page while its words are asked";
  EXPECT_EQ(s["phraseGone"], true);
  const json titles = json::array({"Crew list", "Harbour log", "Mooring plan"});
  EXPECT_EQ(s["titles"], titles);
  EXPECT_EQ(s["followed"], "Harbour log");
  EXPECT_EQ(s["backlinks"], json::array({"Mooring plan"}));
  EXPECT_EQ(s["tag"], "#harbour 1");
  EXPECT_EQ(s["tagNotes"], json::array({"Mooring plan"}));
  EXPECT_EQ(s["hitMarked"], json::array({"anchorage"}));
  EXPECT_EQ(s["hitOpened"], "Harbour log");
  EXPECT_EQ(s["image"], json::array({40, 24}));
  EXPECT_EQ(s["lockedNotesGone"], true);
  EXPECT_EQ(s["titlesAgain"], titles);
  // value() gives an empty text where the script answered none, so the two checks below then fail
  // with a plain message.
  const std::string text = s.value("harbourText", "");
  EXPECT_NE(text.find("![[att:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("The anchorage was calm at dawn.\nSecond watch: all quiet.")) << text;
  EXPECT_EQ(s["imageAgain"], 40);
  EXPECT_EQ(s["tagAgain"], "#harbour 1");
  // A picture of every step is kept in the build folder.
  std::size_t pictures = 0;
  // The comparison adds 1 for a .png and 0 for another file. A picture added to or taken from the
  // steps changes the total expected below.
  for (const auto& e : fs::directory_iterator(shots)) pictures += e.path().extension() == ".png";
  EXPECT_EQ(pictures, 12u);

  // On disk everything is sealed: no file of the vault holds the notes' words.
  const fs::path vaults = root / "data" / "quvant.desktop" / "vaults";
  // The walk below would throw if the folder were not there, so its presence is required first.
  ASSERT_TRUE(fs::exists(vaults));
  for (const auto& e : fs::recursive_directory_iterator(vaults)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = wt::read_text(e.path());
    // The search is for exact bytes, case included, and covers a title as well as body text, so a
    // title kept in the clear beside a sealed body would fail too.
    for (const char* word : {"anchorage", "Second watch", "Mooring plan", "harbour lights"})
      EXPECT_EQ(bytes.find(word), std::string::npos) << e.path() << " holds " << word;
  }
  ::zuvo::headless_test::remove_root(root);
}

TEST(SessionSmoke, HostileMarkupInANoteRendersInert) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  // The pieces that set window.__pwned each write a name of their own, so a failure tells which
  // one ran; others would load from evil.example or send there. The wiki link carries a quote mark
  // that would end an attribute if its target were put into one unescaped.
  const std::string hostile =
      "# Hostile\n\n"
      "<script>window.__pwned = 'script'</script>\n\n"
      "<img src=\"x\" onerror=\"window.__pwned = 'onerror'\">\n\n"
      "<iframe src=\"https://evil.example/frame\"></iframe>\n\n"
      "<a href=\"javascript:window.__pwned='href'\">html link</a> <svg onload=\"window.__pwned='svg'\"></svg>\n\n"
      "[md link](javascript:window.__pwned='md') [data link](data:text/html,<script>x</script>)\n\n"
      "![foreign](https://evil.example/pixel.png) [web](https://evil.example/page)\n\n"
      "<div style=\"background:url(https://evil.example/bg.png)\">styled</div>\n\n"
      "[[Wiki\" onmouseover=\"window.__pwned='wiki]] <form action=\"https://evil.example\"><button>go</button></form>\n\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example\"><object data=\"https://evil.example/x\"></object>\n";
  const auto page = wt::page_vault_with_note("ui-hostile", hostile);
  ASSERT_FALSE(page.note_id.empty());
  const fs::path& root = page.root;
  const std::string& params = page.params;
  auto run = wt::run_window(root, "hostile.js", params, wt::shots_dir("hostile"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  // Null means that no piece set the variable. It is read again after clicks because a javascript:
  // link does nothing until it is followed.
  EXPECT_TRUE(s["pwned"].is_null()) << s.dump();
  EXPECT_TRUE(s["pwnedAfterClicks"].is_null()) << s.dump();
  EXPECT_EQ(s["dangerous"], 0);
  EXPECT_EQ(s["handlers"], json::array());
  EXPECT_EQ(s["styles"], 0);
  for (const auto& h : s["hrefs"]) EXPECT_EQ(h, "#") << s.dump();
  EXPECT_EQ(s["images"], json::array()) << "a foreign image is not even an image";
  // Of the evil.example addresses in the note only that of the plain Markdown link is listed;
  // those of the frame, image, style, form, refresh and object must not appear.
  EXPECT_EQ(s["external"], json::array({"https://evil.example/page"})) << "a web link waits for a click";
  EXPECT_EQ(s["textShown"], true) << "the markup is shown as text";
  EXPECT_EQ(s["navigated"], false);
  EXPECT_EQ(s["fetched"], json::array());
  EXPECT_EQ(s["violations"], 0) << "nothing even tried to load";
  ::zuvo::headless_test::remove_root(root);
}

}  // namespace
