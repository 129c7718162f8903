// The agent's write batch across plain and live notes, and the append text.
#include "core/plugins/agent/vault/note_writes.h"

#include "core/co_try.h"
#include "core/log.h"
#include "core/plugins/live/session/commands.h"
#include "core/plugins/notes/frontmatter.h"
#include "protocol/secure.h"
#include "protocol/wipe.h"

namespace zuvo::agent {
namespace {
constexpr std::string_view kTarget = "zuvo_core::agent";


}  // namespace

asio::awaitable<Result<void, NoteWriteRefusal>> agent_write_batch(notes::NotesContext& ctx,
                                                                  std::shared_ptr<live::LiveRegistry> registry,
                                                                  std::vector<AgentWriteItem> items) {
  // The texts are this batch's copies: zeroed on every way out, also what a
  // move left in a string's own buffer.
  struct WipeItems {
    std::vector<AgentWriteItem>& items;
    ~WipeItems() {
      for (auto& item : items) {
        wipe_string(item.markdown);
        if (item.base) wipe_string(*item.base);
      }
    }
  } wipe_items{items};
  // Every text is checked before the first write, so one refused event note stops the whole batch
  // with an empty `written` list.
  if (ctx.check_event_note)
    for (const auto& item : items)
      if (auto problem = ctx.check_event_note(item.markdown))
        co_return std::unexpected(NoteWriteRefusal{NoteWriteRefusalKind::Calendar, problem, {}});
  if (!registry) co_return std::unexpected(NoteWriteRefusal{NoteWriteRefusalKind::Write, std::nullopt, {}});
  // These pointers lead into `items`, so that vector must not grow or be reassigned while the
  // batch runs.
  std::vector<AgentWriteItem*> live_items;
  std::vector<notes::NoteBatchUpdate> plain;
  std::vector<std::string> written;
  for (auto& item : items) {
    // Each note is sorted once, before the first suspension. A live note keeps its markdown in the
    // item until its patch; a plain one gives it up here and its `base` goes unused.
    if (registry->is_note_live(item.note_id)) live_items.push_back(&item);
    else plain.push_back({item.note_id, std::move(item.markdown)});
  }
  if (!plain.empty()) {
    std::vector<std::string> ids;
    // The ids are copied out first because the transaction takes `plain` over, and both the
    // success and the pending-publish paths report them.
    for (const auto& p : plain) ids.push_back(p.note_id);
    // The transaction comes before the live patches, so when it fails no live note has been
    // touched.
    auto batch = co_await notes::note_write_batch(ctx, std::move(plain));
    if (!batch) {
      log_event(LogLevel::Warn, kTarget, {{"event", "agent_write_batch_refused"}, {"error_kind", notes::name(batch.error().kind)}});
      NoteWriteRefusal refusal{NoteWriteRefusalKind::Write, std::nullopt, {}};
      // Committed, only its publication is pending: the notes are written.
      if (batch.error().kind == notes::NoteBatchError::CommittedPendingPublish) refusal.written = std::move(ids);
      co_return std::unexpected(std::move(refusal));
    }
    written = std::move(ids);
  }
  live::LiveContext lctx{ctx, registry, nullptr};
  for (AgentWriteItem* item : live_items) {
    // Live notes go one at a time and the first failure ends the batch. With plain A and live B, C
    // and D, a failure at C reports A and B as written, and D is not tried.
    auto done = co_await live::live_session_patch_frontmatter_task(lctx, item->note_id, std::move(item->markdown),
                                                                   std::nullopt, std::move(item->base));
    if (!done) {
      log_event(LogLevel::Warn, kTarget,
                {{"event", "agent_live_write_refused"}, {"error_kind", live::log_code(done.error().kind)}});
      co_return std::unexpected(NoteWriteRefusal{NoteWriteRefusalKind::Write, std::nullopt, std::move(written)});
    }
    wipe_string(*done);  // the merged text, not needed here
    written.push_back(item->note_id);
  }
  co_return Result<void, NoteWriteRefusal>{};
}

// Joins old and new text with one blank line and ends in one newline: a body "a\n\n\n" and an
// appended "b" give "a\n\nb\n". Other whitespace around the appended text is kept; only trailing
// newlines go.
Result<std::string, AppendRefusal> append_note_body(std::string_view old_text, std::string_view appended) {
  if (notes::trim_unicode(appended).empty()) return std::unexpected(AppendRefusal::AppendEmpty);
  std::string_view body = notes::note_body(old_text);
  // The size difference works as a cut because the body is taken to be the tail of the old text;
  // what stands before it is copied unchanged.
  const std::string_view prefix = old_text.substr(0, old_text.size() - body.size());
  std::string out(prefix);
  if (!out.empty() && out.back() != '\n') out += '\n';
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  // With an empty body no blank line is added, so the appended text directly follows the prefix.
  if (!body.empty()) {
    out += body;
    out += "\n\n";
  }
  while (!appended.empty() && appended.back() == '\n') appended.remove_suffix(1);
  out += appended;
  out += '\n';
  // The result is parsed again because, with nothing before it, appended text lands at the top of
  // the note and could be read as frontmatter. A note that already had frontmatter passes.
  if (!notes::split_frontmatter_h1(old_text).frontmatter && notes::split_frontmatter_h1(out).frontmatter)
    return std::unexpected(AppendRefusal::AppendWouldWriteFrontmatter);
  return out;
}

}  // namespace zuvo::agent
