/*
 * Keeps the held runs in a map ordered by id, and beside it one record of the last apply. Each
 * lookup takes the table mutex and copies its answer out, so no caller holds a reference into the
 * map. The cancel flag is the exception: it is shared, so a worker can go on reading it after its
 * entry is gone. Table operations leave the applied record alone, except for the full clear, which
 * empties both.
 */
#include "core/plugins/agent/run/runs.h"

#include <array>

#include "core/vault_registry.h"
#include "protocol/secure.h"

namespace zuvo::agent {

namespace {

// Overwrites the whole capacity, not just the current length, so leftovers of a longer earlier
// value go too. The optional stays engaged and holds an empty string.
void wipe(std::optional<std::string>& text) {
  if (text) {
    secure_wipe(text->data(), text->capacity());
    text->clear();
  }
}

void wipe_settings(AppliedRun& run) {
  for (auto& s : run.settings) {
    wipe(s.previous);
    wipe(s.previous_folder);
  }
}

}  // namespace

// Makes room before inserting: with 8 runs held, the one with the smallest id goes, leaving 7, and
// the new one brings the table back to 8. The starting scope counts as the first user grant.
CancelFlag AgentRuns::runs_insert(std::string run_id, NoteIdSet scope) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(table_mutex_);
  while (run_table_.size() >= kMaxHeldRuns) {
    auto oldest = run_table_.begin();
    // Set before the erase, because afterwards the table has no path to the flag, while a worker
    // still holding it must see that its run is over.
    oldest->second.cancel_flag->exchange(true);
    run_table_.erase(oldest);
  }
  run_table_[std::move(run_id)] = RunEntry{flag, std::move(scope), 1, 0};
  return flag;
}

// Cancelled runs are included, since cancelling sets the flag but keeps the entry.
NoteIdSet AgentRuns::runs_live_ids() const {
  std::lock_guard lock(table_mutex_);
  NoteIdSet out;
  for (const auto& [id, _] : run_table_) out.insert(id);
  return out;
}

Result<RunHeader, AgentError> AgentRuns::runs_get_handle(const std::string& run_id) const {
  std::lock_guard lock(table_mutex_);
  auto it = run_table_.find(run_id);
  if (it == run_table_.end()) return std::unexpected(AgentError::NoSuchRun);
  const RunEntry& e = it->second;
  return RunHeader{run_id, e.scope.size(), e.user_grants, e.model_grants, e.cancel_flag->load()};
}

Result<CancelFlag, AgentError> AgentRuns::runs_get_shared(const std::string& run_id) const {
  std::lock_guard lock(table_mutex_);
  auto it = run_table_.find(run_id);
  if (it == run_table_.end()) return std::unexpected(AgentError::NoSuchRun);
  return it->second.cancel_flag;
}

Result<bool, AgentError> AgentRuns::runs_is_cancelled(const std::string& run_id) const {
  std::lock_guard lock(table_mutex_);
  auto it = run_table_.find(run_id);
  if (it == run_table_.end()) return std::unexpected(AgentError::NoSuchRun);
  return it->second.cancel_flag->load();
}

// Takes no lock itself: runs_is_cancelled locks the same non-recursive mutex. The answer can be
// outdated as soon as it returns.
Result<void, AgentError> AgentRuns::runs_check_live(const std::string& run_id) const {
  auto cancelled = runs_is_cancelled(run_id);
  if (!cancelled) return std::unexpected(cancelled.error());
  if (*cancelled) return std::unexpected(AgentError::Cancelled);
  return {};
}

// The entry stays, so later calls answer Cancelled rather than NoSuchRun. Cancelling a second time
// also returns true.
bool AgentRuns::runs_cancel(const std::string& run_id) {
  std::lock_guard lock(table_mutex_);
  auto it = run_table_.find(run_id);
  if (it == run_table_.end()) return false;
  it->second.cancel_flag->exchange(true);
  return true;
}

// The flag check and the merge share one lock, so no cancel made through the table can fall
// between them. A grant is counted even when it adds no new id.
Result<uint64_t, AgentError> AgentRuns::runs_approve_scope(const std::string& run_id, NoteIdSet add,
                                                           bool model_grant) {
  std::unique_lock lock(table_mutex_);
  auto it = run_table_.find(run_id);
  if (it == run_table_.end()) return std::unexpected(AgentError::NoSuchRun);
  RunEntry& e = it->second;
  if (e.cancel_flag->load()) return std::unexpected(AgentError::Cancelled);
  // Moves over the ids that are new and leaves the duplicates in `add`: scope {a, b} with add {b,
  // c} becomes {a, b, c}, returns 3 and leaves {b} behind.
  e.scope.merge(add);
  if (model_grant) ++e.model_grants;
  else ++e.user_grants;
  // Read before unlocking, since another thread may erase the entry once the lock is gone.
  uint64_t total = e.scope.size();
  lock.unlock();
  // What did not move into the scope is released outside the lock.
  add.clear();
  return total;
}

