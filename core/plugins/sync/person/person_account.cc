// The person account's records, identity steps and commands.
#include "core/plugins/sync/person/person_account.h"

#include <algorithm>
#include <cstdlib>

#include "core/account/store.h"
#include "core/co_try.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "core/net/endpoint_url.h"
#include "core/platform.h"
#include "core/plugins/device_binding/claim.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/device_binding/device_key.h"
#include "core/plugins/prefs/folder_keys.h"
#include "core/plugins/sync/enrolment/enrol.h"
#include "core/plugins/sync/person/device_credential.h"
#include "core/plugins/sync/person/person_requests.h"
#include "core/plugins/sync/state/publish.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "protocol/json_members.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/plugins/sync/transport/tls_transport.h"
#include "core/session/ids.h"
#include "core/singleton.h"
#include "core/vault_io.h"
#include "core/task.h"
#include "core/vault_registry.h"
#include "protocol/account_number.h"
#include "protocol/aead.h"
#include "protocol/bip39.h"
#include "protocol/context_labels.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

using E = SyncCommandError;
using Json = nlohmann::ordered_json;

template <typename T>
Result<T, E> fail(E e) {
  return std::unexpected(e);
}

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes bytes_of(std::string_view t) { return Bytes(t.begin(), t.end()); }

void warn(std::string_view message, std::string_view stage, std::string_view error = {}) {
  if (error.empty())
    log_event(LogLevel::Warn, kPersonAccountTarget, {{"message", message}, {"stage", stage}});
  else
    log_event(LogLevel::Warn, kPersonAccountTarget, {{"message", message}, {"stage", stage}, {"error", error}});
}

// Class of a failure to open or create the sealed key pair (storage:
// Transport, everything else: BadRequest).
E open_failure_kind(PersonIdentityError e) {
  return e == PersonIdentityError::Io || e == PersonIdentityError::Backend ? E::Transport : E::BadRequest;
}

std::string hex_of(std::span<const uint8_t> bytes) { return hex_lower(ByteView(bytes.data(), bytes.size())); }

bool all_zero(ByteView b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

std::optional<Path> account_file(const VaultPathProvider& p, std::string_view name) {
  auto dir = p.account_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(name);
}

// The configured endpoint (and invite code); NotConfigured without one.
struct Endpoint {
  std::string url;
  std::optional<std::string> invite_code;
};
asio::awaitable<Result<Endpoint, E>> configured_endpoint(PersonContext& ctx) {
  auto path = co_await sync_config_path(ctx.paths, ctx.io);
  if (!path) co_return fail<Endpoint>(E::Internal);
  auto config = co_await load_sync_config(ctx.io, *path);
  if (!config || !config->endpoint_url) co_return fail<Endpoint>(E::NotConfigured);
  co_return Endpoint{*config->endpoint_url, config->invite_code};
}

PersonAuth record_for(const std::string& person_id_hex, const PersonPublicKeys& keys) {
  PersonAuth a;
  a.person_id_hex = person_id_hex;
  a.kem_ek_hex = hex_of(keys.ml_kem_encapsulation_key);
  a.ed_pk_hex = hex_of(keys.ed25519_public_key);
  a.mldsa_vk_hex = hex_of(keys.ml_dsa_verifying_key);
  return a;
}

PersonIdentityResult identity_result(const PersonId& id, const PersonKeypair& kp) {
  PersonIdentityResult r;
  r.fingerprint_hex = hex_of(kp.fingerprint());
  r.person_id_hex = hex_of(id);
  r.identity_code = format_person_code(id, kp.public_keys());
  return r;
}

asio::awaitable<void> mark_person_identity_created(PersonContext& ctx) {
  auto path = account_file(ctx.paths, kPersonIdentityCreatedFileName);
  if (!path) co_return;
  (void)co_await ctx.io.write(*path, bytes_of(std::to_string(ctx.paths.now_unix_ms())), WriteOptions::replace());
}

// The pending transition text the session keeps (hex of the record).
std::optional<std::string> transition_text(const std::optional<Bytes>& transition) {
  if (!transition) return std::nullopt;
  return hex_lower(*transition);
}

// The device login's error in the credential job's own terms.
zuvo::EnrollError credential_error(const EnrollError& e) {
  using K = zuvo::EnrollError::Kind;
  K k = K::BadResponse;
  switch (e.kind) {
    case EnrollError::Kind::Transport: k = K::Transport; break;
    case EnrollError::Kind::Unauthenticated: k = K::Unauthenticated; break;
    case EnrollError::Kind::Frozen: k = K::Frozen; break;
    case EnrollError::Kind::DeviceLimit: k = K::DeviceLimit; break;
    case EnrollError::Kind::PendingApproval: k = K::PendingApproval; break;
    case EnrollError::Kind::AlreadyInstalled: k = K::AlreadyInstalled; break;
    case EnrollError::Kind::InviteCodeRequired: k = K::InviteCodeRequired; break;
    case EnrollError::Kind::InviteCodeInvalid: k = K::InviteCodeInvalid; break;
    case EnrollError::Kind::ServerSignatureMismatch: k = K::ServerSignatureMismatch; break;
    case EnrollError::Kind::BadResponse: k = K::BadResponse; break;
  }
  return zuvo::EnrollError{k, e.transport};
}

// Device credential installation after an approved login; never fails the
// caller: the token to keep comes back.
asio::awaitable<std::string> install_credential_step(const PersonAuth& record, const std::string& endpoint,
                                                     const PersonId& person_id, const DeviceId& device_id) {
  auto credential = device_credential_from_auth(record);
  if (!credential) co_return record.token_hex;
  auto nonce = new_client_nonce();
  if (!nonce) co_return record.token_hex;
  DeviceCredentialJob job;
  job.endpoint = endpoint;
  job.bearer_token = record.token_hex;
  job.verifier = ScramVerifier{credential->salt_hex, credential->verifier.stored_key_hex,
                               credential->verifier.server_key_hex, credential->iterations};
  job.client_nonce = *nonce;
  job.account_hash = AccountHash::from(person_id);
  job.device_id = device_id;
  job.device_secret = credential->secret.copy();
  auto run = [job = std::move(job)]() mutable {
    auto login = [](SyncTransport& t, const DeviceLoginInputs& in) -> Result<ScramLoginResult, zuvo::EnrollError> {
      auto r = device_scram_login(t, in.account_hash.span(), in.device_id, in.device_secret->view(), in.client_nonce);
      if (!r) return std::unexpected(credential_error(r.error()));
      return std::move(*r);
    };
    return install_device_credential_job(std::move(job), login);
  };
  auto joined = co_await run_blocking(std::move(run));
  std::optional<ScramLoginResult> login;
  if (joined && *joined) login = std::move(**joined);
  co_return token_after_device_login(login, record.token_hex);
}

asio::awaitable<std::optional<Path>> active_root(PersonContext& ctx) {
  auto id = ctx.state.slots.active_id();
  if (!id) co_return std::nullopt;
  co_return vault_root_for(ctx.paths, *id);
}

}  // namespace

// ---------------------------------------------------------------- phrases and ids

SecretBytes normalize_person_phrase(ByteView typed) { return lifecycle::normalize_phrase(typed); }

std::optional<SecretBytes> generate_person_phrase() {
  SecretArray<32> entropy;
  if (!secure_random(std::span<uint8_t>(entropy.data(), 32))) return std::nullopt;
  RecoveryPhrase words = bip39_mnemonic_from_entropy(std::span<const uint8_t, 32>(entropy.data(), 32));
  return words.joined();
}

