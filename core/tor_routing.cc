// The machine-wide Tor routing setting and its restore at start-up.
#include "core/tor_routing.h"

#include <type_traits>

#include "core/singleton.h"
#include "protocol/json_reader.h"

namespace zuvo {
namespace {

using E = TorRoutingDecodeError;

// Whatever the reader refuses is a malformed file.
template <typename T>
Result<T, E> or_malformed(Result<T, JsonReadError> read) {
  if (!read) return std::unexpected(E::Malformed);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*read);
  }
}

}  // namespace

// The first fault met decides: a scalar is read whole before its type is
// judged, an object or array is refused at its bracket, and a second
// "enabled" is refused as soon as its name is read.
Result<TorRoutingConfig, TorRoutingDecodeError> decode_tor_routing(ByteView bytes) {
  JsonReader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kSettingFileJson);
  const auto root = r.peek();
  if (root == '[') return std::unexpected(E::NotAnObject);
  if (root != '{') {
    TRY_VOID(or_malformed(r.skip_value()));
    return std::unexpected(E::NotAnObject);
  }
  TRY_VOID(or_malformed(r.begin_object()));
  TorRoutingConfig config;
  bool seen_enabled = false;
  while (auto key = TRY(or_malformed(r.next_key()))) {
    const bool is_enabled = *key == "enabled";
    if (is_enabled && seen_enabled) return std::unexpected(E::DuplicateMember);
    TRY_VOID(or_malformed(r.read_colon()));
    if (!is_enabled) {
      TRY_VOID(or_malformed(r.skip_value()));
      continue;
    }
    seen_enabled = true;
    const auto value = r.peek();
    if (value == '{' || value == '[') return std::unexpected(E::WrongType);
    if (value != 't' && value != 'f') {
      TRY_VOID(or_malformed(r.skip_value()));
      return std::unexpected(E::WrongType);
    }
    config.enabled = TRY(or_malformed(r.read_bool()));
  }
  if (!r.at_end()) return std::unexpected(E::Malformed);
  return config;
}

std::string encode_tor_routing(const TorRoutingConfig& config) {
  return config.enabled ? R"({"enabled":true})" : R"({"enabled":false})";
}

std::string encode_tor_routing_file(const TorRoutingConfig& config) {
  return config.enabled ? "{\n  \"enabled\": true\n}" : "{\n  \"enabled\": false\n}";
}

asio::awaitable<bool> restore_tor_routing(const VaultPathProvider& provider, VaultIo& storage,
                                          TorRoutingSwitch& routing) {
  bool switch_on = false;
  auto dir = provider.account_dir();
  // No configuration folder, or one that cannot be prepared, holds no
  // setting: routing stays off. A file that cannot be read or decoded turns
  // it on.
  if (dir && (co_await storage.create_dir_all(*dir))) {
    auto load = co_await load_singleton(storage, *dir / kTorRoutingFileName, decode_tor_routing);
    if (auto* cfg = load.value()) {
      switch_on = cfg->enabled;
    } else {
      switch_on = !load.is_absent();
    }
  }
  if (switch_on) {
    routing.set_routing_on();
    routing.start_supervisor();
  }
  co_return switch_on;
}

}  // namespace zuvo
