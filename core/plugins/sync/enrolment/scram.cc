// SCRAM-SHA-256 login, verifier registration and enrolment errors.
#include "core/plugins/sync/enrolment/scram.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "core/net/tls.h"
#include "protocol/json_members.h"
#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"
#include "protocol/wipe.h"

namespace zuvo::sync {
namespace {

using Hmac = std::array<uint8_t, 32>;

// Runs the client side of SCRAM-SHA-256 over a SyncTransport and makes the verifiers a server
// checks logins against. scram_login posts init, validates the reply, derives the keys, posts the
// proof, and returns a result only once the server's own signature has matched. Both uses get
// their keys from scram_client_final as one ScramKeyBlock: a login takes the proof and expected
// signature from it, a registration the stored and server keys. Key blocks are wiped as soon as
// the needed parts are copied out.
void wipe(Hmac& a) { secure_wipe(a.data(), a.size()); }

ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// HKDF-Extract is defined as HMAC keyed with the salt, so the key goes in the salt position.
Hmac hmac(ByteView key, ByteView data) { return hkdf_sha256_extract(key, data); }

EnrollError err(EnrollError::Kind k) { return EnrollError{k}; }
EnrollError transport_err(TransportError t) { return EnrollError{EnrollError::Kind::Transport, t}; }

Bytes json_body(const nlohmann::ordered_json& j) {
  std::string s = j.dump();
  return Bytes(s.begin(), s.end());
}

struct InitResp {
  std::string handshake_id, combined_nonce, salt_hex, cbind;
  uint32_t iterations = 0;
};
// Each entry writes straight into o. A cbind that stays empty sends scram_login down the path
// without channel binding.
std::optional<InitResp> parse_init(ByteView body) {
  InitResp o;
  Member m[] = {{"handshake_id", true, text_into(o.handshake_id)},
                {"combined_nonce", true, text_into(o.combined_nonce)},
                {"salt_hex", true, text_into(o.salt_hex)},
                {"iterations", true, u32_into(o.iterations)},
                {"cbind", false, text_into(o.cbind)}};
  if (!read_object_text(as_text(body), m)) return std::nullopt;
  return o;
}

struct FinalResp {
  std::string token_hex, server_signature_b64;
  bool approved = false;
};
std::optional<FinalResp> parse_final(ByteView body) {
  FinalResp o;
  Member m[] = {{"token_hex", false, text_into(o.token_hex)},
                {"server_signature_b64", false, text_into(o.server_signature_b64)},
                {"approved", true, bool_into(o.approved)}};
  if (!read_object_text(as_text(body), m)) return std::nullopt;
  return o;
}

// Shared between the login and the body maker, which runs inside the
// transport's channel-bound request on the same thread.
struct LoginState {
  // Borrowed: the caller's credential bytes must outlive the login.
  ByteView credential;
  Bytes salt;
  uint32_t iterations = 0;
  std::string user, client_nonce, combined_nonce, handshake_id, device_id_hex;
  CredentialPath path = CredentialPath::Password;
  // Empty until scram_final_step has run, which scram_login relies on when it compares signatures.
  Bytes expected_signature;
};

// Builds the final request and, as a side effect, leaves in s the signature that a server knowing
// the verifier must answer with. The same binding has to go into the signed message and into
// client_final, or the proof would not fit the message that carries it.
Bytes scram_final_step(LoginState& s, ByteView binding) {
  ScramKeyBlock block = scram_client_final(s.credential, s.salt, s.iterations, s.user, s.client_nonce,
                                           s.combined_nonce, binding);
  s.expected_signature.assign(block.server_signature().begin(), block.server_signature().end());
  nlohmann::ordered_json j;
  j["handshake_id"] = s.handshake_id;
  j["client_final"] = build_client_final(s.combined_nonce, binding, block.client_proof());
  j["device_id_hex"] = s.device_id_hex;
  j["path"] = credential_path_text(s.path);
  zeroize_scram_keys(block);
  return json_body(j);
}

}  // namespace

std::string enroll_error_name(const EnrollError& e) {
  switch (e.kind) {
    case EnrollError::Kind::Transport: return "Transport(" + std::string(transport_error_name(e.transport)) + ")";
    case EnrollError::Kind::Unauthenticated: return "Unauthenticated";
    case EnrollError::Kind::Frozen: return "Frozen";
    case EnrollError::Kind::DeviceLimit: return "DeviceLimit";
    case EnrollError::Kind::PendingApproval: return "PendingApproval";
    case EnrollError::Kind::AlreadyInstalled: return "AlreadyInstalled";
    case EnrollError::Kind::InviteCodeRequired: return "InviteCodeRequired";
    case EnrollError::Kind::InviteCodeInvalid: return "InviteCodeInvalid";
    case EnrollError::Kind::ServerSignatureMismatch: return "ServerSignatureMismatch";
    case EnrollError::Kind::BadResponse: return "BadResponse";
  }
  return "BadResponse";
}

std::string_view credential_path_text(CredentialPath p) {
  return p == CredentialPath::Recovery ? "recovery" : "password";
}

// Covers early returns and exceptions; the explicit calls elsewhere only wipe sooner.
ScramKeyBlock::~ScramKeyBlock() { zeroize_scram_keys(*this); }

void zeroize_scram_keys(ScramKeyBlock& block) {
  // Writes through volatile are kept by the compiler even when the block is not read afterwards.
  volatile uint8_t* p = block.bytes.data();
  for (size_t i = 0; i < block.bytes.size(); ++i) p[i] = 0;
}

// PBKDF2 with HMAC-SHA-256, which SCRAM calls the salted password. The 32 bytes wanted equal one
// hash output, so a single PBKDF2 block is enough. U1 is the HMAC of salt and block index, each
// later U the HMAC of the one before: iterations = 3 yields U1 ^ U2 ^ U3, while 0 and 1 both yield
// U1.
Key32 scram_salted_password(ByteView credential, ByteView salt, uint32_t iterations) {
  // One keyed HMAC context re-used for every iteration; OpenSSL hashes a key
  // longer than the block first, as RFC 2104 prescribes.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  static const uint8_t kNoKey = 0;
  // A null key tells EVP_MAC_init to keep the current key, so an empty credential needs a real
  // address with length 0.
  const uint8_t* key = credential.empty() ? &kNoKey : credential.data();
  if (!ctx || !EVP_MAC_init(ctx, key, credential.size(), params)) {
    std::fputs("HMAC-SHA256 available\n", stderr);
    std::abort();
  }
  Hmac u{};
  size_t len = 0;
  // The block number 1 as four big-endian bytes, which PBKDF2 appends to the salt.
  const uint8_t block_index[4] = {0, 0, 0, 1};
  EVP_MAC_update(ctx, salt.data(), salt.size());
  EVP_MAC_update(ctx, block_index, 4);
  EVP_MAC_final(ctx, u.data(), &len, u.size());
  Key32 out(std::span<const uint8_t, 32>(u.data(), 32));
  for (uint32_t i = 1; i < iterations; ++i) {
    // Null key and parameters restart the MAC under the key already set, ready for the next
    // message.
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, u.data(), u.size());
    EVP_MAC_final(ctx, u.data(), &len, u.size());
    for (size_t k = 0; k < 32; ++k) out.data()[k] ^= u[k];
  }
  wipe(u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

std::optional<Bytes> decode_hex_bytes(std::string_view text) { return decode_hex_vec(text); }

// Joins header and binding before encoding; with an empty binding just the header is encoded.
// build_client_final and scram_auth_message both use it, so the value sent and the value signed
// agree.
std::string channel_binding_b64(ByteView binding) {
  Bytes b(kGs2Header.begin(), kGs2Header.end());
  b.insert(b.end(), binding.begin(), binding.end());
  return base64_encode(b);
}

std::string build_client_final(std::string_view combined_nonce, ByteView binding, ByteView client_proof) {
  return "c=" + channel_binding_b64(binding) + ",r=" + std::string(combined_nonce) + ",p=" +
         base64_encode(client_proof);
}

// Joins the client's first message, the server's reply and the final message without its proof.
// User u, nonces A and AB and 4096 iterations give n=u,r=A,r=AB,s=...,i=4096,c=...,r=AB. The
// server signs the same text, so a change of order or spelling fails the login. The name goes in
// unescaped and must hold no comma or equals sign; hex names and "dev:" names hold neither.
std::string scram_auth_message(std::string_view user, std::string_view client_nonce, std::string_view combined_nonce,
                               ByteView salt, uint32_t iterations, ByteView binding) {
  std::string m = "n=";
  m += user;
  m += ",r=";
  m += client_nonce;
  m += ",r=";
  m += combined_nonce;
  m += ",s=" + base64_encode(salt) + ",i=" + std::to_string(iterations);
  m += ",c=" + channel_binding_b64(binding) + ",r=";
  m += combined_nonce;
  return m;
}

// The proof is the client key XORed with a signature made under the stored key. A server that
// keeps the stored key undoes the XOR and hashes the result to check it, so it need not keep the
// client key.
ScramKeyBlock scram_keys_for_auth_message(const Key32& salted, std::string_view auth_message) {
  Hmac client_key = hmac(salted.view(), text_bytes("Client Key"));
  Hmac stored_key = sha256_digest(client_key);
  Hmac server_key = hmac(salted.view(), text_bytes("Server Key"));
  Hmac client_sig = hmac(stored_key, text_bytes(auth_message));
  Hmac server_sig = hmac(server_key, text_bytes(auth_message));
  ScramKeyBlock block;
  // Four 32-byte parts: stored key at 0, server key at 32, proof at 64, server signature at 96.
  // The accessors of ScramKeyBlock must agree with this layout.
  for (size_t i = 0; i < 32; ++i) {
    block.bytes[i] = stored_key[i];
    block.bytes[32 + i] = server_key[i];
    block.bytes[64 + i] = static_cast<uint8_t>(client_key[i] ^ client_sig[i]);
    block.bytes[96 + i] = server_sig[i];
  }
  for (Hmac* h : {&client_key, &stored_key, &server_key, &client_sig, &server_sig}) wipe(*h);
  return block;
}

ScramKeyBlock scram_client_final(ByteView credential, ByteView salt, uint32_t iterations, std::string_view user,
                                 std::string_view client_nonce, std::string_view combined_nonce, ByteView binding) {
  Key32 salted = scram_salted_password(credential, salt, iterations);
  return scram_keys_for_auth_message(
      salted, scram_auth_message(user, client_nonce, combined_nonce, salt, iterations, binding));
}

std::array<uint8_t, 16> new_device_id() {
  std::array<uint8_t, 16> id{};
  // An id must be unique to its device and no error can be returned, so without random bytes the
  // process ends.
  if (!secure_random(id)) {
    std::fputs("OS CSPRNG available for device_id\n", stderr);
    std::abort();
  }
  return id;
}

std::optional<std::string> new_client_nonce() {
  std::array<uint8_t, 16> n{};
  // Failure is left to the caller here. The 32 hex digits hold no comma, which would split a SCRAM
  // message.
  if (!secure_random(n)) return std::nullopt;
  return hex_lower(n);
}

Result<ScramLoginResult, EnrollError> scram_login(SyncTransport& transport, std::span<const uint8_t, 16> account_hash,
                                                  ByteView credential, CredentialPath path,
                                                  std::string_view client_nonce,
                                                  std::span<const uint8_t, 16> device_id,
                                                  std::optional<std::string_view> user) {
  std::string account_hex = hex_lower(account_hash);
  LoginState s;
  // The name is part of the signed message, so it must be the very text sent in init.
  s.user = user ? std::string(*user) : account_hex;
  nlohmann::ordered_json init;
  init["account_hash_hex"] = account_hex;
  init["username"] = s.user;
  init["client_nonce"] = std::string(client_nonce);
  auto init_answer = transport.request(HttpMethod::Post, "/auth/scram/init", json_body(init), std::nullopt);
  if (!init_answer) return std::unexpected(transport_err(init_answer.error()));
  if (init_answer->status == 401) return std::unexpected(err(EnrollError::Kind::Unauthenticated));
  if (init_answer->status != 200) return std::unexpected(err(EnrollError::Kind::BadResponse));
  auto init_resp = parse_init(init_answer->body);
  if (!init_resp) return std::unexpected(err(EnrollError::Kind::BadResponse));
  auto salt = decode_hex_bytes(init_resp->salt_hex);
  if (!salt) return std::unexpected(err(EnrollError::Kind::BadResponse));
  // Checked before any key is derived, because the count sets how long scram_salted_password runs.
  if (init_resp->iterations < kMinScramIterations || init_resp->iterations > kMaxScramIterations)
    return std::unexpected(err(EnrollError::Kind::BadResponse));

  s.credential = credential;
  s.salt = std::move(*salt);
  s.iterations = init_resp->iterations;
  s.client_nonce = std::string(client_nonce);
  s.combined_nonce = init_resp->combined_nonce;
  s.handshake_id = init_resp->handshake_id;
  s.device_id_hex = hex_lower(device_id);
  s.path = path;

  Result<Answer, TransportError> final_answer = std::unexpected(TransportError::Network);
  if (init_resp->cbind == "tls-exporter") {
    // The proof covers bytes exported from the TLS connection that carries this request. They are
    // known only once that connection is up, so the body is made in a callback. s is captured by
    // reference and must still exist when it runs.
    final_answer = transport.request_with_channel_binding(HttpMethod::Post, "/auth/scram/final", std::nullopt,
                                                          net::kChannelBindingLabel, net::kChannelBindingBytes,
                                                          [&s](ByteView exported) { return scram_final_step(s, exported); });
  } else {
    Bytes body = scram_final_step(s, {});
    final_answer = transport.request(HttpMethod::Post, "/auth/scram/final", body, std::nullopt);
  }
  if (!final_answer) return std::unexpected(transport_err(final_answer.error()));
  if (final_answer->status == 401) return std::unexpected(err(EnrollError::Kind::Unauthenticated));
  if (final_answer->status == 403) return std::unexpected(enroll_error_from_403(final_answer->body));
  if (final_answer->status != 200) return std::unexpected(err(EnrollError::Kind::BadResponse));
  auto final_resp = parse_final(final_answer->body);
  if (!final_resp) return std::unexpected(err(EnrollError::Kind::BadResponse));
  auto signature = base64_decode_strict(final_resp->server_signature_b64);
  if (!signature) return std::unexpected(err(EnrollError::Kind::BadResponse));
  // A match shows that the server holds this account's server key. The empty test covers a
  // transport that answered without calling the body maker, where two empty values might otherwise
  // compare equal.
  if (s.expected_signature.empty() || !ct_equal(*signature, s.expected_signature))
    return std::unexpected(err(EnrollError::Kind::ServerSignatureMismatch));
  ScramLoginResult out;
  // No token is not a failure: the result then leaves token unset, and approved is passed on as
  // the server gave it.
  if (!final_resp->token_hex.empty()) {
    auto token = decode_hex_bytes(final_resp->token_hex);
    if (!token) return std::unexpected(err(EnrollError::Kind::BadResponse));
    out.token = std::move(*token);
  }
  std::copy(device_id.begin(), device_id.end(), out.device_id.begin());
  out.approved = final_resp->approved;
  return out;
}

Result<ScramLoginResult, EnrollError> start_scram_login(SyncTransport& transport,
                                                        std::span<const uint8_t, 16> account_hash,
                                                        ByteView credential, CredentialPath path,
                                                        std::string_view client_nonce,
                                                        std::span<const uint8_t, 16> device_id) {
  return scram_login(transport, account_hash, credential, path, client_nonce, device_id);
}

Result<ScramLoginResult, EnrollError> device_scram_login(SyncTransport& transport,
                                                         std::span<const uint8_t, 16> account_hash,
                                                         std::span<const uint8_t, 16> device_id, ByteView credential,
                                                         std::string_view client_nonce) {
  // The name is 36 characters, "dev:" and 32 hex digits; scram_login still sends the account hash
  // in its own field.
  std::string user = "dev:" + hex_lower(device_id);
  return scram_login(transport, account_hash, credential, CredentialPath::Password, client_nonce, device_id, user);
}

// Every outcome is an error: a body that cannot be read, or a code not listed, counts as
// Unauthenticated.
EnrollError enroll_error_from_403(ByteView body) {
  std::string code;
  Member m[] = {{"error_code", false, text_into(code)}};
  if (!read_object_text(as_text(body), m)) return err(EnrollError::Kind::Unauthenticated);
  if (code == "frozen") return err(EnrollError::Kind::Frozen);
  if (code == "device_limit") return err(EnrollError::Kind::DeviceLimit);
  if (code == "pending_approval") return err(EnrollError::Kind::PendingApproval);
  if (code == "invite_code_required") return err(EnrollError::Kind::InviteCodeRequired);
  if (code == "invite_code_invalid") return err(EnrollError::Kind::InviteCodeInvalid);
  return err(EnrollError::Kind::Unauthenticated);
}

// Sends what the server needs to check later logins, the stored and server keys, and not the
// credential itself. Those keys depend on credential, salt and iteration count alone, so name,
// nonces and binding may be empty: they alter just the proof and signature, which are dropped
// here.
Result<void, EnrollError> register_verifier(SyncTransport& transport, std::span<const uint8_t, 16> account_hash,
                                            ByteView credential, std::optional<std::string_view> invite_code) {
  std::string account_hex = hex_lower(account_hash);
  std::array<uint8_t, 16> salt{};
  if (!secure_random(salt)) return std::unexpected(err(EnrollError::Kind::BadResponse));
  ScramKeyBlock block = scram_client_final(credential, salt, kScramIterations, "", "", "", {});
  // The body carries the verifier's keys: wiped, with its text, on every path.
  WipedJson<nlohmann::ordered_json> body;
  nlohmann::ordered_json& j = body.value;
  j["account_hash_hex"] = account_hex;
  j["username"] = account_hex;
  j["salt_hex"] = hex_lower(salt);
  j["iterations"] = kScramIterations;
  j["stored_key_hex"] = hex_lower(block.stored_key());
  j["server_key_hex"] = hex_lower(block.server_key());
  if (invite_code && !invite_code->empty()) j["invite_code"] = std::string(*invite_code);
  // The hex copies are made, so the raw keys go before the network call.
  zeroize_scram_keys(block);
  const SecretBytes text = dump_json_secret(j);
  auto answer = transport.request(HttpMethod::Post, "/auth/register", text.view(), std::nullopt);
  if (!answer) return std::unexpected(transport_err(answer.error()));
  // A 409 counts as done, the account being registered already. It does not show that this
  // credential fits the verifier the server holds; a login does.
  if (answer->status == 200 || answer->status == 409) return {};
  if (answer->status == 401) return std::unexpected(err(EnrollError::Kind::Unauthenticated));
  if (answer->status == 403) return std::unexpected(enroll_error_from_403(answer->body));
  return std::unexpected(err(EnrollError::Kind::BadResponse));
}

Result<void, EnrollError> register_verifier_without_invite(SyncTransport& transport,
                                                           std::span<const uint8_t, 16> account_hash,
                                                           ByteView credential) {
  return register_verifier(transport, account_hash, credential, std::nullopt);
}

// Derives keys as register_verifier does, but sends them under a bearer token with the user id as
// name. Here a 409 is not success, and a 403 reads as BadResponse.
Result<void, EnrollError> post_auth_verifier(SyncTransport& transport, std::string_view bearer_token,
                                             std::span<const uint8_t, 16> user_id, ByteView credential) {
  std::array<uint8_t, 16> salt{};
  if (!secure_random(salt)) return std::unexpected(err(EnrollError::Kind::BadResponse));
  ScramKeyBlock block = scram_client_final(credential, salt, kScramIterations, "", "", "", {});
  // The body carries the verifier's keys: wiped, with its text, on every path.
  WipedJson<nlohmann::ordered_json> body;
  nlohmann::ordered_json& j = body.value;
  j["username"] = hex_lower(user_id);
  j["salt_hex"] = hex_lower(salt);
  j["iterations"] = kScramIterations;
  j["stored_key_hex"] = hex_lower(block.stored_key());
  j["server_key_hex"] = hex_lower(block.server_key());
  zeroize_scram_keys(block);
  const SecretBytes text = dump_json_secret(j);
  auto answer = transport.request(HttpMethod::Post, "/auth/verifier", text.view(), bearer_token);
  if (!answer) return std::unexpected(transport_err(answer.error()));
  if (answer->status == 200) return {};
  if (answer->status == 401) return std::unexpected(err(EnrollError::Kind::Unauthenticated));
  return std::unexpected(err(EnrollError::Kind::BadResponse));
}

// Repeatable, unlike the registrations above: the caller supplies the salt, so the same input
// gives the same keys.
ScramVerifierHex build_scram_verifier(std::string_view salt_hex, uint32_t iterations, ByteView credential) {
  // salt_hex has to be valid hex; text that does not decode is taken as an empty salt and no error
  // is reported.
  Bytes salt = decode_hex_bytes(salt_hex).value_or(Bytes{});
  ScramKeyBlock block = scram_client_final(credential, salt, iterations, "", "", "", {});
  ScramVerifierHex out{hex_lower(block.stored_key()), hex_lower(block.server_key())};
  zeroize_scram_keys(block);
  return out;
}

}  // namespace zuvo::sync
