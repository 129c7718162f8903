// The sealed vault label ("vault.label", magic "ZUL1"), the per-vault label
// key in the host keychain and the label write-back after a label change.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/account/key.h"
#include "core/paths.h"
#include "core/vault_io.h"
#include "core/vault_label/label.h"
#include "protocol/aead.h"
#include "protocol/vault_ids.h"

namespace zuvo::vault_label {

inline constexpr size_t kLabelBlobHeaderBytes = 49;
inline constexpr size_t kLabelBlobAadBytes = 45;
inline constexpr size_t kMaxLabelBytes = 4096;
inline constexpr size_t kMaxLabelCiphertextBytes = kMaxLabelBytes + kAeadCommitmentBytes;

enum class VaultLabelBlobError : uint8_t {
  HeaderTooShort = 0,
  MagicMismatch = 1,
  ProtocolVersionMismatch = 2,
  VaultIdMismatch = 3,
  CiphertextLenOverflow = 4,
  CiphertextTruncated = 5,
  TrailingBytes = 6,
  AeadFail = 7,
  RandomnessUnavailable = 8,
};
const char* vault_label_blob_error_name(VaultLabelBlobError e);

Bytes vault_label_blob_aad(const VaultId& id);
Result<Bytes, VaultLabelBlobError> seal_vault_label_blob(KeyView key, const VaultId& id, ByteView label,
                                                         NonceView nonce);
Result<Bytes, VaultLabelBlobError> seal_vault_label_blob_fresh(KeyView key, const VaultId& id, ByteView label);
// The label bytes of a record sealed for `expected` under `key`.
Result<SecretBytes, VaultLabelBlobError> open_vault_label_blob(ByteView record, const VaultId& expected, KeyView key);

// The vault's label key; a wrong-length entry is replaced by a new key.
Result<Key32, LabelFailure> get_or_create_label_key(HostKeychain& keychain, const VaultId& id);
Result<void, LabelFailure> forget_label_key(HostKeychain& keychain, const VaultId& id);
inline bool probe_label_keychain(HostKeychain& keychain) { return label_key_store_available(keychain); }

Path vault_label_store_path(const Path& folder);
// Seals the label into "vault.label" (or removes the file for an empty
// label) unless vault names are hidden. Failures are only logged.
asio::awaitable<void> write_back_vault_label(const VaultPathProvider& paths, VaultIo& io, HostKeychain& keychain,
                                             Path vault_root, VaultId id, std::optional<std::string> label);

}  // namespace zuvo::vault_label
