// A stand-in for the desktop program's door, for zuvo_mcp's tests: it
// listens on the CLI socket of the environment's application folder, logs
// each door request (one line each) to the file named by its argument and
// answers as the request's connection name asks:
//
//   "app=<text>"     vault_state reports <text> as appVersion (a JSON
//                    string literal when <text> starts with a quote)
//   "noversion"      vault_state reports no appVersion
//   "refuse"         every tool is refused (isError, reason "vault_locked")
//   "close"          the connection is closed without an answer
//   "garbage"        the answer is not JSON
//   "silent"         no answer ever; the connection stays open
//   "oversized"      a frame header announcing 64 MiB + 1, then nothing
//   anything else    vault_state reports this release's version
//
// Every other tool is answered with the request itself, byte for byte, as
// structuredContent.request. Prints "ready" once it listens and ends when
// its standard input ends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/context/release_version.h"
#include "desktop/ipc/frame.h"
#include "desktop/ipc/local_socket.h"

using namespace zuvo;

namespace {

std::string answer_for(const std::string& payload) {
  const auto request = nlohmann::json::parse(payload, nullptr, false);
  const std::string tool = request.value("tool", "");
  const std::string connection = request.value("connection", "");
  if (connection == "refuse")
    return R"({"content":[{"text":"The vault is locked.","type":"text"}],"isError":true,)"
           R"("structuredContent":{"reason":"vault_locked"}})";
  if (tool != "vault_state")
    return R"({"content":[{"text":"stub","type":"text"}],"structuredContent":{"request":)" + payload + "}}";
  std::string version = nlohmann::json(std::string(desktop::kVersionText)).dump();
  if (connection.rfind("app=", 0) == 0) {
    const std::string text = connection.substr(4);
    version = !text.empty() && text[0] == '"' ? text : nlohmann::json(text).dump();
  }
  if (connection == "noversion") return R"({"content":[],"structuredContent":{"unlocked":true}})";
  return R"({"content":[{"text":"state","type":"text"}],"structuredContent":{"appVersion":)" + version +
         R"(,"disabledVerbs":[],"excludedFolderCount":0,"externalAccess":true,"folderCount":1,"noteCount":2,)"
         R"("readOnly":false,"staleExclusionCount":0,"unlocked":true,"writeFolderCount":1}})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ofstream log(argv[1], std::ios::app);
  auto folder = ipc::app_folder_from_environment();
  if (!folder) return 2;
  auto path = ipc::socket_path(ipc::socket_folder(*folder), ipc::cli_pipe_name(*folder));
  if (!path) return 2;
  auto listener = ipc::listen_local(*path, 8);
  if (!listener) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<ipc::Fd> silent;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {listener->get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) {
      char c;
      if (::read(STDIN_FILENO, &c, 1) <= 0) break;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    ipc::Fd peer(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    auto frame = ipc::read_frame(peer.get(), ipc::MAX_FRAME_BYTES);
    if (!frame || !*frame) continue;
    log << **frame << "\n" << std::flush;
    const auto request = nlohmann::json::parse(**frame, nullptr, false);
    const std::string connection = request.is_object() ? request.value("connection", "") : "";
    if (connection == "close") continue;
    if (connection == "silent") {
      silent.push_back(std::move(peer));
      continue;
    }
    if (connection == "oversized") {
      const unsigned char header[4] = {0x01, 0x00, 0x00, 0x04};  // 0x4000001, little-endian
      (void)ipc::write_all(peer.get(), header, sizeof header);
      continue;
    }
    (void)ipc::write_frame(peer.get(), connection == "garbage" ? "not json" : answer_for(**frame));
  }
  ::unlink(path->c_str());
  return 0;
}
