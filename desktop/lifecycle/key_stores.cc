// The vault-label and device-secret key stores sealed by data protection.
#include "desktop/lifecycle/key_stores.h"

#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "desktop/lifecycle/data_protection.h"
#include "protocol/context_labels.h"

namespace zuvo::desktop {
namespace {

constexpr std::string_view kLabelTarget = "zuvo_desktop_lib::label_keychain_dpapi";
constexpr std::string_view kDeviceTarget = "zuvo_desktop_lib::device_key_dpapi";

void label_log(LogLevel level, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  log_event(level, kLabelTarget, fields);
}
void trace_label(const char* op, const char* result) {
  label_log(LogLevel::Info, {{"message", "vault-label DPAPI operation"},
                             {"stage", "label_store_dpapi"},
                             {"op", op},
                             {"result", result}});
}
// The record leaves out the refused name itself.
void refused_name() {
  label_log(LogLevel::Warn, {{"message", "the account name is not one this store may address; no file was read or written"},
                             {"stage", "label_store_dpapi"},
                             {"event", "label_account_name_refused"}});
}
// Returns an owned string; as a temporary inside a log call it lives until that call ends, so the
// string_view field made from it stays valid.
std::string kind_of(const IoError& e) { return std::string(io_failure_kind_name(classify_io_error(e))); }

}  // namespace

// Tells three cases apart: a key, an empty optional (no file, or one that does not open here), and
// a failure (no data folder, refused name, read error, keyring not available). Callers must not
// take a failure for a missing key.
Result<std::optional<SecretBytes>, KeychainFailure> LabelKeyStore::get(std::string_view account) {
  auto dir = app_data_();
  if (!dir) return std::unexpected(KeychainFailure::unavailable());
  // Has to come before the path is built, because the account becomes the file name.
  if (!account_name_accepted(account)) {
    refused_name();
    return std::unexpected(KeychainFailure::other());
  }
  auto bytes = fs_sync::read_file(*dir / "device-keys" / (std::string(account) + ".dpapi"));
  if (!bytes) {
    // The ordinary state before the first set, so it is answered without a log record.
    if (bytes.error().kind == IoErrorKind::NotFound) return std::optional<SecretBytes>{};
    label_log(LogLevel::Warn, {{"message", "the sealed label key could not be read; the picker falls back to the neutral label"},
                               {"stage", "label_store_dpapi"},
                               {"op", "read"},
                               {"kind", kind_of(bytes.error())}});
    return std::unexpected(KeychainFailure::other());
  }
  // Each store passes its own label and so has its own master: bytes sealed for a label key do not
  // open as a device key or a member token.
  auto opened = dp_unprotect(*bytes, labels::kDataProtectionVaultLabel);
  if (!opened) {
    // The keyring may answer later, so this is a failure and not "no key"; treated as empty, it
    // could lead a caller to replace a key that still exists.
    if (opened.error() == UnprotectError::Unavailable) return std::unexpected(KeychainFailure::unavailable());
    label_log(LogLevel::Warn, {{"message",
                                "the sealed label key does not open for this user; showing the neutral label and leaving "
                                "the bytes in place"},
                               {"stage", "label_store_dpapi"},
                               {"op", "unprotect"}});
    return std::optional<SecretBytes>{};
  }
  return std::optional<SecretBytes>(std::move(*opened));
}

// Seals in memory first and touches the disk only with sealed bytes, so the plain value is never
// written to a file. Once the data folder is known, each way out leaves one trace record, "ok" or
// "refused".
Result<void, KeychainFailure> LabelKeyStore::set(std::string_view account, ByteView value) {
  auto dir = app_data_();
  if (!dir) return std::unexpected(KeychainFailure::unavailable());
  if (!account_name_accepted(account)) {
    refused_name();
    trace_label("store", "refused");
    return std::unexpected(KeychainFailure::other());
  }
  auto sealed = dp_protect(value, labels::kDataProtectionVaultLabel);
  if (!sealed) {
    trace_label("store", "refused");
    if (sealed.error() == ProtectError::Unavailable) return std::unexpected(KeychainFailure::unavailable());
    return std::unexpected(KeychainFailure::other());
  }
  // The old file is replaced only by the final rename, so a write that fails before it leaves the
  // previous key in place.
  if (auto w = write_sealed_file(*dir / "device-keys" / (std::string(account) + ".dpapi"), *sealed); !w) {
    label_log(LogLevel::Warn, {{"message", "the label key could not be sealed to disk; this device keeps no name"},
                               {"stage", "label_store_dpapi"},
                               {"op", "write"},
                               {"kind", kind_of(w.error())}});
    trace_label("store", "refused");
    return std::unexpected(KeychainFailure::other());
  }
  trace_label("store", "ok");
  return {};
}

// Deletes the sealed file only and does not ask the keyring, so it also works while the keyring is
// locked. The label's master stays there for other accounts, which share it.
Result<void, KeychainFailure> LabelKeyStore::remove(std::string_view account) {
  auto dir = app_data_();
  if (!dir) return std::unexpected(KeychainFailure::unavailable());
  if (!account_name_accepted(account)) {
    refused_name();
    trace_label("delete", "refused");
    return std::unexpected(KeychainFailure::other());
  }
  auto path = *dir / "device-keys" / (std::string(account) + ".dpapi");
  // A file already gone counts as deleted, so an erase can be repeated after it was cut short.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    label_log(LogLevel::Warn, {{"message", "the sealed label key could not be removed; the erase did not finish"},
                               {"stage", "label_store_dpapi"},
                               {"op", "delete"},
                               {"kind", kind_of(io_error_from_errno(errno, "remove"))}});
    trace_label("delete", "refused");
    return std::unexpected(KeychainFailure::other());
  }
  trace_label("delete", "ok");
  return {};
}