namespace {
std::optional<KdfParams> g_cheap_kdf;
}

KdfParams person_phrase_kdf() { return g_cheap_kdf.value_or(kPersonIdentityKdf); }

namespace detail {
void set_person_phrase_kdf_for_testing(std::optional<KdfParams> params) noexcept {
  g_cheap_kdf = params;
  zuvo::detail::set_person_kdf_params_for_testing(params);
}
}  // namespace detail

void apply_person_kdf_test_switch() {
#ifdef ZUVO_TEST_HOOKS
  if (const char* mode = std::getenv("ZUVO_TEST_PERSON_KDF"); mode && std::string_view(mode) == "cheap")
    detail::set_person_phrase_kdf_for_testing(KdfParams{kKdfMinMemoryKib, 1, 1, kArgon2Version13});
#endif
}

Result<Key32, ProtocolError> derive_person_server_auth_key(ByteView phrase, const PersonId& person_id,
                                                           const KdfParams& params) {
  static constexpr std::array<uint8_t, 16> kZero{};
  Salt16 salt = argon2_domain_salt(labels::kArgonPersonServerAuth, person_id, kZero);
  return argon2id_derive(phrase, salt, params);
}

std::array<uint8_t, 16> person_profile_id(const PersonId& person_id, std::span<const uint8_t, 16> vault_id) {
  auto digest = Sha256()
                    .update(labels::kPersonProfileId)
                    .update(ByteView(person_id.data(), person_id.size()))
                    .update(ByteView(vault_id.data(), vault_id.size()))
                    .finish();
  std::array<uint8_t, 16> id{};
  std::copy_n(digest.begin(), 16, id.begin());
  return id;
}

Result<Key32, ProtocolError> derive_person_vault_profile_key(ByteView phrase, const std::array<uint8_t, 16>& profile_id,
                                                             const KdfParams& params) {
  static constexpr std::array<uint8_t, 16> kZero{};
  Salt16 salt = argon2_domain_salt(labels::kArgonPersonVaultProfile, profile_id, kZero);
  return argon2id_derive(phrase, salt, params);
}

std::string person_account_number(const PersonId& person_id) {
  auto number = account_number_from_hash(person_id);
  return std::string(number.canonical.begin(), number.canonical.end());
}

// ---------------------------------------------------------------- person-auth.json

std::optional<Path> person_auth_file(const VaultPathProvider& provider) {
  return account_file(provider, "person-auth.json");
}

asio::awaitable<Result<void, IoFailureKind>> write_person_auth(VaultIo& io, Path path, PersonAuth auth) {
  if (!co_await io.create_dir_all(path.parent_path())) co_return std::unexpected(IoFailureKind::Other);
  std::string text = encode_person_auth(auth);
  Bytes bytes = bytes_of(text);
  secure_wipe(text.data(), text.size());
  auto written = co_await io.write(path, std::move(bytes), WriteOptions::replace());
  device_binding::forget_device_actors();  // the device id of unenrolled vaults
  co_return written;
}

void reset_auth_for_person(PersonAuth& a, std::string_view person_id_hex) {
  if (a.person_id_hex == person_id_hex) return;
  a.device_id_hex.clear();
  a.token_hex.clear();
  a.registered = false;
  a.device_secret_hex.reset();
  a.device_salt_hex.reset();
  a.device_iterations.reset();
}

Result<void, E> ensure_device_credential(const VaultIo& io, PersonAuth& a) {
  if (a.device_secret_hex || !io.capability()) return {};
  Key32 secret;
  if (!secure_random(std::span<uint8_t>(secret.data(), 32))) return std::unexpected(E::Internal);
  std::array<uint8_t, 16> salt{};
  if (!secure_random(salt)) return std::unexpected(E::Internal);
  a.device_secret_hex = hex_of(std::span<const uint8_t>(secret.data(), 32));
  a.device_salt_hex = hex_of(salt);
  a.device_iterations = kDeviceCredentialIterations;
  return {};
}

std::optional<DeviceCredential> device_credential_from_auth(const PersonAuth& a) {
  if (!a.device_secret_hex || !a.device_salt_hex || !a.device_iterations) return std::nullopt;
  auto secret = parse_lower_hex_32(*a.device_secret_hex);
  if (!secret || !parse_lower_hex_16(*a.device_salt_hex)) return std::nullopt;
  DeviceCredential c;
  std::copy(secret->begin(), secret->end(), c.secret.data());
  secure_wipe(secret->data(), secret->size());
  c.salt_hex = *a.device_salt_hex;
  c.iterations = *a.device_iterations;
  c.verifier = build_scram_verifier(c.salt_hex, c.iterations, c.secret.view());
  return c;
}

std::string token_after_device_login(const std::optional<ScramLoginResult>& login, std::string fallback) {
  if (!login) return fallback;
  if (login->approved && !login->token.empty()) return hex_lower(login->token);
  log_event(LogLevel::Debug, kPersonAccountTarget,
            {{"message", "device credential installed but the row is not approved yet"},
             {"stage", "person_device_credential"}});
  return fallback;
}

// ---------------------------------------------------------------- answers

Json person_identity_result_json(const PersonIdentityResult& r) {
  Json j;
  j["phrase"] = r.phrase ? Json(*r.phrase) : Json(nullptr);
  j["fingerprint_hex"] = r.fingerprint_hex;
  j["person_id_hex"] = r.person_id_hex;
  j["identity_code"] = r.identity_code;
  j["approved"] = r.approved;
  return j;
}

Json person_device_result_json(const PersonDeviceResult& r) {
  Json j;
  j["person_id_hex"] = r.person_id_hex;
  j["approved"] = r.approved;
  return j;
}

Json person_status_json(const PersonStatus& s) {
  static constexpr std::string_view kStates[] = {"reserved", "pending", "enrolled"};
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j;
  j["enrolled"] = s.enrolled;
  j["state"] = s.state ? Json(std::string(kStates[static_cast<size_t>(*s.state)])) : Json(nullptr);
  j["identity_unlocked"] = s.identity_unlocked;
  j["person_id_hex"] = opt(s.person_id_hex);
  j["identity_code"] = opt(s.identity_code);
  j["sealed_keypair_present"] = s.sealed_keypair_present;
  return j;
}

Json person_unlock_result_json(const PersonUnlockResult& r) {
  Json j;
  j["fingerprint_hex"] = r.fingerprint_hex;
  j["person_id_hex"] = r.person_id_hex;
  j["identity_code"] = r.identity_code;
  return j;
}

Json person_vault_entries_json(const std::vector<PersonVaultEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json j;
    j["account_hash_hex"] = e.account_hash_hex;
    j["role"] = e.role;
    j["vault_id"] = e.vault_id ? Json(*e.vault_id) : Json(nullptr);
    list.push_back(std::move(j));
  }
  return list;
}

// ---------------------------------------------------------------- person-wrapped vaults

std::array<uint8_t, 81> person_root_key_wrap_aad(std::span<const uint8_t, kPersonFingerprintSize> fingerprint,
                                                 std::span<const uint8_t, 16> vault_id) {
  std::array<uint8_t, 81> aad{};
  auto it = std::copy(labels::kAadPrefixV2.begin(), labels::kAadPrefixV2.end(), aad.begin());
  *it++ = 2;
  *it++ = 0;
  *it++ = static_cast<uint8_t>(labels::kAadPersonWrapRootKey.size());
  it = std::copy(labels::kAadPersonWrapRootKey.begin(), labels::kAadPersonWrapRootKey.end(), it);
  it = std::copy(fingerprint.begin(), fingerprint.end(), it);
  std::copy(vault_id.begin(), vault_id.end(), it);
  return aad;
}

