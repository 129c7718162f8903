// The vault label and icon caches.
#include "core/session/labels.h"

#include <mutex>
#include <shared_mutex>

namespace zuvo {

namespace {
// Takes the lock exclusively. No value erases the entry, which does nothing if the id is absent;
// an empty string is stored like any other value.
void put(RwLock& lock, std::map<VaultId, std::string>& map, const VaultId& id, std::optional<std::string> value) {
  std::lock_guard l(lock);
  if (value) map[id] = std::move(*value);
  else map.erase(id);
}

// Readers share the lock. The text is copied while it is held, since a reference into the map
// could dangle after a later put.
std::optional<std::string> get(RwLock& lock, const std::map<VaultId, std::string>& map, const VaultId& id) {
  std::shared_lock l(lock);
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

void LabelCache::cache_label(const VaultId& id, std::optional<std::string> label) {
  put(labels_lock_, labels_, id, std::move(label));
}
void LabelCache::forget_label(const VaultId& id) { put(labels_lock_, labels_, id, std::nullopt); }
// None means either never cached or forgotten; callers cannot tell the two apart.
std::optional<std::string> LabelCache::label(const VaultId& id) const { return get(labels_lock_, labels_, id); }
void LabelCache::cache_icon(const VaultId& id, std::optional<std::string> icon) {
  put(icons_lock_, icons_, id, std::move(icon));
}
void LabelCache::forget_icon(const VaultId& id) { put(icons_lock_, icons_, id, std::nullopt); }
std::optional<std::string> LabelCache::icon(const VaultId& id) const { return get(icons_lock_, icons_, id); }

}  // namespace zuvo
