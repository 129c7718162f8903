// The quick-unlock credential in a vault folder:
//
//   "vault.quickunlock" (114 bytes as written, integers big-endian)
//     0 "ZUQ1"  4 version 1  5 method (1 biometric, 2 PIN)  6 salt (16)
//     22 nonce (24)  46 u32 ciphertext length = 64  50 sealed root key (64)
//   associated data (47): form-1 prefix, 1, u16be 17, quick-unlock label,
//   the vault's account hash, the method byte
//
//   "vault.quickunlock.attempts": 0xA7 then the count of consecutive failed
//   PIN unlocks (0..5); missing reads 0, anything else unreadable reads 5.
//
// Both files belong to this device only: sync and backups leave them out
// (kDeviceLocalVaultFiles).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/vault_io.h"
#include "protocol/aead.h"
#include "protocol/quick_unlock_format.h"
#include "protocol/result.h"
#include "protocol/secure.h"
#include "protocol/vault_ids.h"
#include "protocol/vault_meta.h"

namespace zuvo::quick_unlock {

inline constexpr std::string_view kQuickUnlockFile = "vault.quickunlock";
inline constexpr std::string_view kQuickUnlockAttemptsFile = "vault.quickunlock.attempts";
// Vault files that never leave this device.
inline constexpr std::array<std::string_view, 2> kDeviceLocalVaultFiles = {kQuickUnlockFile,
                                                                           kQuickUnlockAttemptsFile};
inline constexpr size_t kRecordBytes = 114;
inline constexpr size_t kRecordHeaderBytes = 50;
inline constexpr uint32_t kMaxAttempts = 5;

enum class QuickUnlockMethod : uint8_t { Biometric = 1, Pin = 2 };

enum class QuickUnlockBlobError : uint8_t {
  TooShort = 0,
  BadMagic = 1,
  BadVersion = 2,
  BadMethod = 3,
  BadLength = 4,
  Truncated = 5,
  SealOrOpenFailed = 6,
  BadPlaintext = 7,
  RandomUnavailable = 8,
};

using Salt16 = std::array<uint8_t, 16>;

Bytes quick_unlock_blob_aad(const AccountHash& account_hash, uint8_t method);
Result<Bytes, QuickUnlockBlobError> seal_quick_unlock_blob(KeyView key, const AccountHash& account_hash,
                                                          uint8_t method, const Salt16& salt, KeyView secret,
                                                          NonceView nonce);
Result<Bytes, QuickUnlockBlobError> seal_quick_unlock_blob_fresh(KeyView key, const AccountHash& account_hash,
                                                                uint8_t method, const Salt16& salt, KeyView secret);
struct RecordHeader {
  Salt16 salt{};
  uint8_t method = 0;
};
Result<RecordHeader, QuickUnlockBlobError> peek_quick_unlock_header(ByteView record);
Result<Key32, QuickUnlockBlobError> open_quick_unlock_blob(KeyView key, const AccountHash& account_hash,
                                                          ByteView record);

// File operations (synchronous; run them on the blocking-task runner).
Path quick_unlock_file_path(const Path& root);
Path quick_unlock_attempts_path(const Path& root);
struct RecordStatus {
  bool configured = false;
  std::optional<QuickUnlockMethod> method;
};
RecordStatus quick_unlock_status_of(const Path& root);
uint32_t read_quick_unlock_attempts(const Path& root);
Result<void, IoFailureKind> write_quick_unlock_attempts(const Path& root, uint32_t count);
// Removes the record, then the counter (a missing file is no failure);
// answers the first failure.
Result<void, IoFailureKind> quick_unlock_file_op(const Path& root);
// quick_unlock_file_op, reported only in the log.
void remove_quick_unlock_file(const Path& root, std::string_view reason);

}  // namespace zuvo::quick_unlock
