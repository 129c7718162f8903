// The unlock roles as the shell fills them for the core plug-ins (stored
// preferences, the label key store, the device-binding claim, the migration
// journal and purge), fresh for each test so a test that swaps one role
// changes only its own.
#pragma once

#include <memory>

#include "core/plugins/device_binding/claim.h"
#include "core/plugins/prefs/unlock_prefs.h"
#include "core/plugins/vault_migrate/adopt.h"
#include "core/plugins/vault_unlock/services.h"
#include "core/vault_label/label.h"

namespace zuvo {

inline std::shared_ptr<UnlockServices> core_unlock_services() {
  auto services = std::make_shared<UnlockServices>();
  services->prefs = std::make_shared<prefs::VaultPrefsReader>();
  services->label = std::make_shared<vault_label::LabelKeyStoreRole>();
  services->membership = std::make_shared<device_binding::BindingClaimRole>();
  services->migration = std::make_shared<vault_migrate::JournalMigrationRole>();
  return services;
}

}  // namespace zuvo
