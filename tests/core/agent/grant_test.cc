/*
 * Expands each kind of scope grant against one small catalog and checks which note ids come out
 * and how many were held back or not found. The folder names are near misses of each other, so a
 * comparison by raw text instead of by folder key would change the results. A last group checks
 * which grants count as naming the root.
 */
#include "core/plugins/agent/commands/grant.h"

#include <gtest/gtest.h>

namespace zuvo::agent {
namespace {

// Sets only what the expansion is tested on; a nullopt folder stands for a note that lies in no
// folder.
vault_indices::NoteIndices note(std::optional<std::string> folder, bool grantable = true, bool is_template = false) {
  vault_indices::NoteIndices e;
  e.folder = std::move(folder);
  e.grantable = grantable;
  e.template_ = is_template;
  return e;
}

TEST(AgentGrants, FoldersCompareByKeyAndExclusionsCount) {
  vault_indices::IndicesMap catalog;
  catalog["a"] = note("Projects");
  catalog["b"] = note("projects/Archive");
  catalog["c"] = note("Projects2");
  catalog["d"] = note("Private");
  catalog["e"] = note("PrivateNotes");
  catalog["f"] = note(std::nullopt);
  catalog["g"] = note("Projects", false);
  catalog["t"] = note("Templates", true, true);

  auto ids = [](const GrantExpansion& g) { return std::vector<std::string>(g.notes.begin(), g.notes.end()); };
  EXPECT_EQ(ids(expand_grant({ScopeGrantKind::Folder, {}, "Projects"}, catalog, {})), (std::vector<std::string>{"a", "b"}));
  // Case and outer slashes do not matter. Projects2 stays out although its name begins with the
  // same letters, and g stays out because it is not grantable.
  EXPECT_EQ(ids(expand_grant({ScopeGrantKind::Folder, {}, "/PROJECTS/"}, catalog, {})), (std::vector<std::string>{"a", "b"}));
  auto vault = expand_grant({ScopeGrantKind::Vault, {}, ""}, catalog, {"Private"});
  EXPECT_EQ(ids(vault), (std::vector<std::string>{"a", "b", "c", "e", "f", "t"}));
  // Of the eight entries six are granted and d is counted as excluded. The ungrantable g appears
  // in neither figure.
  EXPECT_EQ(vault.excluded, 1u);
  // The root excluded, as "/" or "", holds every note back.
  for (const char* root : {"/", ""}) {
    auto none = expand_grant({ScopeGrantKind::Vault, {}, ""}, catalog, {root});
    EXPECT_TRUE(none.notes.empty()) << root;
    // Seven and not eight, since g is skipped without being counted.
    EXPECT_EQ(none.excluded, 7u) << root;
  }
  // The repeated a is granted once, and d is held back although the exclusion is written in lower
  // case. Neither zz nor g can be granted, but unknown rises by only one.
  auto listed = expand_grant({ScopeGrantKind::Notes, {"zz", "g", "a", "a", "d"}, ""}, catalog, {"private"});
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"a"}));
  EXPECT_EQ(listed.unknown, 1u);
  EXPECT_EQ(listed.excluded, 1u);
  // Being listed is not enough for this kind: a is dropped because it is not a template.
  EXPECT_EQ(ids(expand_grant({ScopeGrantKind::Templates, {"t", "a"}, ""}, catalog, {})), (std::vector<std::string>{"t"}));
  EXPECT_EQ(ids(expand_grant({ScopeGrantKind::AllTemplates, {}, ""}, catalog, {})), (std::vector<std::string>{"t"}));
  EXPECT_TRUE(expand_grant({ScopeGrantKind::Vault, {}, ""}, {}, {}).notes.empty());

  // The kind decides, not the empty fields: an empty id list or a folder made of slashes names the
  // root, while Vault and AllTemplates with the same empty fields do not.
  EXPECT_TRUE(grant_names_root({ScopeGrantKind::Notes, {}, ""}));
  EXPECT_TRUE(grant_names_root({ScopeGrantKind::Templates, {}, ""}));
  EXPECT_TRUE(grant_names_root({ScopeGrantKind::Folder, {}, "//"}));
  EXPECT_FALSE(grant_names_root({ScopeGrantKind::Vault, {}, ""}));
  EXPECT_FALSE(grant_names_root({ScopeGrantKind::AllTemplates, {}, ""}));
}

}  // namespace
}  // namespace zuvo::agent
