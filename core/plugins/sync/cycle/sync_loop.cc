// Loop back-off, reported status and head fingerprint.
#include "core/plugins/sync/cycle/sync_loop.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/log.h"
#include "core/plugins/sync/planes/head_authority.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// Decides when background cycles run and words what the interface is told about them.
// LoopDecider::tick turns signals into trigger bits, push_waiting_changes and keep_back_held_push
// adjust those bits for a run, and record_cycle_outcome writes the result into the LoopControl
// that the next tick reads. The rest merges, serialises and logs the status and formats the head
// fingerprint. Times are milliseconds on the caller's clock, and a difference that would be
// negative counts as 0, so a clock set back cannot wrap into a huge wait.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Fixed 32-byte label of the fingerprint hash; peers compare its results.
constexpr std::string_view kFingerprintLabel = "zuvo-sync-head-fingerprint-2026!";
static_assert(kFingerprintLabel.size() == 32);

}  // namespace

void record_cycle_outcome(LoopControl& c, uint8_t trigger, uint8_t code, uint64_t now) {
  if (code == kOutcomeCompleted) {
    c.failures = 0;
    c.backoff = false;
    return;
  }
  // A cycle that did not run proves nothing, so the failure count and any back-off stay as they
  // were.
  if (code == kOutcomeNotRun) return;
  // tick cleared the pending change when it handed out bit 2, so a failed push must queue it again
  // or the edit would wait for another change. Backdating by the debounce makes it due as soon as
  // back-off ends.
  if (trigger >= 2 && !c.pending) {
    c.pending = true;
    c.pending_since = since(now, c.debounce_ms);
  }
  if (c.failures < std::numeric_limits<uint32_t>::max()) ++c.failures;
  // The count is at least 1 here, so k starts at 0, and its cap keeps the shifts far from
  // overflow. Code 0 waits 60, 120, 240, then 300 seconds; the default waits 1, 2, 4 and so on up
  // to 64, then 120 from the eighth failure.
  const uint32_t k = std::min<uint32_t>(c.failures - 1, 16);
  uint64_t delay = 0;
  switch (code) {
    case 1: case 2: case 4: case 5: case 7: case 8: delay = 900000; break;
    case 0: delay = std::min<uint64_t>(300000, 60000ull << k); break;
    default: delay = std::min<uint64_t>(120000, 1000ull << k); break;
  }
  c.backoff = true;
  // Saturates, because a wrapped sum would lie in the past and end the back-off at once.
  c.backoff_until = now > std::numeric_limits<uint64_t>::max() - delay ? std::numeric_limits<uint64_t>::max()
                                                                        : now + delay;
}

uint8_t LoopDecider::tick(LoopControl& c, const LoopSignals& s, uint64_t now) {
  // Only the change from unavailable to available forces a run. The two wake flags are members, so
  // a poke that arrives while no vault is available is kept and fires on the first tick that has
  // one.
  if (s.vault_available && !was_available_) run_now_ = true;
  was_available_ = s.vault_available;
  if (s.local_change && !c.pending) {
    c.pending = true;
    // Set by the first change only. Later edits do not move it, so steady typing cannot put the
    // push off beyond one debounce.
    c.pending_since = now;
  }
  if (s.focus && since(now, c.last_run) >= 10000) run_now_ = true;
  if (s.poke) poke_wake_ = true;
  uint8_t trigger = 0;
  if (!s.vault_available) return 0;
  const bool in_backoff = c.backoff && now < c.backoff_until;
  // Back-off holds back only the periodic run; a poke or a forced run goes through it.
  if ((since(now, c.last_run) >= c.period_ms && !in_backoff) || poke_wake_ || run_now_) {
    c.last_run = now;
    poke_wake_ = run_now_ = false;
    trigger = 1;
  }
  // Tested apart from the first bit, so both can be due in one tick and give 3. A change held back
  // here stays pending for a later tick.
  if (c.pending && !in_backoff && !s.hold_active && since(now, c.pending_since) >= c.debounce_ms) {
    c.pending = false;
    trigger += 2;
  }
  return trigger;
}

uint8_t push_waiting_changes(LoopControl& c, uint8_t trigger, bool hold_active, uint64_t now) {
  if (trigger & 2) return trigger;
  if (!c.pending) {
    c.pending = true;
    c.pending_since = since(now, c.debounce_ms);
  }
  const bool in_backoff = c.backoff && now < c.backoff_until;
  if (in_backoff || hold_active) return trigger;
  // This run takes the change, so it must stop being pending or the next tick would push it again.
  c.pending = false;
  return trigger | 2;
}

