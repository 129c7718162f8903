// The lock of a vault's queue files (pending deletions of notes,
// attachments and the later stores): every read-modify-write of any of them,
// by a command or by a sync cycle, holds it.
#pragma once

#include <filesystem>

#include "core/singleton_quiesce.h"

namespace zuvo {

// One lock per vault folder (by its path text), created on first use and
// kept for the process's life.
AsyncMutex& vault_queue_lock(const std::filesystem::path& root);

}  // namespace zuvo
