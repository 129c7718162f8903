// The "mcp" plug-in: the two read-only views of outside access
// (mcp_external_access, mcp_grant_preview), computed anew on every call from
// one access scope (scope.h). The desktop shell binds it in mcp_runtime.cc.
// The MCP tools themselves are answered by the door on the CLI socket,
// desktop/door/ (door.h, tools.h); the server program is mcp/.
//
//   McpContext ctx{state, provider, io, indices};
//   McpReply r = co_await mcp_commands().invoke(ctx, "mcp_external_access", args);
//   // r: the view, or {"kind":"vaultLocked"|"io"}
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_set.h"
#include "core/plugins/mcp/scope.h"

namespace zuvo::mcp {

using McpReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

struct McpContext {
  VaultRuntimeState& state;
  const VaultPathProvider& provider;
  VaultIo& io;
  vault_indices::VaultIndicesState& indices;
};

// Its commands: the check, the names in the table's order (for the
// catalogue) and the dispatch. An argument error is the framework's text
// naming the key.
using McpCommands = CommandSet<McpReply, McpContext, const nlohmann::json&>;
const McpCommands& mcp_commands();

nlohmann::ordered_json mcp_external_access_build(const McpAccessScope& scope);
nlohmann::ordered_json mcp_grant_preview_build(const McpAccessScope& scope, const std::vector<std::string>& excluded);

}  // namespace zuvo::mcp
