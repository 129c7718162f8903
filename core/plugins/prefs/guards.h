// The guards every preference write passes: the process-wide write lock,
// shedding of retained removal clocks over the record's cap, the headroom
// test for additions, the io classification and the auto-lock slot.
#pragma once

#include <cstdint>

#include "core/singleton_quiesce.h"
#include "format/vault_io.h"
#include "protocol/prefs.h"

namespace zuvo {
class VaultRuntimeState;
}

namespace zuvo::prefs {

// One permit, first come first served, shared by every vault; created on
// first use and never destroyed. Taken before the quiesce permit.
AsyncMutex& prefs_write_lock();

// While the encoded document exceeds 65,536 bytes, removes retained removal
// clocks (oldest first, equal clocks by name), then the entry clocks of
// per-key-map entries gone from their map (in the same order), in estimated
// batches; answers how many it removed. Never fails.
uint64_t shed_removal_clocks(Prefs& prefs);

// The encoded document is at most 61,440 bytes.
bool prefs_has_headroom(const Prefs& prefs);

IoFailureKind io_failure_kind(const IoError& error);

// The auto-lock timeout of the live vault session.
void store_auto_lock_seconds(VaultRuntimeState& session, uint32_t seconds);

}  // namespace zuvo::prefs
