// The retired items keys kept across restarts.
#include "core/plugins/sync/membership/retired_keys.h"

#include <algorithm>

#include "core/log.h"
#include "protocol/retired_keys_format.h"

namespace zuvo::sync {
namespace {

constexpr std::string_view kTarget = "zuvo_core::plugins::sync::cycle";

void warn(std::string_view message, std::string_view stage) {
  log_event(LogLevel::Warn, kTarget,
            {{"message", std::string(message)}, {"stage", std::string(stage)}, {"event", "retired_keys_unreadable"}});
}

Path file_of(const Path& root) { return root / std::string(kRetiredItemsKeysFileName); }

}  // namespace

// Never fails its caller: every problem ends in an empty list, and only the log tells a missing
// file from one that is unreadable or does not open.
asio::awaitable<std::vector<Key32>> load_retired_items_keys(VaultIo& io, const Path& root, const Key32& items_key,
                                                            std::span<const uint8_t, 16> items_key_id) {
  auto bytes = co_await io.read(file_of(root));
  if (!bytes) {
    // A missing file is an ordinary state, so it gives no warning.
    if (bytes.error() != IoFailureKind::NotFound)
      warn("the retired items keys could not be read; a copy sealed under one is set aside", "retired_keys_load");
    co_return std::vector<Key32>{};
  }
  auto keys = open_retired_items_keys(items_key.span(), items_key_id, *bytes);
  if (!keys) {
    warn("the retired items keys do not open under the current key; a copy sealed under one is set aside",
         "retired_keys_load");
    co_return std::vector<Key32>{};
  }
  co_return std::move(*keys);
}

// Tests the read alone, not whether the keys open; a missing file counts as readable.
asio::awaitable<bool> retired_items_keys_readable(VaultIo& io, const Path& root) {
  auto bytes = co_await io.read(file_of(root));
  co_return bytes || bytes.error() == IoFailureKind::NotFound;
}

// Writes nothing itself: it returns the file for the caller to put in place, or an empty optional
// when the one on disk already fits. Example: [A] sealed under old key B, with new key C, becomes
// [A, B] sealed under C. Run again after that file is in place, it opens under C, finds B listed
// and stages nothing.
asio::awaitable<Result<std::optional<StagedFile>, IoFailureKind>> staged_retired_items_keys(
    VaultIo& io, const Path& root, std::span<const uint8_t, 16> items_key_id, const Key32& old_key,
    const Key32& new_key) {
  using R = Result<std::optional<StagedFile>, IoFailureKind>;
  std::vector<Key32> keys;
  bool under_new = false;
  auto bytes = co_await io.read(file_of(root));
  if (bytes) {
    auto held = open_retired_items_keys(old_key.span(), items_key_id, *bytes);
    if (!held) {
      // The list opens under the new key when an earlier run has already put its file in place.
      held = open_retired_items_keys(new_key.span(), items_key_id, *bytes);
      under_new = held.has_value();
    }
    if (held) {
      keys = std::move(*held);
    } else {
      // Sealed under a key this device never held (a copy of the vault
      // restored from elsewhere): nothing in it can be opened here.
      warn("the retired items keys open under no key held here; the rotation starts them afresh",
           "retired_keys_stage");
    }
  } else if (bytes.error() != IoFailureKind::NotFound) {
    // Going on here would replace a list that may still be intact with one holding just the old
    // key.
    co_return R(std::unexpected(bytes.error()));
  }
  // Taken before the erase below, which would hide that the list needs rewriting.
  const bool had_new = std::any_of(keys.begin(), keys.end(), [&](const Key32& k) { return k == new_key; });
  const bool adds_old = !(old_key == new_key) &&
                        std::none_of(keys.begin(), keys.end(), [&](const Key32& k) { return k == old_key; });
  if (under_new && !had_new && !adds_old) co_return R(std::nullopt);
  // The new key is the current one, so it must not stand among the retired.
  std::erase_if(keys, [&](const Key32& k) { return k == new_key; });
  // Appended last, which keeps the list oldest first for the trim below.
  if (adds_old) keys.push_back(old_key.copy());
  // The oldest go first once the list is full; that many rotations are
  // far past any device still pushing under the first of them.
  if (keys.size() > kRetiredItemsKeysMax) keys.erase(keys.begin(), keys.end() - kRetiredItemsKeysMax);
  auto sealed = seal_retired_items_keys(new_key.span(), items_key_id, keys);
  if (!sealed) co_return R(std::unexpected(IoFailureKind::Other));
  co_return R(StagedFile{file_of(root), std::move(*sealed), false});
}

}  // namespace zuvo::sync
