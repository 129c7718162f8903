// The sealed attachment catalog "vault.attachments" and its JSON payload.
#include "core/plugins/attachments/catalog.h"

#include <array>
#include <limits>

#include "core/log.h"
#include "protocol/context_labels.h"

namespace zuvo::attachments {
namespace {

constexpr std::string_view kCommandsTarget = "zuvo_core::plugins::attachments::commands";
constexpr size_t kMaxSkipDepth = 64;
constexpr std::array<uint8_t, 1> kReservedZero = {0};

using ParseFail = std::unexpected<CatalogBlobError>;
ParseFail parse_fail() { return std::unexpected(CatalogBlobError::PlaintextParseFailed); }

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}
  bool at_end() const { return i_ >= s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool eat_word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  size_t pos() const { return i_; }
  size_t size() const { return s_.size(); }

  // One JSON string with the catalog's escapes; the bytes must be UTF-8.
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (true) {
      if (at_end()) return std::nullopt;
      const char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (s_.size() - i_ < 4) return std::nullopt;
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
            else return std::nullopt;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
          append_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
  }

  // Unsigned decimal: no sign, fraction, exponent or leading zero; 64 bits.
  std::optional<uint64_t> number() {
    const size_t start = i_;
    uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
      ++i_;
    }
    const size_t len = i_ - start;
    if (len == 0) return std::nullopt;
    if (len > 1 && s_[start] == '0') return std::nullopt;
    return v;
  }

  bool skip_value(size_t depth) {
    if (depth > kMaxSkipDepth || at_end()) return false;
    const char c = s_[i_];
    if (c == '"') return string().has_value();
    if (c >= '0' && c <= '9') return number().has_value();
    if (c == 't') return eat_word("true");
    if (c == 'f') return eat_word("false");
    if (c == 'n') return eat_word("null");
    if (c == '[') {
      ++i_;
      if (eat(']')) return true;
      while (true) {
        if (!skip_value(depth + 1)) return false;
        if (eat(']')) return true;
        if (!eat(',')) return false;
      }
    }
    if (c == '{') {
      ++i_;
      if (eat('}')) return true;
      while (true) {
        if (!string() || !eat(':') || !skip_value(depth + 1)) return false;
        if (eat('}')) return true;
        if (!eat(',')) return false;
      }
    }
    return false;
  }

