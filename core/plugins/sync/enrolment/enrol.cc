// Enrolment tasks.
#include "core/plugins/sync/enrolment/enrol.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/http/codec.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "protocol/aead.h"
#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;

std::unexpected<E> fail(E e) { return std::unexpected(e); }

// Reads exactly 32 bytes and checks nothing, so the caller must have tested the length first.
Key32 key_of(ByteView b) { return Key32(std::span<const uint8_t, 32>(b.data(), 32)); }

// A transport of its own for each task.
Result<std::unique_ptr<SyncTransport>, E> transport_for(std::string_view url) {
  auto t = build_sync_transport(url);
  if (!t) return fail(E::Transport);
  return std::move(*t);
}

// The login of an enrolment: under the recorded device id, then, when the
// server refuses that one, under a fresh id.
Result<ScramLoginResult, E> enrolment_login(SyncTransport& transport, AccountHash16 account_hash, ByteView server,
                                            CredentialKind kind, const EnrolmentDevice& device, bool publishes) {
  // One login under the given id. The before_login hook, when set, runs before anything is sent
  // and learns the id and whether this vault's meta may be published; if it returns false, the
  // login stops with Internal. Each attempt draws its own nonce.
  auto attempt = [&](const std::array<uint8_t, 16>& id) -> Result<ScramLoginResult, E> {
    if (device.before_login && !device.before_login(hex_lower(id), publishes)) return fail(E::Internal);
    auto nonce = new_client_nonce();
    if (!nonce) return fail(E::Internal);
    auto login = start_scram_login(transport, account_hash, server, credential_path_of(kind), *nonce, id);
    if (!login) return fail(map_enroll_error(login.error()));
    return std::move(*login);
  };
  if (device.recorded) {
    auto login = attempt(*device.recorded);
    // Only Unauthenticated leads on to a fresh id. Success and every other error, such as
    // Transport or DeviceLimitReached, return as they are, so a dropped connection does not cause
    // a login under a second id.
    if (login || login.error() != E::Unauthenticated) return login;
  }
  // The hook runs again for this id, so after a refused first attempt it has been told of two ids,
  // the later one being the one in use.
  return attempt(new_device_id());
}

// Meant for outcomes other than Ok: Rejected and Transport both come out as Transport.
E upload_failure(PutMetaOutcome put) {
  return put == PutMetaOutcome::Unauthorised ? E::Unauthenticated : E::Transport;
}

EnrolmentOutcome outcome_of(ScramLoginResult login) {
  EnrolmentOutcome out;
  out.device_id_hex = hex_lower(login.device_id);
  out.approved = login.approved;
  // A token is passed on only for an approved login, so callers can take a present token as proof
  // of approval. An approved login with an empty token also leaves it unset.
  if (login.approved && !login.token.empty()) out.token = std::move(login.token);
  return out;
}

}  // namespace

Result<void, SyncCommandError> check_kdf_ceiling(const KdfParams& kdf, std::optional<uint32_t> ceiling) {
  // The ceiling itself is allowed: with a ceiling of 65536 KiB, a cost of 65536 passes and 65537
  // is refused. Without a ceiling there is no limit here.
  if (ceiling && kdf.memory_kib > *ceiling) {
    std::string required = std::to_string(kdf.memory_kib), limit = std::to_string(*ceiling);
    log_event(LogLevel::Error, "sync",
              {{"message", "vault KDF memory cost exceeds what this host can service"},
               {"stage", "kdf_capability"},
               {"error_kind", "KdfTooLargeForHost"},
               {"required_kib", required},
               {"ceiling_kib", limit}});
    return fail(E::KdfTooLargeForHost);
  }
  return {};
}

