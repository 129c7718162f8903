// Every preference setter through zuvo_headless on a real unlocked vault,
// from the case table in setter_cases.json: the answer, the prefs_read view
// afterwards and the fields of the "prefs_written" event of each case, and
// a row for every setter command of the access table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/context/catalog.h"
#include "tests/desktop/headless_driver.h"
#include "tests/core/setters/setter_support.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using setters_test::expand;
using setters_test::load_cases;
using setters_test::kNonSetters;
using setters_test::parse_events;

// Guards the case table that the next test runs: a command in the access table's "prefs" plug-in
// is either listed in kNonSetters or has exactly one row with at least one case. The two set
// comparisons run in both directions, so a new setter without a row fails, and so does a row whose
// command was removed or renamed.
TEST(SetterCases, EverySetterOfTheAccessTableHasARow) {
  const json cases = load_cases();
  std::set<std::string> rows;
  for (const auto& row : cases["rows"]) {
    // insert() answers false in .second for a command already in the set, so a duplicate row is
    // reported here instead of merging silently.
    EXPECT_TRUE(rows.insert(row["command"].get<std::string>()).second) << "two rows for " << row["command"];
    EXPECT_FALSE(row["cases"].empty()) << row["command"];
  }
  const auto* prefs = desktop::find_plugin("prefs");
  ASSERT_NE(prefs, nullptr);
  std::set<std::string> setters;
  for (auto c : prefs->commands)
    if (!kNonSetters.contains(std::string(c))) setters.insert(std::string(c));
  for (const auto& c : setters) EXPECT_TRUE(rows.contains(c)) << "no case row for " << c;
  for (const auto& c : rows) EXPECT_TRUE(setters.contains(c)) << c << " is no setter of the access table";
  // The fixed count catches a setter and its row vanishing together, which the comparisons above
  // would pass. Adding or removing a setter means changing this number too.
  EXPECT_EQ(setters.size(), 85u);
}

