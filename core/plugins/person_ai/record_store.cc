// The catalog, records and keys the chats and the agent memory share.
#include "core/plugins/person_ai/record_store.h"

#include "core/co_try.h"
#include "core/test_kill_switch.h"
#include "protocol/agent_memory_catalog_blob.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/hex.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::person_ai {

// Implements one sealed store that a RecordStoreKind table turns into either the chats or the
// agent memory. The kind supplies file names, subkey labels and the catalog's seal and open
// functions, so the code below has no branch on which store it serves. open_record_store reads the
// generation and vault id, derives both keys from the base key and builds the RecordStore. Later
// loads and writes reuse those keys, and reach storage only through the VaultIo given at opening.
const RecordStoreKind kChatsRecords{"vault.chats",
                                    "chats",
                                    "pending-chats-tombstones",
                                    TombstoneReading::Lenient,
                                    SubkeyLabel::Chats,
                                    SubkeyLabel::ChatsCatalog,
                                    &seal_chats_catalog,
                                    &decode_chats_catalog_blob,
                                    &kConversationBlob};
// The initializers are positional. The record label comes before the catalog label and both have
// the same type, so a swap would compile and derive each key under the other's label.
const RecordStoreKind kMemoryRecords{"vault.agent-memory",
                                     "memories",
                                     "pending-memory-tombstones",
                                     TombstoneReading::Strict,
                                     SubkeyLabel::AgentMemory,
                                     SubkeyLabel::AgentMemoryCatalog,
                                     &seal_agent_memory_catalog_blob,
                                     &decode_agent_memory_catalog_blob,
                                     &kMemoryEntryBlob};

RecordStoreKeys derive_record_store_keys(const RecordStoreKind& kind, bool x5_generation, RootKeyView base_key,
                                         Id16View vault_id) {
  // The vault id starts zeroed here because the parameter is only a view; its 16 bytes are copied
  // in below, and the seal and open calls need them.
  RecordStoreKeys out{x5_generation, {}, derive_subkey(x5_generation, base_key, kind.record_label),
                      derive_subkey(x5_generation, base_key, kind.catalog_label)};
  std::copy(vault_id.begin(), vault_id.end(), out.vault_id.begin());
  return out;
}

asio::awaitable<Result<std::pair<bool, std::array<uint8_t, 16>>, AiKeysError>> read_store_generation(VaultIo& io,
                                                                                                    Path root) {
  using K = AiKeysErrorKind;
  auto bytes = co_await io.read(root / "vault.meta");
  if (!bytes) co_return std::unexpected(AiKeysError{K::Io, bytes.error()});
  // A file of 3 bytes or fewer counts as having no generation, without the generation reader being
  // called, and ends as InvalidVaultMeta like an unknown one.
  const auto generation = bytes->size() < 4 ? std::nullopt : read_vault_meta_generation(*bytes);
  if (!generation) co_return std::unexpected(AiKeysError{K::InvalidVaultMeta});
  auto meta = parse_vault_meta(*bytes);
  if (!meta) co_return std::unexpected(AiKeysError{K::InvalidVaultMeta});
  co_return std::pair{is_v2_family(*generation), meta->vault_id.bytes};
}

asio::awaitable<Result<RecordStore, AiKeysError>> open_record_store(VaultIo& io, Path root,
                                                                    const std::optional<Key32>& base_key,
                                                                    const RecordStoreKind& kind) {
  if (!base_key) co_return std::unexpected(AiKeysError{AiKeysErrorKind::SlotNotUnlocked});
  // The root is copied for this read because the store built at the end takes it over.
  auto fetched = co_await read_store_generation(io, root);
  auto generation = CO_TRY(std::move(fetched));
  auto keys = derive_record_store_keys(kind, generation.first, base_key->span(), generation.second);
  co_return RecordStore(io, std::move(root), kind, std::move(keys));
}

Path record_catalog_path(const RecordStoreKind& kind, const Path& vault_root) {
  return vault_root / std::string(kind.catalog_file);
}
Path record_dir_path(const RecordStoreKind& kind, const Path& vault_root) {
  return vault_root / std::string(kind.record_dir);
}
Path record_file_path(const RecordStoreKind& kind, const Path& vault_root, std::string_view id_hex) {
  return record_dir_path(kind, vault_root) / std::string(id_hex);
}

StoreWriteFailure store_write_failure(BlobOpenError e) {
  // Only these two causes keep their own kind; every other one becomes SealFailed. The io field
  // keeps its default and has meaning only when the kind is Io.
  if (e == BlobOpenError::PlaintextTooLarge) return {StoreWriteError::PayloadTooLarge};
  if (e == BlobOpenError::RandomnessUnavailable) return {StoreWriteError::RandomnessUnavailable};
  return {StoreWriteError::SealFailed};
}