// Recovers the vault's root key in two steps: the typed credential is stretched into a wrapping
// key, which then opens the matching wrap in the meta. The version selects both the derivation and
// the associated data, and the two must agree or the wrap will not open. The caller must have
// checked the KDF parameters, since the full cost is paid here.
Result<Key32, SyncCommandError> derive_credential_key(LabelVersion version, const VaultMeta& meta,
                                                      CredentialKind kind, std::string_view credential) {
  bool v2 = version == LabelVersion::V0_2;
  ByteView typed(reinterpret_cast<const uint8_t*>(credential.data()), credential.size());
  // The phrase is normalised exactly as recovery does it, so a phrase that
  // recovers the vault also enrols it.
  SecretBytes phrase;
  if (kind == CredentialKind::Recovery) phrase = lifecycle::normalize_phrase(typed);
  // For a recovery phrase this view points into `phrase`, which is therefore declared at function
  // scope and must stay alive until the derivation is done.
  ByteView secret = kind == CredentialKind::Recovery ? phrase.view() : typed;
  // Starts as a failure only because a Result needs some value; both branches below overwrite it.
  Result<Key32, ProtocolError> kek = std::unexpected(ProtocolError::KdfFailure);
  Bytes aad;
  if (kind == CredentialKind::Password) {
    kek = v2 ? derive_password_key_v2(secret, meta.vault_id.span(), meta.password_salt, meta.kdf)
             : derive_password_key_v1(secret, meta.vault_id.span(), meta.password_salt, meta.kdf);
    aad = v2 ? password_wrap_aad_v2(meta.kdf) : password_wrap_aad_v1(meta.kdf);
  } else {
    kek = v2 ? derive_recovery_key_v2(secret, meta.vault_id.span(), meta.recovery_salt, meta.kdf)
             : derive_recovery_key_v1(secret, meta.vault_id.span(), meta.recovery_salt, meta.kdf);
    aad = recovery_wrap_aad(v2 ? BlobForm::V2 : BlobForm::V1, meta.kdf);
  }
  if (!kek) return fail(E::BadRequest);
  // Nonce and wrap must come from the same half of the meta as the salt used above; mixing the
  // password and recovery fields would make every open fail.
  const auto& nonce = kind == CredentialKind::Password ? meta.password_wrap_nonce : meta.recovery_wrap_nonce;
  const auto& wrap = kind == CredentialKind::Password ? meta.password_wrap : meta.recovery_wrap;
  auto opened = aead_open(kek->span(), nonce, wrap, aad);
  // Authenticated decryption cannot tell a wrong credential from a damaged wrap, so both come out
  // as BadRequest.
  if (!opened) return fail(E::BadRequest);
  // key_of does not check the length, so this test must stay ahead of it. Content that opened but
  // has another size is Internal, because the credential was right.
  if (opened->size() != 32) return fail(E::Internal);
  return key_of(opened->view());
}

// Depends on the root key alone, so password and recovery enrolments that unwrap the same root key
// present the same credential to the server. The v1 derivation is used for every meta generation.
Key32 server_credential(const Key32& root_key) { return derive_subkey_v1(root_key.span(), SubkeyLabel::ServerAuth); }

// Exactly 200 counts as stored; another success code, such as 204, would be Rejected.
PutMetaOutcome put_vault_meta(SyncTransport& transport, std::string_view bearer, ByteView meta) {
  auto answer = transport.request(HttpMethod::Put, "/vault.meta", meta, bearer);
  if (!answer) return PutMetaOutcome::Transport;
  if (answer->status == 200) return PutMetaOutcome::Ok;
  return answer->status == 401 ? PutMetaOutcome::Unauthorised : PutMetaOutcome::Rejected;
}

