// The notes verbs that read: "note_read", "note_list", "note_titles_batch",
// and the whole-vault walks over the notes folder.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/co_try.h"
#include "core/plugins/notes/commands_support.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/recent_by_path.h"
#include "core/task.h"

namespace zuvo::notes {
using namespace verb;

// ---------------------------------------------------------------- enumeration

namespace {

// Byte order, compared as two big-endian words.
uint64_t word_at(const NoteId& id, size_t at) {
  // memcpy loads the word without asking for alignment, and the swap makes the first byte the most
  // significant on a little-endian host. Ids whose first words end in the bytes 01 00 and 00 02
  // become 256 and 2, so the first sorts after the second as it does byte by byte; unswapped, they
  // would compare the other way round.
  uint64_t w;
  std::memcpy(&w, id.data() + at, sizeof w);
  return __builtin_bswap64(w);
}
// Has to give the same order as `<` on NoteId: lists sorted with this function are later searched
// and merged with that operator.
bool id_before(const NoteId& a, const NoteId& b) {
  const uint64_t a0 = word_at(a, 0), b0 = word_at(b, 0);
  return a0 != b0 ? a0 < b0 : word_at(a, 8) < word_at(b, 8);
}

}  // namespace

// Turns a folder listing into sorted note ids. Entries that are not notes are skipped with a log
// line and never fail the listing. The scans below walk the result in step with their cached lists
// and depend on its ascending order.
std::vector<NoteId> list_note_ids(const std::vector<DirEntryInfo>& entries) {
  std::vector<NoteId> ids;
  for (const auto& e : entries) {
    const std::string_view n = e.name;
    // The length test keeps the subtraction from wrapping on names shorter than the suffix. A file
    // named just ".zuv" gets past it and leaves the parser an empty id to judge.
    if (n.size() < 4 || n.substr(n.size() - 4) != ".zuv") {
      log_event(LogLevel::Debug, T, {{"stage", "skip_orphan"}});
      continue;
    }
    auto id = strict_parse_note_id(n.substr(0, n.size() - 4));
    if (!id) {
      log_event(LogLevel::Warn, T, {{"stage", "skip_malformed_uuid"}, {"cause", note_id_parse_error_name(id.error())}});
      continue;
    }
    ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end(), id_before);
  return ids;
}

namespace {

// What a note file's header held (none: it did not parse), read after the
// file showed this identity.
struct KnownHead {
  FileIdentity identity;
  // An unparsable header is remembered too, so such a file is not read again until its identity
  // changes.
  std::optional<NoteNonceState> nonce;
};
// By note id, ascending.
using KnownHeads = std::vector<std::pair<NoteId, KnownHead>>;

// The heads of the last scan of a few notes folders: a later scan reads
// again only the files whose identity moved, or that were read too close to
// their last change to vouch for it.
RecentByPath<std::shared_ptr<const KnownHeads>, 4>& head_cache() {
  // Allocated once and never destroyed, so a scan still running at process exit does not meet a
  // dead cache.
  static auto* cache = new RecentByPath<std::shared_ptr<const KnownHeads>, 4>();
  return *cache;
}

// Binary search, so `known` must be sorted by id. The pointer leads into `known` and is good only
// as long as that list lives; null means the id was not in the last scan.
const KnownHead* known_head(const KnownHeads& known, const NoteId& id) {
  auto it = std::lower_bound(known.begin(), known.end(), id, [](const auto& e, const NoteId& k) { return e.first < k; });
  return it != known.end() && it->first == id ? &it->second : nullptr;
}

// What one pool job brings back. Both lists keep the order of the ids it was given, which the
// merge in scan_note_nonces relies on.
struct NonceShare {
  std::vector<std::pair<NoteId, NoteNonceState>> nonces;
  KnownHeads heads;
  std::optional<IoFailureKind> failed;  // a file that is there did not read
};

// Reads the headers of one run of ids, reusing a known head where the file's identity is
// unchanged. `known` is taken as a shared pointer so that the heads pointed into stay alive across
// the awaits.
asio::awaitable<NonceShare> nonce_share(VaultIo& io, Path notes_dir, std::vector<NoteId> ids,
                                        std::shared_ptr<const KnownHeads> known) {
  NonceShare out;
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const auto& id : ids) names.push_back(note_id_text(id) + ".zuv");
  // Identities are taken before the headers. If a file is rewritten in between, the new header is
  // stored under the old identity, and the next scan sees the mismatch and reads it again; the
  // other order could pin a stale header to a fresh identity.
  auto identities = co_await io.identify_all(notes_dir, std::move(names));
  for (size_t i = 0; i < ids.size(); ++i) {
    const NoteId& id = ids[i];
    // Null when the lookup failed as a whole, came back short, or did not find this file. The
    // header is then still read, but not remembered, as there is no identity to check it against
    // later.
    const FileIdentity* now = identities && i < identities->size() && (*identities)[i] ? &*(*identities)[i] : nullptr;
    std::optional<NoteNonceState> nonce;
    const KnownHead* was = now ? known_head(*known, id) : nullptr;
    if (was && was->identity.same_state(*now)) {
      nonce = was->nonce;
      out.heads.emplace_back(id, *was);
    } else {
      auto head = co_await io.read_prefix(note_path(notes_dir, id), 136);
      if (!head) {
        // A file that vanished after the listing is simply no longer a note. Other errors are
        // recorded, the first one winning, and the rest of the run is still read.
        if (head.error() != IoFailureKind::NotFound && !out.failed) out.failed = head.error();
        continue;
      }
      nonce = read_note_nonce_header(*head);
      // A head whose identity is not settled is used for this answer but left out of the cache, so
      // the next scan reads the file again.
      if (now && now->settled()) out.heads.emplace_back(id, KnownHead{*now, nonce});
    }
    if (nonce) out.nonces.emplace_back(id, *nonce);
  }
  co_return out;
}

// Keeps the order of `known`, so that the position of a look in the joined shares is also the
// position of its head.
std::vector<NoteId> known_ids(const KnownHeads& known) {
  std::vector<NoteId> ids;
  ids.reserve(known.size());
  for (const auto& [id, head] : known) ids.push_back(id);
  return ids;
}

// The identities of a run of known files, in its order (none: not there).
using KnownLooks = std::vector<std::optional<FileIdentity>>;
asio::awaitable<KnownLooks> look_at(VaultIo& io, Path notes_dir, std::vector<NoteId> ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const auto& id : ids) names.push_back(note_id_text(id) + ".zuv");
  auto identities = co_await io.identify_all(notes_dir, std::move(names));
  // A failed lookup answers "not there" for the whole run. That costs fresh reads of those files
  // but loses no note, because the listing decides what exists.
  if (!identities) co_return KnownLooks(ids.size());
  // Exactly one entry per id, even if fewer came back; the scan counts positions by the size of
  // each share.
  identities->resize(ids.size());
  co_return std::move(*identities);
}

}  // namespace

