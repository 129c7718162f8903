// The "vault-creation" plug-in: `begin`, `commit`, `cancel` and the sweeper.
//
//   CreationContext ctx{creation_state, runtime_state, provider, io};
//   CommandReply r = co_await vault_creation_commands().invoke(ctx, "begin", args);
//
// `begin` answers {"phrase": [24 words] or null, "account_number",
// "session_token"}; `commit` answers the vault id text and writes
// "vault.meta", then (best effort) "vault.prefs" and "vault.attachments"
// through `sealers`. A `label` given to `commit` is the first document's
// label and is sealed into "vault.label", so the picker names the vault
// before its first unlock. With the person identity unlocked the vault is
// person-held: no phrase, the person's account number, and after `commit`
// this device's binding claim.
#pragma once

#include <vector>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/lifecycle.h"
#include "core/paths.h"
#include "core/plugins/device_binding/creation_claim.h"
#include "core/plugins/vault_creation/keys.h"
#include "core/plugins/vault_creation/state.h"
#include "core/session/state.h"
#include "core/vault_io.h"

namespace zuvo::vault_creation {

inline constexpr std::string_view kLogTarget = "zuvo_core::plugins::vault_creation::commands";

// Error of `begin`, `commit` and `cancel`.
struct AppError {
  enum class Kind : uint8_t {
    Protocol,
    SessionNotFound,
    SessionExpired,
    TooManyConcurrentSessions,
    JoinFailure,
    Io,
    VaultArtifactsPresent,
    WeakNewPassword,
    VaultBusyAuth,
    PersonLocked,
  };
  Kind kind = Kind::JoinFailure;
  ProtocolError protocol = ProtocolError::InvalidVaultMeta;  // with Protocol
  IoFailureKind io = IoFailureKind::Other;                   // with Io

  static AppError of(Kind k) { return AppError{k}; }
  static AppError from(ProtocolError e) { return AppError{Kind::Protocol, e}; }
  static AppError from(IoFailureKind k) { return AppError{Kind::Io, ProtocolError::InvalidVaultMeta, k}; }
  bool operator==(const AppError&) const = default;
};
const char* name(AppError::Kind kind);
// {"kind"} for unit variants; {"kind","detail":{"kind": name}} for Protocol and Io.
nlohmann::ordered_json to_json(const AppError& e);

// Seals the document written beside the first vault.meta, under the
// store's subkey with the vault's account hash in the associated data. An
// empty function, or an error, counts as an encode failure (logged, the
// file skipped).
using StoreSealer = std::function<Result<Bytes, std::string>(const Key32& subkey, const AccountHash& account_hash)>;
// The preferences document: the default one with the vault's label, if any.
using PrefsSealer = std::function<Result<Bytes, std::string>(const Key32& subkey, const AccountHash& account_hash,
                                                             const std::optional<std::string>& label)>;
struct CreationSealers {
  PrefsSealer seal_prefs;
  StoreSealer seal_attachments_catalog;  // an empty attachment catalog
};

// The three facts of the person-identity status that `begin` relies on.
struct PersonIdentityStatus {
  std::optional<std::string> person_id_hex;
  // The unlocked person session is the identity "person-auth.json" names.
  bool identity_unlocked = false;
  // Neither "person-auth.json" nor a sealed key pair (other than the
  // cleared placeholder) is on this device.
  bool nothing_recorded = true;
};

// How `begin` sees the person identity of this device.
enum class PersonContext { NoPerson, Locked, Unlocked };
struct PersonCreationContext {
  PersonContext kind = PersonContext::NoPerson;
  std::optional<PersonMaterial> person;  // with Unlocked
};

struct CreationServices {
  KdfParams kdf = kCreationKdf;
  CreationSealers sealers;
  // Default: read from the account folder and the person session. None: the
  // status could not be read, which `begin` takes as a locked identity.
  std::function<std::optional<PersonIdentityStatus>()> person_identity_status;
  // The binding claim after a person-held vault is written. Default:
  // device_binding::claim_binding_after_creation.
  std::function<asio::awaitable<void>(Path vault_root, VaultId vault_id, device_binding::CreatedPersonVault)>
      claim_binding;
  // Links the vault to its account record; answers the 16-byte account id.
  // Default: the account store on the installed host keychain.
  std::function<std::optional<std::array<uint8_t, 16>>(const VaultId&)> write_account_record;
};

struct CreationContext {
  VaultCreationState& creation;
  VaultRuntimeState& runtime;
  const VaultPathProvider& provider;
  VaultIo& io;
  CreationServices services = {};
};

using CommandReply = Result<nlohmann::ordered_json, nlohmann::ordered_json>;

// Its commands: the check, the names in the table's order (for the
// catalogue) and the dispatch.
// Secret arguments ("password") are wiped in `args` once taken.
const lifecycle::CommandSet<CreationContext>& vault_creation_commands();

struct CreationTicket {
  std::optional<RecoveryPhrase> phrase;
  std::string account_number;
  std::string session_token;
};
nlohmann::ordered_json ticket_json(const CreationTicket& t);

// The status from "person-auth.json", "person_keypair.sealed" and the session.
asio::awaitable<std::optional<PersonIdentityStatus>> read_person_identity_status(const VaultPathProvider& provider,
                                                                                VaultIo& io,
                                                                                const VaultRuntimeState& runtime);
asio::awaitable<PersonCreationContext> resolve_person_creation_context(CreationContext& ctx);

asio::awaitable<Result<CreationTicket, AppError>> begin(CreationContext& ctx, SecretBytes password);
asio::awaitable<Result<std::string, AppError>> commit(CreationContext& ctx, std::string session_token,
                                                      std::optional<std::string> vault_id,
                                                      std::optional<std::string> label = std::nullopt);

// The blocking half of `commit`: vault.meta (never replacing), then the
// two eager stores. A failure hands the session back untouched. A
// person-held vault answers its person material and group key.
struct CreateFailure {
  AppError error;
  PendingCreation session;
};
struct CreatedPerson {
  PersonMaterial person;
  AccountHash account_hash;
  Key32 group_key;
};
Result<std::optional<CreatedPerson>, CreateFailure> create_vault_blocking(PendingCreation session, const Path& meta_path,
                                                  const std::optional<MembershipWrap>& membership,
                                                  const CreationSealers& sealers,
                                                  const std::optional<std::string>& label = std::nullopt);

// The sweeper: sweeps once now and then every minute, for as long as the
// state lives.
asio::awaitable<void> run_creation_sweeper(std::weak_ptr<VaultCreationState> state,
                                           std::function<uint64_t()> now_ms);

}  // namespace zuvo::vault_creation
