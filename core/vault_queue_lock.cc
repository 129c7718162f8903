// The per-vault queue lock.
#include "core/vault_queue_lock.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zuvo {

AsyncMutex& vault_queue_lock(const std::filesystem::path& root) {
  static auto* mu = new std::mutex();
  static auto* locks = new std::map<std::string, std::unique_ptr<AsyncMutex>>();
  std::lock_guard l(*mu);
  std::filesystem::path key = root.lexically_normal();
  if (key.filename().empty()) key = key.parent_path();  // "/v/" and "/v" are one vault
  auto& slot = (*locks)[key.string()];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  return *slot;
}

}  // namespace zuvo
