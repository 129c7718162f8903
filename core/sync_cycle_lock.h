// The lock a vault's sync cycle holds for its whole run (one cycle at a
// time), created on first use and never destroyed. It lives below the
// plug-ins so that the unlock's own writes to a vault it just opened (the
// vault.meta upgrades, the rotation outbox's drain) hold off the cycle the
// sync loop starts as soon as the vault is open. Taken before the note
// write lock, the stores' quiesce and the sync-state lock.
#pragma once

#include "core/singleton_quiesce.h"

namespace zuvo {

AsyncMutex& sync_cycle_mutex();

}  // namespace zuvo
