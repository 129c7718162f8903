/*
 * Ties each job to one atomic flag that the map entry, its guard and the guard's probes co-own, so
 * a probe can still be asked after the guard has gone. The mutex covers the map alone; guards and
 * probes read the flag without it.
 */
#include "core/inference/job_registry.h"

namespace zuvo::inference {

InferenceJobGuard::~InferenceJobGuard() {
  // A moved-from guard holds null here, so one job is unregistered once, by the guard that ended
  // up with it.
  if (registry_) registry_->unregister(id_);
}

CancelProbe InferenceJobGuard::probe() const {
  return std::make_shared<std::function<bool()>>([flag = flag_] { return flag->load(); });
}

InferenceJobGuard InferenceCancelRegistry::register_job(bool stoppable) {
  const uint64_t id = next_id_.fetch_add(1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    entries_[id] = InferenceJobEntry{stoppable, flag};
  }
  return InferenceJobGuard(*this, std::move(flag), id);
}

void InferenceCancelRegistry::unregister(uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

void InferenceCancelRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) entry.cancel_flag->exchange(true);
}

bool InferenceCancelRegistry::cancel_newest_stoppable() {
  std::lock_guard lock(mutex_);
  // The map is ordered by id, so walking backwards meets the newest job first.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->second.stoppable) continue;
    it->second.cancel_flag->exchange(true);
    return true;
  }
  return false;
}

bool InferenceCancelRegistry::any_job_cancelled() const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_)
    if (entry.cancel_flag->load()) return true;
  return false;
}

size_t InferenceCancelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zuvo::inference
