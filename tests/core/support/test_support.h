// Small pieces the core test suites share: running one coroutine to its end
// on a private io_context, and a process-wide capture of core log events.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <mutex>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace zuvo::test_support {

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}
inline void run(asio::awaitable<void> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  fut.get();
}

// Log events captured process-wide while a LogCapture lives.
struct LogCapture {
  LogCapture() {
    std::lock_guard l(mu());
    events().clear();
    set_log_sink(&sink);
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  static void sink(const LogEvent& e) {
    std::lock_guard l(mu());
    events().push_back(e);
  }
  std::vector<LogEvent> with_event(std::string_view name) const {
    std::lock_guard l(mu());
    std::vector<LogEvent> out;
    for (const auto& e : events())
      if (e.field("event") == name) out.push_back(e);
    return out;
  }
  std::vector<LogEvent> all() const {
    std::lock_guard l(mu());
    return events();
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogEvent>& events() {
    static std::vector<LogEvent> e;
    return e;
  }
};

}  // namespace zuvo::test_support
