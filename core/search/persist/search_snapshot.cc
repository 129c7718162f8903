// Plaintext codecs of the search snapshot and delta records.
#include "core/search/persist/search_snapshot.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "protocol/result.h"
#include "protocol/search_delta.h"

namespace zuvo::search {
namespace {

using wire::DecodeError;
using wire::Reader;
using wire::Writer;

// Turns the manifest, the index and the delta operations into bytes and back, and applies decoded
// operations to a live index. The formats carry no field names or tags beyond the operation
// variant, so each decoder must read in exactly the order its encoder writes. Decoding stops at
// the first error and returns no partial value. Folded aliases are derived data: loading a
// snapshot discards the stored ones and rebuilds them from the other terms.
void encode_manifest(Writer& w, const Manifest& manifest) {
  w.varint(manifest.size());
  for (const auto& [note, nonce] : manifest) {
    w.text(note);
    w.nonce(nonce);
  }
}

std::expected<Manifest, DecodeError> decode_manifest(Reader& r) {
  const auto count = TRY(r.varint64());
  Manifest manifest;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto note = TRY(r.text());
    const auto nonce = TRY(r.nonce());
    // If a note id is repeated, the last nonce wins.
    manifest.insert_or_assign(std::move(note), nonce);
  }
  return manifest;
}

void encode_attachment_texts(Writer& w, const std::vector<AttachmentText>& texts) {
  w.varint(texts.size());
  for (const auto& t : texts) {
    w.text(t.attachment_id);
    w.text(t.title);
    w.text(t.text);
  }
}

std::expected<std::vector<AttachmentText>, DecodeError> decode_attachment_texts(Reader& r) {
  const auto count = TRY(r.varint64());
  std::vector<AttachmentText> texts;
  // The count comes from the input, so the reservation is limited by a cap. A larger count is
  // still read in full, with the vector growing as elements arrive.
  texts.reserve(r.reservation(count, kReserveAttachmentTexts));
  for (std::uint64_t i = 0; i < count; ++i) {
    AttachmentText t;
    t.attachment_id = TRY(r.text());
    t.title = TRY(r.text());
    t.text = TRY(r.text());
    texts.push_back(std::move(t));
  }
  return texts;
}

// One postings map.
std::expected<Postings, DecodeError> decode_search_vec(Reader& r) {
  const auto count = TRY(r.varint64());
  Postings postings;
  postings.reserve(r.reservation(count, kReservePostings));
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto id = TRY(r.varint32());
    TermCounts counts;
    counts.title = TRY(r.varint32());
    counts.body = TRY(r.varint32());
    postings.append_unsorted(id, counts);
  }
  // Has to follow the last append_unsorted, before the postings are handed out or looked up.
  postings.finish_appends();
  return postings;
}

}  // namespace

// Writes docs, doc_ids and terms as a count followed by that many entries, between next_doc and
// total_length. Terms go out as they stand, folded aliases included, since the decoder drops those
// anyway. Any change here needs the same change in decode_search_index.
void encode_search_index(Writer& w, const SearchIndex& index) {
  w.varint(index.next_doc);
  w.varint(index.docs.size());
  for (const auto& [id, doc] : index.docs) {
    w.varint(id);
    w.text(doc.key);
    w.text(doc.title);
    w.varint(doc.length);
    w.optional_text(doc.language);
  }
  w.varint(index.doc_ids.size());
  for (const auto& [key, id] : index.doc_ids) {
    w.text(key);
    w.varint(id);
  }
  w.varint(index.terms.size());
  for (const auto& [term, postings] : index.terms) {
    w.text(term);
    w.varint(postings.size());
    for (const auto& [id, counts] : postings) {
      w.varint(id);
      w.varint(counts.title);
      w.varint(counts.body);
    }
  }
  w.varint(index.total_length);
}

std::expected<SearchIndex, DecodeError> decode_search_index(Reader& r) {
  SearchIndex index;
  index.next_doc = TRY(r.varint32());
  auto count = TRY(r.varint64());
  index.docs.reserve(r.reservation(count, kReserveDocs));
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto id = TRY(r.varint32());
    SearchDoc doc;
    doc.key = TRY(r.text());
    doc.title = TRY(r.text());
    doc.length = TRY(r.varint32());
    doc.language = TRY(r.optional_text());
    index.docs.insert_or_assign(id, std::move(doc));
  }
  count = TRY(r.varint64());
  index.doc_ids.reserve(r.reservation(count, kReserveDocIds));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto key = TRY(r.text());
    const auto id = TRY(r.varint32());
    // Must come before the next line, which moves the key away. It rebuilds the attachment
    // tracking, which is not stored in the snapshot.
    track_attachment_key(index, key);
    index.doc_ids.insert_or_assign(std::move(key), id);
  }
  count = TRY(r.varint64());
  for (std::uint64_t i = 0; i < count; ++i) {
    auto term = TRY(r.text());
    auto postings = TRY(decode_search_vec(r));
    index.terms.insert_or_assign(std::move(term), std::move(postings));
  }
  index.total_length = TRY(r.varint64());
  return index;
}

SecretBytes encode_search_snapshot_plaintext(const Manifest& manifest, const SearchIndex& index) {
  Writer w;
  encode_manifest(w, manifest);
  encode_search_index(w, index);
  // The versions sit at the end, so the decoder reaches them only after parsing everything else. A
  // file with a different layout may therefore fail with another decode error before its version
  // is compared.
  w.u8(kSearchFormatVersion);
  w.u8(kSearchIndexVersion);
  return w.finish();
}

