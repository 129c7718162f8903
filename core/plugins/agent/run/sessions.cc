/*
 * Holds the working state of each run between steps, keyed by run id under one mutex. A step
 * checks its session out, works on the returned value without the lock, and checks it in again; a
 * busy mark keeps a second step from starting meanwhile. Between steps, the filters match what the
 * user approved against what the run really proposed. Sessions are overwritten before they are
 * dropped, whether by pruning, removal, reopening or a full clear.
 */
#include "core/plugins/agent/run/sessions.h"

#include <algorithm>
#include <utility>

#include "protocol/secure.h"

namespace zuvo::agent {

namespace {

void zeroise(std::string& text) {
  if (text.capacity()) secure_wipe(text.data(), text.capacity());
  text.clear();
}
// An absent value stays absent, while a present one becomes an empty string.
void zeroise(std::optional<std::string>& text) {
  if (text) zeroise(*text);
}

void wipe_messages(std::vector<PromptMessage>& messages) {
  // Every part: the Data parts hold note text and user text too.
  for (auto& m : messages)
    for (auto& b : m.blocks) zeroise(b.text);
  messages.clear();
}

// The sort must come first, as std::unique drops only adjacent duplicates: {3, 1, 3} becomes {1,
// 3}.
std::vector<uint64_t> sorted_unique(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

// Strings are overwritten before their vector is cleared, because clearing alone would free them
// with the text intact. The busy mark, language and fingerprint are left as they are, so this is
// no reset: callers discard or overwrite the session afterwards.
void session_wipe(AgentSession& s) {
  zeroise(s.task);
  wipe_messages(s.conversation);
  wipe_messages(s.attachment_context);
  wipe_messages(s.history);
  for (auto& e : s.edits) {
    zeroise(e.anchor);
    zeroise(e.replacement);
  }
  s.edits.clear();
  for (auto& n : s.new_notes) {
    zeroise(n.title);
    zeroise(n.body);
    zeroise(n.folder);
  }
  s.new_notes.clear();
  for (auto& p : s.setting_proposals) {
    zeroise(p.value);
    zeroise(p.folder);
  }
  s.setting_proposals.clear();
  zeroise(s.summary);
  s.settings.clear();
  s.notes_seen.clear();
}

void AgentSessions::sessions_open(const std::string& run_id, AgentSession session, const NoteIdSet& live_ids) {
  // Runs before the lock is taken, since sessions_prune locks the same non-recursive mutex.
  sessions_prune(live_ids);
  std::lock_guard lock(mutex_);
  // Whatever the caller passed in, a new session starts without conversation, proposals or seen
  // notes. Its task, history, attachments, settings, language and fingerprint are kept.
  session.conversation.clear();
  session.edits.clear();
  session.new_notes.clear();
  session.setting_proposals.clear();
  session.summary.clear();
  session.notes_seen.clear();
  session.busy = false;
  auto it = table_.find(run_id);
  if (it != table_.end()) {
    // Wiped first, because the move assignment may release the old buffers without overwriting
    // them.
    session_wipe(it->second);
    it->second = std::move(session);
  } else {
    table_.emplace(run_id, std::move(session));
  }
}

// Drops every session whose run is not in `live_ids`; an empty set therefore drops them all.
void AgentSessions::sessions_prune(const NoteIdSet& live_ids) {
  std::lock_guard lock(mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    if (live_ids.contains(it->first)) {
      ++it;
      continue;
    }
    session_wipe(it->second);
    it = table_.erase(it);
  }
}

void AgentSessions::sessions_clear() {
  std::lock_guard lock(mutex_);
  for (auto& [_, s] : table_) session_wipe(s);
  table_.clear();
}

// An edit passes only if note id, kind, anchor and replacement all equal a proposed one. The
// second list holds positions in `approved`: with A proposed, [A, B, A] gives [A, A] and [1].
// Without a session, or while a step has the edits checked out, everything is refused.
std::pair<std::vector<ProposedEdit>, std::vector<uint64_t>> AgentSessions::session_filter_edits(
    const std::string& run_id, const std::vector<ProposedEdit>& approved) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(run_id);
  std::pair<std::vector<ProposedEdit>, std::vector<uint64_t>> out;
  for (size_t i = 0; i < approved.size(); ++i) {
    bool proposed = it != table_.end() &&
                    std::find(it->second.edits.begin(), it->second.edits.end(), approved[i]) != it->second.edits.end();
    if (proposed) out.first.push_back(approved[i]);
    else out.second.push_back(i);
  }
  return out;
}

// Each note comes with its index in the session's list, in ascending order. Duplicates collapse
// and indices past the end are skipped without an error: with 3 notes, {5, 0, 0} yields only note
// 0.
std::vector<std::pair<uint64_t, NewNoteProposal>> AgentSessions::session_new_notes_at(
    const std::string& run_id, std::vector<uint64_t> indices) const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<uint64_t, NewNoteProposal>> out;
  auto it = table_.find(run_id);
  if (it == table_.end()) return out;
  for (uint64_t i : sorted_unique(std::move(indices)))
    if (i < it->second.new_notes.size()) out.emplace_back(i, it->second.new_notes[i]);
  return out;
}

// Works like session_filter_edits, but a kept setting also carries its position in `approved`,
// which its place in the result no longer shows: for [A, X, B] with X not proposed, A keeps 0, B
// keeps 2 and the refused list is [1].
std::pair<std::vector<KeptSetting>, std::vector<uint64_t>> AgentSessions::session_filter_settings(
    const std::string& run_id, const std::vector<ProposedSetting>& approved) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(run_id);
  std::pair<std::vector<KeptSetting>, std::vector<uint64_t>> out;
  for (size_t i = 0; i < approved.size(); ++i) {
    bool proposed = it != table_.end() &&
                    std::find(it->second.setting_proposals.begin(), it->second.setting_proposals.end(),
                              approved[i]) != it->second.setting_proposals.end();
    if (proposed) out.first.push_back({i, approved[i]});
    else out.second.push_back(i);
  }
  return out;
}

