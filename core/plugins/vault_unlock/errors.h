// Error records of the unlock path and the status commands, and the
// classification of operating-system I/O errors.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/plugins/vault_unlock/deps.h"

namespace zuvo {

// Variant order is fixed (logged and serialised by name).
enum class VaultUnlockErrorKind : uint8_t {
  VaultNotFound,
  InvalidCredentialOrVault,
  InvalidVaultMeta,
  IoError,
  KdfMemoryExceedsHostCapability,
  VaultUpgradedUnsupported,
  UnlockInProgress,
  VaultOpenAsImportSource,
  NoActiveVaultToImportInto,
  VaultAlreadyUnlocked,
  VaultRecoveryInProgress,
  JoinFailure,
};

const char* vault_unlock_error_kind_name(VaultUnlockErrorKind kind);

struct VaultUnlockError {
  VaultUnlockErrorKind kind = VaultUnlockErrorKind::InvalidVaultMeta;
  IoFailureKind io_error_kind = IoFailureKind::Other;  // IoError only
  uint32_t required_mib = 0;                           // KdfMemoryExceedsHostCapability only
  uint32_t available_mib = 0;

  static VaultUnlockError of(VaultUnlockErrorKind k) { return VaultUnlockError{k}; }
  static VaultUnlockError io(IoFailureKind k) {
    VaultUnlockError e{VaultUnlockErrorKind::IoError};
    e.io_error_kind = k;
    return e;
  }
  // Both values in KiB; reported in MiB with the remainder dropped.
  static VaultUnlockError kdf_memory(uint32_t required_kib, uint32_t ceiling_kib) {
    VaultUnlockError e{VaultUnlockErrorKind::KdfMemoryExceedsHostCapability};
    e.required_mib = required_kib / 1024;
    e.available_mib = ceiling_kib / 1024;
    return e;
  }
  const char* name() const { return vault_unlock_error_kind_name(kind); }
  bool operator==(const VaultUnlockError& o) const;
};

// The single-variant error of the status and listing commands.
struct VaultStatusError {
  IoFailureKind io_error_kind = IoFailureKind::Other;
  bool operator==(const VaultStatusError&) const = default;
};

// {"kind": name} or {"kind": name, "detail": {...}}.
nlohmann::json to_json(const VaultUnlockError& e);
nlohmann::json to_json(const VaultStatusError& e);

// Operating-system error classes as the I/O layer sees them.
enum class OsIoErrorKind {
  PermissionDenied,
  NotFound,
  WriteZero,
  StorageFull,
  QuotaExceeded,
  FileTooLarge,
  TimedOut,
  AlreadyExists,
  Interrupted,
  Other,
};

IoFailureKind io_failure_kind_of(OsIoErrorKind kind);
// The same classification for an errno-style error code.
IoFailureKind io_failure_kind_of(std::error_code ec);

}  // namespace zuvo
