// The open live sessions of the process, one a note, and the remote splices
// waiting for their editors. Two locks: the sessions lock, then (never the
// other way round) the splices lock. The desktop shell makes it at start-up
// (register_live_sessions, live_runtime.cc). Splice lists and line diffs are
// splices.h; the note document is crdt_doc.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plugins/live/splices.h"
#include "crdt/document.h"
#include "protocol/secure.h"

namespace zuvo::live {

using NoteId16 = std::array<uint8_t, 16>;

// Where the person's cursor and selection (anchor, head) stand, to share.
struct PendingPresence {
  std::optional<uint32_t> cursor;
  std::optional<std::pair<uint32_t, uint32_t>> selection;
};

struct LiveSession {
  std::string vault_id_text;
  std::string note_id_text;  // hyphenated, lowercase
  crdt::Document doc;
  std::vector<std::string> base_heads;
  std::optional<std::string> updated_mark;
  NoteId16 note_id{};
  std::array<uint8_t, 16> actor_id{};
  // What the awareness channel sends next: every written local change chunk
  // since the last send, in order (a peer applies them one after the other),
  // a presence, and whether to announce the session again.
  Bytes pending_changes;
  std::optional<PendingPresence> pending_presence;
  bool reannounce = true;
  // Set while a close writes the final snapshot: merges and patches are
  // refused, so nothing is lost with the removed session.
  bool closing = false;
  // The local change chunks, in order, that no written note file holds yet.
  // They go out only once one does: a peer never holds a change of this
  // device that a kill could take from it, so after a restart the device
  // never numbers a new change as one a peer already has.
  Bytes unwritten_changes;
};

// Appends the document's last local change to what waits to be written.
void record_last_local_change(LiveSession& session);
// The first `bytes` of the unwritten changes are in the note file now: they
// join what the awareness channel sends.
void changes_written(LiveSession& session, size_t bytes);
void set_base_heads(LiveSession& session, std::vector<std::string> heads);

class LiveRegistry {
 public:
  // False (and the session dropped) when the vault already has one for the note.
  bool insert_session(LiveSession session);
  bool is_note_live(std::string_view note_id_text);
  std::optional<std::string> session_text(std::string_view note_id_text);
  std::vector<RemoteSplice> take_remote_splices(std::string_view note_id_text);
  std::optional<LiveSession> remove_session(std::string_view note_id_text);
  void clear_remote_splices(std::string_view note_id_text);
  // The presence of the note's first session, both halves replaced; false
  // when none is open.
  bool set_session_presence(std::string_view note_id_text, std::optional<uint32_t> cursor,
                            std::optional<std::pair<uint32_t, uint32_t>> selection);
  // Drops every session and waiting splice, writing nothing (another vault
  // was unlocked, or the vault locked).
  void clear();
  // The note ids of the open sessions.
  std::set<NoteId16> awareness_state_snapshot();

  // Runs `f` with the sessions lock held on the first session of the note
  // (nullptr when none); `f` may queue splices through `queue_remote_splices`.
  template <typename F>
  auto with_session(std::string_view note_id_text, F&& f) {
    std::lock_guard lock(sessions_mu_);
    return f(find_locked(note_id_text));
  }
  // Runs `f` on every session with the sessions lock held.
  template <typename F>
  void for_each_session(F&& f) {
    std::lock_guard lock(sessions_mu_);
    for (auto& [key, session] : sessions_) f(session);
  }
  // A new list composed after the one waiting; an empty list changes nothing.
  // Called with the sessions lock held.
  void queue_remote_splices(std::string_view note_id_text, std::vector<RemoteSplice> list);

 private:
  LiveSession* find_locked(std::string_view note_id_text);

  std::mutex sessions_mu_;
  std::map<std::pair<std::string, std::string>, LiveSession> sessions_;
  std::mutex splices_mu_;
  std::map<std::string, std::vector<RemoteSplice>, std::less<>> splices_;
};

}  // namespace zuvo::live
