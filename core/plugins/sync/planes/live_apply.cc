// The awareness and cycle paths into live sessions.
#include "core/plugins/sync/planes/live_apply.h"

#include "core/log.h"
#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/planes/note_files.h"
#include "core/plugins/sync/planes/note_merge.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {
constexpr std::string_view kTarget = "zuvo_core::plugins::sync::orchestrator";

// The note's text in a document, wiped when it goes.
std::optional<SecretText> doc_text(const crdt::Document& doc) {
  auto text = live::read_crdt_text(doc);
  if (!text) return std::nullopt;
  return SecretText(std::move(*text));
}
}  // namespace

std::optional<std::string> max_optional_bytes(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a) return b;
  if (!b) return a;
  return *b > *a ? b : a;
}

void note_meta_from_doc(live::LiveSession& session) {
  auto text = doc_text(session.doc);
  if (!text) return;
  auto split = notes::split_frontmatter_h1(*text);
  if (!split.frontmatter) return;
  auto value = notes::frontmatter_timestamp(*split.frontmatter, "updated");
  if (!value) return;
  session.updated_mark = max_optional_bytes(session.updated_mark, value);
}

Result<MergedDoc, RemoteDocError> merge_remote_doc_bytes(crdt::Document& doc, ByteView remote) {
  if (!live::crdt_text_object(doc)) return std::unexpected(RemoteDocError::LocalDocument);
  auto before = doc_text(doc);
  if (!before) return std::unexpected(RemoteDocError::LocalDocument);
  // Change chunks (or a whole saved document) go onto the document itself:
  // a lone change whose parents are here does not load on its own.
  const bool applied = doc.apply_changes(remote).has_value();
  auto after = doc_text(doc);
  if (!after) return std::unexpected(RemoteDocError::LocalDocument);
  if (*after == *before) {
    if (!applied) return std::unexpected(RemoteDocError::RemoteUnreadable);
    return MergedDoc{};
  }
  return MergedDoc{live::diff_lines(*before, *after), applied};
}

Result<AppliedDoc, RemoteDocError> apply_remote_doc_to_session(live::LiveSession& session, ByteView remote) {
  auto before = doc_text(session.doc);
  if (!before) return std::unexpected(RemoteDocError::LocalDocument);
  auto merged = TRY(merge_remote_doc_bytes(session.doc, remote));
  note_meta_from_doc(session);
  const uint64_t body = live::body_offset_utf16(*before);
  AppliedDoc out;
  out.changed = !merged.splices.empty();
  out.whole = merged.whole;
  for (auto& s : merged.splices) {
    if (s.from >= body) {
      out.splices.push_back(std::move(s));
    } else if (s.to > body) {
      s.from = body;
      out.splices.push_back(std::move(s));
    }
  }
  return out;
}

LiveApply apply_remote_to_live_session(live::LiveRegistry& registry, std::string_view note_id_text, ByteView remote) {
  return registry.with_session(note_id_text, [&](live::LiveSession* s) {
    if (!s) return LiveApply::NoSession;
    if (s->closing) return LiveApply::Failed;
    auto applied = apply_remote_doc_to_session(*s, remote);
    if (!applied) return LiveApply::Failed;
    registry.queue_remote_splices(note_id_text, std::move(applied->splices));
    if (!applied->whole) return LiveApply::Failed;
    return applied->changed ? LiveApply::Applied : LiveApply::AppliedUnchanged;
  });
}

