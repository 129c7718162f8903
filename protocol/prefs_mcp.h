// MCP connection grants and pending access requests of the preferences
// document: canonical form, compact readers and JSON value forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/canonical_json.h"
#include "protocol/prefs_text.h"

namespace zuvo {

enum class McpRequestKind : uint8_t { Write = 0, Read = 1 };
enum class McpScopeModel : uint8_t { Folders = 0, Exclude = 1 };
std::string_view mcp_request_kind_text(McpRequestKind kind);
std::string_view mcp_scope_model_text(McpScopeModel model);

// In the folders model excluded_folders, write_folders and disabled_verbs
// are empty (the reader refuses a grant naming them); in the exclude model
// folders is empty.
struct McpConnectionGrant {
  uint64_t approved_at = 0;
  std::optional<uint64_t> last_used_at;
  McpScopeModel model = McpScopeModel::Folders;
  std::vector<std::string> folders;
  std::vector<std::string> excluded_folders;
  std::vector<std::string> write_folders;
  std::vector<std::string> disabled_verbs;
  bool operator==(const McpConnectionGrant&) const = default;
};
using McpGrants = std::map<std::string, McpConnectionGrant>;

struct McpAccessRequest {
  std::string connection;
  std::string folder;
  std::string summary;
  std::string verb;
  uint64_t requested_at = 0;
  McpRequestKind kind = McpRequestKind::Write;
  bool operator==(const McpAccessRequest&) const = default;
};
using McpWriteRequest = McpAccessRequest;

// Names in NFC (names sharing an NFC form keep the grant of the one last in
// byte order).
void write_mcp_grants_canonical_json(JsonBuffer& out, const McpGrants& grants);
std::optional<Parsed<McpConnectionGrant>> read_mcp_grant(std::string_view text);
PrefsResult<MemberRead<McpGrants>> read_mcp_grants_member(std::string_view inner, size_t cursor);

// Texts in NFC (verb as is), sorted by connection, folder, verb, time; for
// each connection, folder and verb only the earliest request is written.
void write_mcp_requests_canonical_json(JsonBuffer& out, const std::vector<McpAccessRequest>& requests);
std::optional<Parsed<McpAccessRequest>> read_mcp_request(std::string_view text);
PrefsResult<MemberRead<std::vector<McpAccessRequest>>> read_mcp_requests_member(std::string_view inner,
                                                                               size_t cursor);

// JSON value forms for the settings merge: texts unchanged, lists in list
// order, absent times as null, enumerations always present.
nlohmann::json mcp_write_request_to_value(const McpAccessRequest& request);
nlohmann::json mcp_connection_grant_to_value(const McpConnectionGrant& grant);

}  // namespace zuvo
