// Encodes and decodes the quick-unlock credential "vault.quickunlock".
#include "core/plugins/quick_unlock/record.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <algorithm>

#include "core/log.h"
#include "protocol/context_labels.h"
#include "protocol/quick_unlock_format.h"

namespace zuvo::quick_unlock {
namespace {

constexpr std::string_view kLogTarget = "zuvo_core::plugins::quick_unlock::commands";

// A file that is already gone counts as removed, which makes the removal repeatable after an
// earlier partial one.
Result<void, IoFailureKind> remove_missing_ok(const Path& p) {
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(classify_io_error(io_error_from_errno(errno, "remove")));
}

}  // namespace

// Binds a record to its vault and method: sealing and opening must build identical bytes, so a
// changed method byte or another vault's hash makes the open fail. Altering the order or the
// labels would make existing records unreadable.
Bytes quick_unlock_blob_aad(const AccountHash& account_hash, uint8_t method) {
  Bytes aad(labels::kAadPrefixV1.begin(), labels::kAadPrefixV1.end());
  aad.push_back(0x01);
  detail::append_u16_prefixed(aad, labels::kAadQuickUnlock);
  aad.insert(aad.end(), account_hash.bytes.begin(), account_hash.bytes.end());
  aad.push_back(method);
  return aad;
}

Result<Bytes, QuickUnlockBlobError> seal_quick_unlock_blob(KeyView key, const AccountHash& account_hash,
                                                          uint8_t method, const Salt16& salt, KeyView secret,
                                                          NonceView nonce) {
  // Only the two methods that peek_quick_unlock_header accepts are sealed, so no record is written
  // that could not be read back.
  if (method != 1 && method != 2) return std::unexpected(QuickUnlockBlobError::BadMethod);
  auto sealed = aead_seal(key, nonce, ByteView(secret.data(), secret.size()), quick_unlock_blob_aad(account_hash, method));
  // The format has a fixed length field of 64 for the sealed 32-byte secret; any other size would
  // produce a record that open_quick_unlock_blob rejects.
  if (!sealed || sealed->size() != 64) return std::unexpected(QuickUnlockBlobError::SealOrOpenFailed);
  Bytes out;
  append_magic(out, kQuickUnlockMagic);
  out.push_back(1);
  out.push_back(method);
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  detail::append_u32be(out, 64);
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// Draws a new nonce for each record, since using one twice under the same key breaks the
// encryption. Without random bytes no record is made.
Result<Bytes, QuickUnlockBlobError> seal_quick_unlock_blob_fresh(KeyView key, const AccountHash& account_hash,
                                                                uint8_t method, const Salt16& salt, KeyView secret) {
  Nonce24 nonce{};
  if (!secure_random(nonce)) return std::unexpected(QuickUnlockBlobError::RandomUnavailable);
  auto r = seal_quick_unlock_blob(key, account_hash, method, salt, secret, nonce);
  secure_wipe(nonce.data(), nonce.size());
  return r;
}

// Checks the form only and needs no key: a record whose sealed part is damaged still passes. The
// size test must come first because the later checks index into the bytes.
Result<RecordHeader, QuickUnlockBlobError> peek_quick_unlock_header(ByteView r) {
  if (r.size() < kRecordHeaderBytes) return std::unexpected(QuickUnlockBlobError::TooShort);
  if (!is_quick_unlock_record(r)) return std::unexpected(QuickUnlockBlobError::BadMagic);
  if (r[4] != 1) return std::unexpected(QuickUnlockBlobError::BadVersion);
  if (r[5] != 1 && r[5] != 2) return std::unexpected(QuickUnlockBlobError::BadMethod);
  RecordHeader h;
  // The salt fills bytes 6 to 21, after the magic, the version at 4 and the method at 5. The nonce
  // follows at 22, the length at 46 and the sealed part from 50 to 113.
  std::copy(r.begin() + 6, r.begin() + 22, h.salt.begin());
  h.method = r[5];
  return h;
}

Result<Key32, QuickUnlockBlobError> open_quick_unlock_blob(KeyView key, const AccountHash& account_hash, ByteView r) {
  auto header = TRY(peek_quick_unlock_header(r));
  // The length field is tested before the total size, so a wrong length answers BadLength even if
  // the record is also cut short.
  if (detail::read_u32be(r.data() + 46) != 64) return std::unexpected(QuickUnlockBlobError::BadLength);
  if (r.size() < kRecordBytes) return std::unexpected(QuickUnlockBlobError::Truncated);
  auto opened = aead_open(key, NonceView(r.data() + 22, 24), r.subspan(50, 64),
                          quick_unlock_blob_aad(account_hash, header.method));
  if (!opened) return std::unexpected(QuickUnlockBlobError::SealOrOpenFailed);
  // The fixed-size span below requires exactly 32 bytes, so this check has to precede it.
  if (opened->size() != 32) return std::unexpected(QuickUnlockBlobError::BadPlaintext);
  return Key32(std::span<const uint8_t, 32>(opened->data(), 32));
}

Path quick_unlock_file_path(const Path& root) { return root / kQuickUnlockFile; }
Path quick_unlock_attempts_path(const Path& root) { return root / kQuickUnlockAttemptsFile; }

// An absent, unreadable or malformed record answers "not configured", and nothing is removed. The
// cast relies on the enum using the record's method bytes 1 and 2.
RecordStatus quick_unlock_status_of(const Path& root) {
  auto bytes = fs_sync::read_file(quick_unlock_file_path(root));
  if (!bytes) return {};
  auto h = peek_quick_unlock_header(*bytes);
  if (!h) return {};
  return RecordStatus{true, static_cast<QuickUnlockMethod>(h->method)};
}

uint32_t read_quick_unlock_attempts(const Path& root) {
  auto bytes = fs_sync::read_file(quick_unlock_attempts_path(root));
  // Only a missing counter means no attempts. Other read errors, like a malformed counter below,
  // answer the maximum, so damage to the file cannot grant extra guesses.
  if (!bytes) return bytes.error().kind == IoErrorKind::NotFound ? 0 : kMaxAttempts;
  const auto count = read_quick_unlock_attempts_record(*bytes);
  if (!count) return kMaxAttempts;
  return std::min<uint32_t>(*count, kMaxAttempts);
}

Result<void, IoFailureKind> write_quick_unlock_attempts(const Path& root, uint32_t count) {
  // The count is limited before it is narrowed to one byte, where 256 would otherwise turn into 0.
  Bytes b{kQuickUnlockAttemptsTag, static_cast<uint8_t>(std::min(count, kMaxAttempts))};
  if (auto w = write_file_atomic(quick_unlock_attempts_path(root), b, true); !w)
    return std::unexpected(classify_io_error(w.error()));
  return {};
}

Result<void, IoFailureKind> quick_unlock_file_op(const Path& root) {
  // The record goes first: were the counter removed first and the process stopped, the remaining
  // record would start again at 0 attempts. Both removals are tried even if the first fails, and
  // the first error is the one reported.
  auto first = remove_missing_ok(quick_unlock_file_path(root));
  auto second = remove_missing_ok(quick_unlock_attempts_path(root));
  if (!first) return first;
  return second;
}

// Failure is only logged, since callers are already returning their own refusal. If the files
// remain, the next load comes to the same conclusion and tries again.
void remove_quick_unlock_file(const Path& root, std::string_view reason) {
  auto r = quick_unlock_file_op(root);
  if (r) {
    log_event(LogLevel::Info, kLogTarget, {{"event", "quick_unlock_credential_removed"}, {"reason", reason}});
  } else {
    log_event(LogLevel::Warn, kLogTarget,
              {{"message", "quick-unlock credential file could not be removed"},
               {"stage", reason},
               {"io_failure_kind", io_failure_kind_name(r.error())}});
  }
}

}  // namespace zuvo::quick_unlock
