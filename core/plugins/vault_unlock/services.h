// The roles the unlock, post-unlock and lock paths call, put together: each
// starts as its do-nothing default and the shell fills it with the owning
// plug-in's implementation.
#pragma once

#include <memory>
#include <string_view>

#include "core/session/roles.h"

namespace zuvo {

struct UnlockServices {
  std::shared_ptr<UnlockPrefsRole> prefs = std::make_shared<UnlockPrefsRole>();
  std::shared_ptr<SyncStateRole> sync = std::make_shared<SyncStateRole>();
  std::shared_ptr<VaultLabelRole> label = std::make_shared<VaultLabelRole>();
  std::shared_ptr<MigrationRole> migration = std::make_shared<MigrationRole>();
  std::shared_ptr<PersonAccountRole> person = std::make_shared<PersonAccountRole>();
  std::shared_ptr<PairingRole> pairing = std::make_shared<PairingRole>();
  std::shared_ptr<MembershipRole> membership = std::make_shared<MembershipRole>();
  std::shared_ptr<RekeyRole> rekey = std::make_shared<RekeyRole>();
};

// Every role at its do-nothing default.
std::shared_ptr<UnlockServices> default_unlock_services();

}  // namespace zuvo
