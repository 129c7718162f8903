// The handles every vault-lifecycle command is given (unlock, creation,
// recovery, password change, deletion, repair, quick unlock).
#pragma once

#include <memory>

#include "core/hooks.h"
#include "core/lifecycle.h"
#include "core/paths.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/plugins/vault_unlock/services.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::lifecycle {

// Borrowed; they outlive the command.
struct LifecycleContext {
  VaultRuntimeState& state;
  std::shared_ptr<Hooks> hooks;
  const VaultPathProvider& provider;
  VaultIo& io;
  std::shared_ptr<UnlockServices> services = default_unlock_services();

  UnlockContext unlock_context() { return UnlockContext{state, hooks, provider, io, services, {}}; }
};

}  // namespace zuvo::lifecycle
