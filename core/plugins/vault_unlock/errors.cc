// Error records of the unlock path and the classification of I/O errors.
#include "core/plugins/vault_unlock/errors.h"

#include <cerrno>

namespace zuvo {

// These strings become the "kind" field in to_json, so changing one changes what its readers
// receive. The switch has no default, which lets a compiler warn about an enumerator without a
// case.
const char* vault_unlock_error_kind_name(VaultUnlockErrorKind kind) {
  switch (kind) {
    case VaultUnlockErrorKind::VaultNotFound: return "VaultNotFound";
    case VaultUnlockErrorKind::InvalidCredentialOrVault: return "InvalidCredentialOrVault";
    case VaultUnlockErrorKind::InvalidVaultMeta: return "InvalidVaultMeta";
    case VaultUnlockErrorKind::IoError: return "IoError";
    case VaultUnlockErrorKind::KdfMemoryExceedsHostCapability: return "KdfMemoryExceedsHostCapability";
    case VaultUnlockErrorKind::VaultUpgradedUnsupported: return "VaultUpgradedUnsupported";
    case VaultUnlockErrorKind::UnlockInProgress: return "UnlockInProgress";
    case VaultUnlockErrorKind::VaultOpenAsImportSource: return "VaultOpenAsImportSource";
    case VaultUnlockErrorKind::NoActiveVaultToImportInto: return "NoActiveVaultToImportInto";
    case VaultUnlockErrorKind::VaultAlreadyUnlocked: return "VaultAlreadyUnlocked";
    case VaultUnlockErrorKind::VaultRecoveryInProgress: return "VaultRecoveryInProgress";
    case VaultUnlockErrorKind::JoinFailure: return "JoinFailure";
  }
  // Reached only for a value that is none of the enumerators.
  return "JoinFailure";
}

bool VaultUnlockError::operator==(const VaultUnlockError& o) const {
  if (kind != o.kind) return false;
  // Detail fields count only for the kind that uses them. Two VaultNotFound records are equal even
  // if their io_error_kind differs.
  if (kind == VaultUnlockErrorKind::IoError) return io_error_kind == o.io_error_kind;
  // Compares the rounded MiB figures: requirements of 1100 and 1500 KiB both became 1, so they
  // compare equal if the available figures match.
  if (kind == VaultUnlockErrorKind::KdfMemoryExceedsHostCapability)
    return required_mib == o.required_mib && available_mib == o.available_mib;
  return true;
}

nlohmann::json to_json(const VaultUnlockError& e) {
  nlohmann::json j = nlohmann::json::object();
  j["kind"] = e.name();
  if (e.kind == VaultUnlockErrorKind::IoError) {
    j["detail"] = {{"io_error_kind", io_failure_kind_name(e.io_error_kind)}};
  } else if (e.kind == VaultUnlockErrorKind::KdfMemoryExceedsHostCapability) {
    // For example, kdf_memory(262144, 131072) yields a detail with required_mib 256 and
    // available_mib 128. Kinds outside these two branches get no "detail" key, so a reader must
    // not expect one.
    j["detail"] = {{"required_mib", e.required_mib}, {"available_mib", e.available_mib}};
  }
  return j;
}

nlohmann::json to_json(const VaultStatusError& e) {
  // Has the same shape as an IoError of the unlock path, so one reader can handle both.
  return {{"kind", "IoError"}, {"detail", {{"io_error_kind", io_failure_kind_name(e.io_error_kind)}}}};
}

IoFailureKind io_failure_kind_of(OsIoErrorKind kind) {
  switch (kind) {
    case OsIoErrorKind::PermissionDenied: return IoFailureKind::PermissionDenied;
    case OsIoErrorKind::NotFound: return IoFailureKind::NotFound;
    case OsIoErrorKind::WriteZero:
    case OsIoErrorKind::StorageFull: return IoFailureKind::NoSpace;
    // Quota, file size and timeout classes end here too, so only WriteZero and StorageFull are
    // reported as NoSpace.
    default: return IoFailureKind::Other;
  }
}

IoFailureKind io_failure_kind_of(std::error_code ec) {
  // The number is an errno only in these two categories. In another category the value of ENOENT
  // could mean something else, so it must not become NotFound.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return IoFailureKind::Other;
  // Goes through OsIoErrorKind so that the other overload alone decides the final class: ENOSPC
  // becomes StorageFull and then NoSpace, while EDQUOT becomes QuotaExceeded and then Other.
  switch (ec.value()) {
    case EACCES:
    case EPERM: return io_failure_kind_of(OsIoErrorKind::PermissionDenied);
    case ENOENT: return io_failure_kind_of(OsIoErrorKind::NotFound);
    case ENOSPC: return io_failure_kind_of(OsIoErrorKind::StorageFull);
    case EDQUOT: return io_failure_kind_of(OsIoErrorKind::QuotaExceeded);
    case EFBIG: return io_failure_kind_of(OsIoErrorKind::FileTooLarge);
    case ETIMEDOUT: return io_failure_kind_of(OsIoErrorKind::TimedOut);
    default: return io_failure_kind_of(OsIoErrorKind::Other);
  }
}

}  // namespace zuvo
