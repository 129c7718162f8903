// What an AI-store command runs with, and the vault it works on, looked up
// once: the folder, the base key of its chats and memory stores (the person
// profile key for a member copy, else the owner-held key) and whether the
// stores live in the person profile. The stores' keys are record_store.h.
//
//   auto vault = ai_store_vault(state, paths);           // once, no lock held
//   auto target = co_await open_ai_store(io, state, std::move(*vault), changing);
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <optional>

#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/person_ai/store.h"
#include "core/session/state.h"
#include "core/singleton_quiesce.h"
#include "core/vault_io.h"

namespace zuvo::person_ai {

// The context of a chats or memory command.
struct AiStoreContext {
  VaultRuntimeState& state;
  const VaultPathProvider& paths;  // folders and the clock
  VaultIo& io;                     // the disk
  std::shared_ptr<Hooks> hooks;
};

struct AiStoreVault {
  Path root;
  bool active = false;  // a vault is unlocked
  bool person_wrapped = false;
  // None: nothing is unlocked, or a member copy without a person session.
  std::optional<Key32> base_key;
};

// The active vault's stores without its folder (for callers that resolved it).
AiStoreVault ai_store_base(const VaultRuntimeState& state);
// Io (Other) when the folder cannot be resolved; with nothing unlocked the
// fallback root and no key.
Result<AiStoreVault, IoFailureKind> ai_store_vault(const VaultRuntimeState& state, const VaultPathProvider& paths);

// The storage a command of the AI stores works on: the disk, or a member
// copy's person profile, loaded (with the person AI state lock held when the
// command changes the stores; taken before any store lock).
struct AiStoreTarget {
  AiStoreVault vault;
  std::optional<SemaphoreGuard> person_guard;
  std::unique_ptr<PersonAiStore> profile;
  VaultIo* disk = nullptr;
  VaultIo& io() const { return profile ? static_cast<VaultIo&>(*profile) : *disk; }
};
// None when the person profile does not load (no person keys, or a profile
// that exists and does not read, open or decode).
asio::awaitable<std::optional<AiStoreTarget>> open_ai_store(VaultIo& disk, const VaultRuntimeState& state,
                                                            AiStoreVault vault, bool changing);

}  // namespace zuvo::person_ai
