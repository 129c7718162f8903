// The sync cycle lock (one cycle at a time; the reset, the re-key
// republish and the password change take it too, always before the
// sync-state lock) and the small pure helpers the cycle steps share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/sync/state/sync_state.h"
#include "core/singleton_quiesce.h"
#include "protocol/secure.h"
#include "protocol/vault_meta.h"

namespace zuvo::sync {

// The process-wide cycle lock (core/sync_cycle_lock.h), never dropped.
AsyncMutex& sync_cycle_lock();
// Takes the cycle lock, waiting at most `wait` (none: as long as it takes).
asio::awaitable<std::optional<SemaphoreGuard>> take_cycle_lock(std::optional<std::chrono::milliseconds> wait);

inline constexpr std::string_view kThemesChangedEvent = "zuvo://themes-changed";
// ["zuvo://themes-changed"] when the themes plane changed the themes.
std::vector<std::string> extra_cycle_events(bool themes_changed);

bool text_list_contains(const std::vector<std::string>& list, std::string_view text);
// No key: false; an empty listing: true; else true when no entry's first
// text equals the key ignoring ASCII case.
bool vault_missing_from_listing(const std::optional<std::string>& key, const std::vector<std::string>& listing);

// Records a publication: with `namespace_text` sets `namespace_hex` (a
// change unless a marker text is given); without a marker sets
// `published_at_ms` and `meta_baseline_hex`. Answers whether the namespace
// changed.
bool record_publish(SyncState& state, const std::optional<std::string>& namespace_text,
                    const std::optional<std::string>& marker, const std::string& meta_baseline_hex, uint64_t now_ms);

// The clock cut down to a whole minute.
uint64_t now_minute_ms();
uint64_t minute_floor_ms(uint64_t ms);

// "ZUV6", "ZUV7" or "ZUV8".
bool uses_signed_heads(ByteView vault_meta);

// Lowercase digits only; none for an odd length or any other character.
std::optional<Bytes> decode_lower_hex(std::string_view text);
// Either case.
std::optional<Bytes> decode_hex_text(std::string_view text);

// The status `sync_now` answers after its pre-check: {"state":"idle"}, or
// {"state":"uploads_blocked","detail":reason[,"last_upload_at":ms]}.
nlohmann::ordered_json build_cycle_status(const std::optional<std::string>& block_reason,
                                          std::optional<uint64_t> last_upload_at);

// The fixed 345-byte "ZUV1" record.
Bytes encode_vault_meta_v01(const VaultMeta& meta);

}  // namespace zuvo::sync
