// Commands of the "vault-unlock" plug-in and the paths behind them: the
// unlock core, key derivation, the post-unlock pipeline, journal replays,
// vault.meta upgrades, lock, status and listing, and the sealed label read.
//
// Every command takes its handles as one `UnlockContext`. The handles are
// borrowed and must outlive the command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/vault_unlock/deps.h"
#include "core/plugins/vault_unlock/errors.h"
#include "core/plugins/vault_unlock/services.h"
#include "core/session/state.h"

#include <asio/awaitable.hpp>

namespace zuvo {

// The credential; its text is wiped when dropped.
struct UnlockSecret {
  enum class Kind { Password, PersonPhrase };
  Kind kind = Kind::Password;
  SecretBytes text;
  static UnlockSecret password(std::string_view t) { return {Kind::Password, SecretBytes(t)}; }
  static UnlockSecret person_phrase(std::string_view t) { return {Kind::PersonPhrase, SecretBytes(t)}; }
};

// What a successful key derivation hands to the slot (keys wipe on drop).
struct UnlockedKeys {
  std::optional<Key32> owner_key;
  Key32 items_key;
  std::optional<Key32> group_key;
  MetaVaultId meta_vault_id{};
  Digest32 meta_digest{};
};

enum class MetaGeneration { Base, Gen6, Gen7, Gen8 };

// The person-phrase unlock job (person account feature). Default: refuses
// with InvalidCredentialOrVault.
struct PersonPhraseUnlock {
  UnlockedKeys keys;
  PersonId person_id{};
  std::optional<PersonKeypair> keypair;  // the identity derived from the phrase
};
using PersonPhraseJob =
    std::function<Result<PersonPhraseUnlock, VaultUnlockError>(SecretBytes phrase, const Bytes& meta_bytes)>;

struct UnlockContext {
  VaultRuntimeState& state;
  std::shared_ptr<Hooks> hooks;
  const VaultPathProvider& paths;
  VaultIo& io;
  std::shared_ptr<UnlockServices> services = default_unlock_services();
  PersonPhraseJob person_phrase_job;  // empty: refuses
};

// ---- commands

asio::awaitable<Result<void, VaultUnlockError>> unlock(UnlockContext& ctx, std::optional<std::string> vault_id,
                                                       SecretBytes password);
asio::awaitable<Result<void, VaultUnlockError>> unlock_with_person_phrase(UnlockContext& ctx,
                                                                          std::optional<std::string> vault_id,
                                                                          SecretBytes phrase);
asio::awaitable<void> lock(UnlockContext& ctx);
void report_user_activity(UnlockContext& ctx);
bool vault_is_unlocked(const VaultRuntimeState& state);
std::optional<std::string> vault_active_id(const VaultRuntimeState& state);
SlotKind vault_slot_kind(const VaultRuntimeState& state, const std::optional<std::string>& vault_id);
// true, false or none (a "ZUV8" vault.meta answers none).
asio::awaitable<Result<std::optional<bool>, VaultStatusError>> vault_is_person_wrapped(
    UnlockContext& ctx, std::optional<std::string> vault_id);
enum class VaultMetaStatus { Exists, Missing, Corrupted };
asio::awaitable<Result<VaultMetaStatus, VaultStatusError>> vault_status(UnlockContext& ctx);
asio::awaitable<Result<nlohmann::ordered_json, VaultStatusError>> vault_list(UnlockContext& ctx);

// ---- unlock core

Result<std::filesystem::path, VaultUnlockError> unlock_meta_path(const VaultPathProvider& paths,
                                                                const std::optional<VaultId>& id);
asio::awaitable<Result<void, VaultUnlockError>> run_unlock(UnlockContext& ctx, UnlockSecret secret,
                                                           std::optional<std::string> vault_id);
asio::awaitable<Result<void, VaultUnlockError>> unlock_core(
    UnlockContext& ctx, UnlockSecret secret, const std::filesystem::path& meta_path, std::optional<VaultId> id);

// ---- key derivation (base records "ZUV1" and "ZUV5", and the extended ones)

Result<UnlockedKeys, VaultUnlockError> unlock_kdf_task(const Bytes& meta_bytes, SecretBytes credential);
Result<UnlockedKeys, VaultUnlockError> unlock_kdf_task_ext(const Bytes& meta_bytes, SecretBytes credential);
asio::awaitable<Result<UnlockedKeys, VaultUnlockError>> derive_unlock_key_blocking(
    MetaGeneration generation, Bytes meta_bytes, SecretBytes credential, const VaultPathProvider& paths,
    uint32_t memory_kib);
Result<Key32, VaultUnlockError> root_unwrap(ByteView credential, const VaultMeta& meta);
Result<Key32, VaultUnlockError> items_key_unwrap(const Key32& root_key, const VaultMeta& meta);
Result<Key32, VaultUnlockError> items_key_unwrap_v2(const Key32& root_key, const VaultMeta& meta);
Result<Key32, ProtocolError> open_meta_v2_wrap(const Key32& key, const VaultMeta& meta);
// The group key of an extended record, opened with the owner's key.
Result<Key32, ProtocolError> open_group_key_wrap(KeyView owner_key, const VaultMetaExt& meta);

// ---- post-unlock pipeline, journal replays, upgrades

asio::awaitable<void> post_unlock(UnlockContext& ctx);

struct RekeyReplayOutcome {
  enum class Kind { Failed, NoJournal, Replayed } kind = Kind::NoJournal;
  Bytes meta;
};
// Promotes the files an interrupted re-key staged and writes the vault.meta
// its journal holds (the stores at its epoch), or drops what it staged when
// it stopped before its journal. A vault.meta already at the journal's epoch
// or later was written since the commit and is kept.
asio::awaitable<RekeyReplayOutcome> replay_rekey_journal(UnlockContext& ctx, std::filesystem::path root);
// Finishes what a stop left half done in the vault at `root`: a note batch
// (the rename journal) and a re-key (its journal). Every unlock runs it
// before it reads vault.meta and installs the slot, under the re-key's locks
// (core/plugins/notes/rekey_locks.h), so no cycle, command or import touches
// the files meanwhile and the keys come from the vault.meta it leaves. A
// failure leaves both journals for the next unlock and is answered as an
// I/O error: a vault opened half re-keyed, or with a batch's staged copies
// still to be promoted over later edits, would lose them.
asio::awaitable<Result<void, IoFailureKind>> finish_unlock_journals(UnlockContext& ctx,
                                                                    const std::filesystem::path& root);

// ---- lock

// Installs the vault session's steps into the shell's lock sequence.
void install_vault_session_lock_steps();

asio::awaitable<void> vault_lock(VaultRuntimeState& state, std::shared_ptr<Hooks> hooks, LockCause cause);
// A switch to vault `next` while another vault is Unlocked: the install of
// `next` displaces that vault's slot (its keys wipe with it). A switch is no
// lock: a waiting device join and other vaults' recoveries stay.
// begin_vault_switch runs before the install and writes the leaving vault's
// search index while its keys are in place; it answers that vault's id, or
// none when no other vault is Unlocked. end_vault_switch runs after the
// install: import sources close and the shell drops what it held of `prior`.
asio::awaitable<std::optional<VaultId>> begin_vault_switch(VaultRuntimeState& state, Hooks& hooks,
                                                           const VaultId& next);
asio::awaitable<void> end_vault_switch(VaultRuntimeState& state, Hooks& hooks, const VaultId& prior);
const char* from_slot_kind_name(SlotKind kind);

// ---- listing

void record_last_unlock(const std::filesystem::path& base, const VaultId& id, uint64_t now_unix_ms);

// ---- sealed vault label

struct SealedLabelRead {
  enum class Kind { Label, Absent, Unreadable, ReadFailed } kind = Kind::Absent;
  std::string label;
};
asio::awaitable<SealedLabelRead> read_sealed_vault_label(UnlockContext& ctx, std::filesystem::path dir,
                                                        VaultId id);

}  // namespace zuvo

