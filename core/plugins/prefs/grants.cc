// Questions about outside-access grants answered from the preferences.
#include "core/plugins/prefs/grants.h"

#include <algorithm>
#include <array>

#include "core/plugins/prefs/folder_keys.h"

namespace zuvo::prefs {
namespace {

// Answers what an outside connection may see or do by folding stored folder lists into sets of
// folder keys and testing a folder's key against them. mcp_grant_view builds such a set once for
// repeated mcp_folder_reachable calls, while mcp_request_scope_check builds its own and also tells
// why a folder is closed, or which exclusions a grant would leave. The other functions read the
// tool tables, the pending requests and single settings. Positions in kToolsByIndex are the
// indexes mcp_tool_index returns, so reordering the table shifts the write range 4 to 8 as well.
constexpr std::array<std::string_view, 13> kToolsByIndex = {
    "note_search", "note_read",  "vault_list",      "vault_state",     "note_create",   "note_append", "note_set_field",
    "note_edit",   "note_move",  "attachment_list", "attachment_read", "calendar_read", "view_list",
};
// Row order only: note_move comes before note_edit here, yet their indexes stay 8 and 7, because
// each row looks its index up by name.
constexpr std::array<std::string_view, 13> kCatalogueOrder = {
    "note_search", "note_read",  "vault_list",      "vault_state",     "note_create",   "note_append", "note_set_field",
    "note_move",   "note_edit",  "attachment_list", "attachment_read", "calendar_read", "view_list",
};

}  // namespace

std::optional<uint8_t> mcp_tool_index(std::string_view name) {
  for (size_t i = 0; i < kToolsByIndex.size(); ++i)
    if (kToolsByIndex[i] == name) return uint8_t(i);
  return std::nullopt;
}

std::optional<ToolCatalogueRow> mcp_tool_catalogue_next(size_t& cursor, const McpConnectionGrant& record) {
  while (cursor < kCatalogueOrder.size()) {
    const std::string_view tool = kCatalogueOrder[cursor++];
    // The cursor has already passed this entry, so skipping cannot loop; a full walk gives 12 rows
    // from the 13 names.
    if (tool == "vault_state") continue;
    const auto index = mcp_tool_index(tool);
    ToolCatalogueRow row;
    row.tool = std::string(tool);
    row.available_in_build = index.has_value();
    // Index 4 is note_create and 8 is note_move; a write tool placed outside that run would be
    // shown as a read.
    row.is_write = index && *index >= 4 && *index <= 8;
    const bool disabled = std::find(record.disabled_verbs.begin(), record.disabled_verbs.end(), row.tool) !=
                          record.disabled_verbs.end();
    row.enabled = index && !disabled;
    return row;
  }
  return std::nullopt;
}

std::vector<std::string> outside_access_exclusions(const Prefs& prefs) {
  std::vector<std::string> out = prefs.ai_excluded_folders;
  out.insert(out.end(), prefs.cli_excluded_folders.begin(), prefs.cli_excluded_folders.end());
  return out;
}

GrantView mcp_grant_view(std::string_view name, const McpGrants& connections,
                         const std::vector<std::string>& extra_excluded) {
  GrantView view;
  view.name = std::string(name);
  auto it = connections.find(view.name);
  // An unknown name leaves both model flags false, which mcp_folder_reachable answers with false
  // for every folder.
  if (it == connections.end()) return view;
  if (it->second.model != McpScopeModel::Exclude) {
    view.folders_model = true;
    return view;
  }
  view.exclude_model = true;
  for (const auto& f : it->second.excluded_folders) view.excluded.insert(normalize_folder_prefix(f));
  for (const auto& f : extra_excluded) view.excluded.insert(normalize_folder_prefix(f));
  for (const auto& v : it->second.disabled_verbs) view.disabled.insert(std::string(trim_white_space(v)));
  return view;
}

bool mcp_folder_reachable(const GrantView& view, std::string_view folder) {
  // A view of the folders model carries an empty `excluded` set, so without this test every folder
  // would pass as reachable.
  if (!view.exclude_model) return false;
  const std::string key = normalize_folder_prefix(folder);
  return !covered(key, view.excluded);
}

ReadRequestScope mcp_request_scope_check(const McpConnectionGrant* record, std::string_view folder,
                                         const std::vector<std::string>& vault_excluded) {
  if (!record) return {ReadRequestScopeKind::NoConnection, {}};
  if (record->model == McpScopeModel::Folders) return {ReadRequestScopeKind::LegacyModel, {}};
  const std::string key = folder_key_for(folder);
  // Stored entries are folded as they stand, untrimmed, as the connection's
  // listing folds them: an entry the listing keeps closed is never opened here.
  std::set<std::string> vault;
  for (const auto& f : vault_excluded) vault.insert(normalize_folder_prefix(f));
  // The vault's own exclusions are tested first, so a folder they cover is never offered as a
  // Grant, even when the connection lists it too.
  if (covered(key, vault)) return {ReadRequestScopeKind::ExcludedByVault, {}};
  std::set<std::string> excluded;
  for (const auto& f : record->excluded_folders) excluded.insert(normalize_folder_prefix(f));
  // The exact match must come before the prefix test, which an equal key would also satisfy. With
  // "hr/" and "work/" excluded, a request for " Work " folds to "work/" and gives Grant with
  // {"hr/"} left; "work/plans" is no entry itself and ends as UnderExcludedFolder.
  if (excluded.contains(key)) {
    excluded.erase(key);
    return {ReadRequestScopeKind::Grant, std::vector<std::string>(excluded.begin(), excluded.end())};
  }
  if (key_in_any_folder(key, excluded)) return {ReadRequestScopeKind::UnderExcludedFolder, {}};
  return {ReadRequestScopeKind::AlreadyReachable, {}};
}

std::optional<McpAccessRequest> take_pending_mcp_request(std::vector<McpAccessRequest>& requests,
                                                         std::string_view connection, std::string_view folder,
                                                         McpRequestKind kind) {
  const std::string key = folder_key_for(folder);
  std::optional<McpAccessRequest> first;
  std::vector<McpAccessRequest> kept;
  for (auto& r : requests) {
    // A request keeps the folder as the connection spelled it.
    if (r.connection == connection && folder_key_for(r.folder) == key && r.kind == kind) {
      // Only the first match is copied out; later duplicates are dropped with it, and the requests
      // that stay keep their order.
      if (!first) first = r;
    } else {
      kept.push_back(std::move(r));
    }
  }
  requests = std::move(kept);
  return first;
}

std::optional<std::string> host_prefs_lookup(const Prefs& prefs, const HostSetting& setting) {
  using K = HostSetting::Kind;
  switch (setting.kind) {
    case K::PeriodicNote: {
      // The map is flat, keyed by period and field joined with a dot: period "daily" and field
      // "folder" look up "daily.folder".
      auto it = prefs.periodic_notes.find(setting.period + "." + setting.field);
      if (it == prefs.periodic_notes.end()) return std::nullopt;
      return it->second;
    }
    case K::DailyFolder: return prefs.daily_folder;
    case K::DailyTemplate: return prefs.daily_template;
    case K::DailyDateFormat: return prefs.daily_date_format;
    case K::DateFormat: return prefs.date_format;
    case K::TimeFormat: return prefs.time_format;
    case K::NewNoteLocation: return prefs.new_note_location;
  }
  return std::nullopt;
}

std::optional<std::string> host_prefs_text(const Prefs& prefs, const HostSetting& setting) {
  if (setting.kind == HostSetting::Kind::NewNoteLocation) return prefs.new_note_location_folder;
  return std::nullopt;
}

}  // namespace zuvo::prefs
