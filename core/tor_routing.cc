// The machine-wide Tor routing setting and its restore at start-up.
#include "core/tor_routing.h"

#include <nlohmann/json.hpp>

#include "core/singleton.h"

namespace zuvo {
namespace {

// Tracks the root object's members; rejects duplicates of "enabled" and
// non-boolean values for it.
class TorRoutingSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  using string_t = std::string;
  bool null() override { return scalar(false, false); }
  bool boolean(bool v) override { return scalar(true, v); }
  bool number_integer(number_integer_t) override { return scalar(false, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false, false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false, false); }
  bool string(string_t&) override { return scalar(false, false); }
  bool binary(binary_t&) override { return scalar(false, false); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) root_is_object_ = true;
    if (!open_value()) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (!open_value()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      expecting_enabled_ = (k == "enabled");
      if (expecting_enabled_ && seen_enabled_) return fail(TorRoutingDecodeError::DuplicateMember);
      if (expecting_enabled_) seen_enabled_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (!error_) error_ = TorRoutingDecodeError::Malformed;
    return false;
  }

  std::optional<TorRoutingDecodeError> error_;
  bool root_is_object_ = false;
  bool enabled_ = false;

 private:
  bool open_value() {
    if (depth_ == 0 && !root_is_object_) return fail(TorRoutingDecodeError::NotAnObject);
    if (depth_ == 1 && expecting_enabled_) return fail(TorRoutingDecodeError::WrongType);
    expecting_enabled_ = false;
    return true;
  }
  bool scalar(bool is_bool, bool v) {
    if (depth_ == 0) return fail(TorRoutingDecodeError::NotAnObject);
    if (depth_ == 1 && expecting_enabled_) {
      if (!is_bool) return fail(TorRoutingDecodeError::WrongType);
      enabled_ = v;
      expecting_enabled_ = false;
    }
    return true;
  }
  bool fail(TorRoutingDecodeError e) {
    error_ = e;
    return false;
  }
  int depth_ = 0;
  bool expecting_enabled_ = false;
  bool seen_enabled_ = false;
};

}  // namespace

Result<TorRoutingConfig, TorRoutingDecodeError> decode_tor_routing(ByteView bytes) {
  // The parser would skip a byte-order mark; the file form has none.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return std::unexpected(TorRoutingDecodeError::Malformed);
  }
  TorRoutingSax sax;
  bool ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok || sax.error_) return std::unexpected(sax.error_.value_or(TorRoutingDecodeError::Malformed));
  if (!sax.root_is_object_) return std::unexpected(TorRoutingDecodeError::NotAnObject);
  return TorRoutingConfig{sax.enabled_};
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
