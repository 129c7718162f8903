// Installs this device's SCRAM credential on the sync server and logs in with it.
#include "core/plugins/sync/person/device_credential.h"

#include <nlohmann/json.hpp>

#include "protocol/hex.h"

namespace zuvo {
namespace {

std::string_view enroll_kind_name(EnrollError::Kind k) {
  using K = EnrollError::Kind;
  switch (k) {
    case K::Transport: return "Transport";
    case K::Unauthenticated: return "Unauthenticated";
    case K::AlreadyInstalled: return "AlreadyInstalled";
    case K::BadResponse: return "BadResponse";
    case K::Frozen: return "Frozen";
    case K::DeviceLimit: return "DeviceLimit";
    case K::PendingApproval: return "PendingApproval";
    case K::InviteCodeRequired: return "InviteCodeRequired";
    case K::InviteCodeInvalid: return "InviteCodeInvalid";
    case K::ServerSignatureMismatch: return "ServerSignatureMismatch";
  }
  return "BadResponse";
}

}  // namespace

std::string enroll_error_debug(const EnrollError& e) {
  std::string out(enroll_kind_name(e.kind));
  if (e.kind == EnrollError::Kind::Transport) out += "(" + std::string(transport_error_name(e.transport)) + ")";
  return out;
}

DeviceCredentialFailure translate_enroll_error(const EnrollError& e) noexcept {
  using K = EnrollError::Kind;
  using F = DeviceCredentialFailure;
  switch (e.kind) {
    case K::Transport: return e.transport == TransportError::Tls ? F::TlsFailure : F::Transport;
    case K::Unauthenticated: return F::Unauthenticated;
    case K::Frozen: return F::AccountFrozen;
    case K::DeviceLimit: return F::DeviceLimitReached;
    case K::PendingApproval: return F::AwaitingApproval;
    case K::AlreadyInstalled: return F::AlreadyInstalled;
    case K::InviteCodeRequired: return F::InviteCodeRequired;
    case K::InviteCodeInvalid: return F::InviteCodeInvalid;
    case K::ServerSignatureMismatch: return F::FingerprintMismatch;
    case K::BadResponse: return F::Transport;
  }
  return F::Transport;
}

std::string device_credential_body(const DeviceId& device_id, const ScramVerifier& verifier) {
  const std::string id_hex = hex_lower(device_id);
  // nlohmann's object keeps its keys sorted, which is the required order.
  nlohmann::json body = {
      {"device_id_hex", id_hex},
      {"iterations", verifier.iterations},
      {"salt_hex", verifier.salt_hex},
      {"server_key_hex", verifier.server_key_hex},
      {"stored_key_hex", verifier.stored_key_hex},
      {"username", "dev:" + id_hex},
  };
  return body.dump();
}

Result<void, EnrollError> post_device_credential(SyncTransport& transport, std::string_view bearer_token,
                                                 const DeviceId& device_id, const ScramVerifier& verifier) {
  const std::string body = device_credential_body(device_id, verifier);
  auto answer = transport.request(http::HttpMethod::Post, "/auth/devices/credential",
                                  ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()), bearer_token);
  if (!answer) return std::unexpected(EnrollError{EnrollError::Kind::Transport, answer.error()});
  switch (answer->status) {
    case 200: return {};
    case 409: return std::unexpected(EnrollError{EnrollError::Kind::AlreadyInstalled});
    case 401: return std::unexpected(EnrollError{EnrollError::Kind::Unauthenticated});
    default: return std::unexpected(EnrollError{EnrollError::Kind::BadResponse});
  }
}

namespace device_credential_detail {

void log_upload_failed(const EnrollError& e) {
  const std::string err = enroll_error_debug(e);
  log_event(LogLevel::Warn, kDeviceCredentialLogTarget,
            {{"message", "the device credential could not be installed; staying on the account credential"},
             {"stage", "person_device_credential"},
             {"error", err}});
}

void log_login_failed(const EnrollError& e) {
  const std::string err = enroll_error_debug(e);
  log_event(LogLevel::Warn, kDeviceCredentialLogTarget,
            {{"message",
              "the credential IS installed and this device could not authenticate with it; the account now holds a "
              "verifier this device cannot prove, and a re-registration answers 409"},
             {"stage", "person_device_credential"},
             {"error", err}});
}

}  // namespace device_credential_detail
}  // namespace zuvo
