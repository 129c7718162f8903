// bench-deps: zuvo_mcp_lib
// A note_read tools/call as zuvo_mcp carries it (the release gate's
// vault_state, then the call, each on a connection of its own to the CLI
// socket), against the same JSON work done in-process: the door requests
// written and the same answers parsed, no socket. The door here is a
// stand-in thread that answers at once, so the ratio is the transport's
// share; the desktop side's read of the note comes on top of both.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop/context/release_version.h"
#include "desktop/ipc/frame.h"
#include "desktop/ipc/local_socket.h"
#include "mcp/dispatch.h"
#include "mcp/door.h"
#include "mcp/json.h"

using namespace zuvo;

namespace {

std::string state_answer() {
  return R"({"content":[],"structuredContent":{"appVersion":")" + std::string(desktop::kVersionText) + "\"}}";
}

// A note of some 4 KiB, as note_read answers it.
std::string read_answer() {
  std::string body = "---\ntags: [bench]\n---\n# Title\n\n";
  while (body.size() < 4096) body += "A line of the note's markdown body, with **some** emphasis.\n";
  const std::string escaped = *mcp::write_json(mcp::Json(body));
  return R"({"content":[{"text":)" + escaped + R"(,"type":"text"}],"structuredContent":{"body":)" + escaped +
         R"(,"noteId":"01890a5d-ac96-774b-bcce-b302099a8057"}})";
}

std::string answer_to(std::string_view request) {
  static const std::string state = state_answer(), read = read_answer();
  return request.find(R"("tool":"vault_state")") != std::string_view::npos ? state : read;
}

const mcp::Json& note_read_params() {
  static const mcp::Json params =
      *mcp::parse_json(R"({"name":"note_read","arguments":{"note_id":"01890a5d-ac96-774b-bcce-b302099a8057"}})");
  return params;
}

bool answered_note(const mcp::ToolsCallOutcome& outcome) {
  const auto* result = std::get_if<mcp::Json>(&outcome);
  const mcp::Json* structured = result ? result->find("structuredContent") : nullptr;
  return structured && structured->find("body");
}

}  // namespace

static void BM_NoteReadThroughDoor(benchmark::State& state) {
  char tmpl[] = "/tmp/zuvo-mcp-bench-XXXXXX";
  const std::string base = mkdtemp(tmpl);
  setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  const std::string app = base + "/quvant.desktop";
  auto path = ipc::socket_path(ipc::socket_folder(app), ipc::cli_pipe_name(app));
  auto listener = ipc::listen_local(*path, 16);
  if (!listener) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread door([&] {
    while (!stop) {
      ipc::Fd peer(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer || stop) continue;
      auto request = ipc::read_frame(peer.get(), ipc::MAX_FRAME_BYTES);
      if (request && *request) (void)ipc::write_frame(peer.get(), answer_to(**request));
    }
  });
  const auto transport = mcp::socket_door(app);
  for (auto _ : state) {
    auto outcome = mcp::handle_tools_call(&note_read_params(), std::string("bench"), std::nullopt, transport);
    if (!answered_note(outcome)) state.SkipWithError("no note");
  }
  stop = true;
  ::shutdown(listener->get(), SHUT_RDWR);
  door.join();
  ::unlink(path->c_str());
  ::rmdir(base.c_str());
}
BENCHMARK(BM_NoteReadThroughDoor)->Unit(benchmark::kMicrosecond)->UseRealTime();

static void BM_NoteReadSameJsonInProcess(benchmark::State& state) {
  const mcp::DoorTransport direct = [](const mcp::Json& request) {
    const auto text = mcp::write_json(request);
    return mcp::parse_json(answer_to(*text));
  };
  for (auto _ : state) {
    auto outcome = mcp::handle_tools_call(&note_read_params(), std::string("bench"), std::nullopt, direct);
    if (!answered_note(outcome)) state.SkipWithError("no note");
  }
}
BENCHMARK(BM_NoteReadSameJsonInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
