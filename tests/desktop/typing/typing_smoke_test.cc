// Typed text is never lost or corrupted: the real window under Xvfb with
// openbox, driven by real key presses (xdotool), the stored notes then read
// back through the host.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/desktop/ui/window_driver.h"

namespace zuvo::window_test {
namespace {

namespace ht = headless_test;
using json = nlohmann::json;

class UiFaultsSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!window_available(&why) || !keys_available(&why)) GTEST_SKIP() << why;
    v_ = page_vault_with_note("typing-meeting", "---\ntitle: Meeting\n---\nagenda\n");
    const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v_.vault_id}, {"password", "page password"}});
    auto made = ht::run_calls(v_.root, {unlock, ht::call("notes|note_create", {{"plaintext", "# Project Alpha\nplan\n"}})});
    ASSERT_TRUE(made.size() == 2 && made[1].contains("ok")) << json(made).dump();
  }
  void TearDown() override {
    if (!v_.root.empty()) remove_root(v_.root);
  }
  WindowRun run(const std::string& mode, const std::string& shots) {
    return run_window(v_.root, "typing.js", v_.params + " const MODE = '" + mode + "';", shots_dir(shots), 240, "",
                      true);
  }
  std::string stored(const std::string& id) {
    const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v_.vault_id}, {"password", "page password"}});
    auto read = ht::run_calls(v_.root, {unlock, ht::call("notes|note_read", {{"noteId", id}})});
    return read.size() == 2 && read[1].contains("ok") ? read[1]["ok"].get<std::string>() : "";
  }
  PageVault v_;
};

TEST_F(UiFaultsSmoke, ALineTypedJustBeforeTheWindowClosesIsThereAfterTheNextStart) {
  run("close", "typing-close");
  EXPECT_NE(stored(v_.note_id).find("typed just before closing"), std::string::npos)
      << stored(v_.note_id) << "\n" << read_text(v_.root / "window.err.log");
  auto again = run("reopen", "typing-reopen");
  ASSERT_TRUE(again.steps_error.empty()) << again.steps_error;
  EXPECT_NE(again.probe["steps"]["text"].get<std::string>().find("typed just before closing"), std::string::npos);
}

TEST_F(UiFaultsSmoke, KeysGoWhereAPersonMeansThem) {
  auto r = run("typing", "typing-typing");
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << read_text(v_.root / "window.err.log");
  // A window that ended before its steps did leaves no probe: say how.
  ASSERT_TRUE(r.probe.is_object() && r.probe.contains("steps"))
      << "exit status " << r.exit_code << "\n" << read_text(v_.root / "window.err.log") << "\n"
      << read_text(v_.root / "window.out.log");
  const json& s = r.probe["steps"];

  // No note open: nothing is taken, and the page says how to start one.
  EXPECT_EQ(s["noNoteText"], "");
  EXPECT_NE(s["noNoteHint"].get<std::string>().find("New note"), std::string::npos) << s["noNoteHint"];

  // A new note and Today: what is typed goes below the front matter.
  EXPECT_EQ(s["standup"], "---\ntitle: Standup\n---\nfirst words");
  EXPECT_EQ(s["dialogsAfterNew"], 0);
  const std::string daily = s["daily"];
  EXPECT_EQ(daily.substr(daily.size() - std::string("---\ntoday I").size()), "---\ntoday I") << daily;

  // Enter in Rename and Move acts once; no stale prompt puts the old title back.
  EXPECT_EQ(s["dialogsAfterRename"], 0);
  EXPECT_EQ(s["renamed"], "---\ntitle: Daily standup\n---\nfirst words");
  EXPECT_EQ(s["dialogsAfterMove"], 0);
  EXPECT_EQ(s["moved"], "---\ntitle: Daily standup\nfolder: Work\n---\nfirst words");

  // Link completion closes the link once; a pause saves.
  const std::string linked = s["linked"];
  EXPECT_NE(linked.find("see [[Project Alpha]]"), std::string::npos) << linked;
  EXPECT_EQ(linked.find("]]]"), std::string::npos) << linked;
  EXPECT_NE(s["afterPause"].get<std::string>().find("see [[Project Alpha]]"), std::string::npos) << s["afterPause"];
  EXPECT_EQ(s["dirtyAfterPause"], "");
  EXPECT_EQ(s["linkClasses"], json::parse(R"([["Project Alpha", false], ["Nowhere yet", true]])"));

  // The note's own window opened that note, with no refusal.
  std::ifstream side(v_.root / ("probe.json.note-" + v_.note_id));
  json w = json::parse(side, nullptr, false);
  ASSERT_TRUE(w.is_object()) << "the note window reported nothing";
  EXPECT_EQ(w["detached"], true);
  EXPECT_EQ(w["locked"], false);
  EXPECT_EQ(w["noteTitle"], "Meeting");
  EXPECT_NE(w["text"].get<std::string>().find("agenda"), std::string::npos) << w.dump();
  EXPECT_EQ(w["status"].get<std::string>().find("not allowed"), std::string::npos) << w.dump();
  EXPECT_EQ(s["status"].get<std::string>().find("not allowed"), std::string::npos) << s["status"];
  EXPECT_EQ(stored(v_.note_id).find("]]]"), std::string::npos);
}

}  // namespace
}  // namespace zuvo::window_test
