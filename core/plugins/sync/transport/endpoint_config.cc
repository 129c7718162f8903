// Validation, file form and store of the sync endpoint configuration.
#include "core/plugins/sync/transport/endpoint_config.h"


#include "core/co_try.h"
#include "core/net/endpoint_url.h"
#include "core/singleton.h"
#include "protocol/json_reader.h"

namespace zuvo::sync {

// Turns the sync endpoint settings into file text and JSON answers, and back from file bytes.
// Storing and reading both resolve the file path first, which creates the folder, then load the
// stored settings and report any failure as a SyncConfigError. A store checks the new URL before
// it touches the file, writes the whole configuration anew, and answers with a view derived from
// the URL's scheme. Nothing is cached between calls, so the file is the only shared state.
std::string_view sync_config_error_name(SyncConfigError::Kind k) {
  using K = SyncConfigError::Kind;
  switch (k) {
    case K::InvalidUrl: return "InvalidUrl";
    case K::InsecureScheme: return "InsecureScheme";
    case K::Io: return "Io";
    case K::Parse: return "Parse";
    case K::Unreachable: return "Unreachable";
    case K::TlsFailure: return "TlsFailure";
  }
  return "Parse";
}

nlohmann::ordered_json sync_config_error_json(const SyncConfigError& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = sync_config_error_name(e.kind);
  // Only Io carries a detail; for the other kinds the io field just holds its default and is left
  // out.
  if (e.kind == SyncConfigError::Kind::Io) j["detail"] = {{"io_error_kind", io_failure_kind_name(e.io)}};
  return j;
}

Path sync_config_file_in(const Path& dir) { return dir / kSyncConfigFileName; }

// The text is put together by hand to fix the key order and spacing, while dump() does the quoting
// and escaping. An unset URL is still written as null, the other two keys are left out when unset,
// so an empty configuration becomes an object with the single member "endpoint_url": null.
std::string encode_sync_config_file(const SyncEndpointConfig& c) {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v).dump() : std::string("null"); };
  std::string out = "{\n  \"endpoint_url\": " + text(c.endpoint_url);
  if (c.cert_pin_hex) out += ",\n  \"cert_pin_hex\": " + text(c.cert_pin_hex);
  if (c.invite_code) out += ",\n  \"invite_code\": " + text(c.invite_code);
  return out + "\n}";
}

namespace {

// The root object's members: the three keys at most once each, texts or
// null; any other member skipped.
Result<SyncEndpointConfig, JsonReadError> read_sync_config(JsonReader& r) {
  if (r.peek() != '{') return std::unexpected(r.invalid_type("a map"));
  TRY_VOID(r.begin_object());
  SyncEndpointConfig config;
  // Tracked apart from the values because a null leaves its slot empty: "invite_code": null given
  // twice is still refused as a duplicate.
  bool seen[3] = {false, false, false};
  while (auto key = TRY(r.next_member())) {
    const int index = *key == "endpoint_url" ? 0 : *key == "cert_pin_hex" ? 1 : *key == "invite_code" ? 2 : -1;
    if (index < 0) {
      // The value has to be consumed even when unwanted, or the next member would be read from the
      // middle of it.
      TRY_VOID(r.skip_value());
      continue;
    }
    if (seen[index]) return std::unexpected(r.error(JsonReadErrorKind::DuplicateField, "duplicate field"));
    seen[index] = true;
    auto& slot = index == 0 ? config.endpoint_url : index == 1 ? config.cert_pin_hex : config.invite_code;
    // A null ends up the same as a missing key: the slot stays without a value.
    if (r.next_is_null()) {
      TRY_VOID(r.read_null());
    } else {
      slot = TRY(r.read_string());
    }
  }
  // Checked after the closing brace, so a complete object followed by more text is refused as a
  // whole.
  if (!r.at_end()) return std::unexpected(r.error(JsonReadErrorKind::Syntax, "trailing characters"));
  return config;
}

}  // namespace

Result<SyncEndpointConfig, SyncConfigDecodeError> decode_sync_config(ByteView bytes) {
  JsonReader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kSettingFileJson);
  auto config = read_sync_config(r);
  // The reader's position and reason are dropped here; callers learn only that the bytes did not
  // decode, which load_sync_config reports as Parse.
  if (!config) return std::unexpected(SyncConfigDecodeError{});
  return std::move(*config);
}

bool is_https_url(std::string_view url) { return url.size() >= 8 && url.substr(0, 8) == "https://"; }

std::optional<std::string> carry_over_if_same_endpoint(const std::optional<std::string>& given,
                                                       const std::optional<std::string>& stored_url,
                                                       std::string_view new_url,
                                                       const std::optional<std::string>& stored_value) {
  // A given value wins whatever the URL: "abc" replaces the stored value, and an empty text clears
  // it. Only an absent value goes on to the comparison below.
  if (given) return given->empty() ? std::nullopt : given;
  if (stored_url && *stored_url == new_url) return stored_value;
  return std::nullopt;
}

