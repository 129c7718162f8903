// This device's signing key, its provider and the claim that creates it.
#include "core/plugins/device_binding/device_key.h"

#include <mutex>

#include <sodium.h>

#include <atomic>
#include <cstring>

#include "core/hooks.h"
#include "core/log.h"

namespace zuvo::device_binding {
namespace {

// Manages one device signing key across a provider that the host installs, a process-wide cache,
// and a 96-byte seed form that expands back into the full key. claim_device_key ties these
// together: it takes a key from the cache, the store or fresh random seeds, reads the store again,
// and fills the cache only when the public halves agree. The provider pointer is atomic, and the
// cache's two parts change under one mutex. A provider has to be registered before the first
// claim, which otherwise yields no halves.
constexpr std::string_view kTarget = "zuvo_core::plugins::sync::device_identity";
constexpr std::string_view kClaimStage = "device_binding_claim";

// Owned by the cell for the life of the process once set.
std::atomic<DeviceKeyProvider*> g_provider{nullptr};

// The acquire pairs with the release in register_device_key_provider, so a thread that sees the
// pointer also sees the finished provider.
DeviceKeyProvider* installed_provider() { return g_provider.load(std::memory_order_acquire); }

// Both halves have to match; a key that shares only one of them counts as different. The seeds are
// not compared, since each public half is derived from its seed.
bool same_public_halves(const DeviceSigningKey& a, const DeviceSigningKey& b) {
  return a.ed25519_public_key == b.ed25519_public_key && a.ml_dsa_verifying_key == b.ml_dsa_verifying_key;
}

}  // namespace

DeviceSigningKey DeviceSigningKey::copy() const {
  // Aggregate initialisation goes by position and the two seeds have the same type: swapping them
  // would compile and give a key whose seeds do not fit its public halves.
  return DeviceSigningKey{ed25519_public_key, ml_dsa_verifying_key, ed25519_seed.copy(), ml_dsa_seed.copy()};
}

std::string_view device_key_error_name(DeviceKeyError e) noexcept {
  switch (e) {
    case DeviceKeyError::Unsupported: return "Unsupported";
    case DeviceKeyError::Backend: return "Backend";
    case DeviceKeyError::Corrupt: return "Corrupt";
    case DeviceKeyError::Csprng: return "Csprng";
  }
  return "Backend";
}

// Deterministic: the same two seeds give the same public halves, which is what lets the stored
// form leave out the ML-DSA verifying key.
DeviceSigningKey expand_key_material(std::span<const uint8_t, 32> ed25519_seed,
                                     std::span<const uint8_t, 32> ml_dsa_seed) {
  DeviceSigningKey key;
  {
    // libsodium writes the expanded secret key as well; only the seed is kept, so this copy ends
    // with the block.
    SecretArray<crypto_sign_SECRETKEYBYTES> ed_secret;
    crypto_sign_seed_keypair(key.ed25519_public_key.data(), ed_secret.data(), ed25519_seed.data());
  }
  {
    const MlDsaKeyPair dsa = ml_dsa_65_keygen(ml_dsa_seed);  // the secret half wipes itself
    key.ml_dsa_verifying_key = dsa.public_key;
  }
  key.ed25519_seed = SecretArray<32>(ed25519_seed);
  key.ml_dsa_seed = SecretArray<32>(ml_dsa_seed);
  return key;
}

Result<DeviceSigningKey, DeviceKeyError> expand_device_key_seed(const DeviceKeySeed& seed) {
  const uint8_t* s = seed.data();
  DeviceSigningKey key = expand_key_material(std::span<const uint8_t, 32>(s + kDeviceKeySeedEd25519Offset, 32),
                                             std::span<const uint8_t, 32>(s + kDeviceKeySeedMlDsaOffset, 32));
  // Bytes 32 to 63 must equal the public key just derived from bytes 0 to 31, so a change in
  // either field is caught here instead of giving a different key.
  if (!ct_equal(key.ed25519_public_key, ByteView(s + kDeviceKeySeedPublicKeyOffset, 32)))
    return std::unexpected(DeviceKeyError::Corrupt);  // `key` wipes its seeds
  return key;
}

DeviceKeySeed encode_device_key_seed(const DeviceSigningKey& key) {
  DeviceKeySeed seed;
  std::memcpy(seed.data() + kDeviceKeySeedEd25519Offset, key.ed25519_seed.data(), 32);
  std::memcpy(seed.data() + kDeviceKeySeedPublicKeyOffset, key.ed25519_public_key.data(), 32);
  std::memcpy(seed.data() + kDeviceKeySeedMlDsaOffset, key.ml_dsa_seed.data(), 32);
  return seed;
}

Result<DeviceSigningKey, DeviceKeyError> expand_device_key(ByteView bytes) {
  // Has to come before the span below: building a span of fixed extent 96 from, say, 95 bytes is
  // undefined behaviour.
  if (bytes.size() != kDeviceKeySeedSize) return std::unexpected(DeviceKeyError::Corrupt);
  const DeviceKeySeed seed(std::span<const uint8_t, kDeviceKeySeedSize>(bytes.data(), kDeviceKeySeedSize));
  return expand_device_key_seed(seed);
}

Result<DeviceSigningKey, DeviceKeyError> generate_device_key() {
  SecretArray<32> ed25519_seed;
  SecretArray<32> ml_dsa_seed;
  if (!secure_random(ed25519_seed.span())) return std::unexpected(DeviceKeyError::Csprng);
  if (!secure_random(ml_dsa_seed.span())) return std::unexpected(DeviceKeyError::Csprng);
  return expand_key_material(ed25519_seed.span(), ml_dsa_seed.span());
}

void register_device_key_provider(std::unique_ptr<DeviceKeyProvider> provider) {
  if (!provider) return;
  DeviceKeyProvider* expected = nullptr;
  if (g_provider.compare_exchange_strong(expected, provider.get(), std::memory_order_acq_rel)) {
    // Ownership passes to the cell only once the exchange has succeeded. On a refusal the
    // unique_ptr still owns the newcomer and destroys it on return.
    provider.release();
    return;
  }
  log_event(LogLevel::Warn, kTarget,
            {{"message",
              "a second device-key provider was refused; two stores would hold two different device keys and un-bind "
              "this device on every cycle"},
             {"stage", "device_identity"},
             {"event", "host_provider_already_installed"}});
}

namespace {
// The key a claim showed the store to hold. Its seeds sit in the core's
// process-wide slot, which the lock clears (clear_cached_secret); the public
// halves, not secret, are kept here beside them. This mutex keeps the two
// in step.
std::mutex g_cache_mutex;
struct PublicKeys {
  std::array<uint8_t, 32> ed25519{};
  std::array<uint8_t, kMlDsaPublicKeySize> ml_dsa{};
};
std::optional<PublicKeys> g_cached_public;

void cache_key(const DeviceSigningKey& key) {
  // One lock over both writes: otherwise a reader could pair the new public halves with the
  // previous key's seeds.
  std::lock_guard lock(g_cache_mutex);
  g_cached_public = PublicKeys{key.ed25519_public_key, key.ml_dsa_verifying_key};
  DeviceSigningSeed seeds;
  // Bytes 0 to 31 hold the Ed25519 seed and 32 to 63 the ML-DSA seed; cached_device_key splits
  // them in the same order.
  std::memcpy(seeds.data(), key.ed25519_seed.data(), 32);
  std::memcpy(seeds.data() + 32, key.ml_dsa_seed.data(), 32);
  cache_device_signing_key(std::move(seeds));
}
}  // namespace

void reset_device_key_provider_for_testing() {
  // The provider is destroyed here, so no other thread may still be inside a call to it. With none
  // installed this deletes null, which does nothing.
  delete g_provider.exchange(nullptr, std::memory_order_acq_rel);
  forget_cached_device_key();
}

std::optional<DeviceSigningKey> cached_device_key() {
  std::lock_guard lock(g_cache_mutex);
  if (!g_cached_public) return std::nullopt;
  auto seeds = cached_device_signing_key();
  // The seed slot can be cleared on its own, while the public halves stay set; half a key counts
  // as none.
  if (!seeds) return std::nullopt;
  DeviceSigningKey key;
  key.ed25519_public_key = g_cached_public->ed25519;
  key.ml_dsa_verifying_key = g_cached_public->ml_dsa;
  key.ed25519_seed = SecretArray<32>(seeds->span().first<32>());
  key.ml_dsa_seed = SecretArray<32>(seeds->span().last<32>());
  return key;
}

void forget_cached_device_key() {
  std::lock_guard lock(g_cache_mutex);
  g_cached_public.reset();
  clear_cached_secret();
}

bool wipe_stored_device_key() {
  DeviceKeyProvider* provider = installed_provider();
  // Touches the store only; a cached key stays until it is forgotten or cleared separately.
  return provider && provider->wipe();
}

Result<DeviceSigningKey, DeviceKeyError> get_or_create_device_key() {
  if (auto cached = cached_device_key()) return std::move(*cached);
  DeviceKeyProvider* provider = installed_provider();
  if (!provider) return std::unexpected(DeviceKeyError::Unsupported);
  auto stored = provider->read();
  // A failed read must not lead on to a new key: the store may hold one that is only out of reach
  // for now, and storing over it would change this device's key.
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  auto fresh = generate_device_key();
  if (!fresh) return std::unexpected(DeviceKeyError::Csprng);
  // Stored before it is returned, so no caller gets a new key that the store refused.
  if (auto put = provider->store(*fresh); !put) return std::unexpected(put.error());  // `fresh` wipes itself
  return fresh;
}

std::string_view device_key_at_rest_name(DeviceKeyAtRest::Kind kind) noexcept {
  switch (kind) {
    case DeviceKeyAtRest::Kind::Present: return "present";
    case DeviceKeyAtRest::Kind::Absent: return "absent";
    case DeviceKeyAtRest::Kind::Unreadable: return "unreadable";
  }
  return "unreadable";
}

DeviceKeyAtRest device_key_or_fallback(Result<std::optional<DeviceSigningKey>, DeviceKeyError> read,
                                       std::string_view site) {
  if (read) {
    if (!*read) return DeviceKeyAtRest{DeviceKeyAtRest::Kind::Absent, std::nullopt};
    return DeviceKeyAtRest{DeviceKeyAtRest::Kind::Present, std::move(*read)};
  }
  // Where no key store is supported no key can be at rest, so this error is sorted as an absence
  // and not as a failed read.
  if (read.error() == DeviceKeyError::Unsupported) return DeviceKeyAtRest{DeviceKeyAtRest::Kind::Absent, std::nullopt};
  log_event(LogLevel::Warn, kTarget,
            {{"message",
              "a device key exists on this platform but could not be read; this device signs with the person key "
              "until it can"},
             {"stage", "sync_authority"},
             {"event", "device_key_unreadable"},
             {"site", site},
             {"reason", device_key_error_name(read.error())}});
  return DeviceKeyAtRest{DeviceKeyAtRest::Kind::Unreadable, std::nullopt};
}

DeviceKeyAtRest device_key_from_store(std::string_view site) {
  DeviceKeyProvider* provider = installed_provider();
  // A missing provider is turned into Unsupported, so it takes the same silent path to Absent.
  Result<std::optional<DeviceSigningKey>, DeviceKeyError> read =
      provider ? provider->read() : std::unexpected(DeviceKeyError::Unsupported);
  return device_key_or_fallback(std::move(read), site);
}

DeviceKeyAtRest read_device_key_at_rest(std::string_view site) {
  DeviceKeyAtRest at_rest = device_key_from_store(site);
  log_event(LogLevel::Info, kTarget,
            {{"message", "the device key store was read"},
             {"stage", "sync_authority"},
             {"event", "device_key_at_rest"},
             {"site", site},
             {"result", device_key_at_rest_name(at_rest.kind)}});
  return at_rest;
}

DeviceKeyClaim claim_device_key() {
  auto key = get_or_create_device_key();
  if (!key) {
    log_event(LogLevel::Warn, kTarget,
              {{"message", "the device key could not be written; the row will publish no halves"},
               {"stage", kClaimStage},
               {"event", "device_key_write_failed"},
               {"reason", device_key_error_name(key.error())}});
    // Not the same as LeftUntouched: going by the messages here, NoHalves still leads to a row,
    // only without halves, while LeftUntouched keeps the binding as it is.
    return DeviceKeyClaim{DeviceKeyClaim::Kind::NoHalves, std::nullopt};
  }
  // Asks the store even when the key came from the cache, since the claim is about what is at rest
  // now.
  DeviceKeyAtRest back = read_device_key_at_rest(kClaimStage);
  switch (back.kind) {
    case DeviceKeyAtRest::Kind::Absent:
      log_event(LogLevel::Error, kTarget,
                {{"message",
                  "the device key was written but cannot be read back; the binding is left untouched. This is the "
                  "state that makes sync ask for the identity phrase after every lock; it is reported as a missing "
                  "signing authority, not repaired by a write here"},
                 {"stage", kClaimStage},
                 {"event", "device_key_read_back_missing"}});
      return DeviceKeyClaim{DeviceKeyClaim::Kind::LeftUntouched, std::nullopt};
    case DeviceKeyAtRest::Kind::Unreadable:
      log_event(LogLevel::Warn, kTarget,
                {{"message",
                  "the device key store refused the read-back; the binding is left untouched, because a refusal is "
                  "not an absence"},
                 {"stage", kClaimStage},
                 {"event", "claim_deferred"},
                 {"reason", "key_store_unreadable"}});
      return DeviceKeyClaim{DeviceKeyClaim::Kind::LeftUntouched, std::nullopt};
    case DeviceKeyAtRest::Kind::Present:
      break;
  }
  // Only Present gets past the switch, so back.key is set. If the cache gave key A while the store
  // holds key B, the claim ends here and neither is published.
  if (!same_public_halves(*key, *back.key)) {
    log_event(LogLevel::Error, kTarget,
              {{"message",
                "the device key store returned a DIFFERENT key than the one just written; the binding is left "
                "untouched, because neither half can be shown to be the one at rest"},
               {"stage", kClaimStage},
               {"event", "device_key_read_back_mismatch"}});
    return DeviceKeyClaim{DeviceKeyClaim::Kind::LeftUntouched, std::nullopt};
  }
  // The one call that fills the cache, made only after the read-back matched. A key fresh from
  // get_or_create_device_key stays uncached until then.
  cache_key(*back.key);
  return DeviceKeyClaim{DeviceKeyClaim::Kind::Claimed, DevicePublicHalves{key->ed25519_public_key, key->ml_dsa_verifying_key}};
}

void trace_device_key_keychain(std::string_view op, std::string_view result) {
  log_event(LogLevel::Info, kTarget,
            {{"message", "device-key keychain operation"},
             {"stage", "device_key_keychain"},
             {"op", op},
             {"result", result}});
}

asio::awaitable<bool> wipe_pin_sealed_device_key(VaultIo& io, Path path) {
  auto present = co_await io.exists(path);
  // A failed check is not a missing file: the sealed copy may still be there, so the answer is
  // false.
  if (!present) co_return false;
  if (!*present) co_return true;
  auto removed = co_await io.remove_file(path);
  co_return removed.has_value();
}

}  // namespace zuvo::device_binding
