/*
 * Takes a tools/call from raw parameters to a tool result. handle_tools_call checks the
 * parameters, settles the connection name, has release_gate ask the desktop program for its
 * version, and only then sends the call itself through door_call. Malformed parameters end as
 * InvalidParams, while an unknown tool, a release mismatch or a silent door ends as an ordinary
 * result with isError set. The gate's verdict is not kept between calls, so it is asked for again
 * each time.
 */
#include "mcp/dispatch.h"

#include "mcp/catalogue.h"
#include "mcp/release.h"

namespace zuvo::mcp {

Json tool_error_result(std::string_view reason, std::string_view text) {
  JsonObject item{{"text", Json(text)}, {"type", Json("text")}};
  return Json::object({{"content", JsonArray{Json(std::move(item))}},
                       {"isError", Json(true)},
                       {"structuredContent", Json::object({{"reason", Json(reason)}})}});
}

Json stale_helper_result(std::string_view app_version) {
  return tool_error_result(kReasonStaleHelper, stale_helper_text(app_version));
}

bool is_known_tool(std::string_view name) {
  for (const Json& tool : tool_catalogue()) {
    const Json* n = tool.find("name");
    if (n && n->as_string() && *n->as_string() == name) return true;
  }
  return false;
}

std::string connection_name_fallback(const std::optional<std::string>& env_connection,
                                     const std::optional<std::string>& client_name) {
  // The first name that is not blank wins, the environment's before the client's: "  " and "
  // editor " give "editor".
  for (const auto* source : {&env_connection, &client_name}) {
    if (!*source) continue;
    const std::string_view trimmed = trim_white_space(**source);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "unnamed-client";
}

Json build_door_request(std::string_view tool, const JsonObject& arguments, std::string_view connection) {
  return Json::object({{"arguments", Json(arguments)},
                       {"cmd", Json("mcp_call")},
                       {"connection", Json(connection)},
                       {"tool", Json(tool)}});
}

Json door_call(const DoorTransport& door, std::string_view tool, const JsonObject& arguments,
               std::string_view connection) {
  // An empty transport is a valid input, as when there is no application folder; calling it would
  // throw std::bad_function_call.
  if (door) {
    auto answer = door(build_door_request(tool, arguments, connection));
    if (answer && answer->as_object()) return std::move(*answer);
  }
  return tool_error_result(kReasonDoorUnreachable,
                           "Zuvo did not answer on its local connection even though it is marked open: open Zuvo "
                           "and switch external access off and on again, then call this tool again.");
}

namespace {

bool is_error(const Json& answer) {
  const Json* e = answer.find("isError");
  // A missing or non-boolean isError counts as success.
  return e && e->as_bool() && *e->as_bool();
}

// The release gate: none when the desktop program runs this very release,
// else the result that answers the call instead.
std::optional<Json> release_gate(const DoorTransport& door, std::string_view connection) {
  Json answer = door_call(door, "vault_state", {}, connection);
  // The failure goes back as it came, so the client sees the reason that the door or the desktop
  // program gave.
  if (is_error(answer)) return answer;
  const Json* structured = answer.find("structuredContent");
  const Json* version = structured ? structured->find("appVersion") : nullptr;
  if (!version || !version->as_string())
    return tool_error_result(kReasonHostVersionUnknown,
                             "The MCP helper could not read the running Zuvo app's version, so it cannot prove "
                             "the two releases agree. Quit and restart Zuvo, then restart the MCP client, so "
                             "both come from the same release, then call this tool again.");
  // Releases must match as exact text; neither a newer nor an older desktop program passes.
  if (*version->as_string() == own_release_version()) return std::nullopt;
  return stale_helper_result(*version->as_string());
}

}  // namespace

ToolsCallOutcome handle_tools_call(const Json* params, const std::optional<std::string>& env_connection,
                                   const std::optional<std::string>& client_name, const DoorTransport& door) {
  if (!params) return InvalidParams{};
  const Json* name = params->find("name");
  if (!name || !name->as_string()) return InvalidParams{};
  const std::string& tool = *name->as_string();
  if (!is_known_tool(tool))
    return tool_error_result(kReasonUnknownTool,
                             "No tool by that name: call tools/list to see the tools this server offers, and "
                             "call one of those. Nothing was changed.");
  JsonObject arguments;
  // Absent arguments become an empty object, but a null or an array is refused.
  if (const Json* args = params->find("arguments")) {
    if (!args->as_object()) return InvalidParams{};
    arguments = *args->as_object();
  }
  const std::string connection = connection_name_fallback(env_connection, client_name);
  // vault_state skips the gate, so it can still answer when the releases differ, and the gate's
  // own question is not asked twice.
  if (tool != "vault_state")
    if (auto refusal = release_gate(door, connection)) return std::move(*refusal);
  return door_call(door, tool, arguments, connection);
}

}  // namespace zuvo::mcp