std::optional<PersonUnlockKeys> derive_person_unlock_keys(ByteView phrase, ByteView meta_bytes) {
  auto meta = decode_meta_gen7(meta_bytes);
  if (!meta) return std::nullopt;
  const VaultMeta& base = meta->ext.base;
  PersonUnlockKeys out;
  out.person_id = derive_person_id(phrase);
  auto keypair = person_keypair_from_phrase(phrase, out.person_id);
  if (!keypair) return std::nullopt;
  auto aad = person_root_key_wrap_aad(keypair->fingerprint(), base.vault_id.span());
  auto root = open_from_person(*keypair, meta->person_wrap, aad);
  if (!root || root->size() != 32) return std::nullopt;
  Key32 group_wrap = derive_subkey_v2_named(std::span<const uint8_t, 32>(root->view().data(), 32),
                                            labels::kSubkeyGroupKeyWrap);
  auto group = aead_open(group_wrap.span(), meta->ext.group_key_wrap_nonce, meta->ext.group_key_wrap,
                         group_key_wrap_aad(meta->ext.group_key_epoch, base.vault_id.span()));
  if (!group || group->size() != 32) return std::nullopt;
  std::copy_n(group->view().data(), 32, out.group_key.data());
  Key32 items_wrap = derive_subkey_v2(out.group_key.span(), SubkeyLabel::ItemsKeyWrap);
  auto items = aead_open(items_wrap.span(), base.items_key_wrap_nonce, base.items_key_wrap,
                         items_key_wrap_aad(BlobForm::V2, base.items_key_id));
  if (!items || items->size() != 32) return std::nullopt;
  std::copy_n(items->view().data(), 32, out.items_key.data());
  out.keypair = std::move(*keypair);
  out.binding = base.vault_id.bytes;
  out.items_key_id = base.items_key_id;
  out.meta_digest = sha256_digest(meta_bytes);
  return out;
}

// ---------------------------------------------------------------- carriers

Path person_vault_carrier_file(const Path& account_dir, const VaultId& vault_id) {
  return account_dir / std::string(kPersonVaultCarriersDirName) / (hex_of(vault_id.span()) + ".json");
}

std::array<uint8_t, 70> person_vault_carrier_aad(const VaultId& vault_id, const PersonId& person_id) {
  std::array<uint8_t, 70> aad{};
  auto it = std::copy(labels::kAadPrefixV2.begin(), labels::kAadPrefixV2.end(), aad.begin());
  *it++ = 2;
  *it++ = 0;
  *it++ = static_cast<uint8_t>(labels::kAadPersonVaultCarrier.size());
  it = std::copy(labels::kAadPersonVaultCarrier.begin(), labels::kAadPersonVaultCarrier.end(), it);
  it = std::copy(vault_id.span().begin(), vault_id.span().end(), it);
  std::copy(person_id.begin(), person_id.end(), it);
  return aad;
}

namespace {
Key32 carrier_key(const Key32& owner_key) { return derive_subkey_v2_named(owner_key.span(), labels::kSubkeyTableA[25]); }
}  // namespace

asio::awaitable<void> write_person_vault_carrier(PersonContext& ctx, const PersonId& person_id,
                                                 const PersonKeypair& keypair) {
  auto active = ctx.state.slots.active_vault();
  if (!active || !active->owner_key) co_return;
  auto base = ctx.paths.base_dir();
  auto account = ctx.paths.account_dir();
  if (!base || !account) co_return;
  Path root = vault_root_for_id(*base, active->id);
  auto head = co_await ctx.io.read_prefix(root / "vault.meta", 4);
  if (!head || !vault_meta_is(*head, VaultMetaGeneration::Zuv6)) co_return;
  Path file = person_vault_carrier_file(*account, active->id);
  if (!co_await ctx.io.create_dir_all(file.parent_path())) co_return;
  Key32 key = carrier_key(*active->owner_key);
  std::array<uint8_t, 24> nonce{};
  if (!secure_random(nonce)) co_return;
  SecretArray<kPersonKeySeedBytes> seeds;
  std::copy(keypair.ml_kem_seed().begin(), keypair.ml_kem_seed().end(), seeds.data());
  std::copy(keypair.ed25519_seed().begin(), keypair.ed25519_seed().end(), seeds.data() + 64);
  std::copy(keypair.ml_dsa_seed().begin(), keypair.ml_dsa_seed().end(), seeds.data() + 96);
  auto aad = person_vault_carrier_aad(active->id, person_id);
  auto sealed = aead_seal(key.span(), nonce, seeds.view(), aad);
  if (!sealed) co_return;
  Json j;
  j["vault_id_hex"] = hex_of(active->id.span());
  j["person_id_hex"] = hex_of(person_id);
  j["nonce_hex"] = hex_of(nonce);
  j["sealed_hex"] = hex_lower(*sealed);
  (void)co_await ctx.io.write(file, bytes_of(j.dump(2)), WriteOptions::replace());
}

std::optional<CarrierContents> open_person_vault_carrier_bytes(ByteView file, const VaultId& vault_id,
                                                               const Key32& owner_key) {
  std::string vault_hex, person_hex, nonce_hex, sealed_hex;
  Member members[] = {{"vault_id_hex", true, text_into(vault_hex)},
                      {"person_id_hex", true, text_into(person_hex)},
                      {"nonce_hex", true, text_into(nonce_hex)},
                      {"sealed_hex", true, text_into(sealed_hex)}};
  if (!read_record_text(text_of(file), members)) return std::nullopt;
  if (vault_hex != hex_of(vault_id.span())) return std::nullopt;
  auto person = parse_lower_hex_16(person_hex);
  auto nonce = nonce_hex.size() == 48 ? decode_hex_24(nonce_hex) : std::nullopt;
  auto sealed = decode_hex_exact(sealed_hex, kPersonKeySeedBytes + 32);
  if (!person || !nonce || !sealed) return std::nullopt;
  Key32 key = carrier_key(owner_key);
  auto aad = person_vault_carrier_aad(vault_id, *person);
  auto opened = aead_open(key.span(), *nonce, *sealed, aad);
  if (!opened || opened->size() != kPersonKeySeedBytes) return std::nullopt;
  ByteView s = opened->view();
  PersonKeypair kp = person_keypair_from_seed(std::span<const uint8_t, 64>(s.data(), 64),
                                              std::span<const uint8_t, 32>(s.data() + 64, 32),
                                              std::span<const uint8_t, 32>(s.data() + 96, 32));
  return CarrierContents{*person, std::move(kp)};
}

namespace {
std::optional<Bytes> read_small_file(const Path& path) {
  auto out = fs_sync::read_file(path);
  if (!out) return std::nullopt;
  return std::move(*out);
}
}  // namespace

std::optional<std::string> PersonUnlockRole::person_key_transition_pending() {
  auto path = person_key_transition_path(paths_);
  if (!path) return std::nullopt;
  auto bytes = read_small_file(*path);
  if (!bytes || bytes->empty()) return std::nullopt;
  return hex_lower(*bytes);
}

