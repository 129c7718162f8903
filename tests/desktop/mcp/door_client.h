// A small client of the desktop's MCP door for the host tests: door
// requests as frames over the CLI socket of the test root's application
// folder, one tool result back for each.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/ipc/frame.h"
#include "desktop/ipc/local_socket.h"

namespace zuvo::mcp_test {

// The CLI socket zuvo_headless listens on below `root` (see headless_driver.h).
inline std::string door_socket(const std::filesystem::path& root) {
  const std::string app_folder = (root / "data" / "quvant.desktop").string();
  return (root / "run" / ipc::cli_pipe_name(app_folder)).string();
}

class DoorClient {
 public:
  explicit DoorClient(const std::filesystem::path& root, std::string connection)
      : path_(door_socket(root)), connection_(std::move(connection)) {}

  bool connect() {
    auto fd = ipc::connect_local(path_, 1);
    if (!fd) return false;
    fd_ = std::move(*fd);
    return true;
  }
  // The tool result, or none when the door cannot be reached or closed.
  std::optional<nlohmann::ordered_json> call(const std::string& tool,
                                             nlohmann::ordered_json arguments = nlohmann::ordered_json::object()) {
    if (!fd_ && !connect()) return std::nullopt;
    nlohmann::ordered_json request = {
        {"arguments", std::move(arguments)}, {"cmd", "mcp_call"}, {"connection", connection_}, {"tool", tool}};
    if (!ipc::write_frame(fd_.get(), request.dump())) return drop();
    auto reply = ipc::read_frame(fd_.get(), ipc::MAX_FRAME_BYTES);
    if (!reply || !*reply) return drop();
    return nlohmann::ordered_json::parse(**reply);
  }

 private:
  std::optional<nlohmann::ordered_json> drop() {
    fd_ = ipc::Fd();
    return std::nullopt;
  }
  std::string path_;
  std::string connection_;
  ipc::Fd fd_;
};

// "ok" for an answer, else its reason (a tool's refusal carries it in
// "_meta", a refusal made before the tool runs in "structuredContent").
inline std::string reason_of(const std::optional<nlohmann::ordered_json>& r) {
  if (!r) return "no answer";
  if (!r->value("isError", false)) return "ok";
  if (r->contains("structuredContent")) return (*r)["structuredContent"].value("reason", "?");
  if (r->contains("_meta")) return (*r)["_meta"].value("reason", "?");
  return "?";
}

}  // namespace zuvo::mcp_test
