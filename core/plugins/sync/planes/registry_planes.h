// The last two planes of the settings stage: the member names and the
// device bindings of a shared vault, each under its store's write lock and
// a shared quiesce permit, merged against the verified roster.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/plugins/sync/planes/settings_planes.h"

namespace zuvo::sync {

struct RegistryRun {
  std::optional<Bytes> push;
  bool changed = false;
  bool refused = false;  // stood down, or served bytes left untaken
  std::vector<std::string> conflicts;
  std::optional<SyncError> error;  // ends the stage
};

// Neither runs without its store id in the input.
asio::awaitable<RegistryRun> member_names_plane(SettingsStageInput& in);
asio::awaitable<RegistryRun> device_bindings_plane(SettingsStageInput& in);

}  // namespace zuvo::sync