std::optional<PersonAccountRole::CarrierIdentity> PersonUnlockRole::open_person_vault_carrier(const VaultId& id,
                                                                                               const Key32& owner_key) {
  auto account = paths_.account_dir();
  if (!account) return std::nullopt;
  auto bytes = read_small_file(person_vault_carrier_file(*account, id));
  if (!bytes) return std::nullopt;
  auto opened = open_person_vault_carrier_bytes(*bytes, id, owner_key);
  if (!opened) return std::nullopt;
  return CarrierIdentity{opened->person_id, std::move(opened->keypair)};
}

asio::awaitable<void> PersonUnlockRole::load_person_identity(VaultIo& io, const Path& root) {
  co_await publish_person_identity(paths_, io, root);
}

asio::awaitable<std::optional<std::array<uint8_t, 16>>> PersonUnlockRole::device_actor_person_id(VaultIo& io,
                                                                                               const Path& root) {
  co_return co_await device_binding::device_actor_id(paths_, io, root);
}

asio::awaitable<std::optional<std::string>> PersonUnlockRole::person_auth_person_id(VaultIo& io,
                                                                                  const Path& account_dir) {
  auto loaded = co_await load_person_auth(io, account_dir / std::string(device_binding::kPersonAuthFileName));
  if (!loaded || !*loaded) co_return std::nullopt;
  co_return std::move((*loaded)->person_id_hex);
}

asio::awaitable<std::optional<std::array<uint8_t, 16>>> PersonUnlockRole::write_account_record(VaultIo& io,
                                                                                             const VaultId& id) {
  auto account = paths_.account_dir();
  auto base = paths_.base_dir();
  if (!account || !base) co_return std::nullopt;
  auto linked = co_await zuvo::write_account_record(io, *account, *base, platform_keychain(), id);
  if (!linked) co_return std::nullopt;
  co_return *linked;
}

// ---------------------------------------------------------------- identity steps

asio::awaitable<void> publish_person_identity(const VaultPathProvider& paths, VaultIo& io, Path root) {
  auto path = person_auth_file(paths);
  if (!path) co_return;
  auto loaded = co_await load_person_auth(io, *path);
  if (!loaded || !*loaded) co_return;
  const PersonAuth& a = **loaded;
  auto device = parse_hex_16(prefs::trim_white_space(a.device_id_hex));
  if (!device) co_return;
  std::optional<std::string> code;
  auto person = parse_hex_16(prefs::trim_white_space(a.person_id_hex));
  auto keys = parse_person_public_keys(a.kem_ek_hex, a.ed_pk_hex, a.mldsa_vk_hex);
  if (person && keys) code = format_person_code(*person, *keys);
  std::function<bool(SyncState&)> change = [&](SyncState& s) {
    bool changed = false;
    if (!s.device_id_hex) {
      s.device_id_hex = hex_of(*device);
      changed = true;
    }
    if (code && s.own_identity_code != code) {
      s.own_identity_code = code;
      changed = true;
    }
    return changed;
  };
  (void)co_await update_sync_state(io, root, std::move(change));
}

asio::awaitable<Result<PersonIdentityResult, E>> activate_person_identity(PersonContext& ctx, SecretBytes phrase) {
  SecretBytes normalized = normalize_person_phrase(phrase.view());
  phrase.clear();
  const PersonId person_id = derive_person_id(normalized.view());
  const uint64_t g = ctx.state.person.generation();
  auto opened = co_await open_person_identity(ctx.paths, ctx.io, normalized.copy());
  if (!opened) co_return fail<PersonIdentityResult>(open_failure_kind(opened.error()));
  PersonIdentityResult result = identity_result(person_id, opened->keypair);
  auto path = person_auth_file(ctx.paths);
  if (!path) co_return fail<PersonIdentityResult>(E::Internal);
  auto loaded = co_await load_person_auth(ctx.io, *path);
  if (!loaded) co_return fail<PersonIdentityResult>(E::Internal);
  const PersonPublicKeys keys = opened->keypair.public_keys();
  PersonAuth record = record_for(result.person_id_hex, keys);
  if (*loaded) {
    PersonAuth kept = std::move(**loaded);
    reset_auth_for_person(kept, result.person_id_hex);
    kept.person_id_hex = record.person_id_hex;
    kept.kem_ek_hex = record.kem_ek_hex;
    kept.ed_pk_hex = record.ed_pk_hex;
    kept.mldsa_vk_hex = record.mldsa_vk_hex;
    record = std::move(kept);
  }
  co_await write_person_vault_carrier(ctx, person_id, opened->keypair);
  if (!ctx.state.person.install(g, transition_text(opened->transition), std::move(opened->keypair), person_id,
                                std::nullopt))
    co_return fail<PersonIdentityResult>(E::Transport);
  if (!co_await write_person_auth(ctx.io, *path, record)) {
    ctx.state.person.lock_if_generation(g + 1);
    co_return fail<PersonIdentityResult>(E::Internal);
  }
  co_await mark_person_identity_created(ctx);
  co_return result;
}

