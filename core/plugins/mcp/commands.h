// The "mcp" plug-in: the two read-only views of outside access
// (mcp_external_access, mcp_grant_preview), computed anew on every call from
// one access scope (scope.h). The desktop shell binds it in mcp_runtime.cc.
// The MCP tools themselves are answered by the door on the CLI socket,
// desktop/door/ (door.h, tools.h); the server program is mcp/.
//
//   McpContext ctx{state, provider, io, indices};
//   McpReply r = co_await invoke_mcp(ctx, "mcp_external_access", args);
//   // r: the view, or {"kind":"vaultLocked"|"io"}
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/mcp/scope.h"

namespace zuvo::mcp {

using McpReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

struct McpContext {
  VaultRuntimeState& state;
  const VaultPathProvider& provider;
  VaultIo& io;
  vault_indices::VaultIndicesState& indices;
};

bool mcp_handles(std::string_view command);
// The names of its commands, in its table's order (for the catalogue).
std::vector<std::string_view> mcp_command_names();
// An argument error is the framework's text naming the key.
asio::awaitable<McpReply> invoke_mcp(McpContext& ctx, std::string_view command, const nlohmann::json& args);

nlohmann::ordered_json mcp_external_access_build(const McpAccessScope& scope);
nlohmann::ordered_json mcp_grant_preview_build(const McpAccessScope& scope, const std::vector<std::string>& excluded);

}  // namespace zuvo::mcp
