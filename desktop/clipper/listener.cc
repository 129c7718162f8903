// The desktop side of the clipper socket.
#include "desktop/clipper/listener.h"

#include "desktop/clipper/messages.h"
#include "desktop/ipc/local_socket.h"
#include "desktop/runtime/logging.h"

namespace zuvo::desktop {

namespace {
// Runs the clipper's socket server, passing each payload to handle_clipper_message, and ties both
// dispatch registries to the server's life. start derives the socket path from the app data
// folder, reopens the registries and then starts the server. The server's closing handler closes
// them again.
constexpr std::string_view kTarget = "zuvo_desktop_lib::clipper_listener";
}

// The handlers hold app by reference and this object by pointer, so the object must stay in place.
// server_ is the last member and is destroyed before the registries its closing handler uses.
ClipperListener::ClipperListener(App& app, std::shared_ptr<ClipDispatchRegistry> clips,
                                 std::shared_ptr<PairingDispatchRegistry> pairings)
    : app_(app),
      clips_(std::move(clips)),
      pairings_(std::move(pairings)),
      server_(std::string(kTarget), kListenerMaxFrameBytes,
              FrameServer::Handlers{[&app](std::string_view payload) { return handle_clipper_message(app, payload); },
                                    [] { return clipper_error_reply("oversized"); }, nullptr,
                                    // Waiting dispatches end with their connections.
                                    [this] {
                                      clips_->close_all();
                                      pairings_->close_all();
                                    }}) {}

bool ClipperListener::start() {
  // Returning early keeps a second start from touching registries that are in use.
  if (server_.listening()) return true;
  auto folder = app_.folders().app_data;
  if (!folder) return false;
  const std::string app_folder = folder->string();
  auto path = ipc::socket_path(ipc::socket_folder(app_folder), ipc::clipper_pipe_name(app_folder));
  if (!path) {
    log_event(LogLevel::Warn, kTarget, "", {{"stage", "listen"}, {"outcome", "path_too_long"}});
    return false;
  }
  // Both registries must be open before the server can accept a request that registers in them.
  clips_->reopen();
  pairings_->reopen();
  return server_.start(*path);
}

bool ClipperListener::listening() const { return server_.listening(); }

void ClipperListener::stop() { server_.stop(); }

}  // namespace zuvo::desktop