// Reads a single note's header straight from disk, past the head cache. A file that could not be
// read and a header that did not parse both give none.
asio::awaitable<std::optional<NoteNonceState>> read_note_nonce_state(VaultIo& io, const Path& notes_dir,
                                                                     const NoteId& id) {
  auto head = co_await io.read_prefix(note_path(notes_dir, id), 136);
  if (!head) co_return std::nullopt;
  co_return read_note_nonce_header(*head);
}

namespace {

using NonceList = std::vector<std::pair<NoteId, NoteNonceState>>;

// The nonces that could be read, with the first failure to list the folder
// or to read a file that is there.
struct NonceScan {
  NonceList nonces;
  std::optional<IoFailureKind> failed;
};

// Finds the nonce of each listed note while opening as few files as it can. Known files are looked
// at during the listing, unchanged ones keep their cached head, the others are read in shares, and
// the two sorted results are merged. Failures are noted in the scan and the nonces that could be
// read are still returned.
asio::awaitable<NonceScan> scan_note_nonces(VaultIo& io, Path notes_dir) {
  using namespace asio::experimental::awaitable_operators;
  NonceScan scan;
  NonceList& out = scan.nonces;
  // Normalized so that "vault/./notes" and "vault/notes" share one cache entry.
  const std::string folder = notes_dir.lexically_normal().string();
  // On the first scan of a folder this is an empty list: there is nothing to look at, and each
  // listed note is read.
  auto known = head_cache().find(folder).value_or(std::make_shared<const KnownHeads>());
  // The files the last scan knew are looked at while the folder is listed:
  // in a folder that did not change, the listing only confirms them.
  std::vector<std::move_only_function<KnownLooks()>> looks;
  for (auto& share : split_into_shares(known_ids(*known), 256))
    looks.push_back(inline_job<KnownLooks>([&io, notes_dir, share = std::move(share)]() mutable {
      return look_at(io, notes_dir, std::move(share));
    }));
  auto [entries, looked] = co_await (io.list_dir(notes_dir) && run_blocking_all(std::move(looks)));
  // Returns before the cache is written, so a failed listing does not replace the heads of the
  // last good scan.
  if (!entries) {
    scan.failed = entries.error();
    co_return scan;
  }
  // Parallel to `known`: seen[i] is the identity just found for (*known)[i], or null. The pointers
  // lead into `looked`, which must not be changed while they are in use.
  std::vector<const FileIdentity*> seen(known->size(), nullptr);
  size_t at = 0;
  for (const auto& share : looked) {
    if (share)
      for (size_t i = 0; i < share->size() && at + i < seen.size(); ++i)
        if ((*share)[i]) seen[at + i] = &*(*share)[i];
    // A share's size is what places the next one. With shares of 3, lost and 2, entries 0 to 2 are
    // filled and the loop stops: the length of the lost share is unknown here, so the last two
    // could land on the wrong ids.
    at += share ? share->size() : 0;
    if (!share) break;  // a lost share leaves its files, and those after it, to be read below
  }
  // A listed file that showed the identity its known head was read after
  // keeps that head; the others are read again, a share each on pool threads.
  auto heads = std::make_shared<KnownHeads>();
  std::vector<NoteId> to_read;
  size_t k = 0;
  // Both lists ascend, so one pass with a single `k` matches them. With A and C known and B and C
  // listed, B moves `k` past A and is read, then C is found at `k`. Known ids that are not listed
  // are passed over and so drop out of the new cache.
  for (const NoteId& id : list_note_ids(*entries)) {
    while (k < known->size() && id_before((*known)[k].first, id)) ++k;
    const bool kept = k < known->size() && (*known)[k].first == id && seen[k] &&
                      (*known)[k].second.identity.same_state(*seen[k]);
    if (!kept) {
      to_read.push_back(id);
      continue;
    }
    const KnownHead& was = (*known)[k].second;
    // A kept file without a parsable header stays in the cache but adds no nonce to the result.
    if (was.nonce) out.emplace_back(id, *was.nonce);
    heads->emplace_back(id, was);
  }
  if (!to_read.empty()) {
    std::vector<std::move_only_function<NonceShare()>> jobs;
    for (auto& share : split_into_shares(std::move(to_read), 256))
      jobs.push_back(inline_job<NonceShare>([&io, notes_dir, known, share = std::move(share)]() mutable {
        return nonce_share(io, notes_dir, std::move(share), known);
      }));
    auto shares = co_await run_blocking_all(std::move(jobs));
    // The shares are runs of the sorted ids, in order; so are the kept heads.
    const size_t kept_nonces = out.size(), kept_heads = heads->size();
    for (auto& joined : shares) {
      // The notes of a lost share are missing from this result, so the scan is marked failed with
      // Other, unless an earlier failure is already noted. They are not cached either, and the
      // next scan reads them.
      if (!joined) {
        if (!scan.failed) scan.failed = IoFailureKind::Other;
        continue;
      }
      if (joined->failed && !scan.failed) scan.failed = joined->failed;
      out.insert(out.end(), joined->nonces.begin(), joined->nonces.end());
      heads->insert(heads->end(), joined->heads.begin(), joined->heads.end());
    }
    auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::inplace_merge(out.begin(), out.begin() + static_cast<long>(kept_nonces), out.end(), by_id);
    std::inplace_merge(heads->begin(), heads->begin() + static_cast<long>(kept_heads), heads->end(), by_id);
  }
  // Replaces the folder's entry as a whole, even after a partial failure. Files that failed have
  // no head in it and are tried again next time.
  head_cache().put(folder, std::move(heads));
  co_return scan;
}

// The hint at the end is right when the texts ascend as the ids do. A wrong hint would only cost
// time, never order or entries.
std::map<std::string, NoteNonceState> by_id_text(const NonceList& nonces) {
  std::map<std::string, NoteNonceState> out;
  for (const auto& [id, nonce] : nonces) out.emplace_hint(out.end(), note_id_text(id), nonce);
  return out;
}

}  // namespace

