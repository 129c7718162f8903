// The access scope of outside connections and the values derived from it.
#include "core/plugins/mcp/scope.h"

#include <algorithm>

#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/prefs/load.h"

namespace zuvo::mcp {

using prefs::folder_key_for;
using prefs::normalize_folder_prefix;

const char* name(McpViewError e) { return e == McpViewError::VaultLocked ? "vaultLocked" : "io"; }

asio::awaitable<Result<McpAccessScope, McpViewError>> mcp_access_scope(VaultRuntimeState& state,
                                                                      const VaultPathProvider& provider, VaultIo& io,
                                                                      vault_indices::VaultIndicesState& indices) {
  // Tested before the preferences are read, so a locked vault answers at once without touching
  // storage.
  if (state.slots.focused_kind() != SlotKind::Unlocked) co_return std::unexpected(McpViewError::VaultLocked);
  auto prefs = co_await prefs::read_active_prefs(provider, state, io);
  if (!prefs) {
    // The vault can lock while the read is suspended. Such a failure is reported as a locked
    // vault; only a failure with a vault still active counts as Io.
    if (prefs.error().kind == prefs::PrefsReadErrorKind::SlotNotUnlocked || !state.slots.active_id())
      co_return std::unexpected(McpViewError::VaultLocked);
    co_return std::unexpected(McpViewError::Io);
  }
  McpAccessScope scope;
  scope.prefs = std::move(*prefs);
  scope.notes = vault_indices::indices_snapshot(indices);
  co_return scope;
}

bool present(const std::string& exclusion, const KeySet& folders) {
  // Keys that start with e sort from e on; the root's empty key starts
  // every key, as it covers every folder.
  auto it = folders.lower_bound(exclusion);
  // With folders "a/" and "c/", the exclusion "b/" lands on "c/", which does not start with it, so
  // it is not present. The end test covers an empty set and a key that sorts after the last
  // folder.
  return it != folders.end() && it->starts_with(exclusion);
}

std::string note_folder_key(const std::optional<std::string>& folder) {
  return folder ? normalize_folder_prefix(*folder) : std::string();
}

namespace {

// For "a/b/c/" this adds "a/", "a/b/" and "a/b/c/", so parents that hold no notes themselves are
// listed too. The root key is added only when it is the key given, not as an ancestor.
void add_with_ancestors(KeySet& out, const std::string& key) {
  if (key.empty()) {
    out.insert(key);
    return;
  }
  const std::string bare = key.substr(0, key.find_last_not_of('/') + 1);
  for (size_t slash = bare.find('/'); slash != std::string::npos; slash = bare.find('/', slash + 1))
    out.insert(bare.substr(0, slash) + "/");
  out.insert(bare + "/");
}

}  // namespace

KeySet vault_folder_keys(const McpAccessScope& scope, const FolderNoteCounts& counts, bool with_archived) {
  KeySet out;
  for (const auto& [key, n] : counts) add_with_ancestors(out, key);
  for (const auto& f : scope.prefs.deliberate_folders) add_with_ancestors(out, normalize_folder_prefix(f));
  if (with_archived) return out;
  std::vector<std::string> archived;
  // An empty key is a prefix of every string, so a single root entry kept here would remove all
  // folders below.
  for (const auto& f : scope.prefs.archived_folders)
    if (auto k = normalize_folder_prefix(f); !k.empty()) archived.push_back(std::move(k));
  // The archived key "work/" removes "work/" and "work/old/" but not "workshop/", because the
  // slash is part of the prefix. Parents of an archived folder stay.
  std::erase_if(out, [&](const std::string& k) {
    return std::any_of(archived.begin(), archived.end(), [&](const std::string& a) { return k.starts_with(a); });
  });
  return out;
}

// Entries are neither normalised nor freed of duplicates here; callers turn them into keys when
// they build their sets.
std::vector<std::string> vault_exclusions(const Prefs& prefs) {
  std::vector<std::string> out = prefs.ai_excluded_folders;
  out.insert(out.end(), prefs.cli_excluded_folders.begin(), prefs.cli_excluded_folders.end());
  return out;
}

// Three outcomes: an unknown name leaves both flags false, a grant of another model sets only
// `legacy`, and an exclude grant sets `current` and fills the sets. An empty `excluded` means
// nothing is hidden only when `current` is set.
ConnectionScope connection_scope(std::string_view name, const McpGrants& grants,
                                 const std::vector<std::string>& extra_excluded) {
  ConnectionScope s;
  s.name = std::string(name);
  auto it = grants.find(s.name);
  if (it == grants.end()) return s;
  if (it->second.model != McpScopeModel::Exclude) {
    s.legacy = true;
    return s;
  }
  s.current = true;
  for (const auto& f : it->second.excluded_folders) s.excluded.insert(normalize_folder_prefix(f));
  // The grant's own and the vault-wide exclusions merge into one set, which no longer tells where
  // a key came from.
  for (const auto& f : extra_excluded) s.excluded.insert(normalize_folder_prefix(f));
  s.disabled.insert(it->second.disabled_verbs.begin(), it->second.disabled_verbs.end());
  return s;
}

KeySet effective_write_folders(const McpConnectionGrant& grant, const ConnectionScope& scope) {
  KeySet out;
  if (grant.model != McpScopeModel::Exclude) return out;
  KeySet own;
  for (const auto& f : grant.excluded_folders) own.insert(normalize_folder_prefix(f));
  for (const auto& f : grant.write_folders) {
    std::string k = normalize_folder_prefix(f);
    // Drops write folders at or below an excluded one. A write folder above one stays: "a/" is
    // kept when only "a/x/" is excluded.
    if (covered(k, own) || covered(normalize_folder_prefix(k), scope.excluded)) continue;
    out.insert(std::move(k));
  }
  return out;
}

FolderNoteCounts live_notes_by_folder(const McpAccessScope& scope) {
  FolderNoteCounts counts;
  // A key appears only once a live note is counted, so no folder is listed with a count of 0.
  for (const auto& [id, note] : scope.notes)
    if (note.live) ++counts[note_folder_key(note.folder)];
  return counts;
}

size_t visible_note_count(const FolderNoteCounts& counts, const KeySet& excluded) {
  size_t n = 0;
  for (const auto& [key, count] : counts)
    if (!covered(key, excluded)) n += count;
  return n;
}

bool request_actionable(const McpAccessRequest& request, const McpGrants& grants,
                        const std::vector<std::string>& extra_excluded) {
  auto it = grants.find(request.connection);
  if (it == grants.end() || it->second.model != McpScopeModel::Exclude) return false;
  const std::string k = folder_key_for(request.folder);
  // A write request stays open as long as no exclusion, own or vault-wide, covers its folder.
  if (request.kind == McpRequestKind::Write)
    return !covered(k, connection_scope(request.connection, grants, extra_excluded).excluded);
  KeySet extra;
  for (const auto& f : extra_excluded) extra.insert(normalize_folder_prefix(f));
  // Lifting the grant's own exclusion would change nothing for a folder the vault-wide list still
  // covers.
  if (covered(k, extra)) return false;
  // Needs the exact key: with "a/" excluded by the grant, a request for "a/" can be acted on but
  // one for "a/b/" cannot.
  return std::any_of(it->second.excluded_folders.begin(), it->second.excluded_folders.end(),
                     [&](const std::string& f) { return normalize_folder_prefix(f) == k; });
}

// The order here is the order of the tool entries in the views. The views point at string
// literals, so they stay valid.
const std::vector<std::string_view>& tool_table() {
  static const std::vector<std::string_view> kTools = {
      "note_search", "note_read", "vault_list",      "vault_state",     "note_create",   "note_append", "note_set_field",
      "note_move",   "note_edit", "attachment_list", "attachment_read", "calendar_read", "view_list"};
  return kTools;
}

bool is_known_verb(std::string_view name) {
  const auto& t = tool_table();
  return std::find(t.begin(), t.end(), name) != t.end();
}

// Kept apart from the table: a new write tool must be named in both, or the views show it with
// isWrite false.
bool is_write_verb(std::string_view name) {
  return name == "note_create" || name == "note_append" || name == "note_set_field" || name == "note_move" ||
         name == "note_edit";
}

}  // namespace zuvo::mcp
