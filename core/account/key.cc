// The account-record key kept in the host keychain.
#include "core/account/key.h"

namespace zuvo {

// Reads a 32-byte key from one keychain entry, or creates it, and turns keychain failures into
// AccountStoreError. Loading never writes, and reports an absent or wrongly sized entry as
// KeyMissing, where get-or-create puts a new random key in its place.
AccountStoreError account_io_error(IoFailureKind kind) noexcept {
  return static_cast<AccountStoreError>(static_cast<uint8_t>(kind));
}

std::optional<IoFailureKind> account_error_io_kind(AccountStoreError e) noexcept {
  auto code = static_cast<uint8_t>(e);
  // I/O kinds share codes 0 to 3 with the store errors, so 3 converts back and 4 gives nullopt.
  // Renumbering either enum breaks both casts.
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
  // Only an entry of the wrong length gets here, such as one of 16 bytes.
  if (*got) {
    if (auto removed = keychain.remove(kAccountRecordEntry); !removed) {
      return std::unexpected(account_error_from_keychain(removed.error()));
    }
  }
  Key32 key;
  if (!secure_random(key.span())) return std::unexpected(AccountStoreError::Backend);
  // The key is returned only once stored, so no caller gets one the keychain refused.
  if (auto stored = keychain.set(kAccountRecordEntry, key.view()); !stored) {
    return std::unexpected(account_error_from_keychain(stored.error()));
  }
  return key;
}

}  // namespace zuvo