asio::awaitable<Result<bool, CatalogLoadFailure>> RecordStore::load_catalog_text(
    std::function<bool(std::string_view)> accept) const {
  auto copies = co_await io_->candidates(catalog_path());
  if (!copies) co_return std::unexpected(CatalogLoadFailure{CatalogLoadError::Io, copies.error()});
  // False lets load_catalog return an empty catalog for a store that was never written. Copies
  // that exist but cannot be used end in Unreadable instead, so a damaged catalog is not taken for
  // an empty one.
  if (copies->empty()) co_return false;
  for (const auto& copy : *copies) {
    auto plain = kind_->open_catalog(keys_.x5_generation, keys_.catalog_key.span(), keys_.vault_id, copy);
    // A copy that does not open, or whose text is refused, just passes the turn to the next. With
    // two copies, of which the first fails to open and the second parses, the result is true.
    if (!plain) continue;
    // The view points into the opened plaintext, which is destroyed at the end of this pass, so
    // accept must copy whatever it keeps.
    if (accept(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()))) co_return true;
  }
  co_return std::unexpected(CatalogLoadFailure{CatalogLoadError::Unreadable});
}

asio::awaitable<Result<void, StoreWriteFailure>> RecordStore::write_catalog_text(
    std::optional<SecretBytes> json) const {
  const Path file = catalog_path();
  if (!json) {
    auto removed = co_await io_->remove_file(file);
    // A file that is already absent counts as removed, so storing an empty catalog twice succeeds
    // both times.
    if (!removed && removed.error() != IoFailureKind::NotFound)
      co_return std::unexpected(StoreWriteFailure{StoreWriteError::Io, removed.error()});
    co_return Result<void, StoreWriteFailure>{};
  }
  // Sealing comes before the write, so a failure here leaves the stored catalog as it was.
  auto sealed = kind_->seal_catalog(keys_.x5_generation, keys_.catalog_key.span(), keys_.vault_id, json->view());
  if (!sealed) co_return std::unexpected(store_write_failure(sealed.error()));
  auto wrote = co_await io_->write(file, std::move(*sealed), WriteOptions::replace());
  if (!wrote) co_return std::unexpected(StoreWriteFailure{StoreWriteError::Io, wrote.error()});
  co_return Result<void, StoreWriteFailure>{};
}

// The id is part of the seal along with the vault id, so open_record must be given the same one. A
// blob moved to another record's file name does not open there.
Result<Bytes, BlobOpenError> RecordStore::seal_record(Id16View id, ByteView plaintext) const {
  return seal_id_bound_blob(*kind_->record_blob, keys_.x5_generation, keys_.record_key.span(), keys_.vault_id, id,
                            plaintext);
}

Result<SecretBytes, BlobOpenError> RecordStore::open_record(Id16View id, ByteView blob) const {
  return open_id_bound_blob(*kind_->record_blob, keys_.x5_generation, keys_.record_key.span(), keys_.vault_id, id,
                            blob);
}

asio::awaitable<Result<void, StoreWriteFailure>> RecordStore::write_record(Id16View id, ByteView plaintext) const {
  // Sealed before anything touches the storage: an oversized payload returns PayloadTooLarge with
  // no folder created and no file replaced.
  auto sealed = seal_record(id, plaintext);
  if (!sealed) co_return std::unexpected(store_write_failure(sealed.error()));
  co_await test_hold_point("ai_record_write");
  // Requested on each write, so the first record of a new vault needs no separate setup step.
  auto dir = co_await io_->create_vault_dir(root_, record_dir_path(*kind_, root_));
  if (!dir) co_return std::unexpected(StoreWriteFailure{StoreWriteError::Io, dir.error()});
  auto wrote = co_await io_->write(record_path(id_to_hex(id)), std::move(*sealed), WriteOptions::replace());
  if (!wrote) co_return std::unexpected(StoreWriteFailure{StoreWriteError::Io, wrote.error()});
  co_return Result<void, StoreWriteFailure>{};
}

asio::awaitable<Result<SecretBytes, RecordReadFailure>> RecordStore::read_record(std::string_view id_hex) const {
  // The name is parsed before it becomes part of a path, so text that is no record id gives
  // Unreadable without a read. The parsed bytes are also the id the blob must be bound to.
  auto id = parse_lower_hex_16(id_hex);
  if (!id) co_return std::unexpected(RecordReadFailure{RecordReadError::Unreadable});
  auto bytes = co_await io_->read(record_path(id_hex));
  // A missing file is reported here as Io with the storage's own failure kind, which lets a caller
  // tell it from a blob that does not open.
  if (!bytes) co_return std::unexpected(RecordReadFailure{RecordReadError::Io, bytes.error()});
  auto plain = open_record(*id, *bytes);
  if (!plain) co_return std::unexpected(RecordReadFailure{RecordReadError::Unreadable});
  co_return std::move(*plain);
}

}  // namespace zuvo::person_ai