uint8_t keep_back_held_push(LoopControl& c, uint8_t trigger, bool hold_active, uint64_t now) {
  if (!(trigger & 2) || !hold_active) return trigger;
  c.pending = true;
  c.pending_since = since(now, c.debounce_ms);
  // Drops only the push bit: 3 becomes 1 and the run goes on without it, while 2 becomes 0.
  return static_cast<uint8_t>(trigger & ~2);
}

nlohmann::ordered_json sync_status_json(const SyncStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  if (s.state == "error") {
    j["detail"] = s.detail.value_or("");
    if (s.last_success_at) j["last_success_at"] = *s.last_success_at;
  } else if (s.state == "uploads_blocked") {
    j["detail"] = s.detail.value_or("");
    if (s.last_upload_at) j["last_upload_at"] = *s.last_upload_at;
  } else if (s.state == "conflicts") {
    j["count"] = s.count.value_or(0);
  }
  return j;
}

void log_reported_status(const std::optional<SyncStatus>& status) {
  const std::string state = status ? status->state : "none";
  const bool detailed = status && (state == "error" || state == "uploads_blocked");
  const std::string detail = detailed ? status->detail.value_or("") : "";
  // The separator keeps state and detail apart in the hash, so text shifted from one to the other
  // still counts as a change.
  if (!status_changed("reported_status", fnv1a64(state + '\x1F' + detail))) return;
  log_event(LogLevel::Info, "zuvo_core::plugins::sync::commands",
            {{"message", "the status this app reports to its own UI changed"}, {"stage", "sync_status"},
             {"event", "sync_status_changed"}, {"state", state}, {"detail", detail}});
}

SyncStatus combine_status(SyncStatus base, const ReportedSyncStatus::Value& reported, uint32_t conflicts,
                          std::optional<uint64_t> last_success, std::optional<uint64_t> last_upload) {
  // Precedence runs from here down: a base state other than idle wins, then the loop's report,
  // then conflicts. An error therefore hides waiting conflicts until it clears.
  if (base.state != "idle") return base;
  using K = ReportedSyncStatus::Kind;
  switch (reported.kind) {
    case K::Syncing: return {"syncing", {}, {}, {}, {}};
    case K::Error: return {"error", reported.detail, last_success, {}, {}};
    case K::UploadsBlocked: return {"uploads_blocked", reported.detail, {}, last_upload, {}};
    case K::Idle: break;
  }
  if (conflicts > 0) return {"conflicts", {}, {}, {}, conflicts};
  return {"idle", {}, {}, {}, {}};
}

std::optional<std::string> unopened_server_copies_detail(const std::vector<std::string>& note_ids) {
  if (note_ids.empty()) return std::nullopt;
  // The set sorts and removes duplicates, so the same notes in another order give the same detail
  // and no new log entry. Ids b, a, b give "server_copy_unreadable: a, b".
  std::set<std::string> ids(note_ids.begin(), note_ids.end());
  std::string detail = "server_copy_unreadable:";
  for (const auto& id : ids) detail += (detail.back() == ':' ? " " : ", ") + id;
  return detail;
}

std::optional<std::string> unfinished_removals_detail(const std::vector<std::string>& fingerprints) {
  if (fingerprints.empty()) return std::nullopt;
  std::string detail = "removal_incomplete:";
  for (const auto& fp : fingerprints) detail += (detail.back() == ':' ? " " : ", ") + fp;
  return detail;
}

std::optional<std::string> format_head_fingerprint(std::string_view head_id_hex) {
  if (head_id_hex.size() != 64) return std::nullopt;
  auto head = parse_hex_32(head_id_hex);
  if (!head) return std::nullopt;
  Sha256 h;
  h.update(kFingerprintLabel);
  h.update(ByteView(head->data(), head->size()));
  auto d = h.finish();
  uint64_t n = 0;
  // Five digest bytes make 40 bits, exactly eight symbols of 5 bits, taken from the top. Bytes FF
  // 00 00 00 00 give 31, 28, then zeros: "ZW00-0000".
  for (int i = 0; i < 5; ++i) n = (n << 8) | d[i];
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    out += kAlphabet[(n >> (35 - 5 * i)) & 31];
  }
  return out;
}

}  // namespace zuvo::sync
