// "ai-endpoint.json": the machine-wide address of a model server on this
// machine and the model its requests name. Only loopback hosts are ever
// accepted; the file is written whole through a temporary so a torn write
// never leaves a half file behind.
//
// File form: {"url": ..., "model": ...} pretty-printed with two spaces, url
// first, no line break after the closing brace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "format/vault_io.h"
#include "protocol/result.h"

namespace zuvo::inference {

inline constexpr std::string_view kEndpointFileName = "ai-endpoint.json";

struct AiEndpoint {
  std::string url;  // trimmed
  std::string host;
  uint16_t port = 0;
  std::string model;  // trimmed; may be empty
  bool operator==(const AiEndpoint&) const = default;
};

enum class EndpointRejection : uint8_t { Malformed, UnsupportedScheme, NotLoopback };
std::string_view rejection_name(EndpointRejection r);

enum class AiEndpointErrorKind : uint8_t { Io, Parse, Rejected };
struct AiEndpointError {
  AiEndpointErrorKind kind = AiEndpointErrorKind::Parse;
  IoFailureKind io = IoFailureKind::Other;                          // Io
  EndpointRejection rejection = EndpointRejection::Malformed;       // Rejected
  bool operator==(const AiEndpointError&) const = default;
};
// {"kind":"Io","detail":{"io_error_kind":..}}, {"kind":"Parse"},
// {"kind":"Rejected","detail":{"reason":..}}.
nlohmann::ordered_json endpoint_error_json(const AiEndpointError& e);

// "localhost", "127.0.0.1" or "::1", byte for byte.
bool is_loopback_host(std::string_view host);

struct ValidatedEndpointUrl {
  std::string url;
  std::string host;
  uint16_t port = 0;
};
Result<ValidatedEndpointUrl, EndpointRejection> validate_ai_endpoint_url(std::string_view url);

// None: no file, or a blank url.
Result<std::optional<AiEndpoint>, AiEndpointError> read_ai_endpoint_config(const std::filesystem::path& path);
// `url` already trimmed; the model is trimmed here.
Result<AiEndpoint, AiEndpointError> write_ai_endpoint_config(const std::filesystem::path& path, std::string_view url,
                                                             std::string_view model);

}  // namespace zuvo::inference
