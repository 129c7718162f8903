// The run table and the applied slot: every run the interface can still
// address by id (its scope, grant counts and cancel flag), and what the last
// apply of a run changed, for undo. Process-wide, in memory only, emptied at
// every vault lock. Every operation is short work under one mutex; nothing
// waits while a lock is held. The only nesting is the table, then the slot.
//
// Run ids are version-7 UUID texts, so byte order is creation order and the
// smallest id is the oldest run: at most 8 runs stay after a registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/plugins/agent/agent_core.h"
#include "core/plugins/agent/run/records.h"
#include "protocol/result.h"

namespace zuvo::agent {

inline constexpr size_t kMaxHeldRuns = 8;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using NoteIdSet = std::set<std::string>;

struct RunEntry {
  CancelFlag cancel_flag;
  NoteIdSet scope;
  uint32_t user_grants = 1;
  uint32_t model_grants = 0;
};

class AgentRuns {
 public:
  CancelFlag runs_insert(std::string run_id, NoteIdSet scope);
  NoteIdSet runs_live_ids() const;
  Result<RunHeader, AgentError> runs_get_handle(const std::string& run_id) const;
  Result<CancelFlag, AgentError> runs_get_shared(const std::string& run_id) const;
  Result<bool, AgentError> runs_is_cancelled(const std::string& run_id) const;
  // NoSuchRun, or Cancelled when the flag is set.
  Result<void, AgentError> runs_check_live(const std::string& run_id) const;
  bool runs_cancel(const std::string& run_id);
  // The new scope size; one grant counted on the model's or the user's account.
  Result<uint64_t, AgentError> runs_approve_scope(const std::string& run_id, NoteIdSet add, bool model_grant);
  Result<NoteIdSet, AgentError> runs_scope(const std::string& run_id) const;
  Result<bool, AgentError> runs_scope_contains(const std::string& run_id, const std::string& note_id) const;
  Result<std::vector<bool>, AgentError> runs_scope_flags(const std::string& run_id,
                                                         const std::vector<std::string>& note_ids) const;
  void runs_remove(const std::string& run_id);
  // Sets every flag, empties the table, wipes and empties the slot.
  void runs_clear();

  std::optional<AppliedRun> last_applied_get() const;
  Result<AppliedRun, AgentError> last_applied_take(const std::string& run_id);
  // A record of the held run merges (restore points and settings new by
  // note id and intent id, created notes added); another run's replaces it.
  void last_applied_set(AppliedRun run);

 private:
  mutable std::mutex table_mutex_;
  std::map<std::string, RunEntry> run_table_;
  mutable std::mutex slot_mutex_;
  std::optional<AppliedRun> applied_slot_;
};

// A new run id: the lower-case text of a version-7 UUID, monotonic within
// the process; ReadFailed when the random source fails.
Result<std::string, AgentError> new_run_id();

}  // namespace zuvo::agent
