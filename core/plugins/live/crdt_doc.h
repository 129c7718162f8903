// The note document: a CRDT document whose root map holds the note's whole
// Markdown text (frontmatter included) as the text object "text". Seeding,
// reading, heads and text replacement, and the blocking job that encodes a
// new note as a sealed record ("NC05" with a saved document, or "ZU01").
//
// A document has no lock of its own: it belongs to one blocking job or to a
// live session, whose registry lock the caller holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/document.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::live {

// An invariant breach while seeding; message() is "root Text object" or
// "seed note text".
enum class CrdtSeedError { RootTextObject, SeedNoteText };
std::string_view message(CrdtSeedError e);

// A new note document holding `text` as one change by `actor_id` at `time`
// (milliseconds since the Unix epoch), saved.
Result<Bytes, CrdtSeedError> seed_crdt_doc(std::string_view text, const crdt::ActorId& actor_id,
                                           int64_t time);

// The object under the root key "text"; a failure means "no text".
Result<crdt::ObjectId, crdt::CrdtError> crdt_text_object(const crdt::Document& doc);

// The whole content of the text object, or nothing when there is none.
std::optional<std::string> read_crdt_text(const crdt::Document& doc);

// The current heads as 64 lowercase hexadecimal digits each, sorted.
std::vector<std::string> crdt_heads(const crdt::Document& doc);

// Replaces the text by `new_text` (minimal edit over grapheme clusters) and
// commits the change with no message at `time`.
Result<void, crdt::CrdtError> replace_crdt_text(crdt::Document& doc, std::string_view new_text,
                                                int64_t time);

// Input of the note encoding job, owned by the job while it runs.
struct NoteEncodeJob {
  std::string text;
  crdt::ActorId actor_id{};
  int64_t time = 0;
  Key32 items_key;
  std::array<uint8_t, 16> vault_id{};
  std::array<uint8_t, 16> note_id{};
  bool crdt = false;  // true: an "NC05" record
};

// Runs on the blocking-task runner. `seal_note_blob` and
// `seal_with_fresh_key` are the record sealers of the notes module, called as
// (items key, vault id, note id, plaintext) and returning the record bytes or
// their seal error, which passes through unchanged. A seeding invariant
// breach ends the job (the runner reports it as a failed job).
template <typename SealNoteBlob, typename SealWithFreshKey>
auto encode_note_blob_task(NoteEncodeJob job, SealNoteBlob&& seal_note_blob,
                           SealWithFreshKey&& seal_with_fresh_key) {
  const std::span<const uint8_t, 16> vault(job.vault_id), note(job.note_id);
  if (job.crdt) {
    auto seeded = seed_crdt_doc(job.text, job.actor_id, job.time);
    if (!seeded) throw std::logic_error(std::string(message(seeded.error())));
    return seal_note_blob(job.items_key, vault, note, ByteView(*seeded));
  }
  const ByteView plaintext(reinterpret_cast<const uint8_t*>(job.text.data()), job.text.size());
  return seal_with_fresh_key(job.items_key, vault, note, plaintext);
}

}  // namespace zuvo::live
