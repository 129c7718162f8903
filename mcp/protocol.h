// The JSON-RPC 2.0 envelope: the check of one parsed message and the
// result and error replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/json.h"

namespace zuvo::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

struct JsonRpcRequest {
  std::string method;
  Json id;                      // any value, null included, kept unchanged
  std::optional<Json> params;  // any value when present
};
struct JsonRpcNotification {
  std::string method;
};
struct InvalidEnvelope {};

using Envelope = std::variant<JsonRpcRequest, JsonRpcNotification, InvalidEnvelope>;

// An object with "jsonrpc" exactly "2.0" and a non-empty string "method";
// without an "id" member it is a notification. Other members are ignored.
Envelope parse_jsonrpc_envelope(const Json& message);

Json jsonrpc_result_response(Json id, Json result);
// {"error":{"code":C,"message":M},"id":I,"jsonrpc":"2.0"}; never a "data".
Json jsonrpc_error_response(Json id, int code, std::string_view message);

}  // namespace zuvo::mcp
