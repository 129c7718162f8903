// The inference jobs running now and their cancel flags. Cancelling sets
// flags only: it never interrupts, waits or removes a job; a job leaves the
// registry when its command drops its guard. Ids start at 0 and are never
// reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/inference/engine.h"

namespace zuvo::inference {

struct InferenceJobEntry {
  bool stoppable = false;
  std::shared_ptr<std::atomic<bool>> cancel_flag;
};

class InferenceCancelRegistry;

class InferenceJobGuard {
 public:
  InferenceJobGuard(InferenceCancelRegistry& registry, std::shared_ptr<std::atomic<bool>> flag, uint64_t id)
      : registry_(&registry), flag_(std::move(flag)), id_(id) {}
  ~InferenceJobGuard();
  InferenceJobGuard(const InferenceJobGuard&) = delete;
  InferenceJobGuard& operator=(const InferenceJobGuard&) = delete;
  InferenceJobGuard(InferenceJobGuard&& o) noexcept
      : registry_(std::exchange(o.registry_, nullptr)), flag_(std::move(o.flag_)), id_(o.id_) {}
  InferenceJobGuard& operator=(InferenceJobGuard&&) = delete;

  uint64_t id() const { return id_; }
  bool cancelled() const { return flag_->load(); }
  // A probe over this job's flag: one atomic load.
  CancelProbe probe() const;

 private:
  InferenceCancelRegistry* registry_;
  std::shared_ptr<std::atomic<bool>> flag_;
  uint64_t id_;
};

class InferenceCancelRegistry {
 public:
  InferenceJobGuard register_job(bool stoppable);
  void unregister(uint64_t id);
  void cancel_all();
  bool cancel_newest_stoppable();
  bool any_job_cancelled() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, InferenceJobEntry> entries_;
  std::atomic<uint64_t> next_id_{0};
};

// The count of foreground jobs (infer, infer_batch, transcribe).
struct InferencePriority {
  std::atomic<size_t> foreground_jobs{0};
};

// Raised for the life of a foreground request, lowered on every way out.
class ForegroundCount {
 public:
  explicit ForegroundCount(InferencePriority* p) : p_(p) {
    if (p_) p_->foreground_jobs.fetch_add(1);
  }
  ~ForegroundCount() {
    if (p_) p_->foreground_jobs.fetch_sub(1);
  }
  ForegroundCount(const ForegroundCount&) = delete;
  ForegroundCount& operator=(const ForegroundCount&) = delete;

 private:
  InferencePriority* p_;
};

}  // namespace zuvo::inference