Result<DeviceKeySeed, DeviceKeyStoreError> device_key_seed_from(ByteView opened) {
  // The size is checked first because the fixed-size span below requires exactly that many bytes;
  // a shorter or longer content is never cut or padded to fit.
  if (opened.size() != device_binding::kDeviceKeySeedSize) return std::unexpected(DeviceKeyStoreError::Corrupt);
  return DeviceKeySeed(std::span<const uint8_t, device_binding::kDeviceKeySeedSize>(opened.data(), device_binding::kDeviceKeySeedSize));
}

// An empty optional means there is no key to use: no data folder, no file, or a file that was
// dropped because it does not open. Backend means the key may still be there, and Corrupt means
// the file opened but holds the wrong number of bytes.
Result<std::optional<DeviceKeySeed>, DeviceKeyStoreError> DeviceKeySeedStore::read() {
  auto dir = app_data_();
  if (!dir) return std::optional<DeviceKeySeed>{};
  auto bytes = fs_sync::read_file(*dir / "device-key.dpapi");
  if (!bytes) {
    // A device that has stored no key yet is not an error and leaves no record.
    if (bytes.error().kind == IoErrorKind::NotFound) return std::optional<DeviceKeySeed>{};
    log_event(LogLevel::Warn, kDeviceTarget,
              {{"message", "the sealed device key could not be read; this cycle signs with the person key"},
               {"stage", "device_key_dpapi"},
               {"op", "read"},
               {"kind", kind_of(bytes.error())}});
    return std::unexpected(DeviceKeyStoreError::Backend);
  }
  auto opened = dp_unprotect(*bytes, labels::kDataProtectionDeviceKey);
  if (!opened) {
    // Unavailable: the keyring is locked or absent, the key is still there.
    if (opened.error() == UnprotectError::Unavailable) return std::unexpected(DeviceKeyStoreError::Backend);
    // A key no keyring of this user opens never will: the next store starts
    // afresh, and later reads are silent.
    log_event(LogLevel::Warn, kDeviceTarget,
              {{"message", "the sealed device key does not open for this user; dropping it and signing with the person key"},
               {"stage", "device_key_dpapi"},
               {"op", "unprotect"}});
    (void)::unlink((*dir / "device-key.dpapi").c_str());
    return std::optional<DeviceKeySeed>{};
  }
  auto seed = device_key_seed_from(opened->view());
  // The file stays on disk here, unlike the one that does not open, so each later read answers
  // Corrupt until a store replaces it or it is removed.
  if (!seed) return std::unexpected(seed.error());
  return std::optional<DeviceKeySeed>(std::move(*seed));
}

