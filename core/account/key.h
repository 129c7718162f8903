// The host keychain (named byte-string entries kept by the operating
// system's key store) and the account-record key kept in it.
//
// The keychain in force is the platform's (core/platform.h, libsecret on
// Linux); without one a stand-by store fails every operation Unavailable: a
// missing or locked key store is never reported as a missing entry.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/vault_io.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

struct KeychainFailure {
  enum class Class : uint8_t { Io, Unavailable, Other };
  Class cls = Class::Other;
  IoFailureKind io_kind = IoFailureKind::Other;  // with Class::Io

  static KeychainFailure io(IoFailureKind k) { return {Class::Io, k}; }
  static KeychainFailure unavailable() { return {Class::Unavailable, IoFailureKind::Other}; }
  static KeychainFailure other() { return {Class::Other, IoFailureKind::Other}; }
};

class HostKeychain {
 public:
  virtual ~HostKeychain() = default;
  // The stored bytes, nullopt when the entry does not exist.
  virtual Result<std::optional<SecretBytes>, KeychainFailure> get(std::string_view entry) = 0;
  virtual Result<void, KeychainFailure> set(std::string_view entry, ByteView value) = 0;
  virtual Result<void, KeychainFailure> remove(std::string_view entry) = 0;  // `delete`
};

inline constexpr std::string_view kAccountRecordEntry = "account-record";

// Store errors; codes fixed (the command error is derived from them).
// Codes 0..3 are Io with the IoFailureKind as the code.
enum class AccountStoreError : uint8_t {
  IoPermissionDenied = 0,
  IoNotFound = 1,
  IoNoSpace = 2,
  IoOther = 3,
  KeychainUnavailable = 4,
  KeyMissing = 5,
  Corrupt = 7,
  Backend = 8,
  NamesHidden = 9,
};

AccountStoreError account_io_error(IoFailureKind kind) noexcept;
// The IoFailureKind of an Io error; nullopt for the others.
std::optional<IoFailureKind> account_error_io_kind(AccountStoreError e) noexcept;
AccountStoreError account_error_from_keychain(const KeychainFailure& f) noexcept;

// get of "account-record": a 32-byte value is the key; none or another
// length is KeyMissing (never creates).
Result<Key32, AccountStoreError> load_account_key(HostKeychain& keychain);
// As load_account_key, but replaces a wrong-length value and creates a
// fresh random key when there is none.
Result<Key32, AccountStoreError> account_key_get_or_create(HostKeychain& keychain);

}  // namespace zuvo
