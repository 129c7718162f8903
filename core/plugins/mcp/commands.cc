// The two views of outside access: every connection with what its grant
// leaves visible, and the preview of an exclusion list being edited.
#include "core/plugins/mcp/commands.h"

#include <algorithm>

#include "core/command_table.h"
#include "core/plugins/prefs/folder_keys.h"

namespace zuvo::mcp {
namespace {

using J = nlohmann::ordered_json;

// A KeySet is sorted, so equal sets give equal arrays; an empty one gives [] and not null.
J keys_json(const KeySet& keys) {
  J out = J::array();
  for (const auto& k : keys) out.push_back(k);
  return out;
}

// One entry for each tool in table order, without vault_state. An empty `disabled` gives the plain
// catalogue, with no tool switched off by a grant.
J tool_entries(const std::set<std::string>& disabled) {
  J out = J::array();
  for (auto tool : tool_table()) {
    if (tool == "vault_state") continue;
    const bool known = is_known_verb(tool);
    out.push_back(J{{"verb", tool},
                    {"enabled", known && !disabled.contains(std::string(tool))},
                    {"availableInBuild", known},
                    {"isWrite", is_write_verb(tool)}});
  }
  return out;
}

// One connection's row. The folder sets and counts come from the caller, which computes them once
// for all rows; `extra` holds the vault-wide exclusions that apply on top of the grant's own.
J connection_view(const McpAccessScope& scope, const std::string& name, const McpConnectionGrant& grant,
                  const KeySet& folders, const KeySet& all_folders, const FolderNoteCounts& counts,
                  const std::vector<std::string>& extra) {
  const ConnectionScope s = connection_scope(name, scope.prefs.mcp_connections, extra);
  // Tested against the set that includes archived folders, so an exclusion of an archived folder
  // is not stale. Stale keys stay in excludedFolders as well.
  KeySet stale;
  for (const auto& e : s.excluded)
    if (!present(e, all_folders)) stale.insert(e);
  size_t notes = 0, visible_folders = 0;
  // A legacy grant has an empty exclusion set here, which would make every note count as visible;
  // the check keeps both of its numbers at 0.
  if (s.current) {
    notes = visible_note_count(counts, s.excluded);
    // Archived folders are missing from `folders`, while `counts` still holds their notes, so the
    // two numbers need not cover the same folders.
    visible_folders = size_t(std::count_if(folders.begin(), folders.end(),
                                           [&](const std::string& k) { return !covered(k, s.excluded); }));
  }
  J legacy = J::array();
  if (s.legacy)
    for (const auto& f : grant.folders) legacy.push_back(f);
  return J{{"name", name},
           {"legacy", s.legacy},
           {"legacyFolders", std::move(legacy)},
           {"excludedFolders", keys_json(s.excluded)},
           {"staleExcludedFolders", keys_json(stale)},
           {"writeFolders", keys_json(effective_write_folders(grant, s))},
           {"approvedAt", grant.approved_at},
           {"lastUsedAt", grant.last_used_at ? J(*grant.last_used_at) : J(nullptr)},
           {"noteCount", notes},
           {"folderCount", visible_folders},
           {"tools", tool_entries(s.disabled)}};
}

// Newest first; equal times by connection, folder, verb.
bool newer_first(const McpAccessRequest* a, const McpAccessRequest* b) {
  if (a->requested_at != b->requested_at) return a->requested_at > b->requested_at;
  // std::sort does not keep the order of equal elements, so these three fields settle requests
  // made at the same time.
  return std::tie(a->connection, a->folder, a->verb) < std::tie(b->connection, b->folder, b->verb);
}

// For example, key "excluded" with "missing required key" gives: invalid args `excluded`: missing
// required key.
std::string argument_text(std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "`: " + std::string(why);
}

}  // namespace

J mcp_external_access_build(const McpAccessScope& scope) {
  const FolderNoteCounts counts = live_notes_by_folder(scope);
  const KeySet folders = vault_folder_keys(scope, counts, false);
  const KeySet all_folders = vault_folder_keys(scope, counts, true);
  const auto extra = vault_exclusions(scope.prefs);
  J connections = J::array();
  for (const auto& [name, grant] : scope.prefs.mcp_connections)
    connections.push_back(connection_view(scope, name, grant, folders, all_folders, counts, extra));
  // The total before any exclusion, and so the upper bound of each connection's noteCount. With 2
  // notes in the root and 3 in "work/" it is 5, and a connection that excludes "work/" shows 2.
  size_t live = 0;
  for (const auto& [key, n] : counts) live += n;
  // Pointers into the scope's own list, which stays unchanged during the call; sorting moves the
  // pointers and not the requests.
  std::vector<const McpAccessRequest*> actionable;
  for (const auto& r : scope.prefs.mcp_write_requests)
    if (request_actionable(r, scope.prefs.mcp_connections, extra)) actionable.push_back(&r);
  std::sort(actionable.begin(), actionable.end(), newer_first);
  J requests = J::array();
  for (const auto* r : actionable)
    requests.push_back(J{{"connection", r->connection},
                         {"folder", r->folder},
                         {"requestedAt", r->requested_at},
                         {"summary", r->summary},
                         {"verb", r->verb},
                         {"kind", mcp_request_kind_text(r->kind)}});
  return J{{"connections", std::move(connections)},
           {"folders", keys_json(folders)},
           {"noteCount", live},
           {"writeRequests", std::move(requests)},
           {"readBudget", J{{"notesPerWindow", kReadBudgetNotes}, {"windowSeconds", kReadBudgetWindowSecs}}},
           {"toolCatalog", tool_entries({})}};
}

// Shows what a connection would see if the edited list were saved, with the vault's own exclusions
// added as they are for a real grant.
J mcp_grant_preview_build(const McpAccessScope& scope, const std::vector<std::string>& excluded) {
  const FolderNoteCounts counts = live_notes_by_folder(scope);
  const KeySet folders = vault_folder_keys(scope, counts, false);
  const KeySet all_folders = vault_folder_keys(scope, counts, true);
  KeySet p;
  // Keeps only keys that match an existing folder, archived ones included, so excludedCount leaves
  // out stale entries. `p` is a set, so a folder named in both lists counts once.
  auto take = [&](const std::string& text) {
    std::string k = prefs::folder_key_for(text);
    if (present(k, all_folders)) p.insert(std::move(k));
  };
  for (const auto& e : excluded) take(e);
  for (const auto& e : vault_exclusions(scope.prefs)) take(e);
  // With folders "a/", "a/b/" and "c/" and the exclusion "a/", only "c/" is left: folderCount is 1
  // and excludedCount is 1, although two folders disappear.
  KeySet left;
  for (const auto& k : folders)
    if (!covered(k, p)) left.insert(k);
  return J{{"noteCount", visible_note_count(counts, p)},
           {"folderCount", left.size()},
           {"excludedCount", p.size()},
           {"excludedFolders", keys_json(p)},
           {"folders", keys_json(left)}};
}

namespace {

// The access scope both views are computed from, read anew on every call.
asio::awaitable<Result<McpAccessScope, J>> access_scope(McpContext& ctx) {
  auto scope = co_await mcp_access_scope(ctx.state, ctx.provider, ctx.io, ctx.indices);
  if (!scope) co_return std::unexpected(J{{"kind", name(scope.error())}});
  co_return std::move(*scope);
}

asio::awaitable<McpReply> external_access_command(McpContext& ctx, const nlohmann::json&) {
  auto scope = co_await access_scope(ctx);
  if (!scope) co_return std::unexpected(std::move(scope).error());
  co_return mcp_external_access_build(*scope);
}

// The arguments are checked before the scope is read, so a malformed call gets its argument error
// even when the vault is locked.
asio::awaitable<McpReply> grant_preview_command(McpContext& ctx, const nlohmann::json& args) {
  std::vector<std::string> excluded;
  const auto it = args.is_object() ? args.find("excluded") : args.end();
  // A null value counts as a missing key. The tests run left to right, so the iterator is followed
  // only when it points at an entry.
  if (!args.is_object() || it == args.end() || it->is_null())
    co_return std::unexpected(J(argument_text("excluded", "missing required key")));
  // An empty array passes, and the preview then shows the vault's own exclusions alone. One
  // element that is not a string rejects the whole list.
  if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const auto& e) { return e.is_string(); }))
    co_return std::unexpected(J(argument_text("excluded", "expected an array of strings")));
  for (const auto& e : *it) excluded.push_back(e.template get<std::string>());
  auto scope = co_await access_scope(ctx);
  if (!scope) co_return std::unexpected(std::move(scope).error());
  co_return mcp_grant_preview_build(*scope, excluded);
}

// The plug-in's commands, each with its handler.
constexpr McpCommands::Entry kCommands[] = {
    {"mcp_external_access", external_access_command},
    {"mcp_grant_preview", grant_preview_command},
};

// The error is a bare string, like the argument errors, whereas a failed scope read answers an
// object with "kind".
McpReply unknown_command(std::string_view command, const nlohmann::json&) {
  return std::unexpected(J("command " + std::string(command) + " not found"));
}

}  // namespace

const McpCommands& mcp_commands() {
  // Static storage, so the returned reference stays valid for the life of the program.
  static constexpr McpCommands kSet{kCommands, unknown_command};
  return kSet;
}

}  // namespace zuvo::mcp