// Leaves out whether anything failed: a short or empty list can mean notes that could not be read.
// Callers that must tell the difference need collect_note_nonce_states_or_fail.
asio::awaitable<std::vector<std::pair<NoteId, NoteNonceState>>> collect_note_nonces_by_id(VaultIo& io,
                                                                                          Path notes_dir) {
  co_return (co_await scan_note_nonces(io, std::move(notes_dir))).nonces;
}

// Same silent handling of failures as above, keyed by the id's text form.
asio::awaitable<std::map<std::string, NoteNonceState>> collect_note_nonce_states(VaultIo& io, Path notes_dir) {
  co_return by_id_text((co_await scan_note_nonces(io, std::move(notes_dir))).nonces);
}

// All or nothing: one unreadable file fails the call, so a missing entry is not mistaken for a
// missing note. A file whose header does not parse is not such a failure; it is just absent from
// the map.
asio::awaitable<IoResult<std::map<std::string, NoteNonceState>>> collect_note_nonce_states_or_fail(VaultIo& io,
                                                                                                   Path notes_dir) {
  NonceScan scan = co_await scan_note_nonces(io, std::move(notes_dir));
  if (scan.failed) co_return std::unexpected(*scan.failed);
  co_return by_id_text(scan.nonces);
}

// ---------------------------------------------------------------- read

