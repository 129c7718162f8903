// The core of the "attachment" URI scheme and of the plain-text preview:
// catalog lookup, blob read and open, and fixed responses. Synchronous and
// stateless: every request reads vault.meta, the catalog and the blob again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/vault_unlock/state.h"
#include "core/vault_io.h"

namespace zuvo::attachments {

struct UnlockedKeySet {
  KeyTier tier;
  Key32 items_key;
  std::array<uint8_t, 16> items_key_id{};
};

enum class AttachmentBlobError : uint8_t { Missing, Undecodable, ReadFailed };

struct SchemeResponse {
  uint16_t status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  std::string_view header(std::string_view name) const;
};

Result<SecretBytes, AttachmentBlobError> read_attachment_blob(const Path& vault_dir, const UnlockedKeySet& keys,
                                                              std::string_view id_text);

struct TextPreview {
  std::string text;
  bool truncated = false;
};
inline constexpr size_t kTextPreviewBytes = 2'097'152;
Result<TextPreview, AttachmentBlobError> read_attachment_as_text(const Path& vault_dir, const UnlockedKeySet& keys,
                                                                 std::string_view id_text);

// Content-Type "application/octet-stream", Content-Length 0, empty body.
SchemeResponse canned_scheme_response(uint16_t status);

// A Range header "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of
// `size` bytes: the first and last byte served. Nothing when the header is
// not one range of that form; `unsatisfiable` is set when it is one but
// lies outside the body.
std::optional<std::pair<uint64_t, uint64_t>> parse_byte_range(std::string_view header, uint64_t size,
                                                               bool& unsatisfiable);

// How a served attachment is answered to the web view.
struct ServeOptions {
  // Value of Access-Control-Allow-Origin: the program's own origin.
  std::string allow_origin;
  // The request's Range header, if any (single "bytes=" ranges are served).
  std::optional<std::string> range;
};
SchemeResponse serve_attachment_request(const Path& vault_dir, const UnlockedKeySet& keys, std::string_view id_text,
                                        const ServeOptions& options);

}  // namespace zuvo::attachments