namespace {
// Records `id` as this device's before the login that uses it, so a login
// cut short leaves it for the next attempt. The record of this person
// keeps what it holds; a token issued to another id goes with that id.
asio::awaitable<bool> record_device_before_login(PersonContext& ctx, const Path& path,
                                                 const std::optional<PersonAuth>& current,
                                                 const std::string& person_id_hex, const PersonPublicKeys& keys,
                                                 const std::array<uint8_t, 16>& id) {
  PersonAuth record = current && current->person_id_hex == person_id_hex ? *current : record_for(person_id_hex, keys);
  const std::string id_hex = hex_of(id);
  if (record.device_id_hex == id_hex) co_return true;
  record.device_id_hex = id_hex;
  record.registered = false;
  record.token_hex.clear();
  co_return static_cast<bool>(co_await write_person_auth(ctx.io, path, record));
}

// Puts back the record a failed login found: another person's enrolment
// (its token and credential) outlives a registration that did not happen.
asio::awaitable<void> restore_record_after_failed_login(PersonContext& ctx, const Path& path,
                                                        const std::optional<PersonAuth>& earlier) {
  const bool restored = earlier ? static_cast<bool>(co_await write_person_auth(ctx.io, path, *earlier))
                                : static_cast<bool>(co_await ctx.io.remove_file(path));
  if (!restored)
    warn("the registration failed and the device's earlier sign-in record could not be put back",
         "register_restore_auth");
}

// The body of registration; `given` is the endpoint of a join, which is not
// stored before the join has succeeded (none: the configured one).
asio::awaitable<Result<PersonIdentityResult, E>> register_with(PersonContext& ctx, SecretBytes phrase,
                                                                std::optional<Endpoint> given) {
  using R = PersonIdentityResult;
  SecretBytes normalized = normalize_person_phrase(phrase.view());
  phrase.clear();
  const PersonId person_id = derive_person_id(normalized.view());
  auto opened = co_await open_person_identity(ctx.paths, ctx.io, normalized.copy());
  if (!opened) co_return fail<R>(open_failure_kind(opened.error()));
  // The server key derivation runs on the blocking-task runner so that no
  // other command waits behind its 256 MiB of Argon2id.
  auto derive = [p = normalized.copy(), person_id, params = person_phrase_kdf()] {
    return derive_person_server_auth_key(p.view(), person_id, params);
  };
  auto key = co_await run_blocking(std::move(derive));
  normalized.clear();
  if (!key || !*key) co_return fail<R>(E::Internal);
  Key32 auth_key = std::move(**key);
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  Result<Endpoint, E> endpoint = fail<Endpoint>(E::NotConfigured);
  if (given) {
    endpoint = std::move(*given);
  } else {
    endpoint = co_await configured_endpoint(ctx);
  }
  if (!endpoint) co_return fail<R>(endpoint.error());
  auto path = person_auth_file(ctx.paths);
  if (!path) co_return fail<R>(E::Internal);
  auto loaded = co_await load_person_auth(ctx.io, *path);
  if (!loaded) co_return fail<R>(E::Internal);
  const std::string person_hex = hex_of(person_id);

  // Registration and a joining device's enrolment are the same exchange: the
  // verifier (kept when the server knows it) and a login as this device.
  // The device is the one the record of this person names, so a join or
  // registration cut after the server took its login completes under that
  // device; a fresh id, recorded before its login, when there is none or
  // the server refuses it (a removed device).
  auto verifier = [url = endpoint->url, person_id, k = auth_key.copy(), invite = endpoint->invite_code]() {
    return register_person_verifier_task(url, AccountHash16(person_id), k, invite);
  };
  auto registered = co_await run_blocking(std::move(verifier));
  if (!registered) co_return fail<R>(E::Internal);
  if (!*registered) co_return fail<R>(registered->error());
  auto login_as = [&](const std::array<uint8_t, 16>& id) {
    return [url = endpoint->url, person_id, k = SecretBytes(auth_key.view()), id]() mutable {
      return claim_device_login_task(url, AccountHash16(person_id), std::move(k), id);
    };
  };
  std::optional<std::array<uint8_t, 16>> recorded;
  if (*loaded && (*loaded)->person_id_hex == person_hex) recorded = parse_hex_16((*loaded)->device_id_hex);
  std::optional<Result<ScramLoginResult, E>> enrolled;
  if (recorded) {
    auto job = login_as(*recorded);
    auto first = co_await run_blocking(std::move(job));
    if (!first) co_return fail<R>(E::Internal);
    if (*first || first->error() != E::Unauthenticated) enrolled = std::move(*first);
  }
  bool fresh_recorded = false;
  if (!enrolled) {
    const auto fresh = new_device_id();
    const PersonPublicKeys keys = opened->keypair.public_keys();
    if (!co_await record_device_before_login(ctx, *path, *loaded, person_hex, keys, fresh))
      co_return fail<R>(E::Internal);
    fresh_recorded = true;
    auto job = login_as(fresh);
    auto second = co_await run_blocking(std::move(job));
    enrolled = second ? std::move(*second) : fail<ScramLoginResult>(E::Internal);
  }
  if (!*enrolled) {
    // A cut login of this person keeps its fresh id for the retry; a
    // refusal, or any failure over another person's record, leaves the
    // record as it was.
    const bool other_person = *loaded && (*loaded)->person_id_hex != person_hex;
    if (fresh_recorded && (other_person || login_refused(enrolled->error())))
      co_await restore_record_after_failed_login(ctx, *path, *loaded);
    co_return fail<R>(enrolled->error());
  }
  ScramLoginResult login = std::move(**enrolled);

  R result = identity_result(person_id, opened->keypair);
  result.approved = login.approved;
  PersonAuth record = record_for(result.person_id_hex, opened->keypair.public_keys());
  record.device_id_hex = hex_of(login.device_id);
  record.registered = true;
  if (*loaded && (*loaded)->person_id_hex == record.person_id_hex && (*loaded)->device_secret_hex &&
      (*loaded)->device_salt_hex) {
    record.device_secret_hex = (*loaded)->device_secret_hex;
    record.device_salt_hex = (*loaded)->device_salt_hex;
    record.device_iterations = (*loaded)->device_iterations;
  }
  if (auto made = ensure_device_credential(ctx.io, record); !made) co_return fail<R>(made.error());
  const bool has_token = login.approved && !login.token.empty();
  if (has_token) record.token_hex = hex_lower(login.token);

  const uint64_t g = ctx.state.person.generation();
  if (!ctx.state.person.install(g, transition_text(opened->transition), std::move(opened->keypair), person_id,
                                std::nullopt))
    co_return fail<R>(E::Transport);
  if (!co_await write_person_auth(ctx.io, *path, record)) {
    ctx.state.person.lock_if_generation(g + 1);
    co_return fail<R>(E::Internal);
  }
  if (has_token) {
    std::string kept = co_await install_credential_step(record, endpoint->url, person_id, login.device_id);
    if (kept != record.token_hex) {
      record.token_hex = std::move(kept);
      if (!co_await write_person_auth(ctx.io, *path, record)) {
        ctx.state.person.lock_if_generation(g + 1);
        co_return fail<R>(E::Internal);
      }
    }
  }
  co_await mark_person_identity_created(ctx);
  if (auto root = co_await active_root(ctx)) {
    co_await publish_person_identity(ctx.paths, ctx.io, *root);
    co_await device_binding::claim_device_binding(ctx.paths, ctx.io, *root, ctx.state);
  }
  co_return result;
}
}  // namespace

asio::awaitable<Result<PersonIdentityResult, E>> register_person(PersonContext& ctx, SecretBytes phrase, bool enrol) {
  // The server tells a first device from a further one itself; the flag
  // only names the caller.
  (void)enrol;
  co_return co_await register_with(ctx, std::move(phrase), std::nullopt);
}

asio::awaitable<Result<PersonIdentityResult, E>> setup_person(PersonContext& ctx, std::optional<SecretBytes> phrase) {
  using R = PersonIdentityResult;
  if (phrase) co_return co_await activate_person_identity(ctx, std::move(*phrase));
  auto fresh = generate_person_phrase();
  if (!fresh) co_return fail<R>(E::Internal);
  const PersonId person_id = derive_person_id(fresh->view());
  const uint64_t g = ctx.state.person.generation();
  auto opened = co_await open_person_identity(ctx.paths, ctx.io, fresh->copy());
  if (!opened) {
    switch (opened.error()) {
      case PersonIdentityError::Io: co_return fail<R>(E::Transport);
      case PersonIdentityError::EmptyPhrase: co_return fail<R>(E::BadRequest);
      default: co_return fail<R>(E::AlreadyHeldIdentity);
    }
  }
  // A key pair held here that a new phrase "opens" is impossible by
  // construction, but a transition would mean another identity existed.
  if (opened->transition) co_return fail<R>(E::AlreadyHeldIdentity);
  R result = identity_result(person_id, opened->keypair);
  result.phrase = std::string(fresh->text());
  PersonAuth record = record_for(result.person_id_hex, opened->keypair.public_keys());
  co_await write_person_vault_carrier(ctx, person_id, opened->keypair);
  if (!ctx.state.person.install(g, std::nullopt, std::move(opened->keypair), person_id, std::nullopt))
    co_return fail<R>(E::Transport);
  auto path = person_auth_file(ctx.paths);
  if (!path || !co_await write_person_auth(ctx.io, *path, record)) {
    ctx.state.person.lock_if_generation(g + 1);
    co_return fail<R>(E::Internal);
  }
  co_await mark_person_identity_created(ctx);
  auto root = co_await active_root(ctx);
  if (!root) root = default_vault_root_for(ctx.paths);
  if (!root) {
    warn("registered the identity but the active vault root did not resolve, so the publish was left to the next "
         "push cycle",
         "publish_if_due");
  } else if (auto published = co_await publish_if_due(ctx.paths, ctx.io, *root); !published) {
    warn("registered the identity but could not publish this vault; the next push cycle retries", "publish_if_due",
         sync_command_error_name(published.error()));
  }
  co_return result;
}