asio::awaitable<Result<std::string, NoteError<NoteReadError>>> note_read(NotesContext& ctx, std::string note_id) {
  using E = NoteReadError;
  auto found = co_await open_note_vault<E>(ctx, "note_read", E::NotesDirNotADirectory, E::Io);
  NoteVault v = CO_TRY(std::move(found));
  // Checked before the lock state, so a malformed id is reported as InvalidNoteId even when the
  // vault is locked.
  const auto id = parse_note_id("note_read", note_id);
  if (!id) co_return fail(E::InvalidNoteId);
  if (!v.unlocked("note_read")) co_return fail(E::VaultNotUnlocked);
  const uint64_t start = ctx.provider.monotonic_ms();
  auto read = co_await read_note_record<E>(ctx, note_path(v.notes_dir, *id), "note_read");
  Bytes bytes = CO_TRY(std::move(read));
  // The job owns the record and a copy of the keys, so nothing on the pool thread depends on this
  // coroutine's locals.
  auto job = [record = std::move(bytes), nid = *id, keys = v.keys->copy()] {
    return read_note_payload(record, nid, keys.items_key.span(), keys.items_key_id);
  };
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) {
    log_event(LogLevel::Error, T,
              {{"message", "note_read read+decode panicked or runtime shutdown"}, {"stage", "spawn_blocking_join"},
               {"error_kind", "JoinFailure"}});
    co_return fail(E::JoinFailure);
  }
  // Only a failed decryption is reported as CannotDecrypt. Any other payload error means the
  // note's contents could not be used as text and becomes InvalidPlaintextEncoding.
  if (!*joined)
    co_return fail(joined->error() == PayloadError::CannotDecrypt ? E::CannotDecrypt : E::InvalidPlaintextEncoding);
  log_event(LogLevel::Debug, T,
            {{"message", "note_read read + AEAD verification + decrypt succeeded"}, {"stage", "decode"},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  v.guard.release();
  log_event(LogLevel::Debug, T, {{"stage", "success"}, {"event", "note_read"}});
  co_return std::move(**joined);
}

// ---------------------------------------------------------------- list

namespace {

// Whether a note's text is marked deleted, with the content nonce of the
// file it was read from, for the notes of a few notes folders: a note is
// opened again only once its file was rewritten.
using DeletionMarks = std::vector<std::pair<NoteId, std::pair<NoteNonceState, bool>>>;  // by id, ascending
// Holds a flag and a nonce per note, not the text. The nonce ties the flag to the contents it was
// read from.
RecentByPath<std::shared_ptr<const DeletionMarks>, 4>& mark_cache() {
  static auto* cache = new RecentByPath<std::shared_ptr<const DeletionMarks>, 4>();
  return *cache;
}

// Opens one run of notes in turn. A file that cannot be read or has no parsable header gets no
// mark, which keeps it in the list and has it tried again on the next call.
asio::awaitable<DeletionMarks> read_marks(VaultIo& io, Path notes_dir, std::vector<NoteId> ids, NoteKeys keys) {
  DeletionMarks out;
  for (const auto& id : ids) {
    auto record = co_await io.read(note_path(notes_dir, id));
    if (!record) continue;
    auto nonce = read_note_nonce_header(*record);
    if (!nonce) continue;
    auto text = decode_note_text(*record, id, keys.items_key.span(), keys.items_key_id);
    // A note that does not decrypt is recorded as not deleted under its current nonce, so it stays
    // listed and is not opened again until it is rewritten.
    const bool deleted =
        text && note_deleted_at(std::string_view(reinterpret_cast<const char*>(text->view().data()), text->view().size()));
    out.emplace_back(id, std::make_pair(*nonce, deleted));
  }
  co_return out;
}

// The listed notes but those whose text is marked deleted: a note deleted on
// another device keeps its file here, marked, and is no more a note of the
// vault than one deleted here. A note that cannot be read or opened stays.
asio::awaitable<std::vector<NoteId>> without_deleted(VaultIo& io, const Path& notes_dir, std::vector<NoteId> listed,
                                                     const NoteKeys& keys) {
  const std::string folder = notes_dir.lexically_normal().string();
  auto known = mark_cache().find(folder).value_or(std::make_shared<const DeletionMarks>());
  // This scan lists the folder a second time, so its notes can differ from `listed`. Only ids in
  // `listed` are returned; a note that appeared in between just gets its mark cached.
  const auto nonces = co_await collect_note_nonces_by_id(io, notes_dir);
  auto marks = std::make_shared<DeletionMarks>();
  std::vector<NoteId> to_read;
  size_t k = 0;
  for (const auto& [id, nonce] : nonces) {
    while (k < known->size() && (*known)[k].first < id) ++k;
    // A mark is reused only while the nonce is the same. If a note was marked under nonce N1 and
    // the file now shows N2, its text may have changed either way, so it is opened again.
    if (k < known->size() && (*known)[k].first == id && (*known)[k].second.first == nonce)
      marks->push_back((*known)[k]);
    else
      to_read.push_back(id);
  }
  if (!to_read.empty()) {
    std::vector<std::move_only_function<DeletionMarks()>> jobs;
    for (auto& share : split_into_shares(std::move(to_read), 64))
      jobs.push_back(inline_job<DeletionMarks>([&io, notes_dir, keys = keys.copy(), share = std::move(share)]() mutable {
        // read_marks takes the keys by value, so its coroutine frame owns the copy it decrypts
        // with.
        return read_marks(io, notes_dir, std::move(share), keys.copy());
      }));
    const size_t kept = marks->size();
    // A lost share adds no marks. Its notes stay listed, since hiding a note takes positive proof
    // that its text is marked deleted.
    for (auto& joined : co_await run_blocking_all(std::move(jobs)))
      if (joined) marks->insert(marks->end(), joined->begin(), joined->end());
    std::inplace_merge(marks->begin(), marks->begin() + static_cast<long>(kept), marks->end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // Removes an id only if a mark exists and its flag is set; the inner pair is nonce first, flag
  // second.
  std::erase_if(listed, [&](const NoteId& id) {
    auto it = std::lower_bound(marks->begin(), marks->end(), id, [](const auto& e, const NoteId& x) { return e.first < x; });
    return it != marks->end() && it->first == id && it->second.second;
  });
  // Has to come after the filter above, which still reads through `marks`; the move leaves that
  // pointer null.
  mark_cache().put(folder, std::move(marks));
  co_return listed;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>, NoteError<NoteListError>>> note_list(NotesContext& ctx) {
  using E = NoteListError;
  auto found = co_await open_note_vault<E>(ctx, "note_list", E::NotesDirNotADirectory, E::Io);
  NoteVault v = CO_TRY(std::move(found));
  if (!v.unlocked("note_list")) co_return fail(E::VaultNotUnlocked);
  // The slot guard is let go before the folder walk, so opening many notes does not hold it.
  v.guard.release();
  const uint64_t start = ctx.provider.monotonic_ms();
  auto entries = co_await ctx.io.list_dir(v.notes_dir);
  if (!entries) {
    NoteError<E> err{E::Io, entries.error()};
    // Only the unspecific error is worth a second question to the disk. A more telling one, such
    // as NotFound, is kept as Io with its own cause.
    if (entries.error() == IoFailureKind::Other) {
      auto d = co_await ctx.io.is_dir(v.notes_dir);
      if (d && !*d) err = {E::NotesDirNotADirectory, std::nullopt};
    }
    log_event(LogLevel::Error, T, {{"message", "note_list enumerate failed"}, {"stage", "enumerate"}, {"error_kind", name(err.kind)}});
    co_return std::unexpected(err);
  }
  std::vector<NoteId> ids = list_note_ids(*entries);
  // Without keys no text can be opened to look for a deletion mark, so the listing is then
  // returned unfiltered.
  if (v.keys) ids = co_await without_deleted(ctx.io, v.notes_dir, std::move(ids), *v.keys);
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(note_id_text(id));
  log_event(LogLevel::Info, T,
            {{"stage", "success"}, {"event", "note_listed"}, {"count", std::to_string(out.size())},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  co_return out;
}

// ---------------------------------------------------------------- titles

std::optional<NoteTitleSource> note_title_source(const NoteId& id, ByteView record, const NoteKeys& keys) {
  // Decodes from a copy of its own, so the caller's record is left as it was.
  SecretBytes scratch(record);
  auto text = decode_note_text(scratch.view(), id, keys.items_key.span(), keys.items_key_id);
  // None means the note could not be opened, which note_titles_batch reports as CannotDecrypt. A
  // note that opens but has neither frontmatter nor heading still gives a source, with just its id
  // filled in.
  if (!text) return std::nullopt;
  const auto h = split_frontmatter_h1(text->text());
  NoteTitleSource s;
  s.note_uuid = note_id_text(id);
  if (h.frontmatter) s.frontmatter_bytes = lossy_utf8(*h.frontmatter);
  if (h.first_h1_line) s.first_h1_line = lossy_utf8(*h.first_h1_line);
  return s;
}

asio::awaitable<Result<std::vector<NoteTitleItem>, NoteError<NoteTitleBatchError>>> note_titles_batch(
    NotesContext& ctx, std::vector<std::string> ids) {
  using E = NoteTitleBatchError;
  using TE = NoteTitleError;
  // Tested before the vault is opened, so an oversized request costs no file access. A request of
  // exactly the cap passes.
  if (ids.size() > kTitlesBatchCap) {
    log_event(LogLevel::Warn, T,
              {{"message", "note_titles_batch rejected: input exceeds per-call cap"}, {"stage", "cap_check"},
               {"error_kind", "BatchTooLarge"}, {"requested", std::to_string(ids.size())}, {"cap", "100"}});
    co_return fail(E::BatchTooLarge);
  }
  auto found = co_await open_note_vault<E>(ctx, "note_titles_batch", E::NotesDirNotADirectory, E::Io);
  NoteVault v = CO_TRY(std::move(found));
  if (!v.unlocked("note_titles_batch", ids.size())) co_return fail(E::VaultNotUnlocked);
  const uint64_t start = ctx.provider.monotonic_ms();
  // Up to twelve items at a time: their files are read one after the other,
  // then their records opened on as many pool threads; answers in request order.
  constexpr size_t kItemsInProgress = 12;
  using Job = std::move_only_function<std::optional<NoteTitleSource>()>;
  // Gets one entry per requested id, in request order, whether it succeeded or not; callers can
  // match answers to ids by position.
  std::vector<NoteTitleItem> out;
  out.reserve(ids.size());
  size_t ok = 0;
  // With 30 ids the rounds cover 0 to 11, 12 to 23 and 24 to 29. Each round is finished before the
  // next one reads, which bounds how many records are in memory at once.
  for (size_t at = 0; at < ids.size(); at += kItemsInProgress) {
    const size_t end = std::min(ids.size(), at + kItemsInProgress);
    std::vector<Job> jobs;
    // Maps a job to its entry in `out`, since ids that fail early get an entry but no job. If the
    // second of three ids is malformed, the two jobs belong to slots 0 and 2.
    std::vector<size_t> slot_of_job;
    for (size_t i = at; i < end; ++i) {
      // A malformed id fails only its own item, as NoteNotFound, and the rest of the batch goes
      // on.
      auto id = strict_parse_note_id(ids[i]);
      if (!id) {
        log_event(LogLevel::Debug, T,
                  {{"message", "note_titles_batch per-item note_id strict-parse failed; mapping to NoteNotFound"},
                   {"stage", "note_id_parse"}, {"outcome", "invalid"}, {"cause", note_id_parse_error_name(id.error())}});
        out.push_back(std::unexpected(NoteError<TE>{TE::NoteNotFound, std::nullopt}));
        continue;
      }
      auto bytes = co_await ctx.io.read(note_path(v.notes_dir, *id));
      if (!bytes) {
        if (bytes.error() == IoFailureKind::NotFound) out.push_back(std::unexpected(NoteError<TE>{TE::NoteNotFound, std::nullopt}));
        else out.push_back(std::unexpected(NoteError<TE>{TE::Io, bytes.error()}));
        continue;
      }
      // Taken before the placeholder is pushed, when the size is still the index that the
      // placeholder will get.
      slot_of_job.push_back(out.size());
      out.push_back(std::unexpected(NoteError<TE>{TE::JoinFailure, std::nullopt}));  // until its job answers
      jobs.push_back([nid = *id, record = std::move(*bytes), keys = v.keys->copy()] {
        return note_title_source(nid, record, keys);
      });
    }
    auto joined = co_await run_blocking_all(std::move(jobs));
    for (size_t k = 0; k < joined.size(); ++k) {
      // The reference holds because nothing is added to `out` while the answers are filled in.
      NoteTitleItem& item = out[slot_of_job[k]];
      // The placeholder already says JoinFailure, so a lost job needs only the log line.
      if (!joined[k]) {
        log_event(LogLevel::Error, T,
                  {{"message", "note_titles_batch per-item task panicked or runtime shutdown"},
                   {"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
      } else if (!*joined[k]) {
        item = std::unexpected(NoteError<TE>{TE::CannotDecrypt, std::nullopt});
      } else {
        // The outer optional says that the job ran, the inner one that the note opened; both were
        // checked above.
        item = std::move(**joined[k]);
        ++ok;
      }
    }
  }
  for (const auto& item : out)
    if (!item)
      log_event(LogLevel::Warn, T,
                {{"message", "note_titles_batch per-item failed"}, {"stage", "title_extract"}, {"error_kind", name(item.error().kind)}});
  // The count covers failed items too: 12 ids with 2 failures log count 12, ok_count 10 and
  // err_count 2. The call as a whole succeeds even if no item did.
  log_event(LogLevel::Info, T,
            {{"stage", "success"}, {"event", "note_titles_batched"}, {"count", std::to_string(out.size())},
             {"ok_count", std::to_string(ok)}, {"err_count", std::to_string(out.size() - ok)},
             {"duration_ms", std::to_string(since(ctx.provider, start))}});
  co_return out;
}

}  // namespace zuvo::notes
