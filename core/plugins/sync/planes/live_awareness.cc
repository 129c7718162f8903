/*
 * Adapts the shared live registry to the awareness channel, turning note ids into the text keys
 * the registry uses. Per-note calls do their work inside with_session and treat a null session as
 * nothing to give. The take calls clear what they hand out, so the caller then holds the only copy
 * of it. A re-announce mark set on the sessions stays until take_pending_presence reports and
 * clears it.
 */
#include "core/plugins/sync/planes/live_awareness.h"

#include <utility>

#include "core/plugins/sync/planes/live_apply.h"

namespace zuvo::sync {

std::vector<NoteId16> LiveAwarenessSessions::open_notes() {
  auto set = registry_->awareness_state_snapshot();
  return {set.begin(), set.end()};
}

std::optional<std::pair<Bytes, ActorId16>> LiveAwarenessSessions::take_pending_change(const NoteId16& note) {
  return registry_->with_session(note_id_text(note), [](live::LiveSession* s) -> std::optional<std::pair<Bytes, ActorId16>> {
    if (!s || s->pending_changes.empty()) return std::nullopt;
    return std::pair{std::exchange(s->pending_changes, Bytes{}), s->actor_id};
  });
}

std::optional<LiveSessionRegistry::TakenPresence> LiveAwarenessSessions::take_pending_presence(const NoteId16& note) {
  return registry_->with_session(note_id_text(note), [](live::LiveSession* s) -> std::optional<TakenPresence> {
    // A re-announce mark alone is enough for a result, even with no presence waiting.
    if (!s || (!s->pending_presence && !s->reannounce)) return std::nullopt;
    TakenPresence out;
    if (s->pending_presence) out.presence = *std::exchange(s->pending_presence, std::nullopt);
    out.actor = s->actor_id;
    out.reannounce = std::exchange(s->reannounce, false);
    return out;
  });
}

std::optional<ActorId16> LiveAwarenessSessions::session_actor_id(const NoteId16& note) {
  return registry_->with_session(note_id_text(note), [](live::LiveSession* s) -> std::optional<ActorId16> {
    if (!s) return std::nullopt;
    return s->actor_id;
  });
}

void LiveAwarenessSessions::mark_sessions_reannounce() {
  registry_->for_each_session([](live::LiveSession& s) { s.reannounce = true; });
}

bool LiveAwarenessSessions::apply_remote_change(const NoteId16& note, ByteView change) {
  // False also covers a change that altered no text and one taken in part, so it does not prove
  // the document is untouched.
  return apply_remote_to_live_session(*registry_, note_id_text(note), change) == LiveApply::Applied;
}

}  // namespace zuvo::sync
