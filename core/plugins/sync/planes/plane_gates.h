// The gate baselines of the preferences and the personal dictionary: per
// vault folder, the shared content the server is known to hold. Process-wide,
// in memory only (empty after every start); each table has its own lock,
// held for one lookup or one replacement.
//
// A re-sealed local file counts as a local change only while its shared
// content differs from the baseline, so rewriting device-local preferences
// or re-sorting the dictionary publishes nothing.
#pragma once

#include <optional>
#include <string>

#include "core/vault_io.h"
#include "protocol/secure.h"

namespace zuvo::sync {

std::optional<Bytes> prefs_gate_baseline(const Path& vault_root);
void set_prefs_gate_baseline(const Path& vault_root, Bytes shared_subset);

std::optional<std::string> dictionary_gate_baseline(const Path& vault_root);
void set_dictionary_gate_baseline(const Path& vault_root, std::string content_hash);

}  // namespace zuvo::sync
