// Which attachments notes embed: a lenient reader of one text, the strict
// per-note scan of a sealed file, the all-or-nothing scan of every note and
// snapshot of a vault, and the resolution of a note's embeds to cached texts.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/attachments/text_cache.h"
#include "core/plugins/notes/record.h"
#include "core/vault_io.h"

namespace zuvo::attachments {

struct RefScanError {
  enum class Kind : uint8_t { Io, Undecodable, NotUtf8 } kind = Kind::Io;
  IoFailureKind io = IoFailureKind::Other;
};

// Ids after "![[" (white space allowed) "att:", up to the first "]]".
std::set<std::string> scan_attachment_embeds(std::string_view text);

// none: the file does not exist; else the ids once each, in text order.
asio::awaitable<Result<std::optional<std::vector<std::string>>, RefScanError>> note_attachment_refs(
    VaultIo& io, Path path, notes::NoteId note_id, const notes::NoteKeys& keys);

// The notes of `ids` in `notes_dir` with the ids each embeds (notes that
// embed none left out), in the order of `ids`. The notes are read and
// decoded on several pool threads at once; a note gone meanwhile is
// skipped, any other that cannot be read fails the whole scan. Once
// `go_on` answers false no further note is read, and the answer holds only
// some of the notes. `threads` bounds the pool threads it takes (0: about
// one a core), for a scan that must leave the processor to other work.
using NoteRefs = std::vector<std::pair<std::string, std::vector<std::string>>>;
asio::awaitable<Result<NoteRefs, RefScanError>> scan_note_refs(VaultIo& io, Path notes_dir,
                                                               std::vector<notes::NoteId> ids,
                                                               const notes::NoteKeys& keys,
                                                               std::function<bool()> go_on = {},
                                                               size_t threads = 0);

// Every id embedded by a note of `notes_dir` or a snapshot in its sibling
// "snapshots"; the first file that cannot be read fails the whole scan.
asio::awaitable<Result<std::unordered_set<std::string>, RefScanError>> scan_attachment_references(
    VaultIo& io, Path notes_dir, const notes::NoteKeys& keys);

// What read_text_cache needs beside the attachment id.
struct TextCacheContext {
  Path vault_root;
  Key32 text_key;
  std::array<uint8_t, 16> vault_id{};
};
using AttachmentTextMemo = std::map<AttachmentId, std::optional<std::string>>;

struct NoteAttachmentText {
  std::string id;
  std::string text;
};
std::optional<std::string> usable_cached_text(const ExtractedTextRecord& record);
std::vector<NoteAttachmentText> resolve_note_attachment_refs(std::string_view text, const TextCacheContext& ctx,
                                                             AttachmentTextMemo& memo);

// ---- the lazy text backfill of the search-index loading
struct BackfillContext {
  TextCacheContext cache;
  Key32 items_key;
  std::array<uint8_t, 16> items_key_id{};
  AttachmentCatalog catalog;
  AttachmentTextMemo memo;
  // (content type, file name, content) -> record; none: no extractor here.
  std::function<std::optional<ExtractedTextRecord>(std::string_view, std::string_view, ByteView)> extract;
};
struct AttachmentTextEntry {
  std::string id;
  std::string label;
  std::string text;
};
void backfill_text_cache(std::string_view note_text, BackfillContext& ctx);
std::vector<AttachmentTextEntry> backfill_note_attachment_texts(BackfillContext& ctx, std::string_view label,
                                                                std::string_view note_text);

}  // namespace zuvo::attachments
