// The sealed attachment catalog "vault.attachments" and its JSON payload.
#include "core/plugins/attachments/catalog.h"

#include <array>

#include "core/co_try.h"
#include "core/log.h"
#include "protocol/context_labels.h"
#include "protocol/json_reader.h"

namespace zuvo::attachments {
namespace {

// Keeps the attachment catalog as canonical JSON inside one sealed record and builds the plain
// listing from its entries. Writing goes from the map through sorted JSON to the sealed bytes;
// reading picks the form by the magic, opens the record and parses it strictly. Two kinds of
// reader sit on top: lenient ones turn an undecodable record into an empty catalog, while
// read_catalog_for_write reports it as an error. A change to the catalog must start from the
// latter, or an unreadable catalog would be replaced by a nearly empty one.
constexpr std::string_view kCommandsTarget = "zuvo_core::plugins::attachments::commands";
constexpr std::array<uint8_t, 1> kReservedZero = {0};

using ParseFail = std::unexpected<CatalogBlobError>;
// Every JSON fault ends in this one error, so callers cannot tell a syntax error from a missing
// member.
ParseFail parse_fail() { return std::unexpected(CatalogBlobError::PlaintextParseFailed); }

// A member of a catalog entry that takes a string; any other value is
// skipped and reads as none.
std::optional<std::optional<std::string>> string_or_skipped(JsonReader& r) {
  // The outer optional tells whether the reader could go on, the inner one whether the value was a
  // string. A number here gives an engaged outer and an empty inner value.
  if (r.peek() == '"') {
    auto v = r.read_string();
    if (!v) return std::nullopt;
    return std::optional<std::string>(std::move(*v));
  }
  if (!r.skip_value()) return std::nullopt;
  return std::optional<std::string>();
}

// Reads one entry and gives none on the first bad member. Unknown members are skipped, so entries
// with additional members still parse.
std::optional<CatalogEntry> parse_entry(JsonReader& r) {
  if (!r.begin_object()) return std::nullopt;
  CatalogEntry e;
  bool has_ct = false, has_created = false, has_name = false, has_size = false;
  bool any = false;
  for (;;) {
    auto name = r.next_member();
    if (!name) return std::nullopt;
    if (!*name) break;
    any = true;
    const std::string& n = **name;
    auto num = [&](uint64_t& out) {
      auto v = r.read_u64();
      if (!v) return false;
      out = *v;
      return true;
    };
    // Like num, but assigning engages the optional, so a stored 0 stays distinct from an absent
    // member.
    auto opt_num = [&](std::optional<uint64_t>& out) {
      auto v = r.read_u64();
      if (!v) return false;
      out = *v;
      return true;
    };
    auto text = [&](std::string& out) {
      auto v = r.read_string();
      if (!v) return false;
      out = std::move(*v);
      return true;
    };
    if (n == "size") {
      if (!num(e.size)) return std::nullopt;
      has_size = true;
    } else if (n == "version") {
      if (!num(e.version)) return std::nullopt;
    } else if (n == "created_at") {
      if (!num(e.created_at)) return std::nullopt;
      has_created = true;
    } else if (n == "deleted_at") {
      if (!opt_num(e.deleted_at)) return std::nullopt;
    } else if (n == "updated_at") {
      if (!opt_num(e.updated_at)) return std::nullopt;
    } else if (n == "filename") {
      if (!text(e.filename)) return std::nullopt;
      has_name = true;
    } else if (n == "content_type") {
      if (!text(e.content_type)) return std::nullopt;
      has_ct = true;
    } else if (n == "folder") {
      auto v = string_or_skipped(r);
      if (!v) return std::nullopt;
      // A folder that is not a string reads as empty, the value the writer leaves out.
      e.folder = v->value_or("");
    } else if (n == "scope") {
      auto v = string_or_skipped(r);
      if (!v) return std::nullopt;
      // An empty optional never equals a string, so a scope of another type or with another text
      // reads as not chat.
      e.chat = *v == "chat";
    } else {
      if (!r.skip_value()) return std::nullopt;
    }
  }
  // These four members are written for each entry, tombstones included, so a missing one means the
  // JSON did not come from the writer below.
  if (!any || !has_ct || !has_created || !has_name || !has_size) return std::nullopt;
  return e;
}

void write_string_nfc(JsonBuffer& out, std::string_view text) { write_canonical_json_string(out, normalize_nfc(text)); }

// Puts the comma first, so it can only follow another member; in an entry that is content_type,
// which is always written.
void write_member_u64(JsonBuffer& out, std::string_view key, uint64_t v) {
  out.push_back(',');
  write_canonical_json_string(out, key);
  out.push_back(':');
  write_json_u64(out, v);
}

CatalogBlobError from_blob_error(BlobOpenError e) {
  switch (e) {
    case BlobOpenError::HeaderTooShort: return CatalogBlobError::HeaderTooShort;
    case BlobOpenError::MagicMismatch: return CatalogBlobError::MagicMismatch;
    case BlobOpenError::ProtocolVersionMismatch: return CatalogBlobError::ProtocolVersionMismatch;
    // The kind byte of the shared blob format is this catalog's reserved byte, expected to be 0,
    // hence the different name.
    case BlobOpenError::KindMismatch: return CatalogBlobError::ReservedByteNonZero;
    case BlobOpenError::CiphertextLenOverflow: return CatalogBlobError::CiphertextLenOverflow;
    case BlobOpenError::CiphertextTruncated: return CatalogBlobError::CiphertextTruncated;
    case BlobOpenError::AeadFail: return CatalogBlobError::AeadFail;
    // Shares its error with an overlong ciphertext, the same one the seal function returns when
    // the JSON is over the cap.
    case BlobOpenError::PlaintextTooLarge: return CatalogBlobError::CiphertextLenOverflow;
    case BlobOpenError::RandomnessUnavailable: return CatalogBlobError::RandomnessUnavailable;
  }
  return CatalogBlobError::AeadFail;
}

}  // namespace

const char* catalog_blob_error_name(CatalogBlobError e) {
  switch (e) {
    case CatalogBlobError::HeaderTooShort: return "header_too_short";
    case CatalogBlobError::MagicMismatch: return "magic_mismatch";
    case CatalogBlobError::ProtocolVersionMismatch: return "protocol_version_mismatch";
    case CatalogBlobError::ReservedByteNonZero: return "reserved_byte_non_zero";
    case CatalogBlobError::CiphertextLenOverflow: return "ciphertext_len_overflow";
    case CatalogBlobError::CiphertextTruncated: return "ciphertext_truncated";
    case CatalogBlobError::AeadFail: return "aead_fail";
    case CatalogBlobError::PlaintextParseFailed: return "plaintext_parse_failed";
    case CatalogBlobError::RandomnessUnavailable: return "randomness_unavailable";
  }
  return "aead_fail";
}

std::string write_attachments_catalog_canonical_json(const AttachmentCatalog& catalog) {
  // Keys are compared after NFC, so an entry keyed by a decomposed text
  // still lands in byte order.
  std::map<std::string, const CatalogEntry*> ordered;
  // The values point into the caller's catalog, so nothing is copied. Keys that become equal under
  // NFC share one member, and the entry visited last is the one written.
  for (const auto& [key, entry] : catalog) ordered[normalize_nfc(key)] = &entry;
  std::string out;
  out.reserve(ordered.size() * 96 + 2);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, ep] : ordered) {
    const CatalogEntry& e = *ep;
    if (!first) out.push_back(',');
    first = false;
    write_canonical_json_string(out, key);
    out += ":{";
    write_canonical_json_string(out, "content_type");
    out.push_back(':');
    write_string_nfc(out, e.content_type);
    write_member_u64(out, "created_at", e.created_at);
    // Members go out in byte order of their names: content_type, created_at, deleted_at, filename,
    // folder, scope, size, updated_at, version. A new member has to be slotted in at its sorted
    // place to keep the form canonical.
    if (e.deleted_at) write_member_u64(out, "deleted_at", *e.deleted_at);
    out += ",\"filename\":";
    write_string_nfc(out, e.filename);
    if (!e.folder.empty()) {
      out += ",\"folder\":";
      write_string_nfc(out, e.folder);
    }
    if (e.chat) out += ",\"scope\":\"chat\"";
    write_member_u64(out, "size", e.size);
    if (e.updated_at) write_member_u64(out, "updated_at", *e.updated_at);
    // Version 0 is left out, so an absent version must keep reading as 0.
    if (e.version != 0) write_member_u64(out, "version", e.version);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

Result<AttachmentCatalog, CatalogBlobError> parse_attachments_catalog(std::string_view json) {
  JsonReader r(json, kCompactCatalogJson);
  if (!r.begin_object()) return parse_fail();
  AttachmentCatalog catalog;
  for (;;) {
    auto key = r.next_member();
    if (!key) return parse_fail();
    if (!*key) break;
    auto entry = parse_entry(r);
    if (!entry) return parse_fail();
    // A later entry replaces an earlier one under the same key.
    catalog.insert_or_assign(std::move(**key), std::move(*entry));
  }
  // Anything left after the closing brace fails the whole catalog, even though all entries were
  // read.
  if (!r.at_end()) return parse_fail();
  return catalog;
}

// Binds the record to its form and vault, so a catalog copied from another vault, or opened as the
// other form, fails authentication.
Bytes attachments_catalog_aad(bool version5, Id16View vault_id) {
  return blob_aad(version5 ? BlobForm::V2 : BlobForm::V1, labels::kAadAttachmentsCatalog, vault_id);
}

Result<Bytes, CatalogBlobError> seal_attachments_catalog(bool version5, KeyView catalog_key, Id16View vault_id,
                                                         const AttachmentCatalog& catalog) {
  const Bytes aad = attachments_catalog_aad(version5, vault_id);
  const std::string json = write_attachments_catalog_canonical_json(catalog);
  // Opening uses the same cap, so this keeps a catalog from being stored that could not be read
  // back.
  if (json.size() > kCatalogJsonCap) return std::unexpected(CatalogBlobError::CiphertextLenOverflow);
  const ByteView plain(reinterpret_cast<const uint8_t*>(json.data()), json.size());
  auto sealed = seal_blob_with_aad(catalog_key, version5 ? kCatalogMagicV5 : kCatalogMagicV1, 0, aad,
                                   kCatalogJsonCap, plain);
  if (!sealed) return std::unexpected(from_blob_error(sealed.error()));
  return std::move(*sealed);
}

Result<AttachmentCatalog, CatalogBlobError> open_attachments_catalog_blob(bool version5, KeyView catalog_key,
                                                                          Id16View vault_id, ByteView record) {
  const Bytes aad = attachments_catalog_aad(version5, vault_id);
  // The magic and the associated data both follow version5, so a record of the other form is
  // refused here. A caller that does not know the form uses decode_attachments_catalog.
  auto plain = open_blob_inline_aad(catalog_key, version5 ? kCatalogMagicV5 : kCatalogMagicV1, kReservedZero, aad,
                                    kCatalogJsonCap, record);
  if (!plain) return std::unexpected(from_blob_error(plain.error()));
  return parse_attachments_catalog(plain->text());
}

Result<AttachmentCatalog, CatalogBlobError> decode_attachments_catalog(KeyView catalog_key, Id16View vault_id,
                                                                       ByteView record) {
  // The magic only chooses which form to try; the form also enters the associated data, so a
  // changed magic does not make a record open.
  auto form = blob_form_from_magic(record, kCatalogMagicV1, kCatalogMagicV5);
  if (!form) return std::unexpected(from_blob_error(form.error()));
  return open_attachments_catalog_blob(*form == BlobForm::V2, catalog_key, vault_id, record);
}

// For readers that can live without the catalog: no record, a wrong key and damaged bytes all give
// the same empty result.
AttachmentCatalog try_decode_attachments_catalog(KeyView catalog_key, Id16View vault_id,
                                                 std::optional<ByteView> record) {
  if (!record) return {};
  auto c = decode_attachments_catalog(catalog_key, vault_id, *record);
  if (!c) return {};
  return std::move(*c);
}

// As above, but the caller fixes the form, so a record with the other magic also reads as empty.
AttachmentCatalog decode_attachments_catalog_with(bool version5, KeyView catalog_key, Id16View vault_id,
                                                  std::optional<ByteView> record) {
  if (!record) return {};
  auto c = open_attachments_catalog_blob(version5, catalog_key, vault_id, *record);
  if (!c) return {};
  return std::move(*c);
}

Result<AttachmentCatalog, IoError> load_attachments_catalog(const Path& path, KeyView catalog_key,
                                                            Id16View account_hash) {
  auto bytes = fs_sync::read_file(path);
  if (!bytes) {
    // Only a missing file counts as an empty catalog; other read errors are passed on, so a disk
    // fault is not taken for "no attachments".
    if (bytes.error().kind == IoErrorKind::NotFound) return AttachmentCatalog{};
    return std::unexpected(bytes.error());
  }
  // account_hash takes the vault id's place in the associated data, so it must be the value the
  // catalog was sealed with.
  return try_decode_attachments_catalog(catalog_key, account_hash, ByteView(*bytes));
}

// Lenient read over the stored copies. The key and vault id are views, and the coroutine keeps
// just the views, so the caller must hold the bytes until it completes. The form argument is
// ignored because each copy's magic decides.
asio::awaitable<IoResult<AttachmentCatalog>> read_catalog(VaultIo& storage, Path path, KeyView catalog_key,
                                                          Id16View vault_id, bool /*version5*/) {
  auto listed = co_await storage.candidates(std::move(path));
  auto copies = CO_TRY(std::move(listed));
  for (const Bytes& copy : copies) {
    // The first copy that decodes wins, so the order given by candidates() is the order of
    // preference. With three copies and a damaged first one, the second is returned.
    auto c = decode_attachments_catalog(catalog_key, vault_id, copy);
    if (c) co_return std::move(*c);
  }
  // Reached both when there are no copies and when none decodes, which is why this result must not
  // be the base of a rewrite.
  co_return AttachmentCatalog{};
}

// Strict counterpart of read_catalog, with the same duty on the caller to keep the viewed bytes
// alive. It tells "nothing stored yet" from "stored but undecodable".
asio::awaitable<Result<AttachmentCatalog, CatalogReadError>> read_catalog_for_write(VaultIo& storage, Path path,
                                                                                    KeyView catalog_key,
                                                                                    Id16View vault_id) {
  auto copies = co_await storage.candidates(std::move(path));
  if (!copies) co_return std::unexpected(CatalogReadError(copies.error()));
  // No copies at all is the first write, so an empty catalog is a correct starting point.
  if (copies->empty()) co_return AttachmentCatalog{};
  for (const Bytes& copy : *copies) {
    auto c = decode_attachments_catalog(catalog_key, vault_id, copy);
    if (c) co_return std::move(*c);
  }
  // Two stored copies that both fail to decode log "2" here and return an error, leaving the
  // stored bytes as they are.
  const std::string n = std::to_string(copies->size());
  log_event(LogLevel::Error, kCommandsTarget,
            {{"message", "refusing to rewrite a catalog that exists and did not decode"},
             {"stage", "read_catalog_for_write"}, {"outcome", "undecodable"}, {"candidates", n}});
  co_return std::unexpected(CatalogReadError(CatalogUndecodable{}));
}

// Keeps the creation time and raises the version by one, so version 4 becomes 5 and an entry at 0
// gets a version that is written out. File name, content type, folder and size are not carried
// over, so the deleted file's details leave the catalog.
CatalogEntry tombstone_entry(const CatalogEntry& entry, uint64_t deleted_at) {
  CatalogEntry t;
  t.created_at = entry.created_at;
  t.deleted_at = deleted_at;
  t.version = entry.version + 1;
  return t;
}

AsyncMutex& catalog_write_lock() {
  // Never destroyed, so code still running at process exit can use the reference.
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

// The initialiser is positional and several fields are strings, so swapping two of them would
// still compile. The row carries no deletion time or scope; a caller that filters on those must do
// so on the entry beforehand.
CatalogListingEntry listing_row(const std::string& id, const CatalogEntry& e) {
  return CatalogListingEntry{id, e.content_type, e.created_at, e.filename, e.folder, e.size};
}

// Unlike the sealed form, this puts id first, writes the folder even when empty and leaves texts
// as stored, without NFC.
void serialize_attachment_entry(JsonBuffer& out, const CatalogListingEntry& row) {
  out += "{\"id\":";
  write_canonical_json_string(out, row.id);
  out += ",\"content_type\":";
  write_canonical_json_string(out, row.content_type);
  out += ",\"created_at\":";
  write_json_u64(out, row.created_at);
  out += ",\"filename\":";
  write_canonical_json_string(out, row.filename);
  out += ",\"folder\":";
  write_canonical_json_string(out, row.folder);
  out += ",\"size\":";
  write_json_u64(out, row.size);
  out.push_back('}');
}

// Rows keep the order given, and an empty list yields "[]".
std::string serialize_listing(const std::vector<CatalogListingEntry>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    serialize_attachment_entry(out, rows[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace zuvo::attachments