// Sends all cases to one host in one run, then walks the answers and the log's events side by
// side. Preferences carry over from case to case, so the order of the table matters: each view
// shows what all cases up to that one left behind.
TEST(SetterCases, EveryCaseThroughTheHost) {
  const json cases = load_cases();
  const fs::path root = headless_test::make_root("setter-cases");
  const VaultId id = *new_uuid_v7();
  const std::string id_text = vault_id_to_string(id);
  const fs::path vault = headless_test::add_vault(root, id_text, write_vault(Gen::ZUV5, "correct horse"));

  struct Sent {
    std::string command, field;
    json expected;
  };
  // Keeps each case at the index that locates its answers. The unlock is answer 0 and every case
  // sends two lines, so case i has its setter's answer at 1 + 2i and its prefs_read at 2 + 2i:
  // case 3 reads answers 7 and 8.
  std::vector<Sent> sent;
  std::vector<std::string> lines = {
      call("vault-unlock|unlock", {{"vaultId", id_text}, {"password", "correct horse"}}).dump()};
  for (const auto& row : cases["rows"])
    for (const auto& c : row["cases"]) {
      sent.push_back({row["command"], row["field"], c});
      lines.push_back(call("prefs|" + row["command"].get<std::string>(), expand(c["args"])).dump());
      lines.push_back(call("prefs|prefs_read").dump());
    }
  // The readers of the plug-in answer too, none with NotAvailable.
  for (const auto& c : kNonSetters) lines.push_back(call("prefs|" + c).dump());
  const auto answers = headless_test::answers_of(headless_test::run_lines(root, lines, "ZUVO_LOG=info"));
  const std::string log = headless_test::read_log(root);
  // The index arithmetic below holds only with one answer per line sent, so a mismatch ends the
  // test.
  ASSERT_EQ(answers.size(), lines.size()) << log;
  ASSERT_FALSE(answers[0].contains("error")) << answers[0].dump();

  auto events = parse_events(log, "prefs_written");
  // Moves on only for a case that must log. An event written by a refused setter or a "log": false
  // case therefore shifts the later matches, or is left over at the end.
  size_t next_event = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    const json& c = s.expected;
    const json& answer = answers[1 + 2 * i];
    const json& view = answers[2 + 2 * i];
    const std::string where = s.command + " " + c["args"].dump();
    if (answer.contains("error")) {
      const json& e = answer["error"];
      EXPECT_NE(e.is_object() ? e.value("kind", "") : e.dump(), "NotAvailable") << where;
    }

    // Only the start of the message is compared; what follows the colon is free to vary.
    if (c.contains("args_error")) {
      // The command layer's text, naming the argument and the command.
      const std::string want = "invalid args `" + c["args_error"].get<std::string>() + "` for command `" + s.command + "`: ";
      const json e = answer.value("error", json());
      EXPECT_TRUE(e.is_string() && e.get<std::string>().starts_with(want)) << where << " answered " << answer.dump();
      continue;
    }
    if (c.contains("error")) {
      EXPECT_EQ(answer.value("error", json()), c["error"]) << where << " answered " << answer.dump();
      continue;
    }
    if (!answer.contains("ok")) {
      ADD_FAILURE() << where << " answered " << answer.dump();
      continue;
    }
    EXPECT_EQ(answer["ok"], c.value("answer", json(nullptr))) << where;
    ASSERT_TRUE(view.contains("ok")) << view.dump();
    const json& doc = view["ok"];
    EXPECT_FALSE(doc.contains("ai_provider_key")) << where;
    if (c.contains("view"))
      for (const auto& [pointer, value] : c["view"].items()) {
        // Keys of "view" are JSON pointers, so a case can name a nested value. Presence is
        // asserted first because the const lookup below needs the value to exist.
        const json::json_pointer p(pointer);
        ASSERT_TRUE(doc.contains(p)) << where << ": no " << pointer;
        EXPECT_EQ(doc[p], expand(value)) << where << " at " << pointer;
      }
    for (const auto& pointer : c.contains("present") ? c["present"] : json::array()) {
      EXPECT_TRUE(doc.contains(json::json_pointer(pointer.get<std::string>()))) << where << ": no " << pointer;
    }
    for (const auto& pointer : c.contains("absent") ? c["absent"] : json::array()) {
      EXPECT_FALSE(doc.contains(json::json_pointer(pointer.get<std::string>()))) << where << ": has " << pointer;
    }

    if (c.contains("log") && c["log"] == false) continue;
    ASSERT_LT(next_event, events.size()) << where << ": no prefs_written event";
    const auto& e = events[next_event++];
    EXPECT_EQ(e.at("field"), s.field) << where;
    // Compared as whole maps, so a missing field and an unexpected one both fail. A case without
    // "log" expects an event that carries nothing beyond its name and "field".
    setters_test::Event extra, want;
    for (const auto& [k, v] : e)
      if (k != "event" && k != "field") extra[k] = v;
    if (c.contains("log"))
      for (const auto& [k, v] : c["log"].items()) want[k] = v.get<std::string>();
    EXPECT_EQ(extra, want) << where;
  }
  EXPECT_EQ(next_event, events.size()) << "events without a case";
  for (size_t i = 1 + 2 * sent.size(); i < answers.size(); ++i) {
    // A reader that succeeded has no "error" and yields null here, which passes both checks.
    const json& e = answers[i].value("error", json());
    EXPECT_NE(e.is_object() ? e.value("kind", "") : e.dump(), "NotAvailable") << answers[i].dump();
    EXPECT_EQ(e.dump().find("not found"), std::string::npos) << answers[i].dump();
  }
  // The provider key reaches no log line and no answer.
  EXPECT_EQ(log.find("sk-setters-secret"), std::string::npos);
  for (const auto& a : answers) EXPECT_EQ(a.dump().find("sk-setters-secret"), std::string::npos);
  EXPECT_TRUE(fs::exists(vault / "vault.prefs"));
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
