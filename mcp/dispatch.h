// Tool calls and door requests: the checks of a tools/call, the release
// gate, and the door request that carries a call to the desktop program.
//
// Door request, one JSON object a call:
//   {"arguments":{...},"cmd":"mcp_call","connection":"<name>","tool":"<name>"}
// The desktop program's answer is the tool result itself, relayed unchanged;
// only its "isError" and, for vault_state, "structuredContent.appVersion"
// are read here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/json.h"

namespace zuvo::mcp {

// Carries one door request to the desktop program and brings back its
// answer; none when the program cannot be reached or gives no answer.
using DoorTransport = std::function<std::optional<Json>(const Json& request)>;

inline constexpr std::string_view kReasonUnknownTool = "unknown_tool";
inline constexpr std::string_view kReasonHostVersionUnknown = "host_version_unknown";
inline constexpr std::string_view kReasonStaleHelper = "stale_helper";
inline constexpr std::string_view kReasonDoorUnreachable = "door_unreachable";

// {"content":[{"text":T,"type":"text"}],"isError":true,"structuredContent":{"reason":R}}
Json tool_error_result(std::string_view reason, std::string_view text);
Json stale_helper_result(std::string_view app_version);

bool is_known_tool(std::string_view name);
std::string connection_name_fallback(const std::optional<std::string>& env_connection,
                                     const std::optional<std::string>& client_name);
Json build_door_request(std::string_view tool, const JsonObject& arguments, std::string_view connection);

// The desktop program's answer, or door_unreachable when the transport has
// none (or what came back is not a JSON object).
Json door_call(const DoorTransport& door, std::string_view tool, const JsonObject& arguments,
               std::string_view connection);

struct InvalidParams {};
using ToolsCallOutcome = std::variant<InvalidParams, Json>;

ToolsCallOutcome handle_tools_call(const Json* params, const std::optional<std::string>& env_connection,
                                   const std::optional<std::string>& client_name, const DoorTransport& door);

}  // namespace zuvo::mcp
