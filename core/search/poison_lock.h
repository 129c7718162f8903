// A mutex-guarded value that remembers when a holder left by an exception:
// later holders see the mark and skip their work instead of trusting a
// half-changed value.
#pragma once

#include <exception>
#include <mutex>

namespace zuvo {

template <typename T>
class PoisonLock {
 public:
  class Guard {
   public:
    explicit Guard(PoisonLock& lock)
        : lock_(lock), held_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) lock_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool poisoned() const noexcept { return lock_.poisoned_; }
    T& operator*() noexcept { return lock_.value_; }
    T* operator->() noexcept { return &lock_.value_; }

   private:
    PoisonLock& lock_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };

  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  Guard lock() { return Guard(*this); }

  // For tests of the failure paths.
  void poison_for_testing() {
    std::lock_guard held(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace zuvo