asio::awaitable<Result<PersonStatus, E>> person_status(PersonContext& ctx) {
  auto path = person_auth_file(ctx.paths);
  if (!path) co_return fail<PersonStatus>(E::Internal);
  auto loaded = co_await load_person_auth(ctx.io, *path);
  if (!loaded) co_return fail<PersonStatus>(E::Internal);
  PersonStatus s;
  std::optional<PersonId> recorded_id;
  std::optional<std::string> recorded_code;
  if (*loaded) {
    const PersonAuth& a = **loaded;
    s.enrolled = !a.token_hex.empty();
    recorded_id = parse_hex_16(a.person_id_hex);
    auto keys = parse_person_public_keys(a.kem_ek_hex, a.ed_pk_hex, a.mldsa_vk_hex);
    if (recorded_id && keys) recorded_code = format_person_code(*recorded_id, *keys);
  }
  auto session_id = ctx.state.person.status();
  auto session_keys = ctx.state.person.snapshot();
  s.identity_unlocked = session_id && session_keys && recorded_id && *session_id == *recorded_id;
  if (s.identity_unlocked) {
    s.identity_code = format_person_code(*session_id, session_keys->public_keys());
    s.person_id_hex = hex_of(*session_id);
  } else {
    s.identity_code = recorded_code;
    if (recorded_id) s.person_id_hex = hex_of(*recorded_id);
  }
  s.sealed_keypair_present = true;
  if (auto kp = person_keypair_path(ctx.paths)) {
    auto bytes = co_await ctx.io.read(*kp);
    if (bytes)
      s.sealed_keypair_present = !(bytes->size() == kPersonKeypairFileSize && all_zero(*bytes));
    else if (bytes.error() == IoFailureKind::NotFound)
      s.sealed_keypair_present = false;
  }
  if (s.enrolled)
    s.state = PersonState::Enrolled;
  else if (*loaded)
    s.state = (*loaded)->registered ? PersonState::Pending : PersonState::Reserved;
  else if (s.sealed_keypair_present)
    s.state = PersonState::Reserved;
  co_return s;
}

asio::awaitable<std::optional<std::string>> person_account_number_of(PersonContext& ctx) {
  auto status = co_await person_status(ctx);
  if (!status || !status->person_id_hex) co_return std::nullopt;
  auto id = parse_hex_16(*status->person_id_hex);
  if (!id) co_return std::nullopt;
  co_return person_account_number(*id);
}

// ---------------------------------------------------------------- devices

asio::awaitable<Result<PersonDeviceResult, E>> join_device(PersonContext& ctx, JoinDeviceArgs args) {
  using R = PersonDeviceResult;
  std::string id_text(prefs::trim_white_space(args.person_id_hex));
  auto given = parse_hex_16(id_text);
  if (!given) co_return fail<R>(E::BadRequest);
  SecretBytes normalized = normalize_person_phrase(args.phrase.view());
  args.phrase.clear();
  const PersonId person_id = derive_person_id(normalized.view());
  if (person_id != *given) co_return fail<R>(E::PersonMismatch);
  auto derive = [p = normalized.copy(), person_id, params = person_phrase_kdf()] {
    return derive_person_server_auth_key(p.view(), person_id, params);
  };
  auto derived = co_await run_blocking(std::move(derive));
  if (!derived || !*derived) co_return fail<R>(E::Internal);
  Key32 join_secret = std::move(**derived);

  // The endpoint is checked and reached first; it becomes this machine's
  // configuration only once the join has succeeded, so a mistyped address
  // never re-points the other vaults.
  if (!net::validate_endpoint_url(args.endpoint_url)) co_return fail<R>(E::Transport);
  if (is_https_url(args.endpoint_url)) {
    auto parsed = net::parse_endpoint_url(args.endpoint_url);
    if (!parsed) co_return fail<R>(E::Transport);
    auto probe_job = [host = parsed->host, port = parsed->port] {
      TlsTransport t(host, port);
      return probe_tls_endpoint(t);
    };
    auto probe = co_await run_blocking(std::move(probe_job));
    if (!probe) co_return fail<R>(E::Transport);
    if (!*probe) co_return fail<R>(probe->error() == TransportError::Tls ? E::TlsFailure : E::Transport);
  }
  auto activated = co_await activate_person_identity(ctx, normalized.copy());
  if (!activated) co_return fail<R>(activated.error());
  auto path = person_auth_file(ctx.paths);
  if (!path) co_return fail<R>(E::Internal);
  auto loaded = co_await load_person_auth(ctx.io, *path);
  if (!loaded) co_return fail<R>(E::Internal);
  const bool waiting = *loaded && (*loaded)->registered && (*loaded)->token_hex.empty() &&
                       (*loaded)->person_id_hex == activated->person_id_hex;
  if (waiting) {
    PersonAuth record = **loaded;
    if (!record.device_secret_hex && ensure_device_credential(ctx.io, record))
      (void)co_await write_person_auth(ctx.io, *path, record);
    // Stored as this machine's endpoint once the join has succeeded.
    std::optional<std::string> url = args.endpoint_url;
    auto stored = co_await store_sync_endpoint(ctx.paths, ctx.io, std::move(url), args.invite_code);
    if (!stored) co_return fail<R>(E::NotConfigured);
    ctx.state.person.stash_join_secret(join_secret);
    co_return R{activated->person_id_hex, false};
  }
  // The invite code of the configuration serves when none is given and the
  // endpoint stays the same.
  std::optional<std::string> invite = args.invite_code;
  if (!invite) {
    auto path = co_await sync_config_path(ctx.paths, ctx.io);
    if (path) {
      auto config = co_await load_sync_config(ctx.io, *path);
      if (config && config->endpoint_url == args.endpoint_url) invite = config->invite_code;
    }
  }
  std::optional<Endpoint> endpoint = Endpoint{args.endpoint_url, invite};
  auto registered = co_await register_with(ctx, std::move(normalized), std::move(endpoint));
  if (!registered) co_return fail<R>(registered.error());
  // Named before the co_await: GCC 12 destroys an argument converted inside
  // a co_await expression twice.
  std::optional<std::string> url = args.endpoint_url;
  auto stored = co_await store_sync_endpoint(ctx.paths, ctx.io, std::move(url), args.invite_code);
  if (!stored) co_return fail<R>(E::NotConfigured);
  ctx.state.person.stash_join_secret(join_secret);
  co_return R{activated->person_id_hex, registered->approved};
}

asio::awaitable<Result<PersonDeviceResult, E>> claim_device(PersonContext& ctx) {
  using R = PersonDeviceResult;
  auto path = person_auth_file(ctx.paths);
  if (!path) co_return fail<R>(E::Internal);
  auto loaded = co_await load_person_auth(ctx.io, *path);
  if (!loaded) co_return fail<R>(E::Internal);
  if (!*loaded) co_return fail<R>(E::PersonSessionRequired);
  PersonAuth record = std::move(**loaded);
  if (!record.token_hex.empty()) {
    ctx.state.person.clear_join_secret();
    co_return R{record.person_id_hex, true};
  }
  auto person = parse_hex_16(record.person_id_hex);
  auto device = parse_hex_16(record.device_id_hex);
  if (!person || !device) co_return fail<R>(E::Internal);
  auto secret = ctx.state.person.join_secret();
  if (!secret) co_return fail<R>(E::PersonSessionRequired);
  auto endpoint = co_await configured_endpoint(ctx);
  if (!endpoint) co_return fail<R>(endpoint.error());
  auto job = [url = endpoint->url, p = *person, d = *device, s = SecretBytes(secret->view())]() mutable {
    return claim_device_login_task(url, AccountHash16(p), std::move(s), d);
  };
  auto login = co_await run_blocking(std::move(job));
  if (!login) co_return fail<R>(E::Internal);
  if (!*login) co_return fail<R>(login->error());
  if (!(*login)->approved || (*login)->token.empty()) co_return R{record.person_id_hex, false};
  record.token_hex = hex_lower((*login)->token);
  record.device_id_hex = hex_of((*login)->device_id);
  record.registered = true;
  record.token_hex = co_await install_credential_step(record, endpoint->url, *person, (*login)->device_id);
  if (!co_await write_person_auth(ctx.io, *path, record)) co_return fail<R>(E::Internal);
  ctx.state.person.clear_join_secret();
  co_return R{record.person_id_hex, true};
}

