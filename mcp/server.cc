/*
 * Runs the session from start to exit status: serve takes lines from LineReader, answers malformed
 * UTF-8 itself, skips blank lines and hands the rest to handle_message, whose reply, if there is
 * one, goes out through write_reply_line before the next line is read. The McpSession passed along
 * holds what outlives a line: how the conversation opened, the client's name, the environment's
 * connection name and the door used for tools/call. The first message that parses settles the
 * opening, which later shapes the protocol version in replies, so messages must be handled one at
 * a time and in order.
 */
#include "mcp/server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "desktop/ipc/local_socket.h"
#include "desktop/ipc/utf8_check.h"
#include "mcp/catalogue.h"
#include "mcp/door.h"
#include "mcp/protocol.h"
#include "mcp/release.h"

namespace zuvo::mcp {

McpSession start_session() {
  McpSession session;
  session.app_dir = ipc::app_folder_from_environment();
  // A name that is not well-formed UTF-8 is dropped, leaving the session as if the variable were
  // unset.
  if (const char* name = std::getenv("ZUVO_MCP_CONNECTION"); name && ipc::is_valid_utf8(name))
    session.env_connection = name;
  session.door = socket_door(session.app_dir);
  return session;
}

Json initialize_result(Opening opening) {
  return Json::object(
      {{"capabilities", Json::object({{"tools", JsonObject{}}})},
       {"protocolVersion", Json(opening == Opening::InitializeRequest ? "2025-11-25" : "2026-07-28")},
       {"serverInfo", Json::object({{"name", Json("zuvo-mcp")}, {"version", Json(own_release_version())}})}});
}

namespace {

Json parse_error() { return jsonrpc_error_response(nullptr, kParseError, "Parse error"); }

Opening opening_of(const Json& message) {
  const Json* method = message.find("method");
  // Without an id, initialize is a notification and does not count; find returns nothing for an
  // array or scalar, which therefore opens as Other.
  if (method && method->as_string() && *method->as_string() == "initialize" && message.find("id"))
    return Opening::InitializeRequest;
  return Opening::Other;
}

void note_client_name(McpSession& session, const std::optional<Json>& params) {
  // The first name stays: a later initialize cannot replace it, though one without a usable name
  // leaves the place open.
  if (session.client_name || !params) return;
  const Json* info = params->find("clientInfo");
  const Json* name = info ? info->find("name") : nullptr;
  if (name && name->as_string()) session.client_name = *name->as_string();
}

Json tools_list_result() { return Json::object({{"tools", Json(tool_catalogue())}}); }

}  // namespace

std::optional<Json> handle_message(McpSession& session, std::string_view line) {
  auto message = parse_json(line);
  if (!message) return parse_error();
  // Settled before the envelope is checked, so even an invalid message fixes it for the session:
  // after a bare [] the opening is Other, and a following initialize is answered with
  // "2026-07-28". A line that fails to parse leaves it undecided.
  if (session.opening == Opening::Undecided) session.opening = opening_of(*message);

  auto envelope = parse_jsonrpc_envelope(*message);
  if (std::holds_alternative<InvalidEnvelope>(envelope))
    return jsonrpc_error_response(nullptr, kInvalidRequest, "Invalid Request");
  if (std::holds_alternative<JsonRpcNotification>(envelope)) return std::nullopt;
  auto& request = std::get<JsonRpcRequest>(envelope);

  if (request.method == "ping") return jsonrpc_result_response(std::move(request.id), JsonObject{});
  if (request.method == "initialize") {
    note_client_name(session, request.params);
    return jsonrpc_result_response(std::move(request.id), initialize_result(session.opening));
  }
  if (request.method == "server/discover") {
    Json result = initialize_result(session.opening);
    result.as_object()->emplace("tools", Json(tool_catalogue()));
    return jsonrpc_result_response(std::move(request.id), std::move(result));
  }
  if (request.method == "tools/list") return jsonrpc_result_response(std::move(request.id), tools_list_result());
  if (request.method == "tools/call") {
    // A missing params goes on as a null pointer, distinct from a params member holding JSON null.
    // The id is moved out after the call, once the outcome has picked the reply.
    auto outcome = handle_tools_call(request.params ? &*request.params : nullptr, session.env_connection,
                                     session.client_name, session.door);
    if (std::holds_alternative<InvalidParams>(outcome))
      return jsonrpc_error_response(std::move(request.id), kInvalidParams, "Invalid params");
    return jsonrpc_result_response(std::move(request.id), std::move(std::get<Json>(outcome)));
  }
  return jsonrpc_error_response(std::move(request.id), kMethodNotFound, "Method not found");
}

bool write_reply_line(int fd, const Json& reply) {
  auto text = write_json(reply);
  if (!text) return false;  // reply is not serialisable
  *text += '\n';
  const char* p = text->data();
  size_t left = text->size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // write may take part of the line or be interrupted by a signal; both go round again from the
    // first unsent byte.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads standard input through a buffer of its own, one line at a time,
// never holding more than one line and its cap. A line may carry a note's
// text on its way to the desktop program, so the bytes it was read from are
// zeroed once taken, and so is the caller's earlier line (its whole
// capacity: a shorter line leaves a longer one's tail).
class LineReader {
 public:
  enum class Status { Line, End, TooLong, Failed };

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { explicit_bzero(buf_, sizeof buf_); }

  // The next line, its line feed included when it had one.
  Status next(std::string& line) {
    constexpr size_t kCap = kMaxLineBytes + 1;
    if (line.capacity() != 0) explicit_bzero(line.data(), line.capacity());
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        auto n = ipc::read_some(fd_, buf_, sizeof buf_);
        if (!n) return Status::Failed;
        // Input that ends without a line feed still yields its last line; End is reported when
        // nothing was gathered.
        if (*n == 0) return line.empty() ? Status::End : Status::Line;
        pos_ = 0;
        len_ = *n;
      }
      // room is at least 1 here, since a line that reaches kCap has already returned.
      const size_t room = kCap - line.size();
      const size_t avail = std::min(len_ - pos_, room);
      const void* lf = std::memchr(buf_ + pos_, '\n', avail);
      const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - (buf_ + pos_)) + 1 : avail;
      line.append(buf_ + pos_, take);
      explicit_bzero(buf_ + pos_, take);
      pos_ += take;
      // Tested before the length, so 4,194,304 bytes plus a line feed still count as a line; with
      // another byte in place of the line feed the result is TooLong.
      if (lf) return Status::Line;
      if (line.size() == kCap) return Status::TooLong;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

int serve(McpSession& session, int in, int out) {
  LineReader reader(in);
  std::string line;
  for (;;) {
    switch (reader.next(line)) {
      case LineReader::Status::End: return 0;
      case LineReader::Status::Failed: return 1;
      case LineReader::Status::TooLong: {
        // The rest of the line is never read.
        const bool written = write_reply_line(
            out, jsonrpc_error_response(nullptr, kInvalidRequest, "Request exceeds the maximum frame size"));
        return written ? 0 : 1;
      }
      case LineReader::Status::Line: break;
    }
    // Checked first because trim_white_space and handle_message take well-formed text.
    if (!ipc::is_valid_utf8(line)) {
      if (!write_reply_line(out, parse_error())) return 1;
      continue;
    }
    if (trim_white_space(line).empty()) continue;
    if (auto reply = handle_message(session, line))
      if (!write_reply_line(out, *reply)) return 1;
  }
}

int serve_stdio() {
  // A client that closes our standard output makes the next write fail,
  // which ends the session with status 1 instead of a signal.
  std::signal(SIGPIPE, SIG_IGN);
  McpSession session = start_session();
  return serve(session, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace zuvo::mcp
