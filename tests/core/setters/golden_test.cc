// Worked examples of the calendar grammar, the exclusion lists and the
// outside-assistant grants (golden_cases.json), and the two outside oracles:
// time-zone names against Python's zoneinfo, folder keys against Python's
// unicodedata and str.lower().
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "../prefs/prefs_fixture.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/setters.h"
#include "core/plugins/prefs/view.h"
#include "setter_support.h"

namespace zuvo::prefs::test {
namespace {

using setters_test::json;

// Replays the examples from golden_cases.json step by step through run_setter, checking the
// answer, the log event and the stored document after each, and then compares is_known_time_zone
// and folder_key_for with what python3 prints for the same inputs. seed_of() and texts() turn an
// example's JSON into the document its vault starts with. python() exchanges input, script and
// output through files in a scratch() directory and returns empty text on failure. The oracle
// tests therefore check the size of the output before they index into it.
std::vector<std::string> texts(const json& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

// The few keys the examples seed, from their JSON form.
Prefs seed_of(const json& s) {
  Prefs p;
  // The JSON is const, and reading a missing member of a const object is undefined, so each
  // optional key is tested with contains first.
  if (s.contains("ai_excluded_folders")) p.ai_excluded_folders = texts(s["ai_excluded_folders"]);
  if (s.contains("cli_excluded_folders")) p.cli_excluded_folders = texts(s["cli_excluded_folders"]);
  if (s.contains("mcp_connections"))
    for (const auto& [name, g] : s["mcp_connections"].items()) {
      McpConnectionGrant grant;
      // A missing model counts as "exclude"; any other text selects Folders.
      grant.model = g.value("model", "exclude") == "exclude" ? McpScopeModel::Exclude : McpScopeModel::Folders;
      if (g.contains("folders")) grant.folders = texts(g["folders"]);
      if (g.contains("excluded_folders")) grant.excluded_folders = texts(g["excluded_folders"]);
      if (g.contains("write_folders")) grant.write_folders = texts(g["write_folders"]);
      grant.approved_at = g.value("approved_at", uint64_t(0));
      // Left unset when absent, which is a different state from a stored 0.
      if (g.contains("last_used_at")) grant.last_used_at = g["last_used_at"].get<uint64_t>();
      p.mcp_connections[name] = grant;
    }
  if (s.contains("mcp_write_requests"))
    for (const auto& r : s["mcp_write_requests"]) {
      McpAccessRequest q;
      q.connection = r["connection"];
      q.folder = r["folder"];
      // Anything other than "read" becomes a write request.
      q.kind = r["kind"] == "read" ? McpRequestKind::Read : McpRequestKind::Write;
      q.verb = r.value("verb", "");
      q.requested_at = 1;
      p.mcp_write_requests.push_back(q);
    }
  return p;
}

TEST(SetterGolden, WorkedExamples) {
  std::ifstream f(std::string(ZUVO_SOURCE_DIR) + "/tests/core/setters/golden_cases.json");
  const json golden = json::parse(f);
  for (const auto& example : golden["examples"]) {
    // The steps of one example share a vault and build on each other; the next example starts from
    // its own seed.
    PrefsVault v;
    v.clock.now_ms = 1'800'000'000'000;
    v.store(seed_of(example["seed"]));
    for (const auto& step : example["steps"]) {
      const std::string where = example["name"].get<std::string>() + ": " + step["command"].get<std::string>() + " " +
                                step["args"].dump();
      const SetterRow* row = find_setter(step["command"].get<std::string>());
      ASSERT_TRUE(row) << where;
      // A new capture for each step keeps the events of earlier steps out of the counts.
      LogCapture logs;
      auto r = run(run_setter(v.ctx, *row, nlohmann::json::parse(setters_test::expand(step["args"]).dump())));
      if (step.contains("error")) {
        ASSERT_FALSE(r) << where;
        EXPECT_EQ(r.error().value("kind", ""), step["error"]) << where;
        EXPECT_TRUE(logs.with_event("prefs_written").empty()) << where;
        // A refused step is judged by its error kind and by the absence of a write event; the
        // checks on the document are for successful steps.
        continue;
      }
      ASSERT_TRUE(r) << where << ": " << r.error().dump();
      // A step that names no answer expects null.
      EXPECT_EQ(json::parse(r->dump()), step.value("answer", json(nullptr))) << where;
      auto events = logs.with_event("prefs_written");
      // A successful step needs a "log" member: false when no event may appear, or an object with
      // the fields to compare. Fields of the event that the object leaves out are not checked.
      if (step.contains("log") && step["log"] == false) {
        EXPECT_TRUE(events.empty()) << where;
      } else if (events.size() != 1) {
        // Any count but one is reported here without touching events[0], which would not exist for
        // an empty list.
        ADD_FAILURE() << where << ": " << events.size() << " events";
      } else {
        for (const auto& [k, want] : step["log"].items())
          EXPECT_EQ(events[0].field(k), want.get<std::string>()) << where << " field " << k;
      }
      auto doc = v.stored();
      ASSERT_TRUE(doc) << where;
      const json view = json::parse(serialize_prefs_json(*doc));
      if (step.contains("view"))
        for (const auto& [pointer, want] : step["view"].items()) {
          // The view is addressed by JSON pointers, so a slash inside a key has to be written as
          // ~1 in the case file.
          const json::json_pointer p(pointer);
          ASSERT_TRUE(view.contains(p)) << where << ": no " << pointer;
          EXPECT_EQ(view[p], want) << where << " at " << pointer;
        }
      // Checks for keys that must be gone, which comparing "view" values cannot express.
      for (const auto& pointer : step.contains("absent") ? step["absent"] : json::array()) {
        EXPECT_FALSE(view.contains(json::json_pointer(pointer.get<std::string>()))) << where << ": has " << pointer;
      }
    }
  }
}

// Runs python3 over `script` with `input` on standard input; its output.
std::string python(const std::string& script, const std::string& input, const fs::path& dir) {
  const fs::path in = dir / "in.txt", code = dir / "oracle.py", out = dir / "out.txt";
  // Both temporary streams close at the end of their statements, so the files are complete before
  // the shell starts Python.
  std::ofstream(in, std::ios::binary) << input;
  std::ofstream(code) << script;
  const std::string cmd = "python3 " + code.string() + " < " + in.string() + " > " + out.string();
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream f(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

fs::path scratch(const std::string& tag) {
  // The tag keeps the two oracle tests apart, and the process id keeps parallel runs apart.
  const fs::path d = fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

// (Which odd entries a database lists, "Factory" among them, is each
// library's own; the names here are zones, aliases and non-zones.)
TEST(SetterGolden, ZoneNamesAsPythonsZoneinfoKnowsThem) {
  // Besides real zones and aliases, the list has a wrong case, stray slashes and spaces,
  // parent-directory paths and data files that sit beside the zones, which a plain file lookup
  // could mistake for zones.
  const std::vector<std::string> names = {
      "Europe/Berlin", "europe/berlin", "UTC", "Etc/UTC", "Etc/GMT+5", "US/Eastern", "America/Argentina/Buenos_Aires",
      "Asia/Kolkata", "Asia/Calcutta", "Pacific/Chatham", "Mars/Olympus", "", "Europe/Berlin/", "/Europe/Berlin",
      "../../../etc/passwd", "Europe/../Europe/Berlin", "Europe/Berlin ", "EST5EDT", "GMT", "Zulu", "right/UTC",
      "posix/Europe/Berlin", "zone.tab", "tzdata.zi", "leapseconds"};
  const fs::path dir = scratch("setters-zones");
  std::string input;
  for (const auto& n : names) input += n + "\n";
  const std::string got = python(
      "import sys, zoneinfo\n"
      "known = zoneinfo.available_timezones()\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print('1' if line in known else '0')\n",
      input, dir);
  fs::remove_all(dir);
  // Each name yields one digit and a newline, so 25 names give 50 bytes and the answer for name i
  // is at 2 * i; "UTC", at index 2, is read from byte 4.
  ASSERT_EQ(got.size(), names.size() * 2) << "python3 with zoneinfo is needed";
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(is_known_time_zone(names[i]), got[2 * i] == '1') << names[i];
}

TEST(SetterGolden, FolderKeysAsUnicodedataAndLowerGiveThem) {
  // "/work//notes/" must give "work/notes/", and a path of slashes or blanks alone gives an empty
  // key. The space in "x /y" and the backslash stay, as does U+200B, which is not in the stripped
  // set. The decomposed accent is composed, and the last sigma of the Greek word takes its final
  // form.
  const std::vector<std::string> paths = {
      "Work/Notes", "/work//notes/", " WORK/NOTES ", "", "/", "//", " \u3000 ", "Caf\u00e9", "Cafe\u0301/Menu",
      "\u0130stanbul", "\u03a3\u0391\u03a3", "Stra\u00dfe", "\u01c4Z", "\uff37\uff2f\uff32\uff2b", "a\\b/c", "x /y",
      "\u00a0Projects\u00a0", "\u200bZero", "Ⅻ/Ⅷ", "\u1e9e"};
  const fs::path dir = scratch("setters-keys");
  std::string input;
  for (const auto& p : paths) input += p + "\n";
  // Python strips the whole White_Space set by hand (its own strip() also
  // takes the information separators U+001C to U+001F).
  const std::string got = python(
      "import sys, unicodedata\n"
      "ws = '\\t\\n\\x0b\\x0c\\r \\x85\\xa0\\u1680' + ''.join(chr(c) for c in range(0x2000, 0x200b)) + "
      "'\\u2028\\u2029\\u202f\\u205f\\u3000'\n"
      "data = sys.stdin.buffer.read().decode('utf-8')\n"
      "for line in data.split('\\n')[:-1]:\n"
      "    parts = [p for p in line.strip(ws).split('/') if p]\n"
      "    key = unicodedata.normalize('NFC', '/'.join(parts)).lower() + '/' if parts else ''\n"
      "    sys.stdout.buffer.write((key + '\\n').encode('utf-8'))\n",
      input, dir);
  fs::remove_all(dir);
  std::vector<std::string> want;
  std::istringstream lines(got);
  for (std::string l; std::getline(lines, l);) want.push_back(l);
  // An empty key still ends in a newline, so it counts as a line and the positions stay aligned.
  ASSERT_EQ(want.size(), paths.size()) << "python3 is needed";
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(folder_key_for(paths[i]), want[i]) << paths[i];
}

}  // namespace
}  // namespace zuvo::prefs::test
