// The error of the device-binding store, the claim and the list command.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/vault_io.h"

namespace zuvo::device_binding {

struct DeviceBindingError {
  enum class Kind : uint8_t {
    Io,               // a read or write of "vault.meta" or "vault.device-bindings" failed
    StoreUnreadable,  // the file exists but no copy of it opens
    Codec,            // signing the row or sealing the map failed
    ConflictingBinding,
    SlotNotUnlocked,  // no unlocked vault, no data folder, or no person key pair
    NotASharedVault,
    NoDeviceId,
  };
  Kind kind = Kind::Io;
  IoFailureKind io = IoFailureKind::Other;  // with Io only

  static DeviceBindingError of(Kind k) { return DeviceBindingError{k, IoFailureKind::Other}; }
  static DeviceBindingError io_failure(IoFailureKind k) { return DeviceBindingError{Kind::Io, k}; }
  bool operator==(const DeviceBindingError& o) const { return kind == o.kind && (kind != Kind::Io || io == o.io); }
};

const char* device_binding_error_name(DeviceBindingError::Kind kind);
// Log form: the variant's name, "Io { io: NotFound }" for Io.
std::string device_binding_error_debug(const DeviceBindingError& e);
// Interface form: {"kind": name}, and for Io {"kind":"Io","detail":{"io_error_kind": name}}.
nlohmann::ordered_json device_binding_error_record(const DeviceBindingError& e);

}  // namespace zuvo::device_binding
