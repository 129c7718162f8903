// When cycles run without the user asking, and what the interface is told:
// the background loop's back-off state, the reported status and the status
// record the commands answer with, and the head fingerprint.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/result.h"

namespace zuvo::sync {

struct LoopControl {
  bool pending = false;
  uint64_t pending_since = 0;
  bool backoff = false;
  uint64_t backoff_until = 0;
  uint64_t period_ms = 30000;
  uint64_t debounce_ms = 5000;
  uint64_t last_run = 0;
  uint32_t failures = 0;
};

inline constexpr uint8_t kOutcomeCompleted = 12;
inline constexpr uint8_t kOutcomeNotRun = 13;
// Trigger bits: 1 periodic, poke or forced; 2 debounced local change.
void record_cycle_outcome(LoopControl& c, uint8_t trigger, uint8_t code, uint64_t now);

// What one tick of the loop decides from its signals.
struct LoopSignals {
  bool vault_available = false;
  bool local_change = false;  // the change counter moved
  bool focus = false;         // the focus counter moved
  bool poke = false;          // the poke counter moved
  bool hold_active = false;
};
class LoopDecider {
 public:
  // The trigger bits of a run due at `now`, 0 for none.
  uint8_t tick(LoopControl& c, const LoopSignals& s, uint64_t now);

 private:
  bool was_available_ = false;
  bool poke_wake_ = false;
  bool run_now_ = false;
};

// A run without its debounced part, on a device found holding changes that
// wait to go out (kept from before a restart, a resolved conflict, a push a
// cycle could not make): they count as a local change already past its
// debounce. The run then pushes them, unless back-off or a verify hold
// holds a debounced run back; the first tick past that runs it instead.
uint8_t push_waiting_changes(LoopControl& c, uint8_t trigger, bool hold_active, uint64_t now);
// The trigger of a run about to start, read against a verify hold begun
// since its signals were: a hold in force keeps the debounced part back as
// a change past its debounce, which the first tick past the hold runs.
uint8_t keep_back_held_push(LoopControl& c, uint8_t trigger, bool hold_active, uint64_t now);

class ReportedSyncStatus {
 public:
  enum class Kind : uint8_t { Idle, Syncing, Error, UploadsBlocked };
  struct Value {
    Kind kind = Kind::Idle;
    std::string detail;
  };
  void set_syncing() { set({Kind::Syncing, {}}); }
  void set_idle() { set({Kind::Idle, {}}); }
  void set_error(std::string d) { set({Kind::Error, std::move(d)}); }
  void set_uploads_blocked(std::string d) { set({Kind::UploadsBlocked, std::move(d)}); }
  // Syncing while a cycle of the loop is under way or waits for the cycle
  // lock, whatever was set meanwhile: a manual cycle that ends before it
  // reports its own outcome, and the loop's cycle then reports its own.
  Value snapshot() const {
    std::lock_guard lock(mutex_);
    if (running_ > 0) return {Kind::Syncing, {}};
    return value_;
  }
  // Marks one of the loop's cycles under way for as long as it lives,
  // from before the loop's last look at the verify hold to after its
  // outcome is set.
  class Running {
   public:
    explicit Running(ReportedSyncStatus* s) : s_(s) {
      if (s_) s_->change_running(+1);
    }
    ~Running() {
      if (s_) s_->change_running(-1);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    ReportedSyncStatus* s_;
  };

 private:
  void set(Value v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  void change_running(int by) {
    {
      std::lock_guard lock(mutex_);
      running_ += by;
    }
    // Ordered before the loop's next read of the verify hold: a status read
    // after a hold began either sees this run or the run sees the hold.
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  mutable std::mutex mutex_;
  Value value_;
  int running_ = 0;
};

struct SyncStatus {
  std::string state;  // disabled, not_enrolled, pending, idle, syncing, error, conflicts, uploads_blocked
  std::optional<std::string> detail;
  std::optional<uint64_t> last_success_at;
  std::optional<uint64_t> last_upload_at;
  std::optional<uint32_t> count;
};
nlohmann::ordered_json sync_status_json(const SyncStatus& s);
SyncStatus combine_status(SyncStatus base, const ReportedSyncStatus::Value& reported, uint32_t conflicts,
                          std::optional<uint64_t> last_success, std::optional<uint64_t> last_upload);

// The error detail of a cycle that ran to its end while the server's copy
// of some notes (hyphenated ids) did not open here: those notes wait, and
// the status says which. None when every served copy opened.
std::optional<std::string> unopened_server_copies_detail(const std::vector<std::string>& note_ids);
// "removal_incomplete: <fingerprint>, ..." for removals that stopped a
// member's writes on the server but never committed; none when there are
// none.
std::optional<std::string> unfinished_removals_detail(const std::vector<std::string>& fingerprints);

// Logs the status this app reports to its own interface once per change of
// its state and detail; none stands for a configuration failure.
void log_reported_status(const std::optional<SyncStatus>& status);

// "ABCD-EFGH" in Crockford's base 32; none unless exactly 64 hex digits.
std::optional<std::string> format_head_fingerprint(std::string_view head_id_hex);

}  // namespace zuvo::sync
