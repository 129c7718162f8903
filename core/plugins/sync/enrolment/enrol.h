// The blocking enrolment tasks: each builds its own transport, registers a
// verifier and/or logs in, and hands back the device id and token. They run
// on a worker of the blocking-task runner; their commands store the result.
//
// The server never sees the root key: the SCRAM credential of a vault
// account is the root key's "server-auth" subkey.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/plugins/sync/enrolment/command_error.h"
#include "core/plugins/sync/enrolment/scram.h"
#include "protocol/secure.h"
#include "protocol/vault_meta.h"

namespace zuvo::sync {

enum class CredentialKind : uint8_t { Password, Recovery };
inline CredentialPath credential_path_of(CredentialKind k) {
  return k == CredentialKind::Recovery ? CredentialPath::Recovery : CredentialPath::Password;
}

struct EnrolmentOutcome {
  std::string device_id_hex;
  std::optional<Bytes> token;  // approved and not empty only
  bool approved = false;
  // The server held no vault.meta and this vault's did not go up: the
  // failure's kind. The enrolment stands; the upload is still to be made.
  std::optional<SyncCommandError> meta_upload_error;
  // The server held no vault.meta and this vault's went up: the SHA-256 of
  // the bytes it now holds, in lowercase hex.
  std::optional<std::string> published_meta_hex;
};

// The device an enrolment logs in as. A vault that recorded a device id
// for the account logs in under it again, so an enrolment or join cut
// short completes under the id the server already knows; a recorded id
// the server refuses (a removed device) gives way to a fresh one.
// `before_login` is told each id (and whether this vault's own vault.meta
// is the one to publish) before the login that uses it, so a cut login
// leaves the id behind for the retry; false ends the task with Internal.
struct EnrolmentDevice {
  std::optional<std::array<uint8_t, 16>> recorded;
  std::function<bool(std::string_view device_id_hex, bool publishes_local_meta)> before_login;
};

using AccountHash16 = std::span<const uint8_t, 16>;

// Cost above the ceiling (KiB): KdfTooLargeForHost, logged.
Result<void, SyncCommandError> check_kdf_ceiling(const KdfParams& kdf, std::optional<uint32_t> host_ceiling_kib);

enum class LabelVersion : uint8_t { V0_1, V0_2 };
// Opens the password or recovery wrap; a wrong credential is BadRequest.
Result<Key32, SyncCommandError> derive_credential_key(LabelVersion version, const VaultMeta& meta,
                                                      CredentialKind kind, std::string_view credential);

Key32 server_credential(const Key32& root_key);

// Upload of vault.meta with a bearer token: 200 only is success.
enum class PutMetaOutcome : uint8_t { Ok, Unauthorised, Rejected, Transport };
PutMetaOutcome put_vault_meta(SyncTransport& transport, std::string_view bearer, ByteView meta);

Result<EnrolmentOutcome, SyncCommandError> sync_enroll_task(std::string_view endpoint_url, AccountHash16 account_hash,
                                                            SecretBytes credential, CredentialKind kind,
                                                            std::optional<Bytes> local_meta,
                                                            std::optional<std::string> invite_code,
                                                            std::optional<uint32_t> host_ceiling_kib,
                                                            EnrolmentDevice device = {});

Result<EnrolmentOutcome, SyncCommandError> join_enrol_task(std::string_view endpoint_url, Key32 root_key,
                                                           AccountHash16 account_hash, CredentialKind kind,
                                                           EnrolmentDevice device = {});

Result<ScramLoginResult, SyncCommandError> claim_device_login_task(std::string_view endpoint_url,
                                                                   AccountHash16 account_hash,
                                                                   SecretBytes credential,
                                                                   std::span<const uint8_t, 16> device_id);

// The first half of a person's registration: the verifier (kept when the
// server knows it). The login as this device follows on its own
// (`claim_device_login_task`), once the caller has recorded the device id
// it logs in as, so a login cut short leaves that id for the next attempt.
Result<void, SyncCommandError> register_person_verifier_task(std::string_view endpoint_url,
                                                             AccountHash16 account_hash, const Key32& credential,
                                                             std::optional<std::string> invite_code);

// A fresh login for a device whose token is missing; no error leaves it.
std::optional<Bytes> cycle_relogin_task(std::string_view endpoint_url, Key32 root_key, AccountHash16 account_hash,
                                        std::span<const uint8_t, 16> device_id);

struct GroupPackageReply {
  uint64_t epoch = 0;
  Bytes package;
};
Result<std::optional<GroupPackageReply>, SyncCommandError> fetch_group_package(SyncTransport& transport,
                                                                               std::string_view token,
                                                                               std::string_view vault,
                                                                               std::string_view member);
Result<std::optional<GroupPackageReply>, SyncCommandError> group_package_task(std::string_view endpoint_url,
                                                                              std::string_view token,
                                                                              std::string_view vault,
                                                                              std::string_view member);

}  // namespace zuvo::sync