Result<NoteIdSet, AgentError> AgentRuns::runs_scope(const std::string& run_id) const {
  std::lock_guard lock(table_mutex_);
  auto it = run_table_.find(run_id);
  if (it == run_table_.end()) return std::unexpected(AgentError::NoSuchRun);
  return it->second.scope;
}

Result<bool, AgentError> AgentRuns::runs_scope_contains(const std::string& run_id, const std::string& note_id) const {
  std::lock_guard lock(table_mutex_);
  auto it = run_table_.find(run_id);
  if (it == run_table_.end()) return std::unexpected(AgentError::NoSuchRun);
  return it->second.scope.contains(note_id);
}

// One lock covers the whole list, so all flags describe the same state of the scope. They follow
// the order of the input, duplicates included: scope {a} with ids [b, a, a] gives [false, true,
// true].
Result<std::vector<bool>, AgentError> AgentRuns::runs_scope_flags(const std::string& run_id,
                                                                  const std::vector<std::string>& note_ids) const {
  std::lock_guard lock(table_mutex_);
  auto it = run_table_.find(run_id);
  if (it == run_table_.end()) return std::unexpected(AgentError::NoSuchRun);
  std::vector<bool> out;
  out.reserve(note_ids.size());
  for (const auto& id : note_ids) out.push_back(it->second.scope.contains(id));
  return out;
}

// Leaves the cancel flag as it is, unlike eviction and runs_clear. An unknown id is ignored.
void AgentRuns::runs_remove(const std::string& run_id) {
  std::lock_guard lock(table_mutex_);
  run_table_.erase(run_id);
}

void AgentRuns::runs_clear() {
  std::lock_guard lock(table_mutex_);
  for (auto& [_, e] : run_table_) e.cancel_flag->exchange(true);
  run_table_.clear();
  // The table lock is still held here, so no run can be registered until the slot is empty as
  // well.
  std::lock_guard slot(slot_mutex_);
  if (applied_slot_) {
    wipe_settings(*applied_slot_);
    applied_slot_.reset();
  }
}

std::optional<AppliedRun> AgentRuns::last_applied_get() const {
  std::lock_guard lock(slot_mutex_);
  return applied_slot_;
}

// Hands the record over once: a second call for the same run gets NoSuchRun. A different run id
// leaves the slot untouched.
Result<AppliedRun, AgentError> AgentRuns::last_applied_take(const std::string& run_id) {
  std::lock_guard lock(slot_mutex_);
  if (!applied_slot_ || applied_slot_->run_id != run_id) return std::unexpected(AgentError::NoSuchRun);
  AppliedRun out = std::move(*applied_slot_);
  applied_slot_.reset();
  return out;
}

// On a merge the entry already held wins, because it describes the state before the run's first
// apply, which is where undo must return. Held (n1, s1) merged with (n1, s2) and (n2, s3) gives
// (n1, s1) and (n2, s3).
void AgentRuns::last_applied_set(AppliedRun run) {
  std::lock_guard lock(slot_mutex_);
  if (applied_slot_ && applied_slot_->run_id == run.run_id) {
    AppliedRun& held = *applied_slot_;
    // Fixed before the loop, so incoming points are compared only with those held earlier, not
    // with ones appended during this merge.
    const size_t held_points = held.restore_points.size();
    for (auto& point : run.restore_points) {
      bool known = false;
      for (size_t i = 0; i < held_points && !known; ++i) known = held.restore_points[i].first == point.first;
      if (!known) held.restore_points.push_back(std::move(point));
    }
    held.notes_created += run.notes_created;
    const size_t held_settings = held.settings.size();
    for (auto& s : run.settings) {
      bool known = false;
      for (size_t i = 0; i < held_settings && !known; ++i) known = held.settings[i].intent_id == s.intent_id;
      if (!known) held.settings.push_back(std::move(s));
    }
    // Settings that were already known were not moved out, so their previous values are still in
    // `run`.
    wipe_settings(run);
    return;
  }
  if (applied_slot_) wipe_settings(*applied_slot_);
  applied_slot_ = std::move(run);
}

Result<std::string, AgentError> new_run_id() {
  // The process-wide generator keeps ids increasing within a millisecond.
  auto minted = new_uuid_v7();
  if (!minted) return std::unexpected(AgentError::ReadFailed);
  const std::array<uint8_t, 16>& b = minted->bytes;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // High half first, so 0xA7 becomes "a7" and comparing the texts orders ids as comparing the
    // bytes would. The eviction in runs_insert depends on this.
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace zuvo::agent
