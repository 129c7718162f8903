// The two small key stores of this device, sealed by its data protection:
//
//   the vault-label key store: one file "<account>.dpapi" per account in
//   the folder "device-keys" of the application-data folder; the platform's
//   host keychain (the label keys, the account-record key);
//
//   the device key store: the 96-byte device key seed in "device-key.dpapi",
//   and over it the device-key provider that the core signs with;
//
//   the platform's member-token protector of "sync-state.json" (nothing on disk of
//   its own: the sealed token lives in that file).
//
// A file that does not unseal is never removed for it: a locked or absent
// keyring answers Unavailable; a file sealed for someone else reads as no
// key and stays until a store replaces it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "core/account/key.h"
#include "core/platform.h"
#include "core/plugins/device_binding/device_key.h"
#include "protocol/secure.h"

namespace zuvo::desktop {

class LabelKeyStore final : public HostKeychain {
 public:
  // The application-data folder, resolved again on every call.
  explicit LabelKeyStore(std::function<std::optional<std::filesystem::path>()> app_data)
      : app_data_(std::move(app_data)) {}
  Result<std::optional<SecretBytes>, KeychainFailure> get(std::string_view account) override;
  Result<void, KeychainFailure> set(std::string_view account, ByteView value) override;
  Result<void, KeychainFailure> remove(std::string_view account) override;

 private:
  std::function<std::optional<std::filesystem::path>()> app_data_;
};

using device_binding::DeviceKeySeed;
using DeviceKeyStoreError = device_binding::DeviceKeyError;

// The seed an opened "device-key.dpapi" holds: exactly 96 bytes, else Corrupt.
Result<DeviceKeySeed, DeviceKeyStoreError> device_key_seed_from(ByteView opened);

class DeviceKeySeedStore {
 public:
  explicit DeviceKeySeedStore(std::function<std::optional<std::filesystem::path>()> app_data)
      : app_data_(std::move(app_data)) {}
  // None: no usable key on this device.
  Result<std::optional<DeviceKeySeed>, DeviceKeyStoreError> read();
  Result<void, DeviceKeyStoreError> store(const DeviceKeySeed& seed);
  // True when the file was removed (a missing one is refused).
  bool remove();

 private:
  std::function<std::optional<std::filesystem::path>()> app_data_;
};

// The desktop device-key provider: the seed store above, expanded on every
// read (a seed that does not expand is Corrupt and stays on disk). It holds
// no key in memory.
class DesktopDeviceKeyStore final : public device_binding::DeviceKeyProvider {
 public:
  explicit DesktopDeviceKeyStore(std::function<std::optional<std::filesystem::path>()> app_data)
      : seeds_(std::move(app_data)) {}
  Result<std::optional<device_binding::DeviceSigningKey>, device_binding::DeviceKeyError> read() override;
  Result<void, device_binding::DeviceKeyError> store(const device_binding::DeviceSigningKey& key) override;
  bool wipe() override;

 private:
  DeviceKeySeedStore seeds_;
};

// The owner member token of "sync-state.json", protected by this user's
// Secret Service under its own label.
class MemberTokenProtector final : public TokenProtector {
 public:
  Result<Bytes, Failure> protect(ByteView secret) override;
  Result<SecretBytes, Failure> unprotect(ByteView sealed) override;
};

}  // namespace zuvo::desktop
