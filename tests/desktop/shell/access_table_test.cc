// Tests of the command access table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "desktop/context/catalog.h"
#include "desktop/context/context.h"
#include "desktop/services/window_services_support.h"

using namespace zuvo::desktop;

namespace {

// Built on first use and kept for the whole run. Being const, the one copy can serve every test,
// both for expanding permissions directly and for building tables.
const ManifestTable& manifests() {
  static const ManifestTable t = ManifestTable::build();
  return t;
}

// Each call builds a fresh table, so a capability that one test adds to its own table can't change
// what another test sees.
std::unique_ptr<CommandAccessTable> table() { return CommandAccessTable::build(manifests()); }

}  // namespace

TEST(ShellAccessTable, CompiledTableHasTheThreeWindowGroups) {
  auto t = table();
  ASSERT_TRUE(t);
  // The two totals follow from the group counts at the end of this test: 300 + 101 + 2 identifiers
  // make 403, and since a shared command holds two grants, 300 + 2 × 101 + 2 grants make 504. A
  // new command therefore moves a total and a group count together.
  EXPECT_EQ(t->identifier_count(), 403u);
  EXPECT_EQ(t->grant_count(), 504u);
  // The page puts its stored size back on its own window.
  EXPECT_EQ(t->grants_of("plugin:window|set_size").size(), 2u);
  std::size_t main_only = 0, shared = 0, pdf = 0;
  for (const auto& id : t->identifiers()) {
    auto g = t->grants_of(id);
    // Two grants mean a command open to both kinds of window. The order is pinned too: the main
    // window's grant comes first, the note windows' second.
    if (g.size() == 2) {
      EXPECT_EQ(g[0].window_patterns, std::vector<std::string>{"main"}) << id;
      EXPECT_EQ(g[1].window_patterns, std::vector<std::string>{"note-*"}) << id;
      ++shared;
    } else if (g[0].window_patterns[0] == "main") {
      ++main_only;
    } else if (g[0].window_patterns[0] == "pdf-export") {
      ++pdf;
    }
  }
  // An identifier that fits none of the branches is counted nowhere, and the three sums then fall
  // short of 403.
  EXPECT_EQ(main_only, 300u);
  EXPECT_EQ(shared, 101u);
  EXPECT_EQ(pdf, 2u);
}

TEST(ShellAccessTable, WindowAndOriginChecks) {
  auto t = table();
  const CallOrigin local;
  // The near misses pin the matching rules. "note-" passes because the star may match nothing,
  // while "note" lacks the dash, "Note-x" differs in case and "mainx" runs past a pattern without
  // a star. Command names are case-sensitive as well. The agent and local-inference commands are
  // refused even to "main", since this table holds no capability added at run time.
  struct Case {
    const char* id;
    const char* window;
    bool admitted;
  } cases[] = {
      {"plugin:prefs|prefs_read", "note-0190", true},
      {"plugin:prefs|set_theme", "note-0190", false},
      {"plugin:prefs|set_theme", "main", true},
      {"plugin:notes|note_update", "note-", true},
      {"plugin:notes|note_update", "note", false},
      {"plugin:notes|note_update", "Note-x", false},
      {"plugin:notes|note_delete", "note-x", false},
      {"plugin:notes|note_update", "mainx", false},
      {"plugin:pdf-export|pdf_export_payload", "pdf-export", true},
      {"plugin:pdf-export|pdf_export_payload", "main", false},
      {"plugin:event|listen", "pdf-export", false},
      {"plugin:window|title", "pdf-export", false},
      {"plugin:Notes|note_update", "main", false},
      {"plugin:agent|agent_start", "main", false},
      {"plugin:local-inference|infer", "main", false},
      {"plugin:fs|read_file", "main", false},
  };
  for (const auto& c : cases) {
    // The same label fills both window arguments, so these cases never show what happens when the
    // two differ.
    auto r = t->check(c.id, c.window, c.window, local);
    EXPECT_EQ(r.has_value(), c.admitted) << c.id << " from " << c.window;
    if (!r) {
      // The refusal is compared whole: it names the command but not the window that asked.
      EXPECT_EQ(r.error(), std::string("Command ") + c.id + " not allowed by ACL");
    }
  }
  // The label "main" alone doesn't admit a call: a remote origin is refused a command that the
  // cases above admit locally.
  CallOrigin remote{OriginKind::Remote, "https://example.com/"};
  EXPECT_FALSE(t->check("plugin:prefs|prefs_read", "main", "main", remote));
}

