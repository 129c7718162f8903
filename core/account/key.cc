// The host keychain backends and the account-record key kept in them.
#include "core/account/key.h"

#include <atomic>
#include <mutex>

namespace zuvo {
namespace {

class StandbyKeychain final : public HostKeychain {
 public:
  Result<std::optional<SecretBytes>, KeychainFailure> get(std::string_view) override {
    return std::unexpected(KeychainFailure::unavailable());
  }
  Result<void, KeychainFailure> set(std::string_view, ByteView) override {
    return std::unexpected(KeychainFailure::unavailable());
  }
  Result<void, KeychainFailure> remove(std::string_view) override {
    return std::unexpected(KeychainFailure::unavailable());
  }
};

std::mutex g_mu;
std::shared_ptr<HostKeychain> g_installed;

}  // namespace

HostKeychain& host_keychain() {
  static StandbyKeychain standby;
  std::lock_guard lock(g_mu);
  // The installed keychain lives until the process ends or is replaced;
  // callers use it for the duration of one operation.
  return g_installed ? *g_installed : static_cast<HostKeychain&>(standby);
}

void install_host_keychain(std::shared_ptr<HostKeychain> keychain) {
  std::lock_guard lock(g_mu);
  static std::vector<std::shared_ptr<HostKeychain>> retired;  // keep replaced ones alive
  if (g_installed) retired.push_back(g_installed);
  g_installed = std::move(keychain);
}

AccountStoreError account_io_error(IoFailureKind kind) noexcept {
  return static_cast<AccountStoreError>(static_cast<uint8_t>(kind));
}

std::optional<IoFailureKind> account_error_io_kind(AccountStoreError e) noexcept {
  auto code = static_cast<uint8_t>(e);
  if (code <= 3) return static_cast<IoFailureKind>(code);
  return std::nullopt;
}

AccountStoreError account_error_from_keychain(const KeychainFailure& f) noexcept {
  switch (f.cls) {
    case KeychainFailure::Class::Io: return account_io_error(f.io_kind);
    case KeychainFailure::Class::Unavailable: return AccountStoreError::KeychainUnavailable;
    case KeychainFailure::Class::Other: return AccountStoreError::Backend;
  }
  return AccountStoreError::Backend;
}

Result<Key32, AccountStoreError> load_account_key(HostKeychain& keychain) {
  auto got = keychain.get(kAccountRecordEntry);
  if (!got) return std::unexpected(account_error_from_keychain(got.error()));
  if (!*got || (*got)->size() != Key32::kSize) return std::unexpected(AccountStoreError::KeyMissing);
  return Key32(std::span<const uint8_t, 32>((*got)->data(), 32));
}

Result<Key32, AccountStoreError> account_key_get_or_create(HostKeychain& keychain) {
  auto got = keychain.get(kAccountRecordEntry);
  if (!got) return std::unexpected(account_error_from_keychain(got.error()));
  if (*got && (*got)->size() == Key32::kSize) return Key32(std::span<const uint8_t, 32>((*got)->data(), 32));
  if (*got) {
    if (auto removed = keychain.remove(kAccountRecordEntry); !removed) {
      return std::unexpected(account_error_from_keychain(removed.error()));
    }
  }
  Key32 key;
  if (!secure_random(key.span())) return std::unexpected(AccountStoreError::Backend);
  if (auto stored = keychain.set(kAccountRecordEntry, key.view()); !stored) {
    return std::unexpected(account_error_from_keychain(stored.error()));
  }
  return key;
}

}  // namespace zuvo
