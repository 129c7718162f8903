// This device's signing key (Ed25519 + ML-DSA-65), kept by a device-key
// provider that the host installs once, and the claim that creates the key
// and proves the store gives it back unchanged.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol/ml_dsa.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::sync {

inline constexpr size_t kDeviceKeySeedSize = 96;
using DeviceKeySeed = SecretArray<kDeviceKeySeedSize>;

// The seeds are wiped when the key is dropped; the public keys are not secret.
struct DeviceSigningKey {
  std::array<uint8_t, 32> ed25519_public_key{};
  std::array<uint8_t, kMlDsaPublicKeySize> ml_dsa_verifying_key{};
  SecretArray<32> ed25519_seed;
  SecretArray<32> ml_dsa_seed;
};

enum class DeviceKeyError : uint8_t { Unsupported, Backend, Corrupt, Csprng };
std::string_view device_key_error_name(DeviceKeyError e) noexcept;

class DeviceKeyProvider {
 public:
  virtual ~DeviceKeyProvider() = default;
  virtual Result<std::optional<DeviceSigningKey>, DeviceKeyError> read() = 0;
  virtual Result<void, DeviceKeyError> store(const DeviceSigningKey& key) = 0;
  virtual bool wipe() = 0;
};

// Installs the process-wide provider once; a second one is dropped (warned).
void register_device_key_provider(std::unique_ptr<DeviceKeyProvider> provider);

// The public halves of the key the store was shown to hold.
struct DevicePublicHalves {
  std::array<uint8_t, 32> ed25519_public_key{};
  std::array<uint8_t, kMlDsaPublicKeySize> ml_dsa_verifying_key{};
};

struct ClaimOutcome {
  enum class Kind : uint8_t { Claimed, LeftUntouched, NoHalves } kind = Kind::NoHalves;
  std::optional<DevicePublicHalves> halves;  // set for Claimed only
};

ClaimOutcome claim_device_key();

}  // namespace zuvo::sync
