// Seals and opens the search snapshot "vault.search".
#include "core/search/persist/search_sealed.h"

#include "protocol/context_labels.h"

namespace zuvo::search {

// Wraps the snapshot codec in the sealed blob format. Saving encodes manifest and index to
// plaintext and then seals it; loading opens the blob and then decodes. Both directions must use
// the same magic, kind, cap and associated data, or a file written here could not be read back.
Bytes search_index_aad(const AccountHash& vault) { return blob_aad_v1(labels::kAadSearchIndex, vault.span()); }

Result<SecretBytes, BlobOpenError> open_search_index_blob(KeyView key, const AccountHash& vault, ByteView file) {
  // The opener takes a list of accepted kinds; this one holds the single kind that sealing writes.
  const std::uint8_t kinds[] = {kSearchSnapshotKind};
  return open_blob_inline_aad(key, std::string_view(kSearchSnapshotMagic, 4), kinds, search_index_aad(vault),
                              kSearchPlaintextCap, file);
}

Result<Bytes, BlobOpenError> seal_search_index_blob(KeyView key, const AccountHash& vault, ByteView plaintext) {
  return seal_blob_with_aad(key, std::string_view(kSearchSnapshotMagic, 4), kSearchSnapshotKind,
                            search_index_aad(vault), kSearchPlaintextCap, plaintext);
}

// A blob that does not open and a plaintext that does not decode look the same to the caller: no
// snapshot.
std::optional<SearchSnapshot> load_search_snapshot(KeyView key, const AccountHash& vault, ByteView file) {
  const auto plaintext = open_search_index_blob(key, vault, file);
  if (!plaintext) return std::nullopt;
  auto snapshot = decode_search_snapshot_plaintext(plaintext->view());
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

Result<Bytes, BlobOpenError> encode_search_snapshot(KeyView key, const AccountHash& vault, const Manifest& manifest,
                                                   const SearchIndex& index) {
  const SecretBytes plaintext = encode_search_snapshot_plaintext(manifest, index);
  return seal_search_index_blob(key, vault, plaintext.view());
}

}  // namespace zuvo::search
