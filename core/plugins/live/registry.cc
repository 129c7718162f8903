// The live session registry.
#include "core/plugins/live/registry.h"

#include <algorithm>

#include "core/plugins/live/crdt_doc.h"

namespace zuvo::live {
namespace {

// Keeps the open live sessions and each note's waiting remote splices in two maps, each behind its
// own mutex. Sessions are keyed by vault id and note id, but lookups go by note id alone and take
// the first match in key order. Local changes pass through two buffers of a session: they are
// recorded as unwritten, then move to pending once a note file holds them. Inserting or removing a
// session also drops the note's waiting splices, with the splices lock taken inside the sessions
// lock.
std::optional<NoteId16> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  NoteId16 out{};
  size_t at = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    char c = text[i];
    int v = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1));
    if (v < 0) return std::nullopt;
    out[at / 2] = static_cast<uint8_t>(out[at / 2] << 4 | v);
    ++at;
  }
  return out;
}

}  // namespace

// Call it once after each commit; a second call without a new commit would append the same chunk
// again.
void record_last_local_change(LiveSession& session) {
  if (auto change = session.doc.last_local_change())
    session.unwritten_changes.insert(session.unwritten_changes.end(), change->begin(), change->end());
}

// The count is clamped to what is there. With 300 bytes unwritten and 200 of them in the file, 200
// move to pending and the 100 recorded during the write stay.
void changes_written(LiveSession& session, size_t bytes) {
  auto& from = session.unwritten_changes;
  const auto end = from.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, from.size()));
  session.pending_changes.insert(session.pending_changes.end(), from.begin(), end);
  from.erase(from.begin(), end);
}

void set_base_heads(LiveSession& session, std::vector<std::string> heads) { session.base_heads = std::move(heads); }

bool LiveRegistry::set_session_presence(std::string_view note, std::optional<uint32_t> cursor,
                                        std::optional<std::pair<uint32_t, uint32_t>> selection) {
  std::lock_guard lock(sessions_mu_);
  LiveSession* s = find_locked(note);
  if (!s) return false;
  s->pending_presence = PendingPresence{cursor, selection};
  return true;
}

void LiveRegistry::clear() {
  {
    std::lock_guard lock(sessions_mu_);
    sessions_.clear();
  }
  std::lock_guard lock(splices_mu_);
  splices_.clear();
}

// The caller must hold the sessions lock, and the pointer is good only while it does: another
// thread could erase the session afterwards.
LiveSession* LiveRegistry::find_locked(std::string_view note) {
  for (auto& [key, s] : sessions_)
    if (s.note_id_text == note) return &s;
  return nullptr;
}

bool LiveRegistry::insert_session(LiveSession session) {
  std::lock_guard lock(sessions_mu_);
  auto key = std::make_pair(session.vault_id_text, session.note_id_text);
  if (sessions_.count(key)) return false;
  // Old splices belong to an earlier session's text. They go only after the duplicate check, so a
  // refused insert leaves the open session's splices waiting.
  clear_remote_splices(session.note_id_text);
  sessions_.emplace(std::move(key), std::move(session));
  return true;
}

bool LiveRegistry::is_note_live(std::string_view note) {
  std::lock_guard lock(sessions_mu_);
  return find_locked(note) != nullptr;
}

std::optional<std::string> LiveRegistry::session_text(std::string_view note) {
  std::lock_guard lock(sessions_mu_);
  LiveSession* s = find_locked(note);
  if (!s) return std::nullopt;
  return read_crdt_text(s->doc);
}

std::vector<RemoteSplice> LiveRegistry::take_remote_splices(std::string_view note) {
  std::lock_guard lock(splices_mu_);
  auto it = splices_.find(note);
  if (it == splices_.end()) return {};
  // Taking the list also removes it, so each splice is handed over once.
  auto out = std::move(it->second);
  splices_.erase(it);
  return out;
}

std::optional<LiveSession> LiveRegistry::remove_session(std::string_view note) {
  std::lock_guard lock(sessions_mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->second.note_id_text == note) {
      LiveSession out = std::move(it->second);
      sessions_.erase(it);
      clear_remote_splices(note);
      return out;
    }
  return std::nullopt;
}

void LiveRegistry::clear_remote_splices(std::string_view note) {
  std::lock_guard lock(splices_mu_);
  if (auto it = splices_.find(note); it != splices_.end()) splices_.erase(it);
}

// Ids that are not UUID text are left out, and a note open in two vaults counts once.
std::set<NoteId16> LiveRegistry::awareness_state_snapshot() {
  std::lock_guard lock(sessions_mu_);
  std::set<NoteId16> out;
  for (const auto& [key, s] : sessions_)
    if (auto id = parse_uuid(s.note_id_text)) out.insert(*id);
  return out;
}

void LiveRegistry::queue_remote_splices(std::string_view note, std::vector<RemoteSplice> list) {
  if (list.empty()) return;
  std::lock_guard lock(splices_mu_);
  auto it = splices_.find(note);
  if (it == splices_.end()) {
    splices_.emplace(std::string(note), std::move(list));
    return;
  }
  // The waiting list comes first, because the new splices follow it. An empty result drops the
  // entry.
  auto composed = compose_splice_lists(it->second, list);
  if (composed.empty()) splices_.erase(it);
  else it->second = std::move(composed);
}

}  // namespace zuvo::live
