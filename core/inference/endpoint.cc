/*
 * Loads and saves the address of a local model server as a small JSON file, and turns each failure
 * into one AiEndpointError that can itself be rendered as JSON. Reading goes from the file's bytes
 * through a UTF-8 check, a parse and trimming to the url check. Writing checks the url first, then
 * builds the text, creates the folder and writes the file. Both directions share
 * validate_ai_endpoint_url, so a host that is not loopback is refused whether it comes from disk
 * or from a caller.
 */
#include "core/inference/endpoint.h"

#include <cerrno>
#include <system_error>

#include "core/inference/state.h"
#include "core/net/endpoint_url.h"
#include "core/vault_io.h"
#include "protocol/json_reader.h"
#include "protocol/utf8.h"

namespace zuvo::inference {

namespace {

// Fields that do not belong to the kind get a fixed value, since the defaulted operator== compares
// them too.
AiEndpointError io_failure(IoFailureKind kind) { return AiEndpointError{AiEndpointErrorKind::Io, kind, {}}; }
AiEndpointError parse_failure() { return AiEndpointError{AiEndpointErrorKind::Parse, {}, {}}; }
AiEndpointError rejected(EndpointRejection r) { return AiEndpointError{AiEndpointErrorKind::Rejected, {}, r}; }

constexpr JsonReadOptions kEndpointJson{.max_depth = 127};

struct Config {
  std::string url, model;
};

Result<Config, JsonReadError> parse_config(std::string_view text) {
  JsonReader r(text, kEndpointJson);
  Config c;
  // Kept apart from the values because an empty string is a legal value: a second "url" is a
  // duplicate even when the first was "".
  bool seen_url = false, seen_model = false;
  TRY_VOID(r.begin_object());
  for (;;) {
    auto key = TRY(r.next_member());
    if (!key) break;
    if (*key == "url" || *key == "model") {
      bool& seen = *key == "url" ? seen_url : seen_model;
      if (seen) return std::unexpected(r.error(JsonReadErrorKind::DuplicateField, "duplicate field"));
      seen = true;
      (*key == "url" ? c.url : c.model) = TRY(r.read_string());
    } else {
      // Unknown members are allowed, but their values must still be read past to reach the next
      // key.
      TRY_VOID(r.skip_value());
    }
  }
  if (!r.at_end()) return std::unexpected(r.error(JsonReadErrorKind::Syntax, "trailing characters"));
  // A missing url or model is no error at this point; it stays an empty string and the caller
  // decides what that means.
  return c;
}

}  // namespace

std::string_view rejection_name(EndpointRejection r) {
  switch (r) {
    case EndpointRejection::Malformed: return "malformed";
    case EndpointRejection::UnsupportedScheme: return "unsupported_scheme";
    case EndpointRejection::NotLoopback: return "not_loopback";
  }
  return "malformed";
}

nlohmann::ordered_json endpoint_error_json(const AiEndpointError& e) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (e.kind) {
    case AiEndpointErrorKind::Io:
      out["kind"] = "Io";
      out["detail"] = {{"io_error_kind", std::string(io_failure_kind_name(e.io))}};
      break;
    case AiEndpointErrorKind::Parse: out["kind"] = "Parse"; break;
    case AiEndpointErrorKind::Rejected:
      out["kind"] = "Rejected";
      out["detail"] = {{"reason", std::string(rejection_name(e.rejection))}};
      break;
  }
  return out;
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

Result<ValidatedEndpointUrl, EndpointRejection> validate_ai_endpoint_url(std::string_view url) {
  auto checked = net::validate_endpoint_url(url);
  if (!checked) {
    if (checked.error() == net::EndpointUrlError::InsecureScheme)
      return std::unexpected(EndpointRejection::NotLoopback);
    if (url.starts_with("http://") || url.starts_with("https://"))
      return std::unexpected(EndpointRejection::Malformed);
    return std::unexpected(EndpointRejection::UnsupportedScheme);
  }
  auto split = net::parse_endpoint_url(url);
  if (!split) return std::unexpected(EndpointRejection::Malformed);
  // A url can pass the general check and still name another machine, so the host is compared
  // separately.
  if (!is_loopback_host(split->host)) return std::unexpected(EndpointRejection::NotLoopback);
  return ValidatedEndpointUrl{std::string(url), split->host, split->port};
}

Result<std::optional<AiEndpoint>, AiEndpointError> read_ai_endpoint_config(const std::filesystem::path& path) {
  auto bytes = fs_sync::read_file(path);
  if (!bytes) {
    // A missing file is the normal unconfigured state; other read failures are reported as errors.
    if (bytes.error().os_code == ENOENT) return std::optional<AiEndpoint>{};
    return std::unexpected(io_failure(classify_io_error(bytes.error())));
  }
  std::string text(bytes->begin(), bytes->end());
  // Bytes that are not UTF-8 count as an Io failure of kind Other, not as Parse, and never reach
  // the JSON reader.
  if (!is_valid_utf8(text)) return std::unexpected(io_failure(IoFailureKind::Other));
  auto config = parse_config(text);
  if (!config) return std::unexpected(parse_failure());
  std::string url(trim_blank(config->url));
  if (url.empty()) return std::optional<AiEndpoint>{};
  auto valid = validate_ai_endpoint_url(url);
  if (!valid) return std::unexpected(rejected(valid.error()));
  return std::optional<AiEndpoint>(AiEndpoint{url, valid->host, valid->port, std::string(trim_blank(config->model))});
}

Result<AiEndpoint, AiEndpointError> write_ai_endpoint_config(const std::filesystem::path& path, std::string_view url,
                                                             std::string_view model) {
  // Checked before the disk is touched, so a rejected url leaves the folder and any existing file
  // as they were.
  auto valid = validate_ai_endpoint_url(url);
  if (!valid) return std::unexpected(rejected(valid.error()));
  std::string trimmed(trim_blank(model));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["url"] = std::string(url);
  doc["model"] = trimmed;
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8, which a caller's model name could be; it is
    // caught here so that callers see only a Result.
    text = doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(parse_failure());
  }
  // A bare file name has no parent to create. A folder that already exists is not an error for
  // create_directories.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_failure(classify_io_error(io_error_from_errno(ec.value(), "mkdir"))));
  }
  auto written = write_file_atomic(path, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true);
  if (!written) return std::unexpected(io_failure(classify_io_error(written.error())));
  return AiEndpoint{std::string(url), valid->host, valid->port, trimmed};
}

}  // namespace zuvo::inference
