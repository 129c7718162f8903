// Sealing and opening "vault.search". The AAD binds the vault's account hash, so a file sealed for one
// vault never opens as another's.
#pragma once

#include <optional>

#include "core/search/persist/search_snapshot.h"
#include "protocol/aead.h"
#include "protocol/vault_ids.h"

namespace zuvo::search {

// 46 bytes: version-1 prefix, form byte, u16 label length, search-index
// kind label (17), account hash.
Bytes search_index_aad(const AccountHash& vault);

Result<SecretBytes, BlobOpenError> open_search_index_blob(KeyView key, const AccountHash& vault, ByteView file);
Result<Bytes, BlobOpenError> seal_search_index_blob(KeyView key, const AccountHash& vault, ByteView plaintext);

// Manifest and index (aliases rebuilt), or nothing.
std::optional<SearchSnapshot> load_search_snapshot(KeyView key, const AccountHash& vault, ByteView file);
Result<Bytes, BlobOpenError> encode_search_snapshot(KeyView key, const AccountHash& vault, const Manifest& manifest,
                                                   const SearchIndex& index);

}  // namespace zuvo::search
