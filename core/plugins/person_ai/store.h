// Where a vault's chats and memory live, and the person profile as their
// storage. A member's copy of a shared vault (held through its group key
// only) keeps those files in the sealed "vault.person-ai" of the person:
// `PersonAiStore` is loaded from it for one command or one sync step, serves
// the person AI files from its `files` map as a `VaultIo`, and writes the
// whole profile back after every change. Other paths pass to nothing: only
// "vault.meta" is read through the inner storage. slot_person_ai_flag tells
// whether the active vault keeps its AI data there.
//
// A changing caller takes `person_ai_state_lock()` before the load and holds
// it until its last write; readers load without it (every write replaces the
// file atomically).
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "core/plugins/person_ai/state.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::person_ai {

inline constexpr std::string_view kPersonAiFile = "vault.person-ai";

// The active vault is held through its group key only: its AI data lives in
// the person profile.
bool slot_person_ai_flag(const VaultRuntimeState& state);
// The active vault is unlocked (by an owner-held key or as a member copy).
bool person_ai_active(const VaultRuntimeState& state);
// The base key of the active vault's chats, memory and personality stores:
// the profile key for a member copy (none without a person session), else
// the owner-held key.
std::optional<Key32> person_ai_target(const VaultRuntimeState& state);

class PersonAiStore final : public VaultIo {
 public:
  PersonAiStore(Path vault_dir, VaultIo& io, std::array<uint8_t, 16> profile_id, Key32 profile_key,
                std::array<uint8_t, 16> vault_id, PersonAiState state);

  const Path& vault_dir() const { return vault_dir_; }
  VaultIo& inner() const { return io_; }
  const std::array<uint8_t, 16>& profile_id() const { return profile_id_; }
  KeyView profile_key() const { return profile_key_.span(); }
  const std::array<uint8_t, 16>& vault_id() const { return vault_id_; }
  PersonAiState snapshot() const;

  asio::awaitable<IoResult<Bytes>> read(Path path) override;
  asio::awaitable<IoResult<Bytes>> read_prefix(Path path, size_t max_count) override;
  // The option flags are ignored: every change rewrites the whole profile.
  asio::awaitable<IoResult<void>> write(Path path, Bytes bytes, WriteOptions options) override;
  asio::awaitable<IoResult<void>> remove_file(Path path) override;
  // Every key equal to the path's or below it; persisted even when none.
  asio::awaitable<IoResult<void>> remove_dir_all(Path path) override;
  asio::awaitable<IoResult<void>> create_dir_all(Path path) override;
  // The records live in the person profile, not below the vault folder: only
  // the vault folder itself must still be there.
  asio::awaitable<IoResult<void>> create_vault_dir(Path vault_root, Path dir) override;
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path path) override;
  asio::awaitable<IoResult<bool>> exists(Path path) override;
  asio::awaitable<IoResult<bool>> is_dir(Path path) override;
  asio::awaitable<IoResult<void>> rename(Path from, Path to) override;

 private:
  Path vault_dir_;
  VaultIo& io_;
  std::array<uint8_t, 16> profile_id_{};
  Key32 profile_key_;
  std::array<uint8_t, 16> vault_id_{};
  mutable std::mutex mu_;
  PersonAiState state_;
};

// The bytes of "vault.person-ai" in the folder; NotFound when there is none,
// any other failure as the storage reported it.
asio::awaitable<IoResult<Bytes>> read_person_ai_file(VaultIo& io, Path vault_dir);

enum class ProfileReadError : uint8_t { Missing = 0, Unreadable = 1, Unopenable = 2, Undecodable = 3 };
// The profile opened and decoded. The error tells a missing file (the only
// case in which a fresh profile may be written) from one that exists and
// could not be read, opened or decoded (never to be replaced).
asio::awaitable<Result<PersonAiState, ProfileReadError>> read_person_ai_state(VaultIo& io, Path vault_dir,
                                                                              std::array<uint8_t, 16> profile_id,
                                                                              Key32 profile_key,
                                                                              std::array<uint8_t, 16> vault_id);

// None without the person's profile keys, with an unreadable "vault.meta",
// or with a profile that exists and does not read, open or decode; a missing
// profile gives the default state.
asio::awaitable<std::unique_ptr<PersonAiStore>> load_person_ai_state(VaultIo& io, Path vault_dir,
                                                                     const VaultRuntimeState& state);

// Seals a copy of the state afresh and replaces "vault.person-ai"; Other on
// any failure (the file is then unchanged).
asio::awaitable<IoResult<void>> persist_person_ai_state(PersonAiStore& store);

}  // namespace zuvo::person_ai
