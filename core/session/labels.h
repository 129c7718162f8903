// The label and icon caches of vaults, each behind its own lock (never held
// with another).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/session/rw_lock.h"
#include "protocol/vault_ids.h"

namespace zuvo {

class LabelCache {
 public:
  // None forgets the entry.
  void cache_label(const VaultId& id, std::optional<std::string> label);
  void forget_label(const VaultId& id);
  std::optional<std::string> label(const VaultId& id) const;
  void cache_icon(const VaultId& id, std::optional<std::string> icon);
  void forget_icon(const VaultId& id);
  std::optional<std::string> icon(const VaultId& id) const;

 private:
  mutable RwLock labels_lock_;
  std::map<VaultId, std::string> labels_;
  mutable RwLock icons_lock_;
  std::map<VaultId, std::string> icons_;
};

}  // namespace zuvo
