/*
 * Compiled only with ZUVO_TEST_HOOKS, this reads the stop list from the environment afresh at each
 * point met, then either kills the process or holds the caller until a gate file exists. Both hold
 * forms take their gate from one helper and differ only in how they wait between looks, 10 ms
 * apart. Hit counts and points already met are process-wide and kept under mutexes, since points
 * may be met on several threads.
 */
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
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zuvo {

#ifdef ZUVO_TEST_HOOKS
namespace {

// The entries of the variable, separated by commas.
std::vector<std::string_view> stop_entries() {
  std::vector<std::string_view> out;
  const char* spec = std::getenv("ZUVO_TEST_REMOVAL_STOP");
  if (!spec) return out;
  std::string_view s(spec);
  while (!s.empty()) {
    const auto comma = s.find(',');
    // Without a comma left, npos makes this take the whole rest, so "kill:a:2,hold:b:g" gives two
    // entries.
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// The gate of the hold at `point` the first time it is met, else none.
std::optional<std::string> hold_gate(std::string_view point) {
  for (std::string_view e : stop_entries()) {
    if (!e.starts_with("hold:")) continue;
    e.remove_prefix(5);
    const auto colon = e.find(':');
    if (colon == std::string_view::npos || e.substr(0, colon) != point) continue;
    static std::mutex mutex;
    static std::set<std::string, std::less<>> met;
    std::lock_guard lock(mutex);
    // Only the first caller gets the gate; a later one passes straight through, even while the
    // first still waits.
    if (!met.insert(std::string(point)).second) return std::nullopt;
    std::string gate(e.substr(colon + 1));
    // The temporary stream closes within this statement, so the marker is written out before the
    // caller starts waiting.
    std::ofstream(gate + ".held") << "held\n";
    return gate;
  }
  return std::nullopt;
}

}  // namespace

void test_kill_point(std::string_view point) {
  for (std::string_view s : stop_entries()) {
    if (!s.starts_with("kill:")) continue;
    s.remove_prefix(5);
    unsigned long wanted = 1;
    if (auto colon = s.find(':'); colon != std::string_view::npos) {
      // Copied because strtoul needs a terminator, and the view may be followed by the next entry.
      wanted = std::strtoul(std::string(s.substr(colon + 1)).c_str(), nullptr, 10);
      s = s.substr(0, colon);
    }
    if (s != point) continue;
    static std::mutex mutex;
    static std::map<std::string, unsigned long, std::less<>> hits;
    std::lock_guard lock(mutex);
    // With "kill:p:3" the first two hits only count and the third raises.
    if (++hits[std::string(point)] == wanted) ::raise(SIGKILL);
  }
}

asio::awaitable<void> test_hold_point(std::string_view point) {
  const auto gate = hold_gate(point);
  if (!gate) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!std::filesystem::exists(*gate)) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void test_hold_point_blocking(std::string_view point) {
  const auto gate = hold_gate(point);
  if (!gate) return;
  while (!std::filesystem::exists(*gate)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
#endif

}  // namespace zuvo
