// tools/call as the session hands it on: the params checks, the release
// gate before every tool but vault_state, and the connection name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/dispatch.h"
#include "mcp/release.h"
#include "mcp/server.h"

namespace zuvo::mcp {
namespace {

// Drives handle_tools_call against a fake door and handle_message against a bare session, all
// within the test process. The door keeps each request as text, so a test can check what was sent
// and in what order, and its vault_state answer carries the version that the gate compares with
// the helper's own. A call passes the gate, stops there with a reason, or is turned away before
// the door sees anything. The text compares reliably because the writer sorts keys and keeps
// numbers as written.
std::string text_of(const Json& v) { return write_json(v).value_or("<unwritable>"); }

// A door that records each request and answers vault_state with `version`.
struct RecordingDoor {
  std::vector<std::string> requests;
  // Starts as the helper's own version, so the gate passes unless a test changes it; nullopt
  // leaves appVersion out of the answer.
  std::optional<std::string> version{std::string(own_release_version())};

  // The returned function holds a pointer to this door, so the door must outlive it, and each
  // request must carry a string under tool.
  DoorTransport transport() {
    return [this](const Json& request) -> std::optional<Json> {
      requests.push_back(text_of(request));
      const Json* tool = request.find("tool");
      if (*tool->as_string() == "vault_state") {
        JsonObject structured;
        if (version) structured.emplace("appVersion", Json(*version));
        return Json::object({{"content", JsonArray{}}, {"structuredContent", Json(std::move(structured))}});
      }
      return Json::object({{"content", JsonArray{}}, {"structuredContent", Json::object({{"ok", Json(true)}})}});
    };
  }
};

// An InvalidParams outcome makes std::get throw, which fails the test; a result without a string
// reason gives an empty string.
std::string reason_of(const ToolsCallOutcome& outcome) {
  const Json& result = std::get<Json>(outcome);
  const Json* structured = result.find("structuredContent");
  const Json* reason = structured ? structured->find("reason") : nullptr;
  return reason && reason->as_string() ? *reason->as_string() : "";
}

TEST(McpToolsCall, GatesEveryToolButVaultStateOnTheSameConnection) {
  RecordingDoor door;
  auto transport = door.transport();
  auto params = parse_json(R"({"name":"note_read","arguments":{"note_id":"ABC","n":1.0}})");
  // The first name wins once its spaces are trimmed, so both requests below carry claude, the
  // gate's own one first.
  auto outcome = handle_tools_call(&*params, std::string("  claude  "), std::string("ignored"), transport);
  ASSERT_TRUE(std::holds_alternative<Json>(outcome));
  EXPECT_EQ(text_of(std::get<Json>(outcome)), R"({"content":[],"structuredContent":{"ok":true}})");
  EXPECT_EQ(door.requests,
            (std::vector<std::string>{
                R"({"arguments":{},"cmd":"mcp_call","connection":"claude","tool":"vault_state"})",
                R"({"arguments":{"n":1.0,"note_id":"ABC"},"cmd":"mcp_call","connection":"claude","tool":"note_read"})"}));

  door.requests.clear();
  auto state = parse_json(R"({"name":"vault_state"})");
  // vault_state goes out once, with no gate request ahead of it, and absent arguments are sent as
  // an empty object.
  handle_tools_call(&*state, std::nullopt, std::nullopt, transport);
  EXPECT_EQ(door.requests, (std::vector<std::string>{
                               R"({"arguments":{},"cmd":"mcp_call","connection":"unnamed-client","tool":"vault_state"})"}));
}

TEST(McpToolsCall, RefusesBeforeTheDoorWhenTheGateFails) {
  // The gate compares the version text exactly: a trailing space alone makes the helper stale, and
  // a missing version has a reason of its own.
  const struct {
    std::optional<std::string> version;
    std::string reason;
  } cases[] = {
      {std::nullopt, "host_version_unknown"},
      {std::string(own_release_version()) + " ", "stale_helper"},
      {"2026.12.8", "stale_helper"},
  };
  for (const auto& c : cases) {
    RecordingDoor door;
    door.version = c.version;
    auto params = parse_json(R"({"name":"note_search","arguments":{"query":"x"}})");
    auto outcome = handle_tools_call(&*params, std::nullopt, std::nullopt, door.transport());
    EXPECT_EQ(reason_of(outcome), c.reason);
    EXPECT_EQ(door.requests.size(), 1u) << "only the gate's vault_state reached the door";
  }
  auto params = parse_json(R"({"name":"note_search"})");
  EXPECT_EQ(reason_of(handle_tools_call(&*params, std::nullopt, std::nullopt, DoorTransport{})), "door_unreachable");
}

TEST(McpToolsCall, InvalidParamsAndUnknownTools) {
  RecordingDoor door;
  auto transport = door.transport();
  // Leaving arguments out is allowed, but null or an array there is not.
  for (std::string_view p : {"[]", "{}", R"({"arguments":{}})", R"({"name":7})",
                             R"({"name":"note_read","arguments":null})", R"({"name":"note_read","arguments":[]})"}) {
    auto params = parse_json(p);
    EXPECT_TRUE(std::holds_alternative<InvalidParams>(handle_tools_call(&*params, {}, {}, transport))) << p;
  }
  EXPECT_TRUE(std::holds_alternative<InvalidParams>(handle_tools_call(nullptr, {}, {}, transport)));
  // Tool names match exactly, with no folding of case, spaces or hyphens. The last row has bad
  // arguments too and still gives unknown_tool, so the name is checked first.
  for (std::string_view p : {R"({"name":"Note_Read"})", R"({"name":"note_read "})", R"({"name":"note-read"})",
                             R"({"name":"nope","arguments":"not an object"})"}) {
    auto params = parse_json(p);
    EXPECT_EQ(reason_of(handle_tools_call(&*params, {}, {}, transport)), "unknown_tool") << p;
  }
  // Neither kind of refusal costs a request, not even the gate's vault_state.
  EXPECT_TRUE(door.requests.empty());
}

TEST(McpToolsCall, ConnectionNameFallsBackFromEnvironmentToClientName) {
  EXPECT_EQ(connection_name_fallback(std::string(" env "), std::string("client")), "env");
  // An environment name of white space only counts as missing, and the no-break space before
  // client is trimmed too.
  EXPECT_EQ(connection_name_fallback(std::string(" \t"), std::string("\xC2\xA0" "client ")), "client");
  EXPECT_EQ(connection_name_fallback(std::string(""), std::string("  ")), "unnamed-client");
  EXPECT_EQ(connection_name_fallback(std::nullopt, std::nullopt), "unnamed-client");
}

TEST(McpSession, ClientNameIsTakenOnceFromTheFirstInitializeThatCarriesIt) {
  McpSession session;
  handle_message(session, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_FALSE(session.client_name);
  handle_message(session, R"({"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"n"}}})");
  EXPECT_FALSE(session.client_name) << "a notification is not answered nor read";
  handle_message(session, R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"clientInfo":{"name":""}}})");
  // An empty name still counts as taken: the optional is now set, so the later x and y don't
  // replace it.
  EXPECT_EQ(session.client_name, "");
  handle_message(session, R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"clientInfo":{"name":"x"}}})");
  EXPECT_EQ(session.client_name, "");
  handle_message(session, R"({"jsonrpc":"2.0","id":4,"method":"server/discover","params":{"clientInfo":{"name":"y"}}})");
  EXPECT_EQ(session.client_name, "");
}

}  // namespace
}  // namespace zuvo::mcp
