// A preference setter whose argument does not decode answers the command
// layer's "invalid args" text, as every other command's decoding does, and
// touches nothing; through zuvo_headless, a setter of each family.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// Both tests unlock a fresh vault, send calls with bad arguments in the same run, compare each
// error text in full, and then check that no preference file appeared. The unlock comes first so
// that a refusal can be put down to the argument and not to a locked vault; it also takes answer
// 0, which puts the answer to case i at i + 1. This test builds its calls from parsed JSON, while
// the next one writes them as text.
TEST(PrefsSetterArgsHost, ARefusedArgumentAnswersTheCommandLayersText) {
  // The command is the bare name, as the error text shows it; the plugin prefix is added when the
  // line is built. The cases fix some finer points: a null counts as a missing key, a wrong
  // element inside a list is reported under the list's own name, and -1 is a number of the right
  // type, so it fails as out of range and not as an invalid type.
  struct Case {
    const char* command;
    json args;
    std::string answer;
  } cases[] = {
      {"set_editor_vim_mode", json::object(),
       "invalid args `enabled` for command `set_editor_vim_mode`: command set_editor_vim_mode missing required key enabled"},
      {"set_ai_enabled", {{"enabled", "true"}},
       "invalid args `enabled` for command `set_ai_enabled`: invalid type: expected a boolean"},
      {"set_reminders_enabled", {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_reminders_enabled`: command set_reminders_enabled missing required key "
       "enabled"},
      {"set_daily_folder", {{"folder", 7}},
       "invalid args `folder` for command `set_daily_folder`: invalid type: expected a string"},
      {"set_ribbon_items", {{"items", "files"}},
       "invalid args `items` for command `set_ribbon_items`: invalid type: expected a sequence"},
      {"set_ribbon_items", {{"items", json::array({"files", 2})}},
       "invalid args `items` for command `set_ribbon_items`: invalid type: expected a string"},
      {"set_item_order", {{"order", json::array()}},
       "invalid args `order` for command `set_item_order`: invalid type: expected an object"},
      {"set_chat_history_budget", {{"budget", "5"}},
       "invalid args `budget` for command `set_chat_history_budget`: invalid type: expected a number"},
      {"set_chat_history_budget", {{"budget", -1}},
       "invalid args `budget` for command `set_chat_history_budget`: invalid value: out of range"},
      // A record's reader gives its own description of the fault.
      {"set_editor_layout", {{"layout", "wide"}},
       "invalid args `layout` for command `set_editor_layout`: invalid type: string \"wide\", expected struct "
       "EditorLayout"},
      {"set_mcp_connection_grant", {{"name", "c"}, {"excludedFolders", json::array()}, {"writeFolders", json::array()}},
       "invalid args `disabledVerbs` for command `set_mcp_connection_grant`: command set_mcp_connection_grant missing "
       "required key disabledVerbs"},
      {"dismiss_mcp_write_request", {{"connection", "c"}, {"folder", "f"}, {"kind", "Write"}},
       "invalid args `kind` for command `dismiss_mcp_write_request`: unknown variant `Write`, expected `write` or `read`"},
  };
  const fs::path root = headless_test::make_root("setter-args");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id, write_vault(Gen::ZUV5, "pw"));
  std::vector<json> lines = {call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}})};
  for (const auto& c : cases) lines.push_back(call(std::string("prefs|") + c.command, c.args));
  const auto answers = headless_test::run_calls(root, lines);
  // Stops here if an answer is missing, since the loop below reads answers[i + 1] for each case.
  ASSERT_EQ(answers.size(), lines.size()) << headless_test::read_log(root);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // An answer without an error yields a null here, so a call that was wrongly accepted fails the
    // string check and has its whole answer printed.
    const json& e = answers[i + 1].value("error", json());
    ASSERT_TRUE(e.is_string()) << c.command << " answered " << answers[i + 1].dump();
    EXPECT_EQ(e, c.answer);
  }
  // The vault was unlocked in this run, so the check covers the unlock as well: neither it nor a
  // refused setter may create the file.
  EXPECT_FALSE(fs::exists(vault / "vault.prefs")) << "nothing was written";
  headless_test::remove_root(root);
}

// The parsed arguments keep the last of a repeated key; a folder-set change
// that names one of its lists twice is refused as the request text had it,
// before anything is read or written.
TEST(PrefsSetterArgsHost, AFolderSetChangeThatNamesAListTwiceIsRefused) {
  // The arguments stay raw text because a json object holds a key just once: parsed here,
  // {"add":["a"],"add":["b"]} would be sent as add ["b"] alone and the repeat would be lost. The
  // second case puts another key between the two, so looking at neighbours is not enough to find
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"set_deliberate_folders", R"({"add":["a"],"add":["b"]})"},
      {"set_archived_folders", R"({"remove":[],"add":["a"],"remove":["a"]})"},
      // Keys compare as decoded: an escaped letter names the same list.
      {"set_attachment_folders", R"({"add":["a"],"\u0061dd":["b"]})"},
  };
  const fs::path root = headless_test::make_root("setter-repeats");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id, write_vault(Gen::ZUV5, "pw"));
  // The unlock is dumped to text so that it can share one list with the handwritten lines.
  std::vector<std::string> lines = {call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}}).dump()};
  // The mutation is pasted in unparsed, and the closing braces end args and the whole line. The
  // first case becomes
  // {"cmd":"plugin:prefs|set_deliberate_folders","window":"main","args":{"mutation":{"add":["a"],"add":["b"]}}}.
  for (const auto& [command, mutation] : cases)
    lines.push_back(R"({"cmd":"plugin:prefs|)" + command + R"(","window":"main","args":{"mutation":)" + mutation +
                    "}}");
  const auto answers = headless_test::answers_of(headless_test::run_lines(root, lines));
  ASSERT_EQ(answers.size(), lines.size()) << headless_test::read_log(root);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  for (size_t i = 0; i < cases.size(); ++i) {
    const json& e = answers[i + 1].value("error", json());
    ASSERT_TRUE(e.is_string()) << cases[i].first << " answered " << answers[i + 1].dump();
    // The text names the argument and the command but not the repeated key, so the escaped
    // spelling in the third case gives the same wording as the plain ones.
    EXPECT_EQ(e, "invalid args `mutation` for command `" + cases[i].first +
                     "`: duplicate field: a key is given twice");
  }
  // Had the last of the repeated lists been taken as the request, a folder set would have been
  // stored here.
  EXPECT_FALSE(fs::exists(vault / "vault.prefs")) << "nothing was written";
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
