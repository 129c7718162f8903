// "vault.dictionary" on disk: the key chosen by the vault's layout, reading
// and refusing the sealed record, and the locked read-merge-write that the
// word commands use.
//
// A record that exists but does not open or decode is never treated as
// empty: hydration leaves the dictionary unloaded and a write-back refuses.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/session/state.h"
#include "core/singleton_quiesce.h"
#include "core/plugins/dictionary/payload.h"
#include "protocol/result.h"

namespace zuvo::dictionary {

inline constexpr std::string_view kDictionaryFileName = "vault.dictionary";

enum class SpellError { SlotNotUnlocked, InvalidVaultMeta, Io, DictionaryUnreadable };
std::string_view spell_error_name(SpellError e);

enum class DictionaryOpOutcome { SlotNotUnlocked, InvalidVaultMeta, Io, SealFailed, Unreadable };
SpellError spell_error_of(DictionaryOpOutcome outcome);

struct VaultGeneration {
  uint8_t generation = 0;  // 0: "ZUV1"; 1: "ZUV5" to "ZUV8"
  AccountHash vault_id;    // as recorded in "vault.meta"
  bool current_layout() const { return generation == 1; }
};

Result<VaultGeneration, DictionaryOpOutcome> dictionary_key_for_vault(const std::filesystem::path& meta_path);

Key32 dictionary_key(const KeyTier& tier, const VaultGeneration& gen);

// Opens and decodes a record; Unreadable (logged) when either fails.
Result<DictionaryPayload, DictionaryOpOutcome> decode_dictionary_blob(ByteView record, KeyView key,
                                                                      const VaultGeneration& gen);

// A missing file reads as an empty dictionary.
Result<DictionaryPayload, DictionaryOpOutcome> read_dictionary_file(const std::filesystem::path& vault_dir,
                                                                    KeyView key, const VaultGeneration& gen);

// Re-reads the stored record, merges `snapshot` into it and writes the
// result (or removes the file when it is empty). Blocking.
Result<void, DictionaryOpOutcome> persist_vault_dictionary(const VaultGeneration& gen,
                                                           const std::filesystem::path& vault_dir, KeyView key,
                                                           const DictionaryPayload& snapshot);

// Serialises every writer of "vault.dictionary" in the process.
AsyncMutex& dictionary_write_lock();

// One shared quiesce permit, then the write lock; the "vault.meta" read,
// key derivation and persist run on the blocking pool. `tier` belongs to
// the vault whose folder is `vault_dir` (looked up together by the caller).
asio::awaitable<Result<void, SpellError>> update_vault_dictionary(std::filesystem::path vault_dir, KeyTier tier,
                                                                  DictionaryPayload snapshot);
// The same under a permit the caller took before it read `tier`: a removal
// re-seals the stores and retires the old keys while it holds every permit.
asio::awaitable<Result<void, SpellError>> update_vault_dictionary(std::filesystem::path vault_dir, KeyTier tier,
                                                                  DictionaryPayload snapshot, QuiesceGuard permit);

}  // namespace zuvo::dictionary