asio::awaitable<Result<Path, SyncConfigError>> sync_config_path(const VaultPathProvider& provider, VaultIo& io) {
  auto dir = provider.account_dir();
  // A provider without an account folder has no I/O error of its own, so it is reported as Io with
  // the kind Other.
  if (!dir) co_return std::unexpected(SyncConfigError{SyncConfigError::Kind::Io, IoFailureKind::Other});
  auto made = co_await io.create_dir_all(*dir);
  if (!made) co_return std::unexpected(SyncConfigError{SyncConfigError::Kind::Io, made.error()});
  co_return sync_config_file_in(*dir);
}

asio::awaitable<Result<SyncEndpointConfig, SyncConfigError>> load_sync_config(VaultIo& io, Path path) {
  // The outcomes are told apart in turn: a decoded value, no file, a failed read. What is left
  // after those three is reported as Parse.
  auto load = co_await load_singleton(io, path, decode_sync_config);
  if (auto* c = load.value()) co_return std::move(*c);
  if (load.is_absent()) co_return SyncEndpointConfig{};
  if (load.is_io_failed())
    co_return std::unexpected(
        SyncConfigError{SyncConfigError::Kind::Io, std::get<decltype(load)::IoFailed>(load.outcome).kind});
  co_return std::unexpected(SyncConfigError{SyncConfigError::Kind::Parse});
}

asio::awaitable<Result<void, SyncConfigError>> write_sync_config(VaultIo& io, Path path, SyncEndpointConfig config) {
  std::string text = encode_sync_config_file(config);
  auto w = co_await io.write(path, Bytes(text.begin(), text.end()), WriteOptions::replace());
  if (!w) co_return std::unexpected(SyncConfigError{SyncConfigError::Kind::Io, w.error()});
  co_return Result<void, SyncConfigError>{};
}

nlohmann::ordered_json endpoint_view_json(const EndpointView& v) {
  // Unset values become explicit nulls, so the four keys are present in every answer.
  auto text_or_null = [](const std::optional<std::string>& t) {
    return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["endpoint_url"] = text_or_null(v.endpoint_url);
  j["cert_pin_hex"] = text_or_null(v.cert_pin_hex);
  j["pin_source"] = text_or_null(v.pin_source);
  j["invite_code"] = text_or_null(v.invite_code);
  return j;
}

nlohmann::ordered_json endpoint_pin_json(const EndpointPinView& view) {
  nlohmann::ordered_json j;
  j["fingerprint"] = nullptr;
  j["pin_source"] = view.platform_trust_store ? nlohmann::ordered_json("platform_trust_store") : nullptr;
  return j;
}

asio::awaitable<Result<EndpointPinView, SyncConfigError>> store_sync_endpoint(const VaultPathProvider& provider,
                                                                              VaultIo& io,
                                                                              std::optional<std::string> url,
                                                                              std::optional<std::string> invite_code) {
  auto ran = co_await sync_config_path(provider, io);
  auto path = CO_TRY(std::move(ran));
  // No URL means reset: an empty configuration replaces the file, which also drops the invite
  // code, and a given invite_code is ignored. The old file is not read on this path, so one that
  // does not decode can still be replaced.
  if (!url) {
    CO_TRY_VOID(co_await write_sync_config(io, path, SyncEndpointConfig{}));
    co_return EndpointPinView{};
  }
  // Validation comes before the load and the write, so a refused URL leaves the stored file as it
  // was.
  if (auto v = net::validate_endpoint_url(*url); !v)
    co_return std::unexpected(SyncConfigError{v.error() == net::EndpointUrlError::InsecureScheme
                                                  ? SyncConfigError::Kind::InsecureScheme
                                                  : SyncConfigError::Kind::InvalidUrl});
  // The old settings are needed for the invite code below; if they cannot be read or decoded, the
  // store ends here without writing.
  auto loaded = co_await load_sync_config(io, path);
  auto current = CO_TRY(std::move(loaded));
  // Built from empty rather than from the loaded settings, so a cert_pin_hex found in the old file
  // is not carried into the new one.
  SyncEndpointConfig next;
  next.endpoint_url = *url;
  next.invite_code = carry_over_if_same_endpoint(invite_code, current.endpoint_url, *url, current.invite_code);
  CO_TRY_VOID(co_await write_sync_config(io, path, std::move(next)));
  co_return EndpointPinView{is_https_url(*url)};
}

asio::awaitable<Result<nlohmann::ordered_json, SyncConfigError>> read_sync_endpoint(const VaultPathProvider& provider,
                                                                            VaultIo& io) {
  auto ran = co_await sync_config_path(provider, io);
  auto path = CO_TRY(std::move(ran));
  auto loaded = co_await load_sync_config(io, path);
  auto config = CO_TRY(std::move(loaded));
  EndpointView view;
  view.endpoint_url = config.endpoint_url;
  // The source is derived from the scheme at each read, not stored. Without an https URL it stays
  // null, and cert_pin_hex is left unset in the view even if the file has one.
  if (config.endpoint_url && is_https_url(*config.endpoint_url)) view.pin_source = "platform_trust_store";
  view.invite_code = config.invite_code;
  co_return endpoint_view_json(view);
}

}  // namespace zuvo::sync
