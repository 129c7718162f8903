// Questions about outside-access (MCP) grants and requests, answered from the
// preferences document, and the agent's reads of settings it may propose.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/prefs.h"

namespace zuvo::prefs {

// Index of a door tool ("note_search" 0 .. "view_list" 12); exact names only.
std::optional<uint8_t> mcp_tool_index(std::string_view name);

struct ToolCatalogueRow {
  std::string tool;
  bool enabled = false;
  bool available_in_build = false;
  bool is_write = false;
  bool operator==(const ToolCatalogueRow&) const = default;
};
// The next catalogue row for a connection ("vault_state" has no row); none at
// the end. `cursor` starts at 0.
std::optional<ToolCatalogueRow> mcp_tool_catalogue_next(size_t& cursor, const McpConnectionGrant& record);

// ai_excluded_folders then cli_excluded_folders, as stored.
std::vector<std::string> outside_access_exclusions(const Prefs& prefs);

struct GrantView {
  std::string name;
  std::set<std::string> excluded;  // folder keys
  std::set<std::string> disabled;  // trimmed tool names
  bool exclude_model = false;
  bool folders_model = false;
};
GrantView mcp_grant_view(std::string_view name, const McpGrants& connections,
                         const std::vector<std::string>& extra_excluded);
bool mcp_folder_reachable(const GrantView& view, std::string_view folder);

enum class ReadRequestScopeKind : uint8_t {
  NoConnection,
  LegacyModel,
  AlreadyReachable,
  ExcludedByVault,
  UnderExcludedFolder,
  Grant,
};
struct ReadRequestScope {
  ReadRequestScopeKind kind = ReadRequestScopeKind::NoConnection;
  std::vector<std::string> new_excluded;  // Grant only, byte order
};
ReadRequestScope mcp_request_scope_check(const McpConnectionGrant* record, std::string_view folder,
                                         const std::vector<std::string>& vault_excluded);

// Removes every pending request of this connection, kind and folder (compared
// as folder keys);
// answers the first removed.
std::optional<McpAccessRequest> take_pending_mcp_request(std::vector<McpAccessRequest>& requests,
                                                         std::string_view connection, std::string_view folder,
                                                         McpRequestKind kind);

// A setting the agent may propose.
struct HostSetting {
  enum class Kind : uint8_t {
    PeriodicNote,
    DailyFolder,
    DailyTemplate,
    DailyDateFormat,
    DateFormat,
    TimeFormat,
    NewNoteLocation,
  };
  Kind kind = Kind::DailyFolder;
  std::string period;  // PeriodicNote
  std::string field;   // PeriodicNote
};
std::optional<std::string> host_prefs_lookup(const Prefs& prefs, const HostSetting& setting);
std::optional<std::string> host_prefs_text(const Prefs& prefs, const HostSetting& setting);

}  // namespace zuvo::prefs