Result<void, DeviceKeyStoreError> DeviceKeySeedStore::store(const DeviceKeySeed& seed) {
  auto dir = app_data_();
  // With no data folder a store is Unsupported, while read answers the same state as "no key".
  if (!dir) return std::unexpected(DeviceKeyStoreError::Unsupported);
  auto sealed = dp_protect(seed.view(), labels::kDataProtectionDeviceKey);
  if (!sealed) return std::unexpected(DeviceKeyStoreError::Backend);
  // Set by write_sealed_file when the bytes were written but the move over the target failed. It
  // only chooses the log record; the caller gets Backend in both cases.
  bool moving = false;
  if (auto w = write_sealed_file(*dir / "device-key.dpapi", *sealed, &moving); !w) {
    if (!moving) {
      log_event(LogLevel::Warn, kDeviceTarget,
                {{"message", "the device key could not be sealed to disk; this device will sign with the person key"},
                 {"stage", "device_key_dpapi"},
                 {"op", "write"},
                 {"kind", kind_of(w.error())}});
      return std::unexpected(DeviceKeyStoreError::Backend);
    }
    log_event(LogLevel::Warn, kDeviceTarget,
              {{"message",
                "the sealed device key could not be moved into place; this device will sign with the person key"},
               {"stage", "device_key_dpapi"},
               {"op", "rename"},
               {"kind", kind_of(w.error())}});
    device_binding::trace_device_key_keychain("store", "refused");
    return std::unexpected(DeviceKeyStoreError::Backend);
  }
  device_binding::trace_device_key_keychain("store", "ok");
  return {};
}

bool DeviceKeySeedStore::remove() {
  auto dir = app_data_();
  if (!dir) return false;
  // Any unlink failure is a refusal, a missing file included; LabelKeyStore::remove accepts that
  // case.
  bool ok = ::unlink((*dir / "device-key.dpapi").c_str()) == 0;
  device_binding::trace_device_key_keychain("delete", ok ? "ok" : "refused");
  return ok;
}

// Reads the file and expands the seed again on each call, so a key stored or wiped in between is
// seen at once. Seed store errors pass through unchanged.
Result<std::optional<device_binding::DeviceSigningKey>, device_binding::DeviceKeyError> DesktopDeviceKeyStore::read() {
  auto seed = seeds_.read();
  if (!seed) return std::unexpected(seed.error());
  // Two layers: the Result held no error, but the optional inside it may still be empty.
  if (!*seed) return std::optional<device_binding::DeviceSigningKey>{};
  auto key = device_binding::expand_device_key((*seed)->view());  // the seed wipes itself on return
  if (!key) return std::unexpected(device_binding::DeviceKeyError::Corrupt);
  return std::optional<device_binding::DeviceSigningKey>(std::move(*key));
}

// Only the seed is kept on disk; read derives the signing key from it again.
Result<void, device_binding::DeviceKeyError> DesktopDeviceKeyStore::store(const device_binding::DeviceSigningKey& key) {
  const DeviceKeySeed seed = device_binding::encode_device_key_seed(key);
  return seeds_.store(seed);
}

// Removes the sealed file alone. The master stays in the keyring, and the next store seals under
// it again.
bool DesktopDeviceKeyStore::wipe() { return seeds_.remove(); }

Result<Bytes, TokenProtector::Failure> MemberTokenProtector::protect(ByteView secret) {
  auto sealed = dp_protect(secret, labels::kDataProtectionMemberToken);
  // Both ProtectError values become Unavailable: either way the caller has no sealed token to
  // write.
  if (!sealed) return std::unexpected(Failure::Unavailable);
  return std::move(*sealed);
}

Result<SecretBytes, TokenProtector::Failure> MemberTokenProtector::unprotect(ByteView sealed) {
  auto opened = dp_unprotect(sealed, labels::kDataProtectionMemberToken);
  if (opened) return std::move(*opened);
  // Keeps the two apart so that a locked keyring is not taken for a token that can never be
  // opened.
  return std::unexpected(opened.error() == UnprotectError::Unavailable ? Failure::Unavailable : Failure::DoesNotOpen);
}

}  // namespace zuvo::desktop
