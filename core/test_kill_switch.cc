#include "core/test_kill_switch.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace zuvo {

#ifdef ZUVO_TEST_HOOKS
void test_kill_point(std::string_view point) {
  const char* spec = std::getenv("ZUVO_TEST_REMOVAL_STOP");
  if (!spec) return;
  std::string_view s(spec);
  if (!s.starts_with("kill:")) return;
  s.remove_prefix(5);
  unsigned long wanted = 1;
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    wanted = std::strtoul(std::string(s.substr(colon + 1)).c_str(), nullptr, 10);
    s = s.substr(0, colon);
  }
  if (s != point) return;
  static std::mutex mutex;
  static std::map<std::string, unsigned long, std::less<>> hits;
  std::lock_guard lock(mutex);
  if (++hits[std::string(point)] == wanted) ::raise(SIGKILL);
}

asio::awaitable<void> test_hold_point(std::string_view point) {
  const char* spec = std::getenv("ZUVO_TEST_REMOVAL_STOP");
  if (!spec) co_return;
  std::string_view s(spec);
  if (!s.starts_with("hold:")) co_return;
  s.remove_prefix(5);
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || s.substr(0, colon) != point) co_return;
  static std::atomic<bool> met{false};
  if (met.exchange(true)) co_return;
  const std::string gate(s.substr(colon + 1));
  std::ofstream(gate + ".held") << "held\n";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!std::filesystem::exists(gate)) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}
#endif

}  // namespace zuvo
