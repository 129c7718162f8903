// The device-binding plug-in's one command, `device_bindings_list`: the
// devices bound in the active shared vault, proven against its roster. It
// only reads: no store lock, no quiesce permit, nothing written.
#pragma once

#include <vector>
#include <string_view>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/device_binding/list.h"
#include "core/vault_io.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::device_binding {

// "device_bindings_list" only.
bool device_binding_handles(std::string_view command);
// The names of its commands, in its table's order (for the catalogue).
std::vector<std::string_view> device_binding_command_names();

asio::awaitable<BindingResult<DeviceBindingsList>> device_bindings_list(const VaultPathProvider& paths, VaultIo& io,
                                                                        const VaultRuntimeState& state,
                                                                        const BindingTrustSource& trust_source);

}  // namespace zuvo::device_binding
