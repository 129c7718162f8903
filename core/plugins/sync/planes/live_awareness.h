// The live sessions as the awareness channel sees them: the open notes,
// what each has to send (change bytes, a presence, a re-announce), its
// actor, and a peer's change merged into its document
// (apply_remote_to_live_session, live_apply.h). The shell's listener host
// gives it the active vault's key tier and the associated-data context read
// from its "vault.meta"; the channel is
// core/plugins/sync/transport/awareness_listener.h.
#pragma once

#include <memory>

#include "core/plugins/live/registry.h"
#include "core/plugins/sync/transport/awareness_listener.h"

namespace zuvo::sync {

class LiveAwarenessSessions final : public LiveSessionRegistry {
 public:
  explicit LiveAwarenessSessions(std::shared_ptr<live::LiveRegistry> registry) : registry_(std::move(registry)) {}
  std::vector<NoteId16> open_notes() override;
  std::optional<std::pair<Bytes, ActorId16>> take_pending_change(const NoteId16& note) override;
  std::optional<TakenPresence> take_pending_presence(const NoteId16& note) override;
  std::optional<ActorId16> session_actor_id(const NoteId16& note) override;
  void mark_sessions_reannounce() override;
  bool apply_remote_change(const NoteId16& note, ByteView change) override;

 private:
  std::shared_ptr<live::LiveRegistry> registry_;
};

}  // namespace zuvo::sync
