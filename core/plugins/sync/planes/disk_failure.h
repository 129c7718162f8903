// A failed disk access of a cycle as its error: a full disk is StorageFull,
// so the person is told to free space; anything else is Io.
#pragma once

#include "core/plugins/sync/planes/orchestrator.h"

namespace zuvo::sync {

inline SyncError disk_failure(IoFailureKind k) {
  return k == IoFailureKind::NoSpace ? SyncError{SyncErrorKind::StorageFull, 0} : SyncError::io();
}
inline SyncError disk_failure(const SyncStateError& e) {
  return e.kind == SyncStateError::Kind::Io ? disk_failure(e.io) : SyncError::io();
}

}  // namespace zuvo::sync
