// The cycle lock and the cycle's small helpers.
#include "core/plugins/sync/state/cycle_utils.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "core/sync_cycle_lock.h"
#include "protocol/ascii.h"
#include "protocol/hex.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sync {

AsyncMutex& sync_cycle_lock() { return sync_cycle_mutex(); }

std::vector<std::string> extra_cycle_events(bool themes_changed) {
  if (!themes_changed) return {};
  return {std::string(kThemesChangedEvent)};
}

// Compares byte for byte, so case matters here, unlike in vault_missing_from_listing.
bool text_list_contains(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& t : list)
    if (t == text) return true;
  return false;
}

bool vault_missing_from_listing(const std::optional<std::string>& key, const std::vector<std::string>& listing) {
  if (!key) return false;
  if (listing.empty()) return true;
  for (const auto& entry : listing) {
    // Equal length keeps the index into the key in range below, and means that a mere prefix never
    // counts as a match.
    if (entry.size() != key->size()) continue;
    bool same = true;
    for (size_t i = 0; i < entry.size() && same; ++i) same = ascii_lower(entry[i]) == ascii_lower((*key)[i]);
    if (same) return false;
  }
  return true;
}

bool record_publish(SyncState& state, const std::optional<std::string>& namespace_text,
                    const std::optional<std::string>& marker, const std::string& meta_baseline_hex, uint64_t now_ms) {
  bool changed = false;
  if (namespace_text) {
    // Compared before the assignment below, which would otherwise hide every change. With a marker
    // the namespace is still stored but reported as unchanged.
    changed = !marker && state.namespace_hex != namespace_text;
    state.namespace_hex = namespace_text;
  }
  // A publication with a marker leaves the earlier time and baseline in place.
  if (marker) return changed;
  state.published_at_ms = now_ms;
  state.meta_baseline_hex = meta_baseline_hex;
  return changed;
}

// For example, 125'000 leaves a remainder of 5'000 and becomes 120'000; a whole minute stays as it
// is.
uint64_t minute_floor_ms(uint64_t ms) { return ms - ms % 60'000; }

uint64_t now_minute_ms() {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return minute_floor_ms(static_cast<uint64_t>(now.count()));
}

bool uses_signed_heads(ByteView vault_meta) { return vault_meta_is_extended(vault_meta); }

std::optional<Bytes> decode_lower_hex(std::string_view text) {
  // This loop is the difference from decode_hex_text: "AB" is refused here before the shared
  // decoder sees it.
  for (char c : text)
    if (lower_hex_digit_value(c) < 0) return std::nullopt;
  return decode_hex_vec(text);  // refuses an odd length
}

std::optional<Bytes> decode_hex_text(std::string_view text) { return decode_hex_vec(text); }

nlohmann::ordered_json build_cycle_status(const std::optional<std::string>& block_reason,
                                          std::optional<uint64_t> last_upload_at) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!block_reason) {
    j["state"] = "idle";
    return j;
  }
  j["state"] = "uploads_blocked";
  j["detail"] = *block_reason;
  // The upload time is reported only while uploads are blocked; the idle answer above ignores it.
  if (last_upload_at) j["last_upload_at"] = *last_upload_at;
  return j;
}

Bytes encode_vault_meta_v01(const VaultMeta& meta) { return encode_vault_meta_v1(meta); }

// An empty result means the wait ran out. Otherwise the caller owns the guard and holds the cycle
// lock through it.
asio::awaitable<std::optional<SemaphoreGuard>> take_cycle_lock(std::optional<std::chrono::milliseconds> wait) {
  std::optional<SemaphoreGuard> held;
  if (!wait) {
    held.emplace(co_await sync_cycle_lock().lock());
    co_return held;
  }
  auto ex = co_await asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + *wait;
  asio::steady_timer timer(ex);
  // The lock is tried before the deadline is checked, so a zero wait still gets one attempt. With
  // a wait of 120 ms the attempts fall at about 0, 50, 100 and 150 ms, so the call can overrun by
  // up to one pause.
  for (;;) {
    held.emplace(sync_cycle_lock().try_lock());
    if (*held) co_return held;
    // Drops the guard that took nothing, so that giving up returns an empty optional and not one
    // holding an empty guard.
    held.reset();
    if (std::chrono::steady_clock::now() >= until) co_return held;
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}


}  // namespace zuvo::sync
