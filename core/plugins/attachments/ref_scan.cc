// Finds which attachments the notes and snapshots of a vault embed.
#include "core/plugins/attachments/ref_scan.h"

#include <algorithm>

#include "core/plugins/notes/commands.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/vault_indices/calendar_dates.h"
#include "core/task.h"
#include "core/snapshot_store.h"
#include "format/embed_span.h"
#include "protocol/canonical_json.h"
#include "protocol/hex.h"

namespace zuvo::attachments {
namespace {

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

}  // namespace

// Collects the lower-case hex run behind "att:" in each "![[...]]". "![[att:ab12|x]]" gives
// "ab12". Runs of any length are kept, so callers check the length themselves; the set sorts the
// ids and drops duplicates.
std::set<std::string> scan_attachment_embeds(std::string_view text) {
  std::set<std::string> out;
  size_t cursor = 0;
  // The subtraction cannot wrap: cursor is 0 or just behind a found "]]", so it is at most
  // text.size().
  while (text.size() - cursor >= 3) {
    const size_t open = text.find("![[", cursor);
    if (open == std::string_view::npos) break;
    // The two characters after the "!" are "[", so a match lies at open + 3 or later and the
    // length below cannot go negative. "![[]]" gives an empty inner text.
    const size_t close = text.find("]]", open + 1);
    if (close == std::string_view::npos) break;
    std::string_view inner = notes::ltrim_unicode(text.substr(open + 3, close - (open + 3)));
    if (inner.starts_with("att:")) {
      std::string_view rest = inner.substr(4);
      // The run ends at the first character that is no hex digit, so "att:12zz" gives "12". An
      // upper-case letter within the run drops it whole: "att:abCD" gives nothing, not "ab".
      size_t n = 0;
      while (n < rest.size() && is_hex_digit(rest[n])) ++n;
      std::string_view run = rest.substr(0, n);
      const bool upper = std::any_of(run.begin(), run.end(), [](char c) { return c >= 'A' && c <= 'F'; });
      if (!run.empty() && !upper) out.emplace(run);
    }
    // Goes on behind the closing brackets, so an opening inside another is not looked at again:
    // "![[a ![[att:12]]" yields nothing.
    cursor = close + 2;
  }
  return out;
}

// Answers three ways: nullopt when the file does not exist, a list (perhaps empty) when it was
// read, an error otherwise. The ids keep the order of their first appearance. The keys are held by
// reference, so they must outlive the awaited call.
asio::awaitable<Result<std::optional<std::vector<std::string>>, RefScanError>> note_attachment_refs(
    VaultIo& io, Path path, notes::NoteId note_id, const notes::NoteKeys& keys) {
  using R = Result<std::optional<std::vector<std::string>>, RefScanError>;
  auto bytes = co_await io.read(std::move(path));
  if (!bytes) {
    if (bytes.error() == IoFailureKind::NotFound) co_return R(std::nullopt);
    co_return std::unexpected(RefScanError{RefScanError::Kind::Io, bytes.error()});
  }
  auto text = notes::decode_note_text(*bytes, note_id, keys.items_key.span(), keys.items_key_id);
  if (!text) co_return std::unexpected(RefScanError{RefScanError::Kind::Undecodable});
  // Text that is not UTF-8 is reported as an error before the span search, so it is not mistaken
  // for a note without embeds.
  if (!is_valid_utf8(text->text())) co_return std::unexpected(RefScanError{RefScanError::Kind::NotUtf8});
  std::vector<std::string> ids;
  for (const auto& span : find_embed_spans(text->text())) {
    // A linear search instead of a set keeps the order: spans b, a, b give b, a.
    if (std::find(ids.begin(), ids.end(), span.hash) == ids.end()) ids.emplace_back(span.hash);
  }
  co_return R(std::move(ids));
}

namespace {

// Takes its arguments by value, so they live in the coroutine's frame; only io must outlive it.
asio::awaitable<Result<NoteRefs, RefScanError>> scan_share(VaultIo& io, Path notes_dir, std::vector<notes::NoteId> ids,
                                                           notes::NoteKeys keys, std::function<bool()> go_on) {
  NoteRefs out;
  for (const auto& id : ids) {
    // Asked before each note. A stop is no error: the pairs found so far are returned, so a caller
    // that cares must check its own condition again.
    if (go_on && !go_on()) break;
    auto r = co_await note_attachment_refs(io, notes::note_path(notes_dir, id), id, keys);
    if (!r) co_return std::unexpected(r.error());
    // Notes that are gone or embed nothing leave no pair in the result.
    if (*r && !(*r)->empty()) out.emplace_back(notes::note_id_text(id), std::move(**r));
  }
  co_return out;
}

}  // namespace

// Splits the notes into shares and scans them on pool threads. go_on is copied into each job and
// may be called from several threads at once, so what it reads must allow that.
asio::awaitable<Result<NoteRefs, RefScanError>> scan_note_refs(VaultIo& io, Path notes_dir,
                                                               std::vector<notes::NoteId> ids,
                                                               const notes::NoteKeys& keys,
                                                               std::function<bool()> go_on, size_t threads) {
  using Share = Result<NoteRefs, RefScanError>;
  // Each share runs through the storage on its own pool thread with no
  // further hand-off.
  std::vector<std::move_only_function<Share()>> jobs;
  // The quotient is rounded up and never below 64: 1000 notes on 4 threads give 250, 100 notes
  // give 64 instead of 25. Zero threads is handled apart, which avoids a division by zero.
  const size_t least = threads == 0 ? 64 : std::max<size_t>(64, (ids.size() + threads - 1) / threads);
  for (auto& share : split_into_shares(std::move(ids), least))
    jobs.push_back(inline_job<Share>([&io, notes_dir, share = std::move(share), keys = keys.copy(), go_on]() mutable {
      // Moves the captured share and keys into the coroutine, so a job can run only once.
      return scan_share(io, notes_dir, std::move(share), std::move(keys), go_on);
    }));
  NoteRefs all;
  auto shares = co_await run_blocking_all(std::move(jobs));
  // One failed share fails the whole scan and its neighbours' pairs are dropped. A job that did
  // not finish is reported as Io with kind Other.
  for (auto& joined : shares) {
    if (!joined) co_return std::unexpected(RefScanError{RefScanError::Kind::Io, IoFailureKind::Other});
    if (!*joined) co_return std::unexpected(joined->error());
    for (auto& p : **joined) all.push_back(std::move(p));
  }
  co_return all;
}

// Gathers the ids embedded by notes and by the snapshots beside them. A file that exists but
// cannot be read or decoded fails the scan, because a partial set would make an attachment still
// in use look unreferenced.
asio::awaitable<Result<std::unordered_set<std::string>, RefScanError>> scan_attachment_references(
    VaultIo& io, Path notes_dir, const notes::NoteKeys& keys) {
  std::unordered_set<std::string> set;
  auto add = [&](const std::vector<std::string>& ids) { set.insert(ids.begin(), ids.end()); };
  auto listing = co_await io.list_dir(notes_dir);
  // A missing notes directory counts as empty, and the snapshots are still scanned.
  if (!listing && listing.error() != IoFailureKind::NotFound)
    co_return std::unexpected(RefScanError{RefScanError::Kind::Io, listing.error()});
  if (listing) {
    for (const auto& id : notes::list_note_ids(*listing)) {
      auto r = co_await note_attachment_refs(io, notes_dir / (notes::note_id_text(id) + ".zuv"), id, keys);
      if (!r) co_return std::unexpected(r.error());
      // A note deleted between the listing and the read comes back as nullopt and is passed over.
      if (*r) add(**r);
    }
  }
  const Path parent = notes_dir.parent_path();
  // A relative path of one part has an empty parent, and a root directory is its own parent;
  // neither has a place for a sibling directory.
  if (parent.empty() || parent == notes_dir) co_return set;
  const Path snapshots = parent / "snapshots";
  auto snaps = co_await io.list_dir(snapshots);
  if (!snaps) {
    if (snaps.error() == IoFailureKind::NotFound) co_return set;
    co_return std::unexpected(RefScanError{RefScanError::Kind::Io, snaps.error()});
  }
  for (const auto& e : *snaps) {
    if (e.is_dir) continue;
    auto parts = parse_snapshot_file_name(e.name);
    if (!parts) continue;
    auto id = parse_uuid_text(parts->note_id);
    if (!id) continue;
    // A snapshot is decoded under the id of its note, taken from the file name.
    auto r = co_await note_attachment_refs(io, snapshots / e.name, *id, keys);
    if (!r) co_return std::unexpected(r.error());
    if (*r) add(**r);
  }
  co_return set;
}

// Returns a copy, so the caller may wipe the record afterwards.
std::optional<std::string> usable_cached_text(const ExtractedTextRecord& r) {
  if (r.status != ExtractedTextStatus::Ok || r.text.empty()) return std::nullopt;
  return r.text;
}

std::vector<NoteAttachmentText> resolve_note_attachment_refs(std::string_view text, const TextCacheContext& ctx,
                                                             AttachmentTextMemo& memo) {
  std::vector<NoteAttachmentText> out;
  for (const std::string& hex : scan_attachment_embeds(text)) {
    // The scan accepts runs of any length, while an id is 32 bytes, that is 64 digits.
    if (hex.size() != 64 || !is_lower_hex(hex)) continue;
    auto id = decode_hex_32(hex);
    if (!id) continue;
    // The memo also remembers misses as nullopt, so the cache file of an id is read at most once
    // per memo.
    auto it = memo.find(*id);
    if (it == memo.end()) {
      std::optional<std::string> t;
      if (auto rec = read_text_cache(ctx.vault_root, ctx.text_key.span(), ctx.vault_id, *id)) {
        t = usable_cached_text(*rec);
        // Wiped only after the usable text was copied out; the memo's copy stays.
        secure_wipe(rec->text.data(), rec->text.size());
      }
      it = memo.emplace(*id, std::move(t)).first;
    }
    if (it->second) out.push_back({hex, *it->second});
  }
  return out;
}

// Each valid id leaves with a memo entry, whichever step ends its turn: cache, catalog, blob,
// decoding or extraction. Failures are entered as nullopt, so further notes using the same memo do
// not repeat the work.
void backfill_text_cache(std::string_view note_text, BackfillContext& ctx) {
  for (const std::string& hex : scan_attachment_embeds(note_text)) {
    auto id = parse_attachment_id_hex(hex);
    if (!id) continue;
    if (ctx.memo.count(*id)) continue;
    // A cached record ends the search whatever its status, so a stored failure is not extracted
    // again.
    if (auto rec = read_text_cache(ctx.cache.vault_root, ctx.cache.text_key.span(), ctx.cache.vault_id, *id)) {
      ctx.memo.emplace(*id, usable_cached_text(*rec));
      continue;
    }
    auto entry = ctx.catalog.find(hex);
    if (entry == ctx.catalog.end()) {
      ctx.memo.emplace(*id, std::nullopt);
      continue;
    }
    auto blob = fs_sync::read_file(ctx.cache.vault_root / kAttachmentsDirName / hex);
    if (!blob) {
      ctx.memo.emplace(*id, std::nullopt);
      continue;
    }
    auto plain = decode_attachment_blob(*blob, *id, text_bytes(entry->second.content_type), ctx.items_key.span(),
                                        ctx.items_key_id);
    // An unset extractor is treated like a blob that does not decode; the test must precede the
    // call below.
    if (!plain || !ctx.extract) {
      ctx.memo.emplace(*id, std::nullopt);
      continue;
    }
    auto rec = ctx.extract(entry->second.content_type, entry->second.filename, plain->view());
    if (!rec) {
      ctx.memo.emplace(*id, std::nullopt);
      continue;
    }
    // Unsupported is not stored, so a later run with a fresh memo tries again. A failed write is
    // ignored, since the text still reaches the memo.
    if (rec->status != ExtractedTextStatus::Unsupported)
      (void)write_text_cache(ctx.cache.vault_root, ctx.cache.text_key.span(), ctx.cache.vault_id, *id, *rec);
    ctx.memo.emplace(*id, usable_cached_text(*rec));
  }
}

std::vector<AttachmentTextEntry> backfill_note_attachment_texts(BackfillContext& ctx, std::string_view label,
                                                                std::string_view note_text) {
  // Must run before the resolve step: that one enters uncached ids as nullopt in the shared memo,
  // and the backfill would then skip them.
  backfill_text_cache(note_text, ctx);
  std::vector<AttachmentTextEntry> out;
  for (auto& t : resolve_note_attachment_refs(note_text, ctx.cache, ctx.memo))
    out.push_back({std::move(t.id), std::string(label), std::move(t.text)});
  return out;
}

}  // namespace zuvo::attachments
