// The account's devices as the sync server keeps them, and the four
// authenticated requests about them: list, approve, revoke, account status.
// All blocking; run them on the blocking-task runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/plugins/sync/transport/transport.h"
#include "protocol/result.h"

namespace zuvo::sync {

struct DeviceEntry {
  std::string device_id_hex;
  bool approved = false;
  bool retired = false;
  bool is_current = false;
  bool operator==(const DeviceEntry&) const = default;
};
nlohmann::ordered_json device_entry_json(const DeviceEntry& e);

struct AccountStatusView {
  uint64_t stored_bytes = 0;
  uint64_t device_count = 0;
  bool frozen = false;
  uint64_t quota_bytes = 0;
  uint64_t max_devices = 0;
  bool person = false;
  uint64_t vault_count = 0;
};
nlohmann::ordered_json account_status_json(const AccountStatusView& s);

struct DeviceRequestError {
  enum class Kind : uint8_t { Transport, Unauthenticated, NotFound, BadResponse };
  Kind kind = Kind::BadResponse;
  TransportError transport = TransportError::Network;
};

// Sorted by device_id_hex, byte by byte, stably.
Result<std::vector<DeviceEntry>, DeviceRequestError> list_devices(SyncTransport& transport, std::string_view bearer);
Result<void, DeviceRequestError> approve_device(SyncTransport& transport, std::string_view bearer,
                                                std::span<const uint8_t, 16> device_id);
Result<void, DeviceRequestError> revoke_device(SyncTransport& transport, std::string_view bearer,
                                               std::span<const uint8_t, 16> device_id);
// None on any failure.
std::optional<AccountStatusView> fetch_account_status(SyncTransport& transport, std::string_view bearer);

std::optional<std::vector<DeviceEntry>> parse_devices_resp(std::string_view body);

}  // namespace zuvo::sync