// ---------------------------------------------------------------- lock and unlock

namespace {
asio::awaitable<void> forget_member_credentials(VaultIo& io, const Path& vault_root) {
  (void)co_await io.remove_file(vault_root / std::string(kMemberUnlockFileName));
  (void)co_await io.remove_file(vault_root / std::string(kMemberUnlockAttemptsFileName));
}

// What lets this device act as the person besides the account files: the
// bearer tokens of person-born vaults and any cached owner member token.
asio::awaitable<void> forget_vault_tokens(PersonContext& ctx) {
  auto base = ctx.paths.base_dir();
  if (!base) co_return;
  auto listed = co_await ctx.io.list_dir(*base / "vaults");
  if (!listed) co_return;
  for (const auto& entry : *listed) {
    if (!entry.is_dir) continue;
    Path root = *base / "vaults" / entry.name;
    // No member PIN or password may still open the forgotten person's seeds.
    co_await forget_member_credentials(ctx.io, root);
    auto head = co_await ctx.io.read_prefix(root / "vault.meta", 4);
    if (head && is_meta_v7_or_v8(*head)) (void)co_await clear_sync_token(ctx.io, root);
    std::function<bool(SyncState&)> drop = [](SyncState& s) {
      bool had = s.owner_member_token_hex || s.owner_member_token_sealed || s.owner_member_person_id_hex;
      s.owner_member_token_hex.reset();
      s.owner_member_token_sealed.reset();
      s.owner_member_person_id_hex.reset();
      return had;
    };
    auto has_state = co_await ctx.io.exists(root / "sync-state.json");
    if (has_state && *has_state) (void)co_await update_sync_state(ctx.io, root, std::move(drop));
  }
}

bool removed(const IoResult<void>& r) { return r || r.error() == IoFailureKind::NotFound; }
}  // namespace

asio::awaitable<Result<void, E>> lock_person(PersonContext& ctx, bool forget) {
  (void)ctx.state.person.lock();  // the key pair taken out wipes here
  if (!forget) {
    ctx.state.person.mark_user_locked();
    co_return Result<void, E>{};
  }
  if (auto account = ctx.paths.account_dir()) {
    if (!removed(co_await ctx.io.remove_dir_all(*account / std::string(kPersonVaultCarriersDirName))))
      co_return fail<void>(E::Internal);
  }
  auto kp = person_keypair_path(ctx.paths);
  auto pending = person_key_transition_path(ctx.paths);
  if (!kp || !pending) co_return fail<void>(E::BadRequest);
  auto sealed = co_await ctx.io.read(*kp);
  if (sealed) {
    if (!co_await ctx.io.write(*kp, Bytes(sealed->size(), 0), WriteOptions::replace())) co_return fail<void>(E::BadRequest);
  } else if (sealed.error() != IoFailureKind::NotFound) {
    co_return fail<void>(E::BadRequest);
  }
  if (!removed(co_await ctx.io.remove_file(*pending))) co_return fail<void>(E::BadRequest);
  if (auto auth = person_auth_file(ctx.paths)) {
    if (!removed(co_await ctx.io.remove_file(*auth))) co_return fail<void>(E::BadRequest);
  }
  device_binding::forget_cached_device_key();
  device_binding::forget_device_actors();
  (void)device_binding::wipe_stored_device_key();
  if (auto account = ctx.paths.account_dir()) {
    bool sealed_wiped = co_await device_binding::wipe_pin_sealed_device_key(ctx.io, *account / "device-key.sealed");
    bool attempts_wiped = co_await device_binding::wipe_pin_sealed_device_key(ctx.io, *account / "device-key.attempts");
    if (!sealed_wiped || !attempts_wiped)
      log_event(LogLevel::Warn, kPersonAccountTarget,
                {{"message", "identity forgotten; the PIN-sealed device key could not be removed"},
                 {"stage", "device_key_pin_wipe"},
                 {"error_kind", "WipeFailed"}});
    (void)co_await ctx.io.remove_file(*account / std::string(kPersonIdentityCreatedFileName));
  }
  co_await forget_vault_tokens(ctx);
  co_return Result<void, E>{};
}

asio::awaitable<Result<PersonUnlockResult, E>> unlock_person(PersonContext& ctx, SecretBytes phrase) {
  using R = PersonUnlockResult;
  SecretBytes normalized = normalize_person_phrase(phrase.view());
  phrase.clear();
  const uint64_t g = ctx.state.person.generation();
  auto opened = co_await open_person_identity(ctx.paths, ctx.io, normalized.copy());
  if (!opened) co_return fail<R>(open_failure_kind(opened.error()));
  std::optional<Bytes> transition = opened->transition;
  if (!transition) {
    auto pending = co_await person_key_transition_pending(ctx.paths, ctx.io);
    if (!pending) co_return fail<R>(E::Transport);
    transition = std::move(*pending);
  }
  const PersonId person_id = derive_person_id(normalized.view());
  PersonIdentityResult ids = identity_result(person_id, opened->keypair);
  R result{ids.fingerprint_hex, ids.person_id_hex, ids.identity_code};

  // The profile key of the active vault, when its vault.meta reads.
  std::optional<ProfileKeys> profile;
  auto active_id = ctx.state.slots.active_id();
  std::optional<Path> root;
  if (auto base = ctx.paths.base_dir()) root = vault_root_in(*base, active_id);
  if (root) {
    if (auto meta_bytes = co_await ctx.io.read(*root / "vault.meta")) {
      if (auto meta = parse_vault_meta(*meta_bytes)) {
        auto profile_id = person_profile_id(person_id, meta->vault_id.span());
        auto derive = [p = normalized.copy(), profile_id, kdf = meta->kdf] {
          return derive_person_vault_profile_key(p.view(), profile_id, kdf);
        };
        auto key = co_await run_blocking(std::move(derive));
        if (key && *key) profile = ProfileKeys{std::move(**key), profile_id};
      }
    }
  }
  normalized.clear();
  // The record is refreshed from this unlock's own keys: the session may
  // hold another identity by then, after a lock or a second unlock.
  const PersonPublicKeys unlocked_keys = opened->keypair.public_keys();
  co_await write_person_vault_carrier(ctx, person_id, opened->keypair);
  if (!ctx.state.person.install(g, transition_text(transition), std::move(opened->keypair), person_id,
                                std::move(profile)))
    co_return fail<R>(E::Transport);
  if (root) {
    std::function<bool(SyncState&)> record_code = [&](SyncState& s) {
      if (s.own_identity_code == result.identity_code) return false;
      s.own_identity_code = result.identity_code;
      return true;
    };
    (void)co_await update_sync_state(ctx.io, *root, std::move(record_code));
    co_await publish_person_identity(ctx.paths, ctx.io, *root);
    // With no vault unlocked the claim stands down, and says so.
    co_await device_binding::claim_device_binding(ctx.paths, ctx.io, *root, ctx.state);
  }
  auto path = person_auth_file(ctx.paths);
  bool stored = path.has_value();
  if (path) {
    auto loaded = co_await load_person_auth(ctx.io, *path);
    if (!loaded) {
      stored = false;
    } else if (*loaded) {
      PersonAuth a = std::move(**loaded);
      PersonAuth fresh = record_for(result.person_id_hex, unlocked_keys);
      a.person_id_hex = fresh.person_id_hex;
      a.kem_ek_hex = fresh.kem_ek_hex;
      a.ed_pk_hex = fresh.ed_pk_hex;
      a.mldsa_vk_hex = fresh.mldsa_vk_hex;
      stored = static_cast<bool>(co_await write_person_auth(ctx.io, *path, a));
    }
  }
  if (!stored) {
    ctx.state.person.lock_if_generation(g + 1);
    co_return fail<R>(E::Transport);
  }
  co_return result;
}

