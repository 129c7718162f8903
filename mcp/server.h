// The MCP server's session and its line loop: JSON-RPC 2.0 over standard
// input and output, one message a line each way. The handshake, ping and
// the tool list are answered here; every tools/call goes to
// handle_tools_call and through the door to the desktop program.
//
// Lines: at most 4 MiB before the line feed (a longer one is answered
// -32600 and ends the session with status 0), well-formed UTF-8 (else
// -32700), blank ones skipped. Replies are compact, sorted and flushed one
// by one; a reply that cannot be written ends the session with status 1.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/dispatch.h"
#include "mcp/json.h"

namespace zuvo::mcp {

inline constexpr size_t kMaxLineBytes = 4'194'304;  // without the line feed

enum class Opening { Undecided, InitializeRequest, Other };

struct McpSession {
  std::optional<std::string> app_dir;
  std::optional<std::string> env_connection;  // ZUVO_MCP_CONNECTION as set
  std::optional<std::string> client_name;     // first clientInfo.name
  Opening opening = Opening::Undecided;
  DoorTransport door;
};

// The session as the program starts it: the application folder, the
// connection name from the environment, the socket door.
McpSession start_session();

Json initialize_result(Opening opening);

// One non-blank, well-formed line; none when nothing is answered.
std::optional<Json> handle_message(McpSession& session, std::string_view line);

// The reply as one line, flushed; false when it cannot be encoded or written.
bool write_reply_line(int fd, const Json& reply);

// The line loop on `in` and `out` until it ends; the exit status.
int serve(McpSession& session, int in, int out);

// The whole life of the program on standard input and output.
int serve_stdio();

}  // namespace zuvo::mcp
