// Quoted frontmatter values between the window and the core, through
// zuvo_headless: the bytes the window's writer makes read in the core as the
// value the window meant, and what the core writes reads back in the window,
// for values holding tabs, quotes, backslashes and every kind of line break.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/desktop/mcp/mcp_vault.h"

namespace zuvo::mcp_test {
namespace {

class FrontmatterEscapesHost : public McpVault {
 protected:
  // Runs the window's own code over `input` (window_frontmatter.mjs).
  json window(const std::string& mode, const json& input) {
    const fs::path in = root_ / ("window-" + mode + ".json"), out = root_ / ("window-" + mode + "-out.json");
    std::ofstream(in) << input.dump();
    const std::string cmd = "node " + std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/notes/window_frontmatter.mjs " +
                            mode + " " + in.string() + " > " + out.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return json::parse(std::ifstream(out));
  }
};

TEST_F(FrontmatterEscapesHost, WindowAndCoreReadEachOthersValues) {
  Prefs prefs = prefs::default_prefs();
  SavedView view = status_board();
  view.write_fields = {"title", "status"};
  prefs.saved_views.views = {view};
  prefs.view_approvals["board"] = 3;
  store_prefs(prefs);

  const std::vector<std::string> values = {"tab\there",       "say \"hi\"",         "back\\slash", "two\nlines",
                                           "dos\r\nline",     "line\xE2\x80\xA8sep", "para\xE2\x80\xA9sep",
                                           "next\xC2\x85line", "Caf\xC3\xA9 \"au\" lait\t"};
  const json written = window("write", values);
  ASSERT_EQ(written.size(), values.size());

  headless_test::HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  json core_texts = json::array();
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& value = values[i];
    SCOPED_TRACE(json(value).dump());
    const json made = host.call("notes|note_create", {{"plaintext", written[i]}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    const std::string id = made["ok"];
    auto set = [&](const std::string& field, const std::string& expected, const std::string& next) {
      return host.call("notes|note_set_field", {{"noteId", id},
                                                {"viewId", "board"},
                                                {"field", field},
                                                {"expectedValue", expected},
                                                {"newValue", next}});
    };
    for (const std::string field : {"title", "status"}) {
      // The guard compares the core's reading of the window's bytes with the value.
      const json taken = set(field, value, "placeholder");
      ASSERT_TRUE(taken.contains("ok")) << field << ": " << taken.dump() << "\n" << written[i].get<std::string>();
      ASSERT_TRUE(set(field, "placeholder", value).contains("ok")) << field;
    }
    const json read = host.call("notes|note_read", {{"noteId", id}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    const std::string text = read["ok"];
    EXPECT_NE(text.find("\n---\nbody\n"), std::string::npos) << "the block stays closed: " << text;
    core_texts.push_back(text);
  }
  EXPECT_EQ(host.finish(), 0);

  const json seen = window("read", core_texts);
  ASSERT_EQ(seen.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(core_texts[i].get<std::string>());
    EXPECT_EQ(seen[i], (json{{"title", values[i]}, {"status", values[i]}, {"property", values[i]}}));
  }
}

}  // namespace
}  // namespace zuvo::mcp_test