 private:
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::optional<CatalogEntry> parse_entry(Reader& r) {
  if (!r.eat('{')) return std::nullopt;
  CatalogEntry e;
  bool has_ct = false, has_created = false, has_name = false, has_size = false;
  bool first = true;
  while (true) {
    if (!first && r.eat('}')) break;
    if (!first && !r.eat(',')) return std::nullopt;
    first = false;
    auto name = r.string();
    if (!name || !r.eat(':')) return std::nullopt;
    const std::string& n = *name;
    auto num = [&](uint64_t& out) {
      auto v = r.number();
      if (!v) return false;
      out = *v;
      return true;
    };
    auto opt_num = [&](std::optional<uint64_t>& out) {
      auto v = r.number();
      if (!v) return false;
      out = *v;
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
      auto v = r.string();
      if (!v) return std::nullopt;
      e.filename = std::move(*v);
      has_name = true;
    } else if (n == "content_type") {
      auto v = r.string();
      if (!v) return std::nullopt;
      e.content_type = std::move(*v);
      has_ct = true;
    } else if (n == "folder") {
      if (r.peek('"')) {
        auto v = r.string();
        if (!v) return std::nullopt;
        e.folder = std::move(*v);
      } else {
        if (!r.skip_value(0)) return std::nullopt;
        e.folder.clear();
      }
    } else if (n == "scope") {
      if (r.peek('"')) {
        auto v = r.string();
        if (!v) return std::nullopt;
        e.chat = (*v == "chat");
      } else {
        if (!r.skip_value(0)) return std::nullopt;
        e.chat = false;
      }
    } else {
      if (!r.skip_value(0)) return std::nullopt;
    }
  }
  if (!has_ct || !has_created || !has_name || !has_size) return std::nullopt;
  return e;
}

void write_string_nfc(JsonBuffer& out, std::string_view text) { write_canonical_json_string(out, normalize_nfc(text)); }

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
    case BlobOpenError::KindMismatch: return CatalogBlobError::ReservedByteNonZero;
    case BlobOpenError::CiphertextLenOverflow: return CatalogBlobError::CiphertextLenOverflow;
    case BlobOpenError::CiphertextTruncated: return CatalogBlobError::CiphertextTruncated;
    case BlobOpenError::AeadFail: return CatalogBlobError::AeadFail;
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
    if (e.version != 0) write_member_u64(out, "version", e.version);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

Result<AttachmentCatalog, CatalogBlobError> parse_attachments_catalog(std::string_view json) {
  Reader r(json);
  if (!r.eat('{')) return parse_fail();
  AttachmentCatalog catalog;
  if (r.eat('}')) {
    if (!r.at_end()) return parse_fail();
    return catalog;
  }
  while (true) {
    auto key = r.string();
    if (!key || !r.eat(':')) return parse_fail();
    auto entry = parse_entry(r);
    if (!entry) return parse_fail();
    catalog.insert_or_assign(std::move(*key), std::move(*entry));
    if (r.eat(',')) continue;
    if (!r.eat('}') || !r.at_end()) return parse_fail();
    return catalog;
  }
}

Bytes attachments_catalog_aad(bool version5, Id16View vault_id) {
  return blob_aad(version5 ? BlobForm::V2 : BlobForm::V1, labels::kAadAttachmentsCatalog, vault_id);
}

Result<Bytes, CatalogBlobError> seal_attachments_catalog(bool version5, KeyView catalog_key, Id16View vault_id,
                                                         const AttachmentCatalog& catalog) {
  const Bytes aad = attachments_catalog_aad(version5, vault_id);
  const std::string json = write_attachments_catalog_canonical_json(catalog);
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
  auto plain = open_blob_inline_aad(catalog_key, version5 ? kCatalogMagicV5 : kCatalogMagicV1, kReservedZero, aad,
                                    kCatalogJsonCap, record);
  if (!plain) return std::unexpected(from_blob_error(plain.error()));
  return parse_attachments_catalog(plain->text());
}

Result<AttachmentCatalog, CatalogBlobError> decode_attachments_catalog(KeyView catalog_key, Id16View vault_id,
                                                                       ByteView record) {
  auto form = blob_form_from_magic(record, kCatalogMagicV1, kCatalogMagicV5);
  if (!form) return std::unexpected(from_blob_error(form.error()));
  return open_attachments_catalog_blob(*form == BlobForm::V2, catalog_key, vault_id, record);
}

AttachmentCatalog try_decode_attachments_catalog(KeyView catalog_key, Id16View vault_id,
                                                 std::optional<ByteView> record) {
  if (!record) return {};
  auto c = decode_attachments_catalog(catalog_key, vault_id, *record);
  if (!c) return {};
  return std::move(*c);
}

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
    if (bytes.error().kind == IoErrorKind::NotFound) return AttachmentCatalog{};
    return std::unexpected(bytes.error());
  }
  return try_decode_attachments_catalog(catalog_key, account_hash, ByteView(*bytes));
}

asio::awaitable<IoResult<AttachmentCatalog>> read_catalog(VaultIo& storage, Path path, KeyView catalog_key,
                                                          Id16View vault_id, bool /*version5*/) {
  auto copies = co_await storage.candidates(std::move(path));
  if (!copies) co_return std::unexpected(copies.error());
  for (const Bytes& copy : *copies) {
    auto c = decode_attachments_catalog(catalog_key, vault_id, copy);
    if (c) co_return std::move(*c);
  }
  co_return AttachmentCatalog{};
}

asio::awaitable<Result<AttachmentCatalog, CatalogReadError>> read_catalog_for_write(VaultIo& storage, Path path,
                                                                                    KeyView catalog_key,
                                                                                    Id16View vault_id) {
  auto copies = co_await storage.candidates(std::move(path));
  if (!copies) co_return std::unexpected(CatalogReadError(copies.error()));
  if (copies->empty()) co_return AttachmentCatalog{};
  for (const Bytes& copy : *copies) {
    auto c = decode_attachments_catalog(catalog_key, vault_id, copy);
    if (c) co_return std::move(*c);
  }
  const std::string n = std::to_string(copies->size());
  log_event(LogLevel::Error, kCommandsTarget,
            {{"message", "refusing to rewrite a catalog that exists and did not decode"},
             {"stage", "read_catalog_for_write"}, {"outcome", "undecodable"}, {"candidates", n}});
  co_return std::unexpected(CatalogReadError(CatalogUndecodable{}));
}

CatalogEntry tombstone_entry(const CatalogEntry& entry, uint64_t deleted_at) {
  CatalogEntry t;
  t.created_at = entry.created_at;
  t.deleted_at = deleted_at;
  t.version = entry.version + 1;
  return t;
}

AsyncMutex& catalog_write_lock() {
  static AsyncMutex* lock = new AsyncMutex();
  return *lock;
}

CatalogListingEntry listing_row(const std::string& id, const CatalogEntry& e) {
  return CatalogListingEntry{id, e.content_type, e.created_at, e.filename, e.folder, e.size};
}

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
