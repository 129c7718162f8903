// Waiting on another thread for the outcome of one task without
// std::future: a futex call is made only when the waiter really sleeps (one
// wait, one wake), where std::future's set also runs a call_once, a futex
// wake on every use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zuvo {

// A one-shot signal from one thread to another: wait() returns once post()
// was called (at once when it already was). wait_for() gives up after
// `limit` and answers false; a later wait() still sees a later post().
class OneShotSignal {
 public:
  void post() noexcept;
  void wait() noexcept;
  bool wait_for(std::chrono::nanoseconds limit) noexcept;

 private:
  static constexpr uint32_t kIdle = 0, kSleeping = 1, kPosted = 2;
  std::atomic<uint32_t> state_{kIdle};
};

// The outcome of an awaitable run to its end by asio::co_spawn: the
// completion handler (handler()) stores it and posts `done`. A handler
// dropped unrun (its loop destroyed first) leaves
// std::future_error(broken_promise), as asio::use_future does.
template <typename T>
struct SpawnOutcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Value> value;
  std::exception_ptr error;
  OneShotSignal done;

  class Handler {
   public:
    explicit Handler(SpawnOutcome* out) : out_(out) {}
    Handler(Handler&& other) noexcept : out_(std::exchange(other.out_, nullptr)) {}
    Handler& operator=(Handler&&) = delete;
    ~Handler() {
      if (SpawnOutcome* o = std::exchange(out_, nullptr)) {
        o->error = std::make_exception_ptr(std::future_error(std::future_errc::broken_promise));
        o->done.post();
      }
    }
    template <typename... V>
    void operator()(std::exception_ptr e, V&&... v) {
      SpawnOutcome* o = std::exchange(out_, nullptr);
      if (e)
        o->error = std::move(e);
      else if constexpr (sizeof...(V) == 0)
        o->value.emplace();
      else
        o->value.emplace(std::forward<V>(v)...);
      o->done.post();
    }

   private:
    SpawnOutcome* out_;
  };
  Handler handler() { return Handler(this); }

  // Once `done` was posted: the value, or the stored exception rethrown.
  T take() {
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

}  // namespace zuvo
