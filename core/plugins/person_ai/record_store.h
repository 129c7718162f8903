// The id-bound record store behind the chats and the agent memory: a sealed
// catalog file, one sealed record a file in the store's folder named by its
// id (32 lowercase hex digits), the two keys, derived once from the
// store's base key, and the file of its deletion queue (tombstone_queue.h).
// Each store keeps its own row type and parser; this holds what both do
// with them, byte for byte as each stored them before.
//
//   auto store = co_await open_record_store(io, root, base_key, kChatsRecords);
//   auto catalog = co_await store->load_catalog<ChatsCatalog>(parse);
//   co_await store->write_record(id, payload);
//   co_await store->write_catalog(*catalog, serialize);
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/vault_io.h"
#include "protocol/aead.h"
#include "protocol/id_bound_blob.h"
#include "protocol/subkey.h"

namespace zuvo::person_ai {

// How a store reads its deletion queue (tombstone_queue.h).
enum class TombstoneReading : uint8_t { Lenient, Strict };

struct RecordStoreKind {
  std::string_view catalog_file;  // under the vault root
  std::string_view record_dir;
  std::string_view tombstone_file;
  TombstoneReading tombstone_reading;
  SubkeyLabel record_label;
  SubkeyLabel catalog_label;
  Result<Bytes, BlobOpenError> (*seal_catalog)(bool x5, KeyView, Id16View vault_id, ByteView plaintext);
  Result<SecretBytes, BlobOpenError> (*open_catalog)(bool x5, KeyView, Id16View vault_id, ByteView blob);
  const IdBoundBlobKind* record_blob;
};
extern const RecordStoreKind kChatsRecords;
extern const RecordStoreKind kMemoryRecords;

struct RecordStoreKeys {
  bool x5_generation = false;  // "ZUV5" to "ZUV8"; false for "ZUV1"
  std::array<uint8_t, 16> vault_id{};
  Key32 record_key;   // the conversations or entries
  Key32 catalog_key;  // the store's catalog
};
// The one derivation of a store's keys, for the commands and the sync planes.
RecordStoreKeys derive_record_store_keys(const RecordStoreKind& kind, bool x5_generation, RootKeyView base_key,
                                         Id16View vault_id);

enum class AiKeysErrorKind : uint8_t { SlotNotUnlocked, InvalidVaultMeta, Io };
struct AiKeysError {
  AiKeysErrorKind kind = AiKeysErrorKind::Io;
  IoFailureKind io = IoFailureKind::Other;
};
// The generation and vault id of "vault.meta" (read through `io`: a person
// profile hands it to the disk).
asio::awaitable<Result<std::pair<bool, std::array<uint8_t, 16>>, AiKeysError>> read_store_generation(VaultIo& io,
                                                                                                    Path root);

enum class CatalogLoadError : uint8_t { Io, Unreadable };
struct CatalogLoadFailure {
  CatalogLoadError kind = CatalogLoadError::Io;
  IoFailureKind io = IoFailureKind::Other;
};
enum class StoreWriteError : uint8_t { PayloadTooLarge, RandomnessUnavailable, SealFailed, Io };
struct StoreWriteFailure {
  StoreWriteError kind = StoreWriteError::Io;
  IoFailureKind io = IoFailureKind::Other;
};
// A record or catalog that does not seal, as a failed write.
StoreWriteFailure store_write_failure(BlobOpenError e);
enum class RecordReadError : uint8_t { Unreadable, Io };  // Unreadable: no id, or the blob does not open
struct RecordReadFailure {
  RecordReadError kind = RecordReadError::Io;
  IoFailureKind io = IoFailureKind::Other;
};

Path record_catalog_path(const RecordStoreKind& kind, const Path& vault_root);
Path record_dir_path(const RecordStoreKind& kind, const Path& vault_root);
Path record_file_path(const RecordStoreKind& kind, const Path& vault_root, std::string_view id_hex);

// One store of one vault, through the storage a command or a cycle works on.
class RecordStore {
 public:
  RecordStore(VaultIo& io, Path root, const RecordStoreKind& kind, RecordStoreKeys keys)
      : io_(&io), root_(std::move(root)), kind_(&kind), keys_(std::move(keys)) {}

  const RecordStoreKeys& keys() const { return keys_; }
  const Path& root() const { return root_; }
  VaultIo& io() const { return *io_; }
  Path catalog_path() const { return record_catalog_path(*kind_, root_); }
  Path record_path(std::string_view id_hex) const { return record_file_path(*kind_, root_, id_hex); }

  // The first stored copy that opens and that `accept` takes. False: there
  // is no copy; Unreadable: none opens or is taken.
  asio::awaitable<Result<bool, CatalogLoadFailure>> load_catalog_text(
      std::function<bool(std::string_view)> accept) const;
  template <typename Catalog, typename Parse>
  asio::awaitable<Result<Catalog, CatalogLoadFailure>> load_catalog(Parse parse) const {
    std::optional<Catalog> out;
    auto found = co_await load_catalog_text([&](std::string_view text) {
      auto parsed = parse(text);
      if (!parsed) return false;
      out = std::move(*parsed);
      return true;
    });
    if (!found) co_return std::unexpected(found.error());
    co_return out ? std::move(*out) : Catalog{};
  }

  // The serialized catalog sealed and written in place; none removes the
  // file, as a catalog without rows is never stored.
  asio::awaitable<Result<void, StoreWriteFailure>> write_catalog_text(std::optional<SecretBytes> json) const;
  template <typename Catalog, typename Serialize>
  asio::awaitable<Result<void, StoreWriteFailure>> write_catalog(const Catalog& catalog, Serialize serialize) const {
    if (catalog.empty()) co_return co_await write_catalog_text(std::nullopt);
    std::string text = serialize(catalog);
    SecretBytes json{std::string_view(text)};
    secure_wipe(text.data(), text.capacity());
    co_return co_await write_catalog_text(std::move(json));
  }

  // Sealed under the record key, bound to `id`, into the store's folder.
  asio::awaitable<Result<void, StoreWriteFailure>> write_record(Id16View id, ByteView plaintext) const;
  asio::awaitable<Result<SecretBytes, RecordReadFailure>> read_record(std::string_view id_hex) const;

  Result<Bytes, BlobOpenError> seal_record(Id16View id, ByteView plaintext) const;
  Result<SecretBytes, BlobOpenError> open_record(Id16View id, ByteView blob) const;

 private:
  VaultIo* io_;
  Path root_;
  const RecordStoreKind* kind_;
  RecordStoreKeys keys_;
};

// The key is consulted before "vault.meta" is read.
asio::awaitable<Result<RecordStore, AiKeysError>> open_record_store(VaultIo& io, Path root,
                                                                    const std::optional<Key32>& base_key,
                                                                    const RecordStoreKind& kind);

}  // namespace zuvo::person_ai
