// The gate baselines of the preferences and the personal dictionary: per
// vault folder, the digest of the shared content the server is known to hold
// (a digest, so that no preference or word stays in memory once the vault is
// locked). Process-wide, in memory only (empty after every start); each table
// has its own lock, held for one lookup or one replacement.
//
// A re-sealed local file counts as a local change only while its shared
// content differs from the baseline, so rewriting device-local preferences
// or re-sorting the dictionary publishes nothing.
//
// A baseline holds for the store it was recorded for: a rotation gives the
// store a new sync id, and the new epoch's record is another device's, so
// what this device's last push left as the baseline says nothing of it.
#pragma once

#include <optional>
#include <string>

#include "core/plugins/sync/state/sync_files.h"
#include "core/vault_io.h"

namespace zuvo::sync {

// The baseline of the vault folder, when it was set for `store`: the
// preferences' shared_subset_digest.
std::optional<std::string> prefs_gate_baseline(const Path& vault_root, const SyncId& store);
void set_prefs_gate_baseline(const Path& vault_root, const SyncId& store, std::string shared_subset_digest);

std::optional<std::string> dictionary_gate_baseline(const Path& vault_root, const SyncId& store);
void set_dictionary_gate_baseline(const Path& vault_root, const SyncId& store, std::string content_hash);

}  // namespace zuvo::sync
