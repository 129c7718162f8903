// The pre-overwrite snapshot request that note writers hand to the shell's
// Hooks (snapshot_before_overwrite[_failed]).
#pragma once

#include <cstdint>
#include <string>

#include "core/vault_io.h"

namespace zuvo {

struct SnapshotCaptureArgs {
  Path vault_root;
  std::string note_id;
  Bytes record;  // the note's current record bytes
  uint64_t captured_at_ms = 0;
  bool force = false;
};

}  // namespace zuvo
