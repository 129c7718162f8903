// A grant turned into the run's note ids: notes of excluded folders left
// out and counted, listed ids that name no note counted. Folders compare as
// folder keys, so a folder grant reaches its subfolders and nothing beside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/plugins/agent/run/records.h"
#include "core/plugins/agent/run/runs.h"
#include "core/plugins/vault_indices/indices_store.h"

namespace zuvo::agent {

struct GrantExpansion {
  NoteIdSet notes;
  uint64_t excluded = 0;
  uint64_t unknown = 0;
};

// An empty notes or templates list, or a folder that is the root.
bool grant_names_root(const ScopeGrant& grant);
GrantExpansion expand_grant(const ScopeGrant& grant, const vault_indices::IndicesMap& catalog,
                            const std::vector<std::string>& exclusions);

}  // namespace zuvo::agent
