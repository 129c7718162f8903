// The suggested tags tab in the real window: a refusal while automatic
// tagging is off, then the tags of the generated tag model's reply for the
// open note, as the view's own reading of that reply gives them; the first
// is added to the note and stored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/headless_driver.h"
#include "desktop/ui/window_driver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace ht = zuvo::headless_test;
namespace wt = zuvo::window_test;

// The view's reading of `reply` for a note of `text`, run by node.
json view_tags(const fs::path& root, const std::string& reply, const std::string& text) {
  const fs::path in = root / "reply.json", out = root / "tags.json";
  std::ofstream(in) << json{{"reply", reply}, {"text", text}}.dump();
  const std::string module = std::string(ZUVO_SOURCE_DIR) + "/ui/src/views/tag-suggest.js";
  const std::string code = "import('file://" + module + "').then((m) => { const fs = require('fs'); const a = JSON.parse("
                           "fs.readFileSync('" + in.string() + "', 'utf8')); fs.writeFileSync('" + out.string() +
                           "', JSON.stringify(m.suggestedTags(a.reply, a.text))); })";
  EXPECT_EQ(std::system(("node -e \"" + code + "\"").c_str()), 0);
  std::ifstream f(out);
  return json::parse(f, nullptr, false);
}

TEST(TagSuggestWindow, SuggestShowAndAdd) {
  std::string why;
  if (!wt::window_available(&why)) GTEST_SKIP() << why;
  auto v = wt::page_vault_with_note("ui-tags", "# Bread\nSourdough starter, rye flour and a warm kitchen");
  const fs::path dir = v.root / "own" / "tag";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + std::string(ZUVO_SOURCE_DIR) +
                         "/tests/desktop/in_process/make_chat_model.py model '" + dir.string() + "' 1024")
                            .c_str()),
            0);
  const auto unlock = ht::call("vault-unlock|unlock", {{"vaultId", v.vault_id}, {"password", "page password"}});
  auto set = ht::run_calls(v.root, {ht::call("local-inference|set_model_path",
                                             {{"role", "tag"}, {"path", (dir / "model.gguf").string()}}),
                                    unlock, ht::call("prefs|set_ai_enabled", {{"enabled", true}})});
  ASSERT_EQ(set.size(), 3u);
  ASSERT_FALSE(set[2].contains("error")) << set[2].dump();

  auto run = wt::run_window(v.root, "tag_suggest.js", v.params, wt::shots_dir("tag-suggest"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["off"],
            "Tag suggestions need AI and automatic tagging switched on in the vault settings, and a tag model.");

  // The same request through the command channel gives the reply the
  // window read.
  const std::string prompt = s["prompt"];
  auto again = ht::run_calls(v.root, {unlock, ht::call("local-inference|suggest_tags",
                                                       {{"noteId", v.note_id}, {"prompt", prompt}})});
  ASSERT_TRUE(again[1]["ok"].is_string()) << again[1].dump();
  const json tags = view_tags(v.root, again[1]["ok"], prompt);
  ASSERT_TRUE(tags.is_array() && !tags.empty()) << again[1].dump();
  EXPECT_EQ(s["tags"], tags);
  EXPECT_EQ(s["status"], std::to_string(tags.size()) + " tags suggested.");
  const std::string first = tags[0];
  EXPECT_EQ(s["added"], "Added #" + first + " to the note.");
  EXPECT_EQ(s["left"], json(std::vector<json>(tags.begin() + 1, tags.end())));
  EXPECT_EQ(s["text"], prompt + " #" + first);
  auto stored = ht::run_calls(v.root, {unlock, ht::call("notes|note_read", {{"noteId", v.note_id}})});
  ASSERT_TRUE(stored[1]["ok"].is_string()) << stored[1].dump();
  EXPECT_NE(stored[1]["ok"].get<std::string>().find(" #" + first), std::string::npos) << stored[1].dump();
  wt::remove_root(v.root);
}

}  // namespace
