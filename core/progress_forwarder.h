// One long operation's progress records: its jobs push without waiting,
// one thread hands them to `emit` in order, and close() lets the queue
// drain before the operation answers. Pushes after close() are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace zuvo {

template <typename Record>
class ProgressForwarder {
 public:
  explicit ProgressForwarder(std::function<void(const Record&)> emit)
      : emit_(std::move(emit)), thread_([this] { run(); }) {}
  ~ProgressForwarder() { close(); }
  ProgressForwarder(const ProgressForwarder&) = delete;
  ProgressForwarder& operator=(const ProgressForwarder&) = delete;

  void push(const Record& record) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(record);
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Record record = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      emit_(record);
      lock.lock();
    }
  }

  std::function<void(const Record&)> emit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Record> queue_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace zuvo
