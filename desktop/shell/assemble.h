// Assembly shared by the windowed program and the headless driver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/platform.h"
#include "desktop/host/app.h"
#include "desktop/host/clock.h"

namespace zuvo::desktop {

// Builds the context on its own thread, installs the platform, registers the
// plug-ins, creates the declared windows and runs the set-up steps. Errors are fatal for the caller.
// `clock` (the system clock when null) is registered before any set-up step.
Result<std::unique_ptr<App>, std::string> assemble_app(std::unique_ptr<WindowLayer> windows,
                                                       AppFolders folders,
                                                       std::vector<std::string> args,
                                                       std::shared_ptr<HostClock> clock = nullptr);

// This desktop's platform (core/platform.h): the label key store and the
// member-token protector of desktop/lifecycle/key_stores.h over the
// application-data folder, and a new Tor gate. assemble_app installs it
// before any set-up step runs; a gate refused because one is in force is
// logged ("tor_gate_already_installed").
Platform desktop_platform(const AppFolders& folders);

// The relay switch: only a whole argument after the program path counts.
bool has_native_messaging_switch(const std::vector<std::string>& args);

// The browser's native-messaging relay (desktop/ipc/relay.h). Ends quietly
// on every failure.
void run_native_host();

// Called first by the program's entry: with the switch, runs the relay to
// its end and answers true (the process then exits with status 0, having
// built nothing, logged nothing and consulted no single-instance guard).
bool maybe_run_native_host(const std::vector<std::string>& args);

}  // namespace zuvo::desktop
