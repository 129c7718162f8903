// Assembly shared by the windowed program and the headless driver.
#include "desktop/shell/assemble.h"

#include "desktop/ipc/relay.h"
#include "desktop/lifecycle/key_stores.h"
#include "desktop/shell/shell.h"

namespace zuvo::desktop {

bool has_native_messaging_switch(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--native-messaging-host") return true;
  return false;
}

void run_native_host() { ipc::run_native_host(); }

// True means that the switch was present, not that the relay succeeded; the caller must then build
// no App.
bool maybe_run_native_host(const std::vector<std::string>& args) {
  if (!has_native_messaging_switch(args)) return false;
  try {
    run_native_host();
  } catch (...) {
    // The relay's outcome never changes the exit status.
  }
  return true;
}

Platform desktop_platform(const AppFolders& folders) {
  // The stores outlive any App, so they keep the folder, not the App.
  auto dir = folders.app_data;
  return Platform{std::make_shared<LabelKeyStore>([dir] { return dir; }), std::make_shared<MemberTokenProtector>(),
                  new_tor_routing_gate()};
}

Result<std::unique_ptr<App>, std::string> assemble_app(std::unique_ptr<WindowLayer> windows,
                                                       AppFolders folders,
                                                       std::vector<std::string> args,
                                                       std::shared_ptr<HostClock> clock) {
  auto context = TRY(build_context_on_big_stack(embedded_assets()));
  auto app = std::make_unique<App>(context, std::move(windows), std::move(folders));
  // The folders are read back from the App because the parameter was moved into it above. Without
  // a gate in the result, assembly logs an error and carries on.
  if (!install_platform(desktop_platform(app->folders())).tor_gate)
    log_event(LogLevel::Error, "zuvo_desktop_lib", "", {{"event", "tor_gate_already_installed"}});
  // Must precede register_plugins and build(), so that set-up code finds a clock. A null argument
  // selects the system clock.
  app->manage<HostClock>(clock ? std::move(clock) : system_host_clock());
  app->args() = std::move(args);
  TRY_VOID(register_plugins(*app));
  if (context->default_icon) app->windows().set_default_icon(*context->default_icon);
  // Windows declared with `create` false are skipped here. The rest exist before build() runs.
  for (const auto& w : context->config.windows) {
    if (!w.create) continue;
    WindowSpec spec{w.label, w.title, w.url, w.width, w.height, w.min_width, w.min_height, w.visible, {}};
    app->windows().create_window(spec);
  }
  // Comes last, when platform, clock, plug-ins and windows are in place. On failure the App is
  // destroyed with its windows on return, and the caller gets only the text.
  auto built = app->build();
  if (!built) return std::unexpected("error while building the application: " + built.error());
  return app;
}

}  // namespace zuvo::desktop