void AgentSessions::session_take_new_notes(const std::string& run_id, std::vector<uint64_t> indices) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(run_id);
  if (it == table_.end()) return;
  auto& notes = it->second.new_notes;
  auto order = sorted_unique(std::move(indices));
  // Goes from the highest index down, so an erase never shifts a note still to be taken: {0, 2} on
  // [a, b, c] removes c, then a, and leaves [b]. The notes that remain are renumbered, so indices
  // obtained before this call no longer fit.
  for (auto i = order.rbegin(); i != order.rend(); ++i) {
    if (*i >= notes.size()) continue;
    auto& n = notes[*i];
    zeroise(n.title);
    zeroise(n.body);
    zeroise(n.folder);
    notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(*i));
  }
}

// Succeeds once until the session is checked in or reopened. Every successful call needs a
// matching session_check_in, failed steps included, or the run keeps answering StepAlreadyRunning.
Result<AgentSession, AgentError> AgentSessions::session_check_out(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(run_id);
  if (it == table_.end()) return std::unexpected(AgentError::NoSuchRun);
  AgentSession& s = it->second;
  if (s.busy) return std::unexpected(AgentError::StepAlreadyRunning);
  s.busy = true;
  // What the step works on leaves the session while it runs, so an apply
  // meanwhile finds nothing to apply and cannot create a note the check-in
  // would bring back.
  AgentSession out;
  // These are copied, so the session keeps its own while the step runs.
  out.task = s.task;
  out.history = s.history;
  out.attachment_context = s.attachment_context;
  out.settings = s.settings;
  out.language = s.language;
  out.fingerprint = s.fingerprint;
  // std::exchange leaves a defined empty value behind, which a plain move does not promise for
  // every type.
  out.conversation = std::exchange(s.conversation, {});
  out.edits = std::exchange(s.edits, {});
  out.new_notes = std::exchange(s.new_notes, {});
  out.setting_proposals = std::exchange(s.setting_proposals, {});
  out.summary = std::exchange(s.summary, {});
  out.notes_seen = std::exchange(s.notes_seen, {});
  return out;
}

void AgentSessions::session_check_in(const std::string& run_id, AgentSession worked) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(run_id);
  // The run was removed while the step worked. Its result is wiped rather than stored, so a late
  // check-in cannot bring the session back.
  if (it == table_.end()) {
    session_wipe(worked);
    return;
  }
  AgentSession& s = it->second;
  wipe_messages(s.conversation);
  s.conversation = std::move(worked.conversation);
  // Swapping puts the session's former values into `worked`, where the wipe at the end reaches
  // them.
  std::swap(s.edits, worked.edits);
  std::swap(s.new_notes, worked.new_notes);
  std::swap(s.setting_proposals, worked.setting_proposals);
  std::swap(s.summary, worked.summary);
  std::swap(s.notes_seen, worked.notes_seen);
  // A step that has dropped its fingerprint makes the session drop its own, along with the
  // history. Nothing else the step did to the history, task, settings or attachments is carried
  // back.
  if (!worked.fingerprint && s.fingerprint) {
    wipe_messages(s.history);
    s.fingerprint.reset();
  }
  s.busy = false;
  // Covers the swapped-out values and also the copies of task, history and attachments made at
  // check-out.
  session_wipe(worked);
}

// May be called while a step is out: the later check-in then finds no entry and wipes what it
// brings.
void AgentSessions::session_remove(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(run_id);
  if (it == table_.end()) return;
  session_wipe(it->second);
  table_.erase(it);
}

// Also true while the session is checked out, since its entry stays in the table.
bool AgentSessions::has_session(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  return table_.contains(run_id);
}

}  // namespace zuvo::agent
