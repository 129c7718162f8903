// The foundation types this plug-in builds on, in one place.
//
// Until the foundation modules are in the tree, minimal stand-ins keep the
// runtime state buildable; the unlock paths that need the real storage,
// key derivation and record codecs compile only with those modules.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/secure.h"

#include "core/hooks.h"
#include "core/paths.h"
#include "core/task.h"
#include "core/vault_io.h"

// The record codecs of vault.meta; the unlock paths build with them.
#if __has_include("protocol/vault_meta_v0_2.h")
#define ZUVO_UNLOCK_HAVE_META_CODEC 1
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"
#else
#define ZUVO_UNLOCK_HAVE_META_CODEC 0
#endif

#include "protocol/person_key.h"

#include "protocol/vault_ids.h"

namespace zuvo {
// The id stored with the items-key wrap in vault.meta ("meta vault id").
using MetaVaultId = ItemsKeyId;
}  // namespace zuvo
