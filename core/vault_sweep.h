// The recorded removal of a folder's content (repair) or of the folder
// itself, and the count of entries and bytes below a folder. The walk opens
// every folder with O_NOFOLLOW relative to its parent and unlinks by name,
// so a link, also one swapped in mid-walk, is removed and never followed.
// Vault repair (core/plugins/vault_repair/) and vault deletion use it; the
// count is measure_dir_usage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/vault_io.h"
#include "protocol/result.h"

namespace zuvo {

struct RemovalRecord {
  std::filesystem::path path;
  std::optional<IoError> error;
};

struct SweepOutcome {
  std::vector<IoFailureKind> failure_kinds;
  uint64_t removed = 0;
};

// With `keep_root` everything below `root` goes and `root` stays, except the
// entries of `root` itself that `keep_entry` names (by file name).
using SweepKeep = std::function<bool(std::string_view name)>;
SweepOutcome vault_sweep_unlink(const std::filesystem::path& root, bool keep_root, const SweepKeep& keep_entry = {});

struct DirUsage {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // saturates
};
// None when the folder itself cannot be listed. The entries of `folder`
// itself that `skip_entry` names are left out with all below them.
std::optional<DirUsage> measure_dir_usage(const std::filesystem::path& folder, const SweepKeep& skip_entry = {});

// PartialDelete's count (the failed removals), or none when all went.
std::optional<uint64_t> repair_sweep_outcome(SweepOutcome outcome);

}  // namespace zuvo