// Every command the interface's code names, as call('<plug-in>', '<command>')
// or invoke('plugin:<plug-in>|<command>'), is admitted for the window whose
// page runs that code, by the table of the assembled program (with the
// capability documents its plug-ins add): a grant lost breaks that feature
// with nothing but a refusal in the page.
TEST(ShellAccessTable, EveryCommandTheInterfaceNamesIsAdmittedForItsWindow) {
  namespace fs = std::filesystem;
  // Declared before the program so that it is destroyed after it; the folder has to outlive the
  // app running in it.
  zuvo::desktop::testing::TempFolder root;
  zuvo::desktop::testing::TestApp program(root.path);
  ASSERT_TRUE(program.app);
  const CommandAccessTable& t = *program.app->context().access;
  // The call form fills groups 1 and 2, the invoke form groups 3 and 4. Only names written out as
  // literals match, so a command name put together at run time goes unchecked here.
  const std::regex named(R"re(\b(?:call\(\s*['"]([a-z-]+)['"]\s*,\s*['"]([a-z_]+)['"]|invoke\(\s*['"`]plugin:([a-z-]+)\|([a-z_]+)))re");
  // Keeps the test from passing emptily: if the pattern stopped matching, the loop would check
  // nothing, and the lookups at the end would fail.
  std::set<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(ZUVO_SOURCE_DIR) / "ui" / "src")) {
    if (entry.path().extension() != ".js") continue;
    std::ifstream in(entry.path());
    // Read as one string because \s* also spans line breaks, which finds a call whose arguments
    // are split over lines.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The PDF export page runs in its own window; every other page in "main".
    const std::string window = entry.path().filename() == "pdf-export.js" ? "pdf-export" : "main";
    for (std::sregex_iterator m(text.begin(), text.end(), named), end; m != end; ++m) {
      const bool by_call = (*m)[1].matched;
      const std::string id = command_identifier((*m)[by_call ? 1 : 3].str(), (*m)[by_call ? 2 : 4].str());
      seen.insert(id);
      EXPECT_TRUE(t.check(id, window, window, CallOrigin{})) << id << " from " << window << " in " << entry.path();
    }
  }
  // The scan found the interface's calls, the run-time grants among them.
  for (const char* id : {"plugin:notes|note_update", "plugin:pdf-export|pdf_export_ready",
                         "plugin:agent|agent_start", "plugin:local-inference|infer"})
    EXPECT_TRUE(seen.contains(id)) << id;
}

TEST(ShellAccessTable, RuntimeCapabilities) {
  auto t = table();
  EXPECT_FALSE(t->check("plugin:agent|agent_start", "main", "main", {}));
  const char* doc = R"({"identifier":"agent","description":"x","windows":["main"],"permissions":["agent:default"]})";
  ASSERT_TRUE(t->add_capability(doc, manifests()));
  EXPECT_TRUE(t->check("plugin:agent|agent_start", "main", "main", {}));
  EXPECT_FALSE(t->check("plugin:agent|agent_start", "note-1", "note-1", {}));
  // The identifier "agent" is already taken by the first addition.
  EXPECT_FALSE(t->add_capability(doc, manifests())) << "duplicate identifier";
  // Here the identifier is new, so the refusal comes from the permission, which doesn't expand
  // (see ManifestExpansion).
  EXPECT_FALSE(t->add_capability(
      R"({"identifier":"x","windows":["main"],"permissions":["local-inference:default"]})",
      manifests()));
  EXPECT_FALSE(t->add_capability("not json", manifests()));
}

