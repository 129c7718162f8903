// The machine-wide sync endpoint configuration, "sync-config.json" in the
// application's configuration folder:
//
//   {
//     "endpoint_url": "https://sync.example" | null,
//     "cert_pin_hex": "...",        only when present
//     "invite_code": "..."          only when present
//   }
//
// Two-space indentation, no final line feed. The reader takes the keys in
// any order, ignores others, and refuses a repeated key or a value that is
// neither a text nor null. No store ever writes a pin.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/vault_io.h"

namespace zuvo::sync {

inline constexpr std::string_view kSyncConfigFileName = "sync-config.json";

struct SyncEndpointConfig {
  std::optional<std::string> endpoint_url;
  std::optional<std::string> cert_pin_hex;
  std::optional<std::string> invite_code;
  bool operator==(const SyncEndpointConfig&) const = default;
};

struct SyncConfigError {
  enum class Kind : uint8_t { InvalidUrl, InsecureScheme, Io, Parse, Unreachable, TlsFailure };
  Kind kind;
  IoFailureKind io = IoFailureKind::Other;  // with Io
  bool operator==(const SyncConfigError&) const = default;
};
std::string_view sync_config_error_name(SyncConfigError::Kind k);
// {"kind":"InvalidUrl"}; {"kind":"Io","detail":{"io_error_kind":"NotFound"}}.
nlohmann::ordered_json sync_config_error_json(const SyncConfigError& e);

Path sync_config_file_in(const Path& dir);

std::string encode_sync_config_file(const SyncEndpointConfig& config);
struct SyncConfigDecodeError {
  bool operator==(const SyncConfigDecodeError&) const = default;
};
Result<SyncEndpointConfig, SyncConfigDecodeError> decode_sync_config(ByteView bytes);

bool is_https_url(std::string_view url);
std::optional<std::string> carry_over_if_same_endpoint(const std::optional<std::string>& given,
                                                       const std::optional<std::string>& stored_url,
                                                       std::string_view new_url,
                                                       const std::optional<std::string>& stored_value);

// The configuration folder created when missing; the file's full path.
asio::awaitable<Result<Path, SyncConfigError>> sync_config_path(const VaultPathProvider& provider, VaultIo& io);
// No file gives the empty configuration.
asio::awaitable<Result<SyncEndpointConfig, SyncConfigError>> load_sync_config(VaultIo& io, Path path);
asio::awaitable<Result<void, SyncConfigError>> write_sync_config(VaultIo& io, Path path, SyncEndpointConfig config);

// {"fingerprint":null,"pin_source":"platform_trust_store"|null}
struct EndpointPinView {
  bool platform_trust_store = false;
};
nlohmann::ordered_json endpoint_pin_json(const EndpointPinView& view);

asio::awaitable<Result<EndpointPinView, SyncConfigError>> store_sync_endpoint(const VaultPathProvider& provider,
                                                                              VaultIo& io,
                                                                              std::optional<std::string> url,
                                                                              std::optional<std::string> invite_code);
struct EndpointView {
  std::optional<std::string> endpoint_url;
  std::optional<std::string> cert_pin_hex;
  std::optional<std::string> pin_source;  // "fingerprint" or "platform_trust_store"
  std::optional<std::string> invite_code;
};
// {"endpoint_url","cert_pin_hex","pin_source","invite_code"}, nulls kept.
nlohmann::ordered_json endpoint_view_json(const EndpointView& v);

// {"endpoint_url","cert_pin_hex":null,"pin_source","invite_code"}
asio::awaitable<Result<nlohmann::ordered_json, SyncConfigError>> read_sync_endpoint(const VaultPathProvider& provider,
                                                                            VaultIo& io);

}  // namespace zuvo::sync
