// The doorbell's eventfd and its lock-free list.
#include "core/loop_doorbell.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include "core/task.h"

namespace zuvo {

namespace {

std::atomic<LoopDoorbell*> g_doorbell{nullptr};

int make_eventfd() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

LoopDoorbell::LoopDoorbell(asio::io_context& io) : io_(io), fd_(make_eventfd()), bell_(io, fd_) {
  arm();
  g_doorbell.store(this, std::memory_order_release);
}

LoopDoorbell::~LoopDoorbell() {
  LoopDoorbell* self = this;
  g_doorbell.compare_exchange_strong(self, nullptr);
  for (Node* n = head_.exchange(nullptr); n;) delete std::exchange(n, n->next);
}

bool LoopDoorbell::post(std::move_only_function<void()> work) {
  Node* node = new Node{std::move(work), head_.load(std::memory_order_relaxed)};
  while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
  // Only the first into an empty list rings: the loop takes the whole list.
  if (node->next != nullptr) return false;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  return true;
}

void LoopDoorbell::arm() {
  bell_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
    if (ec) return;
    // Watching again before the list is taken: a ring after the take is
    // seen on the loop's next wait (the descriptor is edge-triggered).
    arm();
    drain();
  });
}

void LoopDoorbell::drain() {
  uint64_t rung = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &rung, sizeof rung);
  Node* list = head_.exchange(nullptr, std::memory_order_acquire);
  Node* in_order = nullptr;
  while (list) {
    Node* next = list->next;
    list->next = in_order;
    in_order = list;
    list = next;
  }
  while (in_order) {
    Node* node = in_order;
    in_order = node->next;
    try {
      node->work();
    } catch (const std::exception& e) {
      report_panic(std::string("loop work panicked: ") + e.what());
    } catch (...) {
      report_panic("loop work panicked: unknown exception");
    }
    delete node;
  }
}

namespace task_detail {

bool post_through_doorbell(asio::execution_context& context, std::move_only_function<void()>& work) {
  LoopDoorbell* bell = g_doorbell.load(std::memory_order_acquire);
  if (!bell || static_cast<asio::execution_context*>(&bell->context()) != &context) return false;
  if (bell->post(std::move(work))) loop_rung_by_this_thread();
  return true;
}

}  // namespace task_detail

}  // namespace zuvo