TEST(ShellAccessTable, ManifestExpansion) {
  const auto& m = manifests();
  auto names = [](const Expansion& e) {
    std::vector<std::string> out;
    for (const auto& c : e.allowed) out.push_back(c.name);
    return out;
  };
  EXPECT_EQ(names(*m.expand("agent:default")).size(), 8u);
  EXPECT_EQ(names(*m.expand("pdf-export:default")), std::vector<std::string>{"pdf_export_render"});
  EXPECT_EQ(names(*m.expand("pdf-export:page")),
            (std::vector<std::string>{"pdf_export_payload", "pdf_export_ready"}));
  // A missing permission yields no expansion at all, unlike clipboard-manager:default below, which
  // exists but allows no command.
  EXPECT_FALSE(m.expand("local-inference:default"));
  EXPECT_EQ(names(*m.expand("local-inference:allow-infer")), std::vector<std::string>{"infer"});
  for (const char* ref : {"dialog:allow-ask", "dialog:allow-confirm", "dialog:allow-message"})
    EXPECT_EQ(names(*m.expand(ref)), std::vector<std::string>{"message"}) << ref;
  auto urls = *m.expand("opener:allow-default-urls");
  EXPECT_TRUE(urls.allowed.empty());
  EXPECT_EQ(urls.global_scope.size(), 4u);
  EXPECT_TRUE(m.expand("clipboard-manager:default")->allowed.empty());
  EXPECT_EQ(m.expand("prefs:deny-set-device-name")->denied[0].name, "set_device_name");
  EXPECT_FALSE(m.expand("prefs:deny-set-theme"));
  // A permission's name needn't mirror its command: the singular name grants the plural command,
  // and the plural name doesn't exist.
  EXPECT_EQ(names(*m.expand("attachments:allow-attachment-set-folder")),
            std::vector<std::string>{"attachment_set_folders"});
  EXPECT_FALSE(m.expand("attachments:allow-attachment-set-folders"));
  // Own plug-ins: 380 allow and 304 deny permissions.
  std::size_t allow = 0, deny = 0;
  for (const auto& p : plugin_catalog()) {
    if (p.framework || p.commands.empty()) continue;
    // Whatever doesn't start with "allow-" counts as a deny, so another kind of entry in this map
    // would raise the second total.
    for (const auto& [id, perm] : m.manifests().at(std::string(p.name)).permissions)
      (id.starts_with("allow-") ? allow : deny)++;
  }
  EXPECT_EQ(allow, 380u);
  EXPECT_EQ(deny, 304u);
  // Keys iterate in byte order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.manifests()) keys.push_back(k);
  auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("core"), pos("core:app"));
  EXPECT_LT(pos("update"), pos("updater"));
  EXPECT_LT(pos("vault-change-password"), pos("vault-creation"));
}

TEST(ShellAccessTable, OpenerScopes) {
  auto t = table();
  auto main = t->check("plugin:opener|open_path", "main", "main", {});
  ASSERT_TRUE(main);
  ASSERT_EQ(main->grants.size(), 1u);
  // The same command carries a different scope for each window, 1 for main and 2 for notes;
  // command_scope takes that id, while global_scope goes by plug-in name.
  EXPECT_EQ(main->grants[0].scope_id, 1u);
  auto note = t->check("plugin:opener|open_path", "note-a", "note-a", {});
  ASSERT_TRUE(note);
  EXPECT_EQ(note->grants[0].scope_id, 2u);
  EXPECT_EQ(t->command_scope(1).allow.size(), 3u);
  EXPECT_EQ(t->global_scope("opener").allow.size(), 8u);
}

TEST(ShellAccessTable, GlobMatching) {
  EXPECT_TRUE(glob_match("note-*", "note-"));
  EXPECT_TRUE(glob_match("note-*", "note-abc"));
  EXPECT_FALSE(glob_match("note-*", "note"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  // The first star takes "xx" and the second "yy". Without the final "c" the match fails, as a
  // pattern must cover the whole text.
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
}
