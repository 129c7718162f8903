// The two small key stores of this device, sealed by its data protection:
//
//   the vault-label key store: one file "<account>.dpapi" per account in
//   the folder "device-keys" of the application-data folder; installed as
//   the host keychain (the label keys, the account-record key);
//
//   the device key store: the 96-byte device key seed in "device-key.dpapi".
//
// A file that does not unseal is never removed for it: a locked or absent
// keyring answers Unavailable; a file sealed for someone else reads as no
// key and stays until a store replaces it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "core/account/key.h"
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

using DeviceKeySeed = SecretArray<96>;
enum class DeviceKeyStoreError : uint8_t { Unsupported, Backend, Corrupt, Csprng };

class DeviceKeySeedStore {
 public:
  explicit DeviceKeySeedStore(std::function<std::optional<std::filesystem::path>()> app_data)
      : app_data_(std::move(app_data)) {}
  // None: no usable key on this device.
  Result<std::optional<DeviceKeySeed>, DeviceKeyStoreError> read();
  Result<void, DeviceKeyStoreError> store(const DeviceKeySeed& seed);
  void remove();

 private:
  std::function<std::optional<std::filesystem::path>()> app_data_;
};

}  // namespace zuvo::desktop
