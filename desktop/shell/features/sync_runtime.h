// The "sync" plug-in on the host and the start of the Tor client sidecar.
//
// This build never launches the Tor client: a start records the Failed
// phase and answers NotBuiltForThisPlatform, so routing stays fail-closed.
#pragma once

#include <filesystem>
#include <string_view>

#include "desktop/host/app.h"
#include "protocol/result.h"

namespace zuvo::desktop {

struct TorSidecarSupervisor;

enum class StartError : uint8_t { SidecarMissing, StateDirUnwritable, NoPort, SpawnFailed, NotBuiltForThisPlatform };
std::string_view start_error_name(StartError e);

// The program's own folder (where the sidecar would lie) and the
// per-application data folder for its state.
struct SidecarLaunchContext {
  std::filesystem::path program_dir;
  std::filesystem::path state_dir;
};
Result<SidecarLaunchContext, StartError> sidecar_launch_context(App& app);
Result<void, StartError> start_tor_sidecar(TorSidecarSupervisor& supervisor, const SidecarLaunchContext& context);

}  // namespace zuvo::desktop
