/*
 * Sorts one parsed JSON value into a request, a notification or an invalid envelope, and builds
 * the two reply objects that carry a request's id back.
 */
#include "mcp/protocol.h"

namespace zuvo::mcp {

Envelope parse_jsonrpc_envelope(const Json& message) {
  if (!message.as_object()) return InvalidEnvelope{};
  const Json* version = message.find("jsonrpc");
  if (!version || !version->as_string() || *version->as_string() != "2.0") return InvalidEnvelope{};
  const Json* method = message.find("method");
  if (!method || !method->as_string() || method->as_string()->empty()) return InvalidEnvelope{};
  const Json* id = message.find("id");
  // The pointer from find tells a missing id from a null one: "id":null is still a request and
  // gets a reply, while a notification gets none, so its params are dropped.
  if (!id) return JsonRpcNotification{*method->as_string()};
  JsonRpcRequest request{*method->as_string(), *id, std::nullopt};
  if (const Json* params = message.find("params")) request.params = *params;
  return request;
}

Json jsonrpc_result_response(Json id, Json result) {
  return Json::object({{"id", std::move(id)}, {"jsonrpc", Json("2.0")}, {"result", std::move(result)}});
}

Json jsonrpc_error_response(Json id, int code, std::string_view message) {
  return Json::object({{"error", Json::object({{"code", Json::integer(code)}, {"message", Json(message)}})},
                       {"id", std::move(id)},
                       {"jsonrpc", Json("2.0")}});
}

}  // namespace zuvo::mcp