// Gets the vault meta, from the server or else from this device, opens the root key with the typed
// credential, registers the verifier derived from it, logs in and, once approved, sends the meta
// up. Every check on the meta comes before the costly derivation, and nothing is registered until
// the credential has opened the wrap.
Result<EnrolmentOutcome, SyncCommandError> sync_enroll_task(std::string_view endpoint_url, AccountHash16 account_hash,
                                                            SecretBytes credential, CredentialKind kind,
                                                            std::optional<Bytes> local_meta,
                                                            std::optional<std::string> invite_code,
                                                            std::optional<uint32_t> host_ceiling_kib,
                                                            EnrolmentDevice device) {
  auto transport = TRY(transport_for(endpoint_url));
  std::string account_hex = hex_lower(account_hash);
  // Sent without a bearer token, as no login has taken place yet.
  auto fetched = transport->request(HttpMethod::Get, "/vault.meta?account=" + account_hex, {}, std::nullopt);
  if (!fetched) return fail(E::Transport);
  Bytes meta_bytes;
  // Local meta is used only when the server clearly says it holds none. On a 500, for example, the
  // task fails with Transport even if local meta was given, so an outage is not taken for an empty
  // account.
  const bool publishes = fetched->status == 404 && local_meta;
  if (fetched->status == 200) {
    meta_bytes = std::move(fetched->body);
  } else if (publishes) {
    meta_bytes = std::move(*local_meta);
  } else {
    return fail(E::Transport);
  }
  auto meta = parse_vault_meta(meta_bytes);
  if (!meta) return fail(E::Internal);
  // The account hash must equal the first 16 bytes of the vault id. This stops the credential from
  // being tried against another vault's meta.
  if (!std::equal(account_hash.begin(), account_hash.end(), meta->vault_id.span().begin()))
    return fail(E::AccountMismatch);
  // The parameters may come straight from the server's answer, so they are held to the allowed
  // range before any memory is spent on them; the host's own ceiling is applied next.
  if (!kdf_params_in_range(meta->kdf)) return fail(E::BadRequest);
  TRY_VOID(check_kdf_ceiling(meta->kdf, host_ceiling_kib));
  // Only ZUV1 uses the old labels; every other generation that parsed uses V0_2.
  const bool v01 = vault_meta_is(meta_bytes, VaultMetaGeneration::Zuv1);
  Key32 root = TRY(derive_credential_key(v01 ? LabelVersion::V0_1 : LabelVersion::V0_2, *meta, kind,
                                         credential.text()));
  // The typed secret is no longer needed once the root key is out, so it is cleared before the
  // remaining network calls.
  credential.clear();
  Key32 server = server_credential(root);
  // Must come before the login, which proves knowledge of the same server credential. Both
  // requests use the same account hash.
  if (auto r = register_verifier(*transport, account_hash, server.view(),
                                 invite_code ? std::optional<std::string_view>(*invite_code) : std::nullopt);
      !r)
    return fail(map_enroll_error(r.error()));
  auto login = TRY(enrolment_login(*transport, account_hash, server.view(), kind, device, publishes));
  EnrolmentOutcome out = outcome_of(std::move(login));
  // While the device awaits approval there is no token, so nothing is uploaded and neither upload
  // field is set, even when this vault's meta was to be published.
  if (out.token) {
    // The server's own copy goes back as it came; this vault's, when the
    // server held none, must arrive.
    auto put = put_vault_meta(*transport, hex_lower(*out.token), meta_bytes);
    // A failed upload does not undo the enrolment: the outcome still carries the token, with the
    // error beside it. When the meta came from the server, the result of sending it back is
    // ignored.
    if (publishes && put != PutMetaOutcome::Ok) out.meta_upload_error = upload_failure(put);
    // The hash covers the very bytes that were sent, and it is set only after the server accepted
    // them.
    if (publishes && put == PutMetaOutcome::Ok) out.published_meta_hex = sha256_hex(meta_bytes);
  }
  return out;
}

// The caller already holds the root key, so no meta is fetched and no credential is stretched. The
// hook is told that nothing will be published, and the meta is not uploaded even when a token
// comes back.
Result<EnrolmentOutcome, SyncCommandError> join_enrol_task(std::string_view endpoint_url, Key32 root_key,
                                                           AccountHash16 account_hash, CredentialKind kind,
                                                           EnrolmentDevice device) {
  auto transport = TRY(transport_for(endpoint_url));
  Key32 server = server_credential(root_key);
  if (!register_verifier_without_invite(*transport, account_hash, server.view())) return fail(E::Transport);
  auto login = TRY(enrolment_login(*transport, account_hash, server.view(), kind, device, false));
  return outcome_of(std::move(login));
}