// ---------------------------------------------------------------- discovery

Result<std::vector<std::pair<std::string, std::string>>, E> fetch_person_vault_rows(std::string_view endpoint_url,
                                                                                   std::string_view token) {
  auto t = build_sync_transport(endpoint_url);
  if (!t) return std::unexpected(E::Transport);
  return person_vaults_request(**t, token);
}

namespace {

// The local vault folders with a canonical version-7 name, ascending.
asio::awaitable<std::vector<VaultId>> local_vault_ids(PersonContext& ctx) {
  std::vector<VaultId> ids;
  auto base = ctx.paths.base_dir();
  if (!base) co_return ids;
  auto listed = co_await ctx.io.list_dir(*base / "vaults");
  if (!listed) co_return ids;
  for (const auto& e : *listed) {
    if (!e.is_dir) continue;
    auto id = parse_vault_id(std::optional<std::string_view>(e.name));
    if (!id || vault_id_to_string(*id) != e.name || (id->span()[6] >> 4) != 7) continue;
    ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end(), [](const VaultId& a, const VaultId& b) {
    return std::lexicographical_compare(a.span().begin(), a.span().end(), b.span().begin(), b.span().end());
  });
  co_return ids;
}

bool meta_holds(ByteView meta, const std::array<uint8_t, 16>& account) {
  return meta.size() >= 22 && std::equal(account.begin(), account.end(), meta.begin() + 6);
}

asio::awaitable<void> backfill_namespace(PersonContext& ctx, const Path& root, const std::array<uint8_t, 16>& account) {
  auto meta = co_await ctx.io.read(root / "vault.meta");
  if (!meta || !is_meta_v7_or_v8(*meta) || !meta_holds(*meta, account)) co_return;
  std::function<bool(SyncState&)> fill = [&](SyncState& s) {
    if (s.namespace_hex) return false;
    s.namespace_hex = hex_of(account);
    return true;
  };
  (void)co_await update_sync_state(ctx.io, root, std::move(fill));
}

asio::awaitable<std::optional<VaultId>> adopt_person_vault(PersonContext& ctx, const std::array<uint8_t, 16>& account) {
  auto endpoint = co_await configured_endpoint(ctx);
  if (!endpoint) co_return std::nullopt;
  const std::string account_text = hex_of(account);
  auto fetch = [url = endpoint->url, account_text]() -> Result<Bytes, E> {
    auto t = build_sync_transport(url);
    if (!t) return std::unexpected(E::Transport);
    return fetch_vault_meta_request(**t, account_text);
  };
  auto fetched = co_await run_blocking(std::move(fetch));
  if (!fetched || !*fetched) co_return std::nullopt;
  const Bytes& meta = **fetched;
  auto parsed = parse_vault_meta(meta);
  if (!parsed || parsed->vault_id.bytes != account || !is_meta_v7_or_v8(meta)) co_return std::nullopt;
  // A served record no unlock would accept leaves no folder behind.
  if (!kdf_params_in_range(parsed->kdf)) co_return std::nullopt;
  auto id = new_uuid_v7();
  if (!id) co_return std::nullopt;
  std::optional<VaultId> new_id = *id;
  auto root = co_await existing_vault_root(ctx.paths, ctx.io, new_id);
  if (!root) co_return std::nullopt;
  if (!co_await ctx.io.create_dir_all(*root)) co_return std::nullopt;
  if (!co_await ctx.io.write(*root / "vault.meta", meta, WriteOptions::replace())) {
    // Nothing of the vault is there yet: the empty folder goes again, so no
    // later listing takes it for a vault.
    (void)co_await ctx.io.remove_dir_all(*root);
    co_return std::nullopt;
  }
  std::function<bool(SyncState&)> name = [&](SyncState& s) {
    s.namespace_hex = account_text;
    return true;
  };
  // A failure here leaves the folder with its vault.meta for the next call,
  // whose backfill records the namespace.
  if (!co_await update_sync_state(ctx.io, *root, std::move(name))) co_return std::nullopt;
  co_return *id;
}

}  // namespace

asio::awaitable<Result<std::vector<PersonVaultEntry>, E>> list_person_vaults(PersonContext& ctx) {
  using R = std::vector<PersonVaultEntry>;
  auto path = person_auth_file(ctx.paths);
  if (!path) co_return fail<R>(E::Internal);
  auto loaded = co_await load_person_auth(ctx.io, *path);
  if (!loaded) co_return fail<R>(E::Internal);
  if (!*loaded || (*loaded)->token_hex.empty()) co_return fail<R>(E::PersonSessionRequired);
  const std::string token = (*loaded)->token_hex;
  auto endpoint = co_await configured_endpoint(ctx);
  if (!endpoint) co_return fail<R>(endpoint.error() == E::Internal ? E::Internal : E::NotConfigured);
  auto job = [url = endpoint->url, token] { return fetch_person_vault_rows(url, token); };
  auto rows = co_await run_blocking(std::move(job));
  if (!rows) co_return fail<R>(E::Internal);
  if (!*rows) co_return fail<R>(rows->error());
  R entries;
  entries.reserve((*rows)->size());
  size_t adoptions = 0;
  auto base = ctx.paths.base_dir();
  for (auto& [hash_text, role] : **rows) {
    PersonVaultEntry entry{hash_text, role, std::nullopt};
    auto account = parse_hex_16(hash_text);
    if (account) {
      std::optional<VaultId> match;
      std::vector<VaultId> local;
      if (base) local = co_await local_vault_ids(ctx);
      for (const auto& id : local) {
        auto meta = co_await ctx.io.read(vault_root_for_id(*base, id) / "vault.meta");
        if (meta && meta_holds(*meta, *account)) {
          match = id;
          break;
        }
      }
      if (match) {
        co_await backfill_namespace(ctx, vault_root_for_id(*base, *match), *account);
        entry.vault_id = vault_id_to_string(*match);
      } else if (role == "member") {
        // A vault the person holds through an invite opens with the member
        // key its acceptance installs, and only that installation makes its
        // folder: one brought here would be a vault this device cannot open.
      } else if (adoptions < kMaxAdoptionsPerListing) {
        ++adoptions;
        if (auto adopted = co_await adopt_person_vault(ctx, *account)) entry.vault_id = vault_id_to_string(*adopted);
      }
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

}  // namespace zuvo::sync
