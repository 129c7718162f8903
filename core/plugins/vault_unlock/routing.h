// Command routing of the "vault-unlock" plug-in.
#pragma once

#include <string_view>

namespace zuvo {

enum class VaultUnlockRoute { NotHandled, Task, Inline };

// The eleven command names, matched exactly; only report_user_activity runs inline.
VaultUnlockRoute vault_unlock_route(std::string_view command);

}  // namespace zuvo
