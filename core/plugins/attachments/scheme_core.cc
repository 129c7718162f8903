// Answers "attachment" scheme and plain-text preview requests.
#include "core/plugins/attachments/scheme_core.h"

#include <charconv>
#include <cstring>

#include "core/log.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/attachments/sniff.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::attachments {
namespace {

// Opens one sealed attachment of a vault by its hex id and turns the plaintext into either a
// web-style response or a text preview. Both ways run through read_attachment_blob, which goes
// from vault.meta to the catalog to the blob file, because each step needs a value from the one
// before. Its error kind decides the status: Missing gives 404, Undecodable 403, ReadFailed 500.
// On success the content type comes from the bytes themselves, and it decides whether a Range
// header is honoured and which headers are added.
constexpr std::string_view kTarget = "zuvo_core::plugins::attachments::scheme_core";
// Scripts, plug-ins and every fetch are off inside a served SVG.
constexpr std::string_view kSvgPolicy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox";

bool is_media(std::string_view ct) { return ct.starts_with("audio/") || ct.starts_with("video/"); }


}  // namespace

// Both ends of the answer are inclusive. A none with `unsatisfiable` false means the header is to
// be ignored, and serve_attachment_request then sends the whole body with 200; only
// `unsatisfiable` leads to 416.
std::optional<std::pair<uint64_t, uint64_t>> parse_byte_range(std::string_view h, uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  constexpr std::string_view p = "bytes=";
  if (!h.starts_with(p)) return std::nullopt;
  h.remove_prefix(p.size());
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // The whole string must be digits: the end-pointer check refuses "12x", and a number too big for
  // 64 bits fails as well, so such a header is ignored.
  auto num = [](std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    uint64_t n = 0;
    if (!num(b, n)) return std::nullopt;
    if (n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix range counts from the end: for size 1000, "bytes=-200" gives 800 to 999, and
    // "bytes=-5000" is clamped to the whole body, 0 to 999. Size 0 was turned away above, so size
    // - 1 cannot wrap.
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!num(a, first)) return std::nullopt;
    if (b.empty()) {
      last = size ? size - 1 : 0;
    } else if (!num(b, last) || last < first) {
      return std::nullopt;
    }
    // This also catches each "a-b" or "a-" range on an empty body, where even first = 0 is not
    // below size. A range that is returned therefore implies at least one byte.
    if (first >= size) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // An end past the body is cut, not refused: "bytes=900-5000" of 1000 bytes serves 900 to 999.
    if (last >= size) last = size - 1;
  }
  return std::make_pair(first, last);
}

// Names are compared exactly, case included, and the first match wins. The view points into
// `headers`, so it must not outlive the response or a change to them; an absent header gives an
// empty view.
std::string_view SchemeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

Result<SecretBytes, AttachmentBlobError> read_attachment_blob(const Path& vault_dir, const UnlockedKeySet& keys,
                                                              std::string_view id_text) {
  auto id = parse_attachment_id_hex(id_text);
  // The id text is used below as a catalog key and as a file name in the path, so it has to parse
  // as an id before anything is read. A malformed id counts as Undecodable, not Missing.
  if (!id) return std::unexpected(AttachmentBlobError::Undecodable);
  auto meta_bytes = fs_sync::read_file(vault_dir / "vault.meta");
  if (!meta_bytes) return std::unexpected(AttachmentBlobError::ReadFailed);
  auto meta = parse_vault_meta(*meta_bytes);
  if (!meta) return std::unexpected(AttachmentBlobError::ReadFailed);
  const bool v5 = vault_meta_is_v2_family(*meta_bytes);
  std::string content_type;
  {
    // The group tier has its own derivation and label whatever the generation of vault.meta; for
    // the other tiers `v5` picks the derivation. The key and the decoded catalog end with this
    // block, and only the content type leaves it.
    Key32 catalog_key = keys.tier.kind == KeyTier::Kind::Group
                            ? derive_subkey_v2_for(keys.tier.key.span(), group_subkey::kAttachmentsCatalog)
                            : derive_subkey(v5, keys.tier.key.span(), SubkeyLabel::AttachmentsCatalog);
    auto file = fs_sync::read_file(vault_dir / kCatalogFileName);
    std::optional<ByteView> bytes;
    if (file) bytes = ByteView(*file);
    AttachmentCatalog catalog = decode_attachments_catalog_with(v5, catalog_key.span(), meta->vault_id.bytes, bytes);
    auto it = catalog.find(std::string(id_text));
    if (it == catalog.end()) return std::unexpected(AttachmentBlobError::Missing);
    content_type = it->second.content_type;
  }
  auto blob = fs_sync::read_file(vault_dir / kAttachmentsDirName / std::string(id_text));
  if (!blob) {
    // An id that the catalog lists but whose blob file is gone is reported like an unknown id;
    // other read failures are logged and kept apart.
    if (blob.error().kind == IoErrorKind::NotFound) return std::unexpected(AttachmentBlobError::Missing);
    log_event(LogLevel::Error, kTarget,
              {{"message", "attachment preview blob read failed"}, {"stage", "read_attachment_blob_read"},
               {"io_failure_kind", io_failure_kind_name(classify_io_error(blob.error()))}});
    return std::unexpected(AttachmentBlobError::ReadFailed);
  }
  // The content type recorded in the catalog is an input to opening the blob, which is why the
  // catalog has to be read first.
  auto plain = decode_attachment_blob(*blob, *id, text_bytes(content_type), keys.items_key.span(), keys.items_key_id);
  if (!plain) return std::unexpected(AttachmentBlobError::Undecodable);
  return std::move(*plain);
}

