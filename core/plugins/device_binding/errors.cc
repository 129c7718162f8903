// Messages and records of the device-binding errors.
#include "core/plugins/device_binding/errors.h"

#include <nlohmann/json.hpp>

namespace zuvo::device_binding {

const char* device_binding_error_name(DeviceBindingError::Kind kind) {
  using K = DeviceBindingError::Kind;
  switch (kind) {
    case K::Io: return "Io";
    case K::StoreUnreadable: return "StoreUnreadable";
    case K::Codec: return "Codec";
    case K::ConflictingBinding: return "ConflictingBinding";
    case K::SlotNotUnlocked: return "SlotNotUnlocked";
    case K::NotASharedVault: return "NotASharedVault";
    case K::NoDeviceId: return "NoDeviceId";
  }
  // Reached only when `kind` holds a number outside the enumerators, such as a cast integer. The
  // switch has no default, so a compiler that warns about unhandled enumerators can report a new
  // one.
  return "Io";
}

std::string device_binding_error_debug(const DeviceBindingError& e) {
  if (e.kind != DeviceBindingError::Kind::Io) return device_binding_error_name(e.kind);
  return "Io { io: " + std::string(io_failure_kind_name(e.io)) + " }";
}

nlohmann::ordered_json device_binding_error_record(const DeviceBindingError& e) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["kind"] = device_binding_error_name(e.kind);
  // `io` has a meaning only with Io, so the other kinds get no detail member at all. The inner
  // braces are a pair that starts with a string, which nlohmann reads as one object member.
  if (e.kind == DeviceBindingError::Kind::Io)
    record["detail"] = nlohmann::ordered_json{{"io_error_kind", std::string(io_failure_kind_name(e.io))}};
  return record;
}

}  // namespace zuvo::device_binding
