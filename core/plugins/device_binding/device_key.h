// This device's signing key (Ed25519 + ML-DSA-65), kept by a device-key
// provider that the host installs once, and the claim that creates the key
// and proves the store gives it back unchanged.
//
// At rest the key is its 96-byte seed:
//
//   Ed25519 seed (32) | Ed25519 public key (32) | ML-DSA-65 seed (32)
//
// The verifying key is derived again on every expansion; the middle 32
// bytes must be the public key of the first 32 or the seed is Corrupt.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/vault_io.h"
#include "protocol/ml_dsa.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::device_binding {

inline constexpr size_t kDeviceKeySeedSize = 96;
inline constexpr size_t kDeviceKeySeedEd25519Offset = 0;
inline constexpr size_t kDeviceKeySeedPublicKeyOffset = 32;
inline constexpr size_t kDeviceKeySeedMlDsaOffset = 64;
using DeviceKeySeed = SecretArray<kDeviceKeySeedSize>;

// The seeds are wiped when the key is dropped; the public keys are not secret.
struct DeviceSigningKey {
  std::array<uint8_t, 32> ed25519_public_key{};
  std::array<uint8_t, kMlDsaPublicKeySize> ml_dsa_verifying_key{};
  SecretArray<32> ed25519_seed;
  SecretArray<32> ml_dsa_seed;

  DeviceSigningKey copy() const;
};

enum class DeviceKeyError : uint8_t { Unsupported, Backend, Corrupt, Csprng };
std::string_view device_key_error_name(DeviceKeyError e) noexcept;

class DeviceKeyProvider {
 public:
  virtual ~DeviceKeyProvider() = default;
  // None: no usable key on this device.
  virtual Result<std::optional<DeviceSigningKey>, DeviceKeyError> read() = 0;
  virtual Result<void, DeviceKeyError> store(const DeviceSigningKey& key) = 0;
  // Removes the stored key; true when it was removed.
  virtual bool wipe() = 0;
};

// Derives both public keys from the two seeds.
DeviceSigningKey expand_key_material(std::span<const uint8_t, 32> ed25519_seed,
                                     std::span<const uint8_t, 32> ml_dsa_seed);
// Corrupt when the stored public key is not the one of the Ed25519 seed.
Result<DeviceSigningKey, DeviceKeyError> expand_device_key_seed(const DeviceKeySeed& seed);
// The 96 bytes that expand_device_key_seed reads back into `key`.
DeviceKeySeed encode_device_key_seed(const DeviceSigningKey& key);
// Any length but 96 is Corrupt without further work.
Result<DeviceSigningKey, DeviceKeyError> expand_device_key(ByteView bytes);
// Two fresh 32-byte seeds from the OS random source; Csprng when it fails.
Result<DeviceSigningKey, DeviceKeyError> generate_device_key();

// Installs the process-wide provider once; a second one is dropped (warned).
void register_device_key_provider(std::unique_ptr<DeviceKeyProvider> provider);
// Empties the provider cell. Tests only: nothing else may ever replace it.
void reset_device_key_provider_for_testing();

// The key held by the in-process cache: the one the last successful claim
// read back from the store; none before any claim.
std::optional<DeviceSigningKey> cached_device_key();
// Drops the cached key (the person lock that forgets the identity).
void forget_cached_device_key();
// Has the installed provider remove the stored key; false without one.
bool wipe_stored_device_key();

// The cached key, else the stored one, else a new key that is stored first.
// Never writes the cache.
Result<DeviceSigningKey, DeviceKeyError> get_or_create_device_key();

struct DeviceKeyAtRest {
  enum class Kind : uint8_t { Present, Absent, Unreadable } kind = Kind::Absent;
  std::optional<DeviceSigningKey> key;  // set for Present only
};
std::string_view device_key_at_rest_name(DeviceKeyAtRest::Kind kind) noexcept;

// Sorts a provider read: Unsupported counts as Absent (silently); Backend,
// Corrupt and Csprng are Unreadable (warned), and the caller signs with the
// person key.
DeviceKeyAtRest device_key_or_fallback(Result<std::optional<DeviceSigningKey>, DeviceKeyError> read,
                                       std::string_view site);
// Reads the installed provider (none installed: Absent); only the fallback's
// own warning is logged.
DeviceKeyAtRest device_key_from_store(std::string_view site);
// The same, and logs the result.
DeviceKeyAtRest read_device_key_at_rest(std::string_view site);

// The public halves of the key the store was shown to hold.
struct DevicePublicHalves {
  std::array<uint8_t, 32> ed25519_public_key{};
  std::array<uint8_t, kMlDsaPublicKeySize> ml_dsa_verifying_key{};
};

struct DeviceKeyClaim {
  enum class Kind : uint8_t { Claimed, LeftUntouched, NoHalves } kind = Kind::NoHalves;
  std::optional<DevicePublicHalves> halves;  // set for Claimed only
};

// Obtains (or creates and stores) the key and reads it back; Claimed only
// when the store gives back the same public halves. Never deletes or
// rewrites a stored key.
DeviceKeyClaim claim_device_key();

// The info event of one keychain operation of a store: op "store" or
// "delete", result "ok" or "refused".
void trace_device_key_keychain(std::string_view op, std::string_view result);

// Removes the PIN-sealed copy of the key; a missing file is success.
asio::awaitable<bool> wipe_pin_sealed_device_key(VaultIo& io, Path path);

}  // namespace zuvo::device_binding
