// The agent session table: per run, what survives between its steps (the
// start inputs, the conversation with the model, every proposal so far) and
// the mark of a step in progress. The apply checks approvals against it, so
// the interface cannot bring in content of its own. In memory only; every
// session is wiped (its texts overwritten with zeros) before it is released.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/agent/agent_core.h"
#include "core/plugins/agent/prompt/prompt.h"
#include "core/plugins/agent/run/records.h"
#include "core/plugins/agent/run/runs.h"

namespace zuvo::agent {

struct AgentSession {
  std::string task;
  std::vector<PromptMessage> history;
  std::vector<PromptMessage> attachment_context;
  std::vector<std::string> settings;
  std::vector<PromptMessage> conversation;
  std::vector<ProposedEdit> edits;
  std::vector<NewNoteProposal> new_notes;
  std::vector<ProposedSetting> setting_proposals;
  std::string summary;
  std::optional<std::string> language;
  std::optional<SessionFingerprint> fingerprint;
  NoteIdSet notes_seen;
  bool busy = false;
};

// Overwrites every text of the session with zeros and empties its lists.
void session_wipe(AgentSession& session);

struct KeptSetting {
  uint64_t index = 0;
  ProposedSetting setting;
};

class AgentSessions {
 public:
  // Prunes the sessions of runs no longer held, then opens this run's.
  void sessions_open(const std::string& run_id, AgentSession session, const NoteIdSet& live_ids);
  // Wipes and removes every session whose run id is not in `live_ids`.
  void sessions_prune(const NoteIdSet& live_ids);
  void sessions_clear();

  // Approved items matched against the session's proposals; refused are
  // positions in `approved`, ascending.
  std::pair<std::vector<ProposedEdit>, std::vector<uint64_t>> session_filter_edits(
      const std::string& run_id, const std::vector<ProposedEdit>& approved) const;
  std::vector<std::pair<uint64_t, NewNoteProposal>> session_new_notes_at(const std::string& run_id,
                                                                         std::vector<uint64_t> indices) const;
  std::pair<std::vector<KeptSetting>, std::vector<uint64_t>> session_filter_settings(
      const std::string& run_id, const std::vector<ProposedSetting>& approved) const;
  void session_take_new_notes(const std::string& run_id, std::vector<uint64_t> indices);

  // Step check-out: marks the session busy and hands out what a step works
  // on, taking the conversation, the proposals and the already-read set out
  // of the session until the check-in. NoSuchRun without a session,
  // StepAlreadyRunning when one is busy.
  Result<AgentSession, AgentError> session_check_out(const std::string& run_id);
  // Step check-in: conversation, proposals and already-read set back, busy
  // cleared. A failed step hands back the proposals it took out. A session
  // that is gone meanwhile takes nothing.
  void session_check_in(const std::string& run_id, AgentSession worked);
  // Removes and wipes a run's session.
  void session_remove(const std::string& run_id);
  bool has_session(const std::string& run_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AgentSession> table_;
};

}  // namespace zuvo::agent
