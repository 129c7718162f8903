// Typing fast into a long note: the real window under Xvfb with openbox,
// real key presses (xdotool), the rendered view open; the stored note is
// then read back through the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/desktop/ui/journal_note.h"
#include "tests/desktop/ui/window_driver.h"

namespace zuvo::window_test {
namespace {

namespace ht = headless_test;
using json = nlohmann::json;

// 2,000 characters of sentences and line breaks, none that the editor
// completes or continues by itself (brackets, quotes, list marks).
std::string sentences() {
  const std::string words[] = {"the", "crew", "moved", "boats", "before", "dawn", "while", "tide", "rose", "slowly",
                               "and", "every", "line", "was", "checked", "twice", "by", "harbour", "staff", "today"};
  std::string out;
  for (int i = 0; out.size() < 2000; ++i) {
    out += words[(i * 7 + i / 20) % 20];
    out += (i % 13 == 12) ? ".\n" : (i % 5 == 4 ? ", " : " ");
  }
  out.resize(2000);
  if (out.back() == '\n' || out.back() == ' ') out.back() = 'x';
  return out;
}

// Where two long texts first part, with what follows there in each.
std::string first_difference(const std::string& a, const std::string& b) {
  const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  const std::size_t i = static_cast<std::size_t>(at.first - a.begin());
  if (i == a.size() && i == b.size()) return "";
  return "differ at " + std::to_string(i) + " of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ": \"" + a.substr(i, 60) + "\" against \"" + b.substr(i, 60) + "\"";
}

TEST(LongNoteTypingSmoke, EveryCharacterTypedFastIsStoredInOrder) {
  std::string why;
  if (!window_available(&why) || !keys_available(&why)) GTEST_SKIP() << why;
  const std::string note = journal_note("Journal", 2000, 150 * 1024);
  auto v = page_vault_with_note("typing-long", note);
  const std::string text = sentences(), early = "early start\n";
  auto r = run_window(v.root, "long_note.js",
                      v.params + " const MODE = 'whole', NOTES = ['Journal'], TEXT = " + json(text).dump() +
                          ", EARLY = " + json(early).dump() + ";",
                      shots_dir("typing-long"), 300, "", true);
  ASSERT_TRUE(r.steps_error.empty()) << r.steps_error << "\n" << read_text(v.root / "window.err.log");
  const json& s = r.probe["steps"];
  // The text on a new line after the note's last one, then a line before
  // the body's first.
  const std::size_t body = note.find("---\n", 4) + 4;
  const std::string want = note.substr(0, body) + early + note.substr(body) + text;
  EXPECT_EQ(first_difference(s.value("stored", std::string()), want), "");

  // The rendered view typing left (blocks rendered again, the rest moved
  // down a line) is the one the whole text renders to; a save meanwhile
  // leaves the blocks as typing drew them.
  EXPECT_EQ(s["mode"], "panes split");
  EXPECT_EQ(first_difference(s.value("rendered", std::string()), s.value("renderedAfresh", std::string())), "");
  EXPECT_NE(s.value("rendered", std::string()).find("early start"), std::string::npos);

  // The index holds the saved text's tasks, on the lines the early line
  // moved them to.
  std::vector<int> task_lines;
  std::size_t line = 0;
  for (std::size_t at = 0; at < want.size(); ++line) {
    const std::size_t end = std::min(want.find('\n', at), want.size());
    if (want.compare(at, 6, "- [ ] ") == 0 || want.compare(at, 6, "- [x] ") == 0) task_lines.push_back(static_cast<int>(line));
    at = end + 1;
  }
  ASSERT_FALSE(task_lines.empty());
  EXPECT_EQ(s.value("taskLines", json::array()), json(task_lines));

  // The store, read through the host once the window has gone.
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  auto read = ht::run_calls(v.root, {unlock, ht::call("notes|note_read", {{"noteId", v.note_id}})});
  ASSERT_TRUE(read.size() == 2 && read[1].contains("ok")) << json(read).dump();
  // A dropped or swapped key shows where the two first part.
  EXPECT_EQ(first_difference(read[1]["ok"], want), "");
  remove_root(v.root);
}

}  // namespace
}  // namespace zuvo::window_test
