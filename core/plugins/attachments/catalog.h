// The attachment catalog "vault.attachments": the per-vault map from an
// attachment id (64 lowercase hex digits) to its metadata, with tombstones
// for deleted attachments, sealed as one record (integers big-endian):
//
//   0   4  magic "ZUC1" (v0.1 vault layout) | "ZUC5" (later layouts)
//   4   1  protocol version 1
//   5   1  reserved, 0
//   6  24  nonce
//  30   4  ciphertext length n
//  34   n  canonical JSON of the catalog, sealed (n = JSON length + 32)
//
// AAD (48 bytes): form prefix ‖ form byte ‖ u16 19 ‖ "attachments-catalog"
// ‖ 16-byte vault id; form 1 for "ZUC1", form 2 for "ZUC5".
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/singleton_quiesce.h"
#include "core/vault_io.h"
#include "protocol/aead.h"
#include "protocol/canonical_json.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::attachments {

inline constexpr std::string_view kCatalogFileName = "vault.attachments";
inline constexpr std::string_view kCatalogMagicV1 = "ZUC1";
inline constexpr std::string_view kCatalogMagicV5 = "ZUC5";
inline constexpr uint64_t kCatalogJsonCap = 16ull * 1024 * 1024;

struct CatalogEntry {
  std::string content_type;
  uint64_t created_at = 0;
  std::optional<uint64_t> deleted_at;  // present on a tombstone
  std::string filename;
  std::string folder;  // empty: no folder
  bool chat = false;   // "scope":"chat"
  uint64_t size = 0;
  std::optional<uint64_t> updated_at;
  uint64_t version = 0;

  bool is_live() const { return !deleted_at.has_value(); }
  bool operator==(const CatalogEntry&) const = default;
};

// Ordered by the key's bytes.
using AttachmentCatalog = std::map<std::string, CatalogEntry>;

// Code order is fixed; names are the log reason labels.
enum class CatalogBlobError : uint8_t {
  HeaderTooShort = 0,
  MagicMismatch = 1,
  ProtocolVersionMismatch = 2,
  ReservedByteNonZero = 3,
  CiphertextLenOverflow = 4,
  CiphertextTruncated = 5,
  AeadFail = 6,
  PlaintextParseFailed = 7,
  RandomnessUnavailable = 8,
};
const char* catalog_blob_error_name(CatalogBlobError e);

// Canonical JSON: keys ascending, no whitespace, strings in NFC. Never fails.
std::string write_attachments_catalog_canonical_json(const AttachmentCatalog& catalog);
// The strict reader of that form (PlaintextParseFailed on any violation).
Result<AttachmentCatalog, CatalogBlobError> parse_attachments_catalog(std::string_view json);

// `version5`: "ZUC5" with AAD form 2; clear: "ZUC1" with form 1.
Bytes attachments_catalog_aad(bool version5, Id16View vault_id);
Result<Bytes, CatalogBlobError> seal_attachments_catalog(bool version5, KeyView catalog_key, Id16View vault_id,
                                                         const AttachmentCatalog& catalog);
// Opens a record of the given version only.
Result<AttachmentCatalog, CatalogBlobError> open_attachments_catalog_blob(bool version5, KeyView catalog_key,
                                                                          Id16View vault_id, ByteView record);
// Version from the record's magic.
Result<AttachmentCatalog, CatalogBlobError> decode_attachments_catalog(KeyView catalog_key, Id16View vault_id,
                                                                       ByteView record);
// As decode_attachments_catalog; no bytes or any failure give an empty catalog.
AttachmentCatalog try_decode_attachments_catalog(KeyView catalog_key, Id16View vault_id,
                                                 std::optional<ByteView> record);
// As open_attachments_catalog_blob; no bytes or any failure give an empty catalog.
AttachmentCatalog decode_attachments_catalog_with(bool version5, KeyView catalog_key, Id16View vault_id,
                                                  std::optional<ByteView> record);

// Reads "vault.attachments" directly from disk: a missing file is an empty
// catalog, a file that does not decode is an empty catalog, any other read
// failure is returned.
Result<AttachmentCatalog, IoError> load_attachments_catalog(const Path& path, KeyView catalog_key,
                                                            Id16View account_hash);

// Lenient reader (listing, export): no copy or no copy that decodes gives an
// empty catalog; a read failure gives its kind.
asio::awaitable<IoResult<AttachmentCatalog>> read_catalog(VaultIo& storage, Path path, KeyView catalog_key,
                                                          Id16View vault_id, bool version5);

// The strict reader used before every rewrite.
struct CatalogUndecodable {
  bool operator==(const CatalogUndecodable&) const = default;
};
using CatalogReadError = std::variant<IoFailureKind, CatalogUndecodable>;
asio::awaitable<Result<AttachmentCatalog, CatalogReadError>> read_catalog_for_write(VaultIo& storage, Path path,
                                                                                    KeyView catalog_key,
                                                                                    Id16View vault_id);

CatalogEntry tombstone_entry(const CatalogEntry& entry, uint64_t deleted_at);

// The catalog generation and the vault id from "vault.meta".
struct CatalogGen {
  bool version5 = true;
  std::array<uint8_t, 16> vault_id{};
};
struct MetaFailure {
  bool invalid = false;  // copies exist and none parses
  IoFailureKind io = IoFailureKind::Other;
};
asio::awaitable<Result<CatalogGen, MetaFailure>> load_attachments_catalog_singleton(VaultIo& io, Path meta_path);

// The process-wide lock of every read-modify-write of a catalog.
AsyncMutex& catalog_write_lock();

// One row of a listing, as the interface receives it.
struct CatalogListingEntry {
  std::string id;
  std::string content_type;
  uint64_t created_at = 0;
  std::string filename;
  std::string folder;
  uint64_t size = 0;
};
CatalogListingEntry listing_row(const std::string& id, const CatalogEntry& entry);
// Appends one row as a JSON object (keys in the fixed order) to `out`.
void serialize_attachment_entry(JsonBuffer& out, const CatalogListingEntry& row);
// "[" rows "," ... "]".
std::string serialize_listing(const std::vector<CatalogListingEntry>& rows);

}  // namespace zuvo::attachments
