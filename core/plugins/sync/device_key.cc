/*
 * Spells device-key errors as text for callers to report, and answers a key claim with the default
 * outcome, whose kind is NoHalves and whose halves are empty.
 */
#include "core/plugins/sync/device_key.h"

namespace zuvo::sync {

std::string_view device_key_error_name(DeviceKeyError e) noexcept {
  switch (e) {
    case DeviceKeyError::Unsupported: return "Unsupported";
    case DeviceKeyError::Backend: return "Backend";
    case DeviceKeyError::Corrupt: return "Corrupt";
    case DeviceKeyError::Csprng: return "Csprng";
  }
  // Reached only by a value outside the enum, which then reads as a backend failure.
  return "Backend";
}

void register_device_key_provider(std::unique_ptr<DeviceKeyProvider>) {}

ClaimOutcome claim_device_key() { return ClaimOutcome{}; }

}  // namespace zuvo::sync
