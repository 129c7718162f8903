// Conversation and memory entry envelopes.
#include "protocol/id_bound_blob.h"

#include <cstring>

namespace zuvo {

// Seals and opens encrypted records whose associated data names both the record and its vault.
// Sealing draws a nonce, encrypts and writes a header before the ciphertext; opening checks that
// header, rebuilds the associated data and decrypts. Both directions use the same builder, so its
// field order and widths must stay fixed for existing blobs to open.
Bytes id_bound_blob_aad(const IdBoundBlobKind& kind, bool use_v2, Id16View record_id, Id16View vault_id) {
  Bytes aad;
  aad.reserve(29 + kind.label.size() + 16);
  detail::append(aad, use_v2 ? labels::kAadPrefixV2 : labels::kAadPrefixV1);
  aad.push_back(use_v2 ? 2 : 1);
  detail::append_u16_prefixed(aad, kind.label);
  detail::append(aad, ByteView(record_id.data(), 16));
  detail::append(aad, ByteView(vault_id.data(), 16));
  return aad;
}

Result<Bytes, BlobOpenError> seal_id_bound_blob(const IdBoundBlobKind& kind, bool use_v2, KeyView key,
                                                Id16View vault_id, Id16View record_id, ByteView plaintext) {
  Nonce24 nonce{};
  if (!secure_random(nonce)) return std::unexpected(BlobOpenError::RandomnessUnavailable);
  // Declared ahead of the remaining returns, so the nonce is wiped on the error paths as well.
  struct Wipe {
    Nonce24& n;
    ~Wipe() { secure_wipe(n.data(), n.size()); }
  } wipe{nonce};
  if (plaintext.size() > kind.cap) return std::unexpected(BlobOpenError::PlaintextTooLarge);
  Bytes aad = id_bound_blob_aad(kind, use_v2, record_id, vault_id);
  auto sealed = aead_seal(key, nonce, plaintext, aad);
  if (!sealed) return std::unexpected(BlobOpenError::AeadFail);
  Bytes out;
  out.reserve(kBlobHeaderBytes + sealed->size());
  // Layout: magic at 0, version at 4, kind at 5, nonce at 6 to 29, big-endian ciphertext length at
  // 30.
  detail::append(out, kind.magic(use_v2));
  out.push_back(use_v2 ? 2 : 1);
  out.push_back(1);
  out.insert(out.end(), nonce.begin(), nonce.end());
  detail::append_u32be(out, static_cast<uint32_t>(sealed->size()));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<SecretBytes, BlobOpenError> open_id_bound_blob(const IdBoundBlobKind& kind, bool use_v2, KeyView key,
                                                      Id16View vault_id, Id16View record_id, ByteView blob) {
  // Must come first, since the fixed-offset reads below depend on it.
  if (blob.size() < kBlobHeaderBytes) return std::unexpected(BlobOpenError::HeaderTooShort);
  const Magic magic = kind.magic(use_v2);
  if (std::memcmp(blob.data(), magic.data(), 4) != 0) return std::unexpected(BlobOpenError::MagicMismatch);
  if (blob[4] != (use_v2 ? 2 : 1)) return std::unexpected(BlobOpenError::ProtocolVersionMismatch);
  if (blob[5] != 1) return std::unexpected(BlobOpenError::KindMismatch);
  const uint64_t n = detail::read_u32be(blob.data() + 30);
  // For memory entries the largest accepted n is 262,144 + 32 = 262,176.
  if (n > kind.cap + kAeadCommitmentBytes) return std::unexpected(BlobOpenError::CiphertextLenOverflow);
  // A blob with extra trailing bytes gets this same error as one that is too short.
  if (blob.size() != kBlobHeaderBytes + n) return std::unexpected(BlobOpenError::CiphertextTruncated);
  Bytes aad = id_bound_blob_aad(kind, use_v2, record_id, vault_id);
  auto plain = aead_open(key, NonceView(blob.data() + 6, 24), blob.subspan(kBlobHeaderBytes), aad);
  if (!plain) return std::unexpected(BlobOpenError::AeadFail);
  return std::move(*plain);
}

}  // namespace zuvo
