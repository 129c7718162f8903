// The unlock roles at their defaults.
#include "core/plugins/vault_unlock/services.h"

namespace zuvo {

std::shared_ptr<UnlockServices> default_unlock_services() {
  static auto services = std::make_shared<UnlockServices>();
  return services;
}

}  // namespace zuvo
