// The sealed vault label, its keychain key and the label write-back.
#include "core/vault_label/blob.h"

#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/session/ids.h"
#include "protocol/context_labels.h"
#include "protocol/vault_label_format.h"

namespace zuvo::vault_label {
namespace {

// Written right after the magic, at offset 4, and compared there when a record is opened. Raising
// it makes every record already stored fail with ProtocolVersionMismatch.
constexpr uint8_t kVersion = 1;
constexpr std::string_view kWritebackTarget = "zuvo_core::vault_label::writeback";

// Appends the highest byte first, so 300 (0x0000012C) goes out as 00 00 01 2C;
// open_vault_label_blob reads the length back in the same order.
void put_u32be(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

}  // namespace

const char* vault_label_blob_error_name(VaultLabelBlobError e) {
  switch (e) {
    case VaultLabelBlobError::HeaderTooShort: return "header_too_short";
    case VaultLabelBlobError::MagicMismatch: return "magic_mismatch";
    case VaultLabelBlobError::ProtocolVersionMismatch: return "protocol_version_mismatch";
    case VaultLabelBlobError::VaultIdMismatch: return "vault_id_mismatch";
    case VaultLabelBlobError::CiphertextLenOverflow: return "ciphertext_len_overflow";
    case VaultLabelBlobError::CiphertextTruncated: return "ciphertext_truncated";
    case VaultLabelBlobError::TrailingBytes: return "trailing_bytes";
    case VaultLabelBlobError::AeadFail: return "aead_fail";
    case VaultLabelBlobError::RandomnessUnavailable: return "randomness_unavailable";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "aead_fail";
}

// The associated data ties a ciphertext to this use and this vault. Sealing and opening both build
// it here, so a change to any byte or to the order makes stored records fail to open.
Bytes vault_label_blob_aad(const VaultId& id) {
  static_assert(labels::kAadVaultLabel.size() == 16);
  Bytes aad;
  aad.reserve(kLabelBlobAadBytes);
  aad.insert(aad.end(), labels::kAadPrefixV1.begin(), labels::kAadPrefixV1.end());
  aad.push_back(0x01);
  aad.push_back(0x00);
  aad.push_back(uint8_t(labels::kAadVaultLabel.size()));
  aad.insert(aad.end(), labels::kAadVaultLabel.begin(), labels::kAadVaultLabel.end());
  aad.insert(aad.end(), id.bytes.begin(), id.bytes.end());
  return aad;
}

// Builds magic (offsets 0 to 3), version (4), vault id (5 to 20), nonce (21 to 44), ciphertext
// length (45 to 48), then the ciphertext from 49. The reader uses these offsets as plain numbers,
// so both must change together. The caller must not use a nonce twice with the same key.
Result<Bytes, VaultLabelBlobError> seal_vault_label_blob(KeyView key, const VaultId& id, ByteView label,
                                                         NonceView nonce) {
  if (label.size() > kMaxLabelBytes) return std::unexpected(VaultLabelBlobError::CiphertextLenOverflow);
  auto sealed = aead_seal(key, nonce, label, vault_label_blob_aad(id));
  if (!sealed) return std::unexpected(VaultLabelBlobError::AeadFail);
  Bytes out;
  out.reserve(kLabelBlobHeaderBytes + sealed->size());
  append_magic(out, kVaultLabelMagic);
  out.push_back(kVersion);
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  put_u32be(out, uint32_t(sealed->size()));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Bytes, VaultLabelBlobError> seal_vault_label_blob_fresh(KeyView key, const VaultId& id, ByteView label) {
  SecretArray<kAeadNonceBytes> nonce;
  if (!secure_random(nonce.span())) return std::unexpected(VaultLabelBlobError::RandomnessUnavailable);
  return seal_vault_label_blob(key, id, label, std::as_const(nonce).span());
}

Result<SecretBytes, VaultLabelBlobError> open_vault_label_blob(ByteView record, const VaultId& expected, KeyView key) {
  // Must come first: the fixed offsets read below all lie within these 49 bytes.
  if (record.size() < kLabelBlobHeaderBytes) return std::unexpected(VaultLabelBlobError::HeaderTooShort);
  if (!is_vault_label_record(record)) return std::unexpected(VaultLabelBlobError::MagicMismatch);
  if (record[4] != kVersion) return std::unexpected(VaultLabelBlobError::ProtocolVersionMismatch);
  // The id is also part of the associated data; comparing it here gives a record of another vault
  // its own error instead of AeadFail.
  if (std::memcmp(record.data() + 5, expected.bytes.data(), 16) != 0)
    return std::unexpected(VaultLabelBlobError::VaultIdMismatch);
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as an int
  // would reach the sign bit.
  const uint32_t n = (uint32_t(record[45]) << 24) | (uint32_t(record[46]) << 16) | (uint32_t(record[47]) << 8) |
                     uint32_t(record[48]);
  // The stored length is bounded before it is used in sums. After that the record must fit
  // exactly: with n = 40 it has 89 bytes, 88 is truncated and 90 has trailing bytes.
  if (n > kMaxLabelCiphertextBytes) return std::unexpected(VaultLabelBlobError::CiphertextLenOverflow);
  if (record.size() < kLabelBlobHeaderBytes + n) return std::unexpected(VaultLabelBlobError::CiphertextTruncated);
  if (record.size() > kLabelBlobHeaderBytes + n) return std::unexpected(VaultLabelBlobError::TrailingBytes);
  auto opened = aead_open(key, NonceView(record.data() + 21, kAeadNonceBytes),
                          record.subspan(kLabelBlobHeaderBytes, n), vault_label_blob_aad(expected));
  if (!opened) return std::unexpected(VaultLabelBlobError::AeadFail);
  return std::move(*opened);
}

Result<Key32, LabelFailure> get_or_create_label_key(HostKeychain& keychain, const VaultId& id) {
  const std::string account = fmt_vault_id(id);
  auto entry = keychain.get(account);
  // A failed lookup is not a missing entry. Making a key here could replace a good one and leave
  // the existing record unreadable.
  if (!entry) return std::unexpected(label_failure_of(entry.error()));
  if (*entry) {
    if ((*entry)->size() == 32) {
      Key32 key;
      std::memcpy(key.span().data(), (*entry)->data(), 32);
      return key;  // the fetched buffer wipes itself
    }
    if (auto r = keychain.remove(account); !r) return std::unexpected(label_failure_of(r.error()));
  }
  Key32 key;
  if (!secure_random(key.span())) return std::unexpected(LabelFailure{LabelError::Backend});
  // The key is returned only once it is stored, so no label gets sealed under a key that was never
  // saved.
  if (auto r = keychain.set(account, ByteView(std::as_const(key).span())); !r) return std::unexpected(label_failure_of(r.error()));
  return key;
}

Result<void, LabelFailure> forget_label_key(HostKeychain& keychain, const VaultId& id) {
  return delete_vault_label_key(keychain, id);
}

Path vault_label_store_path(const Path& folder) { return folder / kLabelFile; }

// The path, id and label are taken by value and live in the coroutine; paths, io and keychain are
// references and must outlive it.
asio::awaitable<void> write_back_vault_label(const VaultPathProvider& paths, VaultIo& io, HostKeychain& keychain,
                                             Path vault_root, VaultId id, std::optional<std::string> label) {
  auto account_dir = paths.account_dir();
  if (!account_dir || !(co_await io.create_dir_all(*account_dir))) {
    warn_label_writeback_failed("flag_path_unresolved");
    co_return;
  }
  auto flag_bytes = co_await io.read(*account_dir / kHideFlagFile);
  // A missing flag file means names are not hidden. After any other read failure the setting is
  // unknown, so the label file stays as it is.
  if (!flag_bytes && flag_bytes.error() != IoFailureKind::NotFound) co_return;
  if (flag_bytes) {
    auto hidden = decode_hide_flag(std::string_view(reinterpret_cast<const char*>(flag_bytes->data()), flag_bytes->size()));
    // A flag that can't be decoded counts as hidden.
    if (!hidden || *hidden) co_return;
  }
  const Path target = vault_label_store_path(vault_root);
  if (!label || label->empty()) {
    auto removed = co_await io.remove_file(target);
    // A label file that is already gone is the wanted result, not a failure.
    if (!removed && removed.error() != IoFailureKind::NotFound) warn_label_writeback_failed("io");
    co_return;
  }
  // Checked before the keychain is touched, so an oversized label creates no key and is logged
  // with its own reason.
  if (label->size() > kMaxLabelBytes) {
    warn_label_writeback_failed("label_too_long");
    co_return;
  }
  Result<Bytes, VaultLabelBlobError> record = std::unexpected(VaultLabelBlobError::AeadFail);
  {
    // This block ends before the write is awaited, so the key does not stay in the suspended
    // coroutine.
    auto key = get_or_create_label_key(keychain, id);
    if (!key) {
      warn_label_writeback_failed(reason_name(key.error().error));
      co_return;
    }
    record = seal_vault_label_blob_fresh(std::as_const(*key).span(), id,
                                         ByteView(reinterpret_cast<const uint8_t*>(label->data()), label->size()));
  }  // the key copy is wiped here
  if (!record) {
    warn_label_writeback_failed("backend");
    co_return;
  }
  if (auto w = co_await io.write(target, std::move(*record), WriteOptions::replace()); !w) {
    warn_label_writeback_failed("io");
    co_return;
  }
  log_event(LogLevel::Info, kWritebackTarget, {{"event", "vault_label_written"}});
}

}  // namespace zuvo::vault_label
