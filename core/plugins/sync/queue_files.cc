// The vault queue lock.
#include "core/plugins/sync/queue_files.h"

#include <map>
#include <memory>
#include <mutex>

namespace zuvo::sync {

AsyncMutex& vault_queue_lock(const Path& root) {
  static auto* mu = new std::mutex();
  static auto* locks = new std::map<std::string, std::unique_ptr<AsyncMutex>>();
  std::lock_guard l(*mu);
  // The cleanup works on the text alone: "/v/a/.." and "/v" share a lock, but symbolic links are
  // not resolved.
  Path key = root.lexically_normal();
  if (key.filename().empty()) key = key.parent_path();  // "/v/" and "/v" are one vault
  auto& slot = (*locks)[key.string()];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  // Neither the map nor its entries are ever freed, so the reference stays valid for the whole
  // process.
  return *slot;
}

std::string queue_error_name(const QueueError& e) {
  if (const auto* io = std::get_if<IoFailureKind>(&e)) return "Io(" + std::string(io_failure_kind_name(*io)) + ")";
  return "Undecodable";
}

}  // namespace zuvo::sync
