// The external-access views over the golden rows that views_oracle.py
// computes on its own from the same fixture cases, and the scope's
// locked-vault answer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/plugins/mcp/commands.h"
#include "core/plugins/prefs/document.h"

namespace zuvo::mcp {
namespace {

using J = nlohmann::ordered_json;

// The path is built from the ZUVO_SOURCE_DIR macro, so the working directory of the test run does
// not matter. A file that cannot be opened gives an empty string, on which parse throws, so a
// missing fixture fails the test.
J read_json(const char* name) {
  std::ifstream f(std::string(ZUVO_SOURCE_DIR) + "/tests/core/mcp/" + name);
  return J::parse(std::string(std::istreambuf_iterator<char>(f), {}));
}

// An absent key gives an empty list, so a fixture case has to spell out just the lists it uses. An
// element that is not a string throws.
std::vector<std::string> texts(const J& o, const char* key) {
  std::vector<std::string> out;
  if (o.contains(key))
    for (const auto& t : o[key]) out.push_back(t.get<std::string>());
  return out;
}

McpAccessScope scope_of(const J& c) {
  McpAccessScope s;
  s.prefs = prefs::default_prefs();
  // c is const here, so operator[] cannot insert a missing key: "prefs" has to exist in every
  // case, as do the keys below that are read without contains() or value().
  const J& p = c["prefs"];
  s.prefs.ai_excluded_folders = texts(p, "ai_excluded_folders");
  s.prefs.cli_excluded_folders = texts(p, "cli_excluded_folders");
  s.prefs.deliberate_folders = texts(p, "deliberate_folders");
  s.prefs.archived_folders = texts(p, "archived_folders");
  if (p.contains("mcp_connections"))
    for (const auto& [name, g] : p["mcp_connections"].items()) {
      McpConnectionGrant grant;
      // Any model other than "exclude", an absent one included, becomes Folders.
      grant.model = g.value("model", "") == "exclude" ? McpScopeModel::Exclude : McpScopeModel::Folders;
      grant.folders = texts(g, "folders");
      grant.excluded_folders = texts(g, "excluded_folders");
      grant.write_folders = texts(g, "write_folders");
      grant.disabled_verbs = texts(g, "disabled_verbs");
      grant.approved_at = g["approved_at"];
      if (g.contains("last_used_at")) grant.last_used_at = g["last_used_at"].get<uint64_t>();
      s.prefs.mcp_connections[name] = grant;
    }
  // A request without a summary gets an empty one, and a request without a kind counts as a write.
  if (p.contains("mcp_write_requests"))
    for (const auto& r : p["mcp_write_requests"])
      s.prefs.mcp_write_requests.push_back({r["connection"], r["folder"], r.value("summary", ""), r["verb"],
                                            r["requested_at"],
                                            r.value("kind", "write") == "read" ? McpRequestKind::Read
                                                                                : McpRequestKind::Write});
  for (const auto& n : c["notes"]) {
    vault_indices::NoteIndices entry;
    // A null folder leaves the entry's folder at its default, which keeps it apart from "", the
    // key of the root.
    if (!n["folder"].is_null()) entry.folder = n["folder"].get<std::string>();
    entry.live = n["live"];
    s.notes[n["id"].get<std::string>()] = entry;
  }
  return s;
}

TEST(McpViewsGolden, EveryCaseMatchesTheOracle) {
  const J cases = read_json("views_cases.json");
  const J golden = read_json("views_golden.json");
  // The loop below walks the cases, so a golden row without a case would go unseen if the sizes
  // were not compared first.
  ASSERT_EQ(cases.size(), golden.size());
  for (const auto& c : cases) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    const McpAccessScope scope = scope_of(c);
    // The dumped texts are compared, and ordered_json keeps insertion order, so the order of the
    // keys has to match as well as their values.
    EXPECT_EQ(mcp_external_access_build(scope).dump(), golden[name]["access"].dump());
    const J previews = c.value("previews", J::array());
    for (size_t i = 0; i < previews.size(); ++i)
      EXPECT_EQ(mcp_grant_preview_build(scope, previews[i].get<std::vector<std::string>>()).dump(),
                golden[name]["previews"][i].dump())
          << "preview " << i;
  }
}

TEST(McpScopeSets, CoveredAndPresentAtTheRootAndAtPrefixes) {
  const KeySet e = {"projects/"};
  EXPECT_TRUE(covered("projects/alpha/", e));
  // The trailing slash is part of the key: "projects2/" has a "2" where "projects/" has its ninth
  // character, the slash.
  EXPECT_FALSE(covered("projects2/", e)) << "a key, not a text prefix";
  EXPECT_FALSE(covered("", KeySet{"a/"}));
  const KeySet root = {"projects/", ""};
  EXPECT_TRUE(covered("", root));
  EXPECT_TRUE(covered("other/", root)) << "an excluded root covers every folder";
  EXPECT_FALSE(granted("other/", root)) << "a granted root covers only itself";
  EXPECT_TRUE(granted("", root));
  // This one is granted by "projects/", not by the root entry beside it.
  EXPECT_TRUE(granted("projects/alpha/", root));
  const KeySet f = {"a/", "a/b/"};
  // present looks downwards where covered looks upwards: a folder is present when the set holds it
  // or something below it. "a/b/c/" fails because the set holds just its parents.
  EXPECT_TRUE(present("a/b/", f));
  EXPECT_TRUE(present("a/", f));
  EXPECT_FALSE(present("a/b/c/", f));
  EXPECT_TRUE(present("", f)) << "an excluded root covers every folder, so it names them";
  EXPECT_FALSE(present("", KeySet{})) << "an empty vault has nothing for it to name";
}

}  // namespace
}  // namespace zuvo::mcp
