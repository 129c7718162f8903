#include "core/plugins/device_binding/creation_claim.h"

namespace zuvo::device_binding {

asio::awaitable<void> claim_binding_after_creation(const VaultPathProvider&, VaultIo&, VaultRuntimeState&, Path,
                                                   VaultId, CreatedPersonVault) {
  co_return;
}

}  // namespace zuvo::device_binding