std::expected<SearchSnapshot, DecodeError> decode_search_snapshot_plaintext(ByteView plaintext) {
  Reader r(plaintext);
  SearchSnapshot snapshot;
  snapshot.manifest = TRY(decode_manifest(r));
  snapshot.index = TRY(decode_search_index(r));
  snapshot.format_version = TRY(r.u8());
  snapshot.index_version = TRY(r.u8());
  if (snapshot.format_version != kSearchFormatVersion || snapshot.index_version != kSearchIndexVersion)
    return std::unexpected(DecodeError::BadVersion);
  rebuild_folded_aliases(snapshot.index);
  return snapshot;
}

// Each operation starts with its variant number: 0 for an upsert, 1 for a removal. These numbers
// are stored in logs, so they must keep their meaning.
SecretBytes encode_search_delta_ops(const std::vector<DeltaOp>& ops) {
  Writer w;
  w.varint(ops.size());
  for (const auto& op : ops) {
    if (const auto* up = std::get_if<DeltaUpsert>(&op)) {
      w.varint(0);
      w.text(up->note_id);
      w.nonce(up->nonce);
      w.text(up->title);
      w.text(up->body);
      encode_attachment_texts(w, up->attachment_texts);
    } else {
      w.varint(1);
      w.text(std::get<DeltaRemove>(op).note_id);
    }
  }
  return w.finish();
}

std::expected<std::vector<DeltaOp>, DecodeError> decode_search_delta_ops(ByteView plaintext) {
  Reader r(plaintext);
  const auto count = TRY(r.varint64());
  std::vector<DeltaOp> ops;
  ops.reserve(r.reservation(count, kReserveDeltaOps));
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto variant = TRY(r.varint64());
    if (variant == 0) {
      DeltaUpsert up;
      up.note_id = TRY(r.text());
      up.nonce = TRY(r.nonce());
      up.title = TRY(r.text());
      up.body = TRY(r.text());
      up.attachment_texts = TRY(decode_attachment_texts(r));
      ops.emplace_back(std::move(up));
    } else if (variant == 1) {
      ops.emplace_back(DeltaRemove{TRY(r.text())});
    } else {
      // One unknown variant rejects the whole list, so replay applies none of that record's
      // operations.
      return std::unexpected(DecodeError::UnknownVariant);
    }
  }
  return ops;
}

// Operations run in list order, so a later one for the same note overrides an earlier one. Index
// and manifest change together: an upsert records the nonce of the content just indexed, and a
// removal drops the note, its attachment docs and its manifest entry.
void apply_search_delta_ops(SearchIndex& index, Manifest& manifest, const std::vector<DeltaOp>& ops,
                            const LanguageDetector& detector) {
  for (const auto& op : ops) {
    if (const auto* up = std::get_if<DeltaUpsert>(&op)) {
      index_document(index, {up->note_id, up->title, up->body}, detector);
      index_attachment_texts(index, up->note_id, up->attachment_texts, detector);
      manifest.insert_or_assign(up->note_id, up->nonce);
    } else {
      const auto& note = std::get<DeltaRemove>(op).note_id;
      remove_document(index, note);
      remove_attachment_docs(index, note);
      // Removing a note the manifest does not hold changes nothing there.
      if (auto it = manifest.find(note); it != manifest.end()) manifest.erase(it);
    }
  }
}

// Old aliases go first, so that they are neither folded again nor left behind when their source
// terms are gone. Terms that strip to the same text share one alias with summed counts: if
// document 7 has "café" once in the title and "cafè" twice in the body, the alias for "cafe" holds
// title 1, body 2 for it.
void rebuild_folded_aliases(SearchIndex& index) {
  for (auto it = index.terms.begin(); it != index.terms.end();) {
    if (!it->first.empty() && it->first.front() == '~') {
      it = index.terms.erase(it);
    } else {
      ++it;
    }
  }
  // Collected apart from index.terms, because inserting there during the loop could make it visit
  // the new aliases too.
  std::map<std::string, Postings, std::less<>> aliases;
  for (const auto& [term, postings] : index.terms) {
    const bool ascii = std::all_of(term.begin(), term.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Pure ASCII has no diacritics to strip, so most of the work is skipped for such terms.
    if (ascii) continue;
    const std::string stripped = strip_diacritics(term);
    // Non-ASCII terms that stripping leaves unchanged, or empties, need no alias.
    if (stripped.empty() || stripped == term) continue;
    auto& merged = aliases[folded_alias(stripped)];
    for (const auto& [id, counts] : postings) {
      auto& m = merged[id];
      m.title += counts.title;
      m.body += counts.body;
    }
  }
  for (auto& [alias, postings] : aliases) index.terms.insert_or_assign(alias, std::move(postings));
}

// Hashes only the first 34 bytes: magic 4, version 1, kind 1, nonce 24, ciphertext length 4. The
// nonce is among them, so sealing the same content under another nonce gives another fingerprint,
// and a log made for the earlier file no longer matches.
std::optional<Fingerprint> header_fingerprint(ByteView sealed) {
  if (sealed.size() < kSealedHeaderLength) return std::nullopt;
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(sealed.data(), kSealedHeaderLength, digest);
  Fingerprint fp;
  // Keeps the first 16 of the 32 digest bytes.
  std::memcpy(fp.data(), digest, fp.size());
  return fp;
}

std::optional<std::array<std::uint8_t, kDeltaHeaderLength>> search_delta_header(
    const Fingerprint& fingerprint, std::uint64_t sequence) {
  return encode_search_delta_header(Id16View(fingerprint), sequence);
}

// Keeps only collected notes that have a document in the index, so the manifest never lists a note
// the index lacks.
Manifest build_search_manifest(const Manifest& collected, const SearchIndex& index) {
  Manifest manifest;
  for (const auto& [note, nonce] : collected)
    if (index_has_doc(index, note)) manifest.emplace(note, nonce);
  return manifest;
}

}  // namespace zuvo::search
