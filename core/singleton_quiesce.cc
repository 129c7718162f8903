// The fair asynchronous semaphore, its mutex and the quiesce lock.
#include "core/singleton_quiesce.h"

#include <cstdlib>
#include <vector>

namespace zuvo {

SemaphoreGuard& SemaphoreGuard::operator=(SemaphoreGuard&& o) noexcept {
  // Self-assignment must do nothing, or `release()` would give back the very permits being kept.
  if (this != &o) {
    release();
    sem_ = std::move(o.sem_);
    permits_ = o.permits_;
    o.permits_ = 0;
  }
  return *this;
}

void SemaphoreGuard::release() noexcept {
  if (permits_ != 0 && sem_) sem_->give_back(permits_);
  // Zeroed so that a second call, or the destructor after a manual release, returns nothing twice.
  permits_ = 0;
  sem_.reset();
}

std::shared_ptr<FairSemaphore> FairSemaphore::create(uint32_t permits) {
  return std::shared_ptr<FairSemaphore>(new FairSemaphore(permits == 0 ? 1 : permits));
}

uint32_t FairSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

SemaphoreGuard FairSemaphore::try_acquire(uint32_t n) {
  if (n == 0 || n > capacity_) std::abort();
  std::lock_guard lock(mu_);
  // Refuses while anyone waits, even if enough permits are free, so a newcomer cannot overtake the
  // queue.
  if (!waiters_.empty() || available_ < n) return {};
  available_ -= n;
  return SemaphoreGuard(shared_from_this(), n);
}

void FairSemaphore::enqueue(uint32_t n, std::move_only_function<void(SemaphoreGuard)> grant) {
  // A request for more than the capacity could never be served.
  if (n == 0 || n > capacity_) std::abort();
  {
    std::lock_guard lock(mu_);
    if (!waiters_.empty() || available_ < n) {
      waiters_.emplace_back(n, std::move(grant));
      return;
    }
    available_ -= n;
  }
  // Called with `mu_` free: the grant may run the waiter's code at once, and a guard dropped there
  // locks `mu_` again in `give_back`.
  grant(SemaphoreGuard(shared_from_this(), n));
}

void FairSemaphore::give_back(uint32_t n) noexcept {
  // Grants are gathered here and called after unlocking, for the same reason as in `enqueue`.
  std::vector<std::pair<uint32_t, std::move_only_function<void(SemaphoreGuard)>>> ready;
  {
    std::lock_guard lock(mu_);
    available_ += n;
    // Strict arrival order: stop at the first request that does not fit.
    while (!waiters_.empty() && waiters_.front().first <= available_) {
      // Example: 4 permits come back to an empty pool with 2, 3 and 1 waiting. The 2 is served,
      // the 3 does not fit in the remaining 2, and the 1 waits behind it.
      available_ -= waiters_.front().first;
      ready.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
    }
  }
  for (auto& [permits, grant] : ready) grant(SemaphoreGuard(shared_from_this(), permits));
}

const std::shared_ptr<FairSemaphore>& quiesce_lock() {
  static const std::shared_ptr<FairSemaphore> lock = FairSemaphore::create(kQuiescePermits);
  return lock;
}

}  // namespace zuvo
