// Gate baseline tables, keyed by the vault folder's path bytes; each value
// names the store it was set for.
#include "core/plugins/sync/planes/plane_gates.h"

#include <map>
#include <mutex>

namespace zuvo::sync {
namespace {

// Keeps one process-wide table for preferences and one for the dictionary, each mapping a vault
// folder to a store id and a digest. The public setters and getters pass straight through to their
// table, which takes its own lock. A folder holds one pair, so setting it for a new store replaces
// the old store's digest.
template <typename V>
struct Table {
  std::mutex mutex;
  std::map<std::string, std::pair<SyncId, V>> values;

  std::optional<V> get(const Path& root, const SyncId& store) {
    std::lock_guard lock(mutex);
    auto it = values.find(root.native());
    // After a set for store A, asking for store B in the same folder yields nothing, just as for a
    // folder never set.
    if (it == values.end() || it->second.first != store) return std::nullopt;
    return it->second.second;
  }
  void set(const Path& root, const SyncId& store, V value) {
    std::lock_guard lock(mutex);
    values.insert_or_assign(root.native(), std::pair<SyncId, V>(store, std::move(value)));
  }
};

// Built on first use and never destroyed, so it stays usable while the process exits.
Table<std::string>& prefs_table() {
  static auto* t = new Table<std::string>();
  return *t;
}
Table<std::string>& dictionary_table() {
  static auto* t = new Table<std::string>();
  return *t;
}

}  // namespace

std::optional<std::string> prefs_gate_baseline(const Path& vault_root, const SyncId& store) {
  return prefs_table().get(vault_root, store);
}
void set_prefs_gate_baseline(const Path& vault_root, const SyncId& store, std::string shared_subset_digest) {
  prefs_table().set(vault_root, store, std::move(shared_subset_digest));
}

std::optional<std::string> dictionary_gate_baseline(const Path& vault_root, const SyncId& store) {
  return dictionary_table().get(vault_root, store);
}
void set_dictionary_gate_baseline(const Path& vault_root, const SyncId& store, std::string content_hash) {
  dictionary_table().set(vault_root, store, std::move(content_hash));
}

}  // namespace zuvo::sync
