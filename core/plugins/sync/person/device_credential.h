// Installation of a device's own SCRAM-SHA-256 credential on the sync
// server, followed by a login with it.
//
// POST /auth/devices/credential with the bearer token and the body
//   {"device_id_hex":"<32 hex>","iterations":N,"salt_hex":"..","server_key_hex":"..",
//    "stored_key_hex":"..","username":"dev:<32 hex>"}
// 200 installs; 409 AlreadyInstalled; 401 Unauthenticated; anything else
// (other 2xx included) BadResponse. Only after a 200 is the device login
// run, over the same transport.
#pragma once

#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "core/log.h"
#include "core/plugins/sync/transport/transport.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"

namespace zuvo {

using sync::SyncTransport;
using sync::TransportError;
using sync::build_sync_transport;
using sync::transport_error_name;

struct ScramVerifier {
  std::string salt_hex;
  std::string stored_key_hex;
  std::string server_key_hex;
  uint32_t iterations = 0;
};

using DeviceId = std::array<uint8_t, 16>;

// The enrolment errors that the upload and the device login produce.
struct EnrollError {
  enum class Kind : uint8_t {
    Transport,
    Unauthenticated,
    AlreadyInstalled,
    BadResponse,
    Frozen,
    DeviceLimit,
    PendingApproval,
    InviteCodeRequired,
    InviteCodeInvalid,
    ServerSignatureMismatch,
  };
  Kind kind = Kind::BadResponse;
  TransportError transport = TransportError::Network;  // with Kind::Transport
  bool operator==(const EnrollError&) const = default;
};
// Debug form: the variant name; Transport with its inner one, "Transport(Network)".
std::string enroll_error_debug(const EnrollError& e);

// The person-account errors this job answers (names of the person-account
// error enumeration; its owner maps them to its codes).
enum class DeviceCredentialFailure : uint8_t {
  Transport,
  TlsFailure,
  Unauthenticated,
  AccountFrozen,
  DeviceLimitReached,
  AwaitingApproval,
  AlreadyInstalled,
  InviteCodeRequired,
  InviteCodeInvalid,
  FingerprintMismatch,
};
DeviceCredentialFailure translate_enroll_error(const EnrollError& e) noexcept;

// The compact body with its members in ascending order.
std::string device_credential_body(const DeviceId& device_id, const ScramVerifier& verifier);

Result<void, EnrollError> post_device_credential(SyncTransport& transport, std::string_view bearer_token,
                                                 const DeviceId& device_id, const ScramVerifier& verifier);

// What the device login needs besides the transport.
struct DeviceLoginInputs {
  AccountHash account_hash;
  DeviceId device_id{};
  const Key32* device_secret = nullptr;  // the password of the credential
  std::string_view client_nonce;
};

inline constexpr std::string_view kDeviceCredentialLogTarget = "zuvo_core::plugins::sync::person_account";

namespace device_credential_detail {
void log_upload_failed(const EnrollError& e);
void log_login_failed(const EnrollError& e);
}  // namespace device_credential_detail

// Uploads, then logs in with `login` (callable (SyncTransport&, const
// DeviceLoginInputs&) -> Result<Session, EnrollError>). Answers the session.
template <typename Login>
auto install_device_credential(SyncTransport& transport, std::string_view bearer_token, const DeviceId& device_id,
                               const ScramVerifier& verifier, const AccountHash& account_hash,
                               std::string_view client_nonce, const Key32& device_secret, Login&& login)
    -> Result<typename std::invoke_result_t<Login&, SyncTransport&, const DeviceLoginInputs&>::value_type,
              DeviceCredentialFailure> {
  if (auto posted = post_device_credential(transport, bearer_token, device_id, verifier); !posted) {
    device_credential_detail::log_upload_failed(posted.error());
    return std::unexpected(translate_enroll_error(posted.error()));
  }
  DeviceLoginInputs inputs{account_hash, device_id, &device_secret, client_nonce};
  auto session = login(transport, inputs);
  if (!session) {
    device_credential_detail::log_login_failed(session.error());
    return std::unexpected(translate_enroll_error(session.error()));
  }
  return std::move(*session);
}

// The job's inputs, moved into it when it is submitted to the runner.
struct DeviceCredentialJob {
  std::string endpoint;
  std::string bearer_token;
  ScramVerifier verifier;
  std::string client_nonce;
  AccountHash account_hash;
  DeviceId device_id{};
  Key32 device_secret;
};

// The blocking job's body: builds the transport (failure: Transport, no
// event), installs and logs in, and drops the transport on every path.
template <typename Login>
auto install_device_credential_job(DeviceCredentialJob job, Login&& login) {
  using Answer = decltype(install_device_credential(std::declval<SyncTransport&>(), "", job.device_id, job.verifier,
                                                    job.account_hash, "", job.device_secret, login));
  auto transport = build_sync_transport(job.endpoint);
  if (!transport) return Answer(std::unexpected(DeviceCredentialFailure::Transport));
  return install_device_credential(**transport, job.bearer_token, job.device_id, job.verifier, job.account_hash,
                                   job.client_nonce, job.device_secret, std::forward<Login>(login));
}

}  // namespace zuvo