// The credential goes into the login as given, with no subkey derived from it. There is one
// attempt under the given id and no fallback to a fresh one, so a refusal reaches the caller as
// Unauthenticated.
Result<ScramLoginResult, SyncCommandError> claim_device_login_task(std::string_view endpoint_url,
                                                                   AccountHash16 account_hash,
                                                                   SecretBytes credential,
                                                                   std::span<const uint8_t, 16> device_id) {
  auto transport = TRY(transport_for(endpoint_url));
  auto nonce = new_client_nonce();
  if (!nonce) return fail(E::Internal);
  auto login = start_scram_login(*transport, account_hash, credential.view(), CredentialPath::Password, *nonce,
                                 device_id);
  if (!login) return fail(map_enroll_error(login.error()));
  return std::move(*login);
}

// Registers only and does not log in. As in claim_device_login_task, the credential is used
// directly, so the caller must pass the same bytes to both for the login to succeed.
Result<void, SyncCommandError> register_person_verifier_task(std::string_view endpoint_url,
                                                             AccountHash16 account_hash, const Key32& credential,
                                                             std::optional<std::string> invite_code) {
  auto transport = TRY(transport_for(endpoint_url));
  auto r = register_verifier(*transport, account_hash, credential.view(),
                             invite_code ? std::optional<std::string_view>(*invite_code) : std::nullopt);
  if (!r) return fail(map_enroll_error(r.error()));
  return {};
}

// Renews the token under the device's existing id. Every failure is none, with no cause given, and
// an unknown id is never replaced by a new one.
std::optional<Bytes> cycle_relogin_task(std::string_view endpoint_url, Key32 root_key, AccountHash16 account_hash,
                                        std::span<const uint8_t, 16> device_id) {
  auto transport = build_sync_transport(endpoint_url);
  if (!transport) return std::nullopt;
  Key32 server = server_credential(root_key);
  auto nonce = new_client_nonce();
  if (!nonce) return std::nullopt;
  auto login = start_scram_login(**transport, account_hash, server.view(), CredentialPath::Password, *nonce, device_id);
  // A login can succeed and still be of no use: one awaiting approval or without a token is
  // treated as a failure.
  if (!login || !login->approved || login->token.empty()) return std::nullopt;
  return std::move(login->token);
}


// Has three results: an error, an empty optional when the server has no package for this member
// (404), and the package. Callers must test both layers before reading the reply.
Result<std::optional<GroupPackageReply>, SyncCommandError> fetch_group_package(SyncTransport& transport,
                                                                               std::string_view token,
                                                                               std::string_view vault,
                                                                               std::string_view member) {
  // Both names are encoded as single segments, so that a slash inside one cannot change the path.
  std::string path = "/b2b/vaults/" + http::percent_encode_segment(vault) + "/group-packages/" + http::percent_encode_segment(member);
  auto answer = transport.request(HttpMethod::Get, path, {}, token);
  if (!answer) return fail(E::Transport);
  if (answer->status == 404) return std::optional<GroupPackageReply>{};
  if (answer->status == 401 || answer->status == 403) return fail(E::Unauthenticated);
  if (answer->status != 200) return fail(E::Transport);
  // Exceptions are turned off: malformed JSON gives a discarded value, which is not an object and
  // so ends in BadRequest below.
  auto j = nlohmann::json::parse(answer->body.begin(), answer->body.end(), nullptr, false);
  // Each contains() must come before the [] on the same name, because [] on a mutable object would
  // insert a missing member as null. An epoch of -1 or 1.5 is refused, as neither is parsed as an
  // unsigned integer.
  if (!j.is_object() || !j.contains("epoch") || !j["epoch"].is_number_unsigned() || !j.contains("package_b64") ||
      !j["package_b64"].is_string())
    return fail(E::BadRequest);
  auto package = base64_decode_strict(j["package_b64"].get<std::string>());
  if (!package) return fail(E::BadRequest);
  return std::optional<GroupPackageReply>{GroupPackageReply{j["epoch"].get<uint64_t>(), std::move(*package)}};
}

Result<std::optional<GroupPackageReply>, SyncCommandError> group_package_task(std::string_view endpoint_url,
                                                                              std::string_view token,
                                                                              std::string_view vault,
                                                                              std::string_view member) {
  // Builds a transport for this one request; callers that already have one can use
  // fetch_group_package directly.
  auto transport = TRY(transport_for(endpoint_url));
  return fetch_group_package(*transport, token, vault, member);
}

}  // namespace zuvo::sync
