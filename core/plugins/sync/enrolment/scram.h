// SCRAM-SHA-256 login to the sync server with tls-exporter channel binding,
// verifier registration, and the enrolment error they share.
//
//   POST /auth/scram/init  {"account_hash_hex","username","client_nonce"}
//   POST /auth/scram/final {"handshake_id","client_final","device_id_hex","path"}
//
// The client-final message is built inside the transport's channel-bound
// request, so the exporter bytes come from the very connection that carries
// it. The GS2 header is always "p=tls-exporter,,"; a server that asks for no
// binding gets the same header with empty binding data. User names and
// nonces go into the messages unchanged (no SASLprep, no escaping).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/plugins/sync/transport/transport.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::sync {

struct EnrollError {
  enum class Kind : uint8_t {
    Transport,
    Unauthenticated,
    Frozen,
    DeviceLimit,
    PendingApproval,
    AlreadyInstalled,
    InviteCodeRequired,
    InviteCodeInvalid,
    ServerSignatureMismatch,
    BadResponse,
  };
  Kind kind = Kind::BadResponse;
  TransportError transport = TransportError::Network;  // Transport only
  bool operator==(const EnrollError&) const = default;
};
// "Frozen", "Transport(Network)", ...
std::string enroll_error_name(const EnrollError& e);

enum class CredentialPath : uint8_t { Password, Recovery };
std::string_view credential_path_text(CredentialPath p);

// A server-chosen count outside this range is refused before any PBKDF2
// runs: an unbounded count lets a hostile server stall the device for hours.
inline constexpr uint32_t kMinScramIterations = 4096;
inline constexpr uint32_t kMaxScramIterations = 1000000;
// What this system registers.
inline constexpr uint32_t kScramIterations = 4096;

inline constexpr std::string_view kGs2Header = "p=tls-exporter,,";

// stored_key | server_key | client_proof | server_signature, 32 bytes each.
struct ScramKeyBlock {
  std::array<uint8_t, 128> bytes{};
  ~ScramKeyBlock();
  ByteView stored_key() const { return ByteView(bytes.data(), 32); }
  ByteView server_key() const { return ByteView(bytes.data() + 32, 32); }
  ByteView client_proof() const { return ByteView(bytes.data() + 64, 32); }
  ByteView server_signature() const { return ByteView(bytes.data() + 96, 32); }
};
// One store per byte, so the wipe is not dropped as a dead store.
void zeroize_scram_keys(ScramKeyBlock& block);

struct ScramLoginResult {
  Bytes token;  // empty when the server sent none
  std::array<uint8_t, 16> device_id{};
  bool approved = false;
};

// PBKDF2-HMAC-SHA256, one 32-byte block; 0 and 1 iterations both give U1.
Key32 scram_salted_password(ByteView credential, ByteView salt, uint32_t iterations);
// The client-side key schedule and proof over the AuthMessage built from the
// arguments (RFC 5802 with SHA-256).
ScramKeyBlock scram_client_final(ByteView credential, ByteView salt, uint32_t iterations, std::string_view user,
                                 std::string_view client_nonce, std::string_view combined_nonce, ByteView binding);
// The same schedule over a given AuthMessage and salted password.
ScramKeyBlock scram_keys_for_auth_message(const Key32& salted_password, std::string_view auth_message);
std::string scram_auth_message(std::string_view user, std::string_view client_nonce, std::string_view combined_nonce,
                               ByteView salt, uint32_t iterations, ByteView binding);
std::string channel_binding_b64(ByteView binding);
std::string build_client_final(std::string_view combined_nonce, ByteView binding, ByteView client_proof);

// Odd length or a non-hex character: none.
std::optional<Bytes> decode_hex_bytes(std::string_view text);

// 16 bytes from the OS random source; aborts when it fails.
std::array<uint8_t, 16> new_device_id();
// 16 random bytes as 32 lowercase hex digits; none when the source fails.
std::optional<std::string> new_client_nonce();

// The whole exchange; blocking, run on a worker of the blocking-task runner.
Result<ScramLoginResult, EnrollError> scram_login(SyncTransport& transport, std::span<const uint8_t, 16> account_hash,
                                                  ByteView credential, CredentialPath path,
                                                  std::string_view client_nonce,
                                                  std::span<const uint8_t, 16> device_id,
                                                  std::optional<std::string_view> user = std::nullopt);
Result<ScramLoginResult, EnrollError> start_scram_login(SyncTransport& transport,
                                                        std::span<const uint8_t, 16> account_hash,
                                                        ByteView credential, CredentialPath path,
                                                        std::string_view client_nonce,
                                                        std::span<const uint8_t, 16> device_id);
// User name "dev:<device id hex>", path password.
Result<ScramLoginResult, EnrollError> device_scram_login(SyncTransport& transport,
                                                         std::span<const uint8_t, 16> account_hash,
                                                         std::span<const uint8_t, 16> device_id, ByteView credential,
                                                         std::string_view client_nonce);

// 403 bodies: {"error_code": ...}; an unreadable body or unlisted code is
// Unauthenticated.
EnrollError enroll_error_from_403(ByteView body);

// A fresh 16-byte salt and 4,096 iterations; 200 and 409 are success.
Result<void, EnrollError> register_verifier(SyncTransport& transport, std::span<const uint8_t, 16> account_hash,
                                            ByteView credential, std::optional<std::string_view> invite_code);
Result<void, EnrollError> register_verifier_without_invite(SyncTransport& transport,
                                                           std::span<const uint8_t, 16> account_hash,
                                                           ByteView credential);

// Replaces the account's verifier after a re-key: user name the hex of
// `user_id`, a fresh 16-byte salt and 4,096 iterations, POST "/auth/verifier"
// with the bearer token. 200 is success, 401 Unauthenticated, any other
// status BadResponse. The derived keys are wiped on every path.
Result<void, EnrollError> post_auth_verifier(SyncTransport& transport, std::string_view bearer_token,
                                             std::span<const uint8_t, 16> user_id, ByteView credential);

struct ScramVerifierHex {
  std::string stored_key_hex;
  std::string server_key_hex;
};
// For a record whose salt and count are fixed; an undecodable salt counts
// as the empty salt.
ScramVerifierHex build_scram_verifier(std::string_view salt_hex, uint32_t iterations, ByteView credential);

}  // namespace zuvo::sync