Result<TextPreview, AttachmentBlobError> read_attachment_as_text(const Path& vault_dir, const UnlockedKeySet& keys,
                                                                 std::string_view id_text) {
  auto plain = read_attachment_blob(vault_dir, keys, id_text);
  if (!plain) return std::unexpected(plain.error());
  const size_t n = std::min(plain->size(), kTextPreviewBytes);
  TextPreview p;
  // Exactly 2,097,152 bytes still count as complete; one more sets the flag. The cut is made by
  // bytes and may split a character, so the conversion has to cope with a broken tail.
  p.truncated = plain->size() > kTextPreviewBytes;
  p.text = lossy_utf8_by_lead_length(std::string_view(reinterpret_cast<const char*>(plain->data()), n));
  return p;
}

SchemeResponse canned_scheme_response(uint16_t status) {
  SchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Length", "0"}};
  return r;
}

SchemeResponse serve_attachment_request(const Path& vault_dir, const UnlockedKeySet& keys, std::string_view id_text,
                                        const ServeOptions& options) {
  auto plain = read_attachment_blob(vault_dir, keys, id_text);
  if (!plain) {
    // Each error kind returns from the switch, so `plain` holds a value from here on.
    switch (plain.error()) {
      case AttachmentBlobError::Missing:
        log_event(LogLevel::Debug, kTarget, {{"stage", "scheme_lookup"}, {"status", "404"}});
        return canned_scheme_response(404);
      case AttachmentBlobError::Undecodable:
        log_event(LogLevel::Debug, kTarget, {{"stage", "scheme_decode"}, {"status", "403"}});
        return canned_scheme_response(403);
      case AttachmentBlobError::ReadFailed:
        return canned_scheme_response(500);
    }
  }
  // Sniffed from the plaintext; the type recorded in the catalog is not what the web view is told.
  const std::string content_type(sniff_content_type(plain->view()).value_or(kFallbackContentType));
  const uint64_t size = plain->size();
  SchemeResponse r;
  r.status = 200;
  uint64_t first = 0, last = size ? size - 1 : 0;
  bool partial = false;
  // Only audio and video are served in parts. For any other type the Range header is ignored and
  // the full body goes out with 200.
  if (options.range && is_media(content_type)) {
    bool unsatisfiable = false;
    auto range = parse_byte_range(*options.range, size, unsatisfiable);
    if (unsatisfiable) {
      SchemeResponse c = canned_scheme_response(416);
      c.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return c;
    }
    if (range) {
      partial = true;
      first = range->first;
      last = range->second;
      r.status = 206;
    }
  }
  if (partial) {
    // `last` is inclusive, hence the + 1: the range 0 to 0 copies one byte.
    r.body.assign(plain->data() + first, plain->data() + last + 1);
  } else {
    r.body.assign(plain->data(), plain->data() + size);
  }
  // `plain` wipes itself when it goes out of scope.
  log_event(LogLevel::Debug, kTarget,
            {{"message", "attachment:// served"}, {"stage", "scheme_serve"}, {"status", std::to_string(r.status)},
             {"content_type", content_type}});
  r.headers.emplace_back("Content-Type", content_type);
  r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
  if (is_media(content_type)) r.headers.emplace_back("Accept-Ranges", "bytes");
  if (partial)
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  if (!options.allow_origin.empty()) {
    // The answer names one origin, so Vary keeps a cache from reusing it for a request from
    // another.
    r.headers.emplace_back("Access-Control-Allow-Origin", options.allow_origin);
    r.headers.emplace_back("Vary", "Origin");
  }
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (content_type == "image/svg+xml") r.headers.emplace_back("Content-Security-Policy", std::string(kSvgPolicy));
  return r;
}

}  // namespace zuvo::attachments
