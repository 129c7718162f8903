// The search persist over an explicit vault: writes the pending changes as
// one delta record, or a new snapshot and log, through a small storage
// interface. Two persists never interleave (the state's persist lock), and
// a change recorded while a persist runs stays pending.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/plugins/notes/search_sync_core/persist_plan.h"
#include "core/plugins/notes/search_sync_core/search_state.h"
#include "protocol/aead.h"

namespace zuvo::search {

enum class SearchPersistError : std::uint8_t {
  SlotNotUnlocked,
  InvalidVaultMeta,
  Io,
  Encode,
  Join,
  // The state holds another vault's index: nothing is written.
  VaultMismatch,
  // The application's folder, and with it the vault's, cannot be found.
  VaultDirUnresolved,
};
std::string_view search_persist_reason(SearchPersistError error);

// "vault.search" and "vault.search.delta" of one vault folder. Whole-file
// writes replace the target atomically (unique temporary name, rename).
class SearchFiles {
 public:
  virtual ~SearchFiles() = default;
  virtual std::optional<Bytes> read_snapshot_prefix(std::size_t n) = 0;
  virtual std::optional<std::uint64_t> snapshot_length() = 0;
  virtual bool log_exists() = 0;
  virtual bool write_snapshot(ByteView bytes) = 0;
  virtual bool write_log(ByteView bytes) = 0;
  virtual bool truncate_log(std::uint64_t length) = 0;
  virtual bool append_log(ByteView bytes) = 0;
};

enum class PersistMode : std::uint8_t { Nothing, Delta, Snapshot };

// `collected`: the content nonce of every note on disk.
std::expected<PersistMode, SearchPersistError> persist_search_index(SearchState& state, KeyView key,
                                                                    const AccountHash& vault,
                                                                    const Manifest& collected, SearchFiles& files);

}  // namespace zuvo::search