Result<LiveBlobMerge, LiveMergeFailure> merge_remote_blob_into_session(
    live::LiveSession& session, ByteView remote_blob, const notes::NoteKeys& keys) {
  auto fail = std::unexpected(LiveMergeFailure::Failed);
  auto before = doc_text(session.doc);
  if (!before) return fail;
  const SecretBytes saved = SecretBytes::adopt(session.doc.save());
  auto local = notes::seal_note_blob(keys.items_key.span(), keys.items_key_id, session.note_id, saved.view());
  if (!local) return fail;
  auto merged = merge_remote_note(*local, remote_blob, keys, session.note_id);
  if (!merged) return fail;
  // A deletion made without the lines written here since does not take
  // them with it. Changes here that add no line to what it held (a line
  // taken out, a frontmatter change) go with it.
  auto adds_to_deletion = [&] {
    if (note_holds_heads(remote_blob, merged->local_heads, keys, session.note_id)) return false;
    auto held = note_change_hashes(remote_blob, keys, session.note_id);
    return !held || !note_adds_no_line_since(*local, *held, keys, session.note_id);
  };
  if (merged->remote_deleted && merged->outcome == NoteMergeOutcome::TookRemote && adds_to_deletion())
    return LiveBlobMerge{{}, std::move(merged->remote_heads), true};
  auto plain = notes::decode_crdt_note_blob(merged->blob, session.note_id, keys.items_key.span(), keys.items_key_id);
  if (!plain) return fail;
  auto loaded = crdt::Document::load(plain->view());
  if (!loaded) return fail;
  loaded->set_actor(session.actor_id);
  auto after = doc_text(*loaded);
  if (!after) return fail;
  session.doc = std::move(*loaded);
  note_meta_from_doc(session);
  return LiveBlobMerge{live::diff_lines(*before, *after), std::move(merged->remote_heads)};
}

asio::awaitable<std::vector<std::string>> apply_live_merges(live::LiveRegistry& registry, notes::NotesContext& ctx,
                                                            const live::LiveVaultContext& vault,
                                                            std::vector<LiveMerge> merges, SyncState& state,
                                                            bool& all_taken) {
  std::vector<std::string> out;
  all_taken = true;
  for (auto& m : merges) {
    const std::string text = notes::note_id_text(m.id);
    // Under the sessions lock: merge and queue the splices; a closing
    // session takes nothing more.
    std::optional<std::vector<std::string>> served_heads;
    bool kept = false;
    const bool open = registry.with_session(text, [&](live::LiveSession* s) {
      if (!s || s->closing || s->vault_id_text != vault.vault_id_text) return false;
      auto merged = merge_remote_blob_into_session(*s, m.bytes, vault.keys);
      if (!merged) return true;
      kept = merged->kept_against_deletion;
      registry.queue_remote_splices(text, std::move(merged->splices));
      served_heads = std::move(merged->served_heads);
      return true;
    });
    if (kept) {
      // The note's record stays where it was, so its file does not go out
      // until the user settles the copy.
      co_await write_conflict_copy(ctx.io, vault.vault_folder, m.id, std::move(m.bytes), m.served.version,
                                   m.served.content_nonce_hex);
      // The lines the session keeps against the deletion go to the note
      // file now: those other devices sent it live may be held nowhere
      // else (their author since gone from the vault), and a kill would
      // take them with the session.
      if (!co_await live::live_flush(ctx, registry, text, vault))
        log_event(LogLevel::Warn, kTarget,
                  {{"message", "the note's open live session kept lines against a pulled deletion but could not "
                               "write them to its note file; its next flush writes them"},
                   {"stage", "live_merge"}, {"event", "live_kept_flush_failed"}, {"note_id", text}});
      log_event(LogLevel::Info, kTarget,
                {{"message", "a pulled deletion lacks lines written in the note's open live session; the session "
                             "keeps them and the deleted copy waits as a conflict"},
                 {"stage", "live_merge"}, {"event", "live_kept_against_deletion"}, {"note_id", text}});
      continue;
    }
    if (!served_heads) {
      if (open)
        log_event(LogLevel::Warn, kTarget,
                  {{"message", "a pulled change did not merge into the note's open live session; the next cycle "
                               "offers it again"},
                   {"stage", "live_merge"}, {"event", "live_merge_failed"}, {"note_id", text}});
      all_taken = false;
      continue;
    }
    auto flushed = co_await live::live_flush(ctx, registry, text, vault);
    if (!flushed) {
      all_taken = false;
      continue;
    }
    // With the served document's heads: a note file that holds just those
    // (the session's flush sealed it again) is not pushed back.
    m.served.doc_heads_hex = std::move(*served_heads);
    state.blobs.insert_or_assign(hex_lower(ByteView(m.id.data(), 16)), m.served);
    out.push_back(text);
  }
  co_return out;
}

}  // namespace zuvo::sync
