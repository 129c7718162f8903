// The planes of the agent's stores in a sync cycle: the chats plane (the
// catalog "vault.chats", then each conversation under "chats/"), and the
// memory plane (the catalog "vault.agent-memory", each entry under
// "memories/", then the personality "vault.personality"). Both run only
// with the vault's owner root key; memory and personality only when the
// vault's preferences switch the AI features on. A local or served record
// that does not open or parse stands the plane down for the cycle: nothing
// is written, recorded or pushed. The shell makes them fresh for each
// cycle; their merges are ai_merge.h.
#pragma once

#include <memory>
#include <vector>

#include "core/plugins/sync/planes/orchestrator.h"

namespace zuvo::sync {

// Fresh planes for one cycle, in their running order.
std::vector<std::unique_ptr<CyclePlane>> make_ai_planes();

}  // namespace zuvo::sync
