// Plaintext codecs of the search snapshot and delta records, replay of
// delta operations, alias rebuilding and the persist decision. Sealing and
// file access are the callers'.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/search/persist/search_format.h"
#include "core/search/persist/wire.h"
#include "core/search/search_index.h"

namespace zuvo::search {

using Manifest = std::map<std::string, wire::Nonce, std::less<>>;
using Fingerprint = std::array<std::uint8_t, kFingerprintLength>;

struct SearchSnapshot {
  Manifest manifest;
  SearchIndex index;
  std::uint8_t format_version = kSearchFormatVersion;
  std::uint8_t index_version = kSearchIndexVersion;
};

struct DeltaUpsert {
  std::string note_id;
  wire::Nonce nonce{};
  std::string title;
  std::string body;
  std::vector<AttachmentText> attachment_texts;
  bool operator==(const DeltaUpsert&) const = default;
};
struct DeltaRemove {
  std::string note_id;
  bool operator==(const DeltaRemove&) const = default;
};
using DeltaOp = std::variant<DeltaUpsert, DeltaRemove>;

struct DeltaStatus {
  Fingerprint fingerprint{};
  std::uint64_t sequence = 0;
  std::uint64_t length = 0;
  bool operator==(const DeltaStatus&) const = default;
};

SecretBytes encode_search_snapshot_plaintext(const Manifest& manifest, const SearchIndex& index);
// Manifest and index (aliases rebuilt), or a failure; versions must be 3, 2
// and trailing bytes are ignored.
std::expected<SearchSnapshot, wire::DecodeError> decode_search_snapshot_plaintext(ByteView plaintext);

void encode_search_index(wire::Writer& w, const SearchIndex& index);
std::expected<SearchIndex, wire::DecodeError> decode_search_index(wire::Reader& r);

SecretBytes encode_search_delta_ops(const std::vector<DeltaOp>& ops);
std::expected<std::vector<DeltaOp>, wire::DecodeError> decode_search_delta_ops(ByteView plaintext);

void apply_search_delta_ops(SearchIndex& index, Manifest& manifest, const std::vector<DeltaOp>& ops,
                            const LanguageDetector& detector = system_language_detector());

// Drops every "~" term and derives the aliases again from the other terms.
void rebuild_folded_aliases(SearchIndex& index);

// First 16 bytes of SHA-256 over the 34-byte sealed header.
std::optional<Fingerprint> header_fingerprint(ByteView sealed);
// The 30-byte delta header; nothing for sequence 0.
std::optional<std::array<std::uint8_t, kDeltaHeaderLength>> search_delta_header(
    const Fingerprint& fingerprint, std::uint64_t sequence);

// The collected note nonces whose note id the index holds a document for.
Manifest build_search_manifest(const Manifest& collected, const SearchIndex& index);

}  // namespace zuvo::search
