// The poke listener task and its reader thread.
#include "core/plugins/sync/transport/poke_listener.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>


namespace zuvo::sync {

// The lambda copies identity and counter, so the reader thread keeps its own values when tick
// later replaces identity_.
ListenerThreadHandle start_poke_thread(const ListenerIdentity& identity, const WantedConnection& wanted,
                                       std::shared_ptr<PokeCounter> counter) {
  return start_listener_thread("zuvo-sse", wanted, [identity, counter](std::shared_ptr<ListenerCells> cells) {
    poke_connection(identity, std::move(cells), counter);
  });
}

void poke_connection(ListenerIdentity identity, std::shared_ptr<ListenerCells> cells,
                     std::shared_ptr<PokeCounter> counter) {
  // Each connection bumps the counter once, so a reconnect catches up on
  // pokes missed meanwhile.
  hold_event_stream(identity, *cells,
                    {[] { return std::string("/sync/poke"); }, [&] { counter->value.fetch_add(1); },
                     [&](const std::string& line) {
                       // Counts lines, not events: "data: 7" adds one, "event: x" adds nothing,
                       // and an event with two data lines adds two.
                       if (line.size() >= 4 && line.compare(0, 4, "data") == 0) counter->value.fetch_add(1);
                     }});
}

PokeListener::~PokeListener() {
  if (thread_) stop_listener_thread(std::move(*thread_));
}

asio::awaitable<void> PokeListener::tick() {
  const bool active = host_.vault_active();
  const bool stop = host_.stop_requested();
  // Resolves on the first tick and every fifth one after it: the countdown is set to 5 and drops
  // to 4 in the same tick. An inactive vault clears identity_ here.
  if (refresh_countdown_ == 0) {
    // (GCC 12 miscompiles co_await inside a conditional expression.)
    std::optional<ListenerIdentity> resolved;
    if (active) resolved = co_await host_.resolve_identity();
    identity_ = std::move(resolved);
    refresh_countdown_ = 5;
  }
  --refresh_countdown_;
  if (thread_ && thread_->cells->refused) {
    // The fingerprint is read before the handle is moved away. It blocks a restart further down,
    // or is dropped at once if this tick already resolved another identity.
    refused_ = thread_->wanted.identity_fingerprint;
    stop_listener_thread(std::move(*thread_));
    thread_.reset();
  }
  if (refused_ && (!identity_ || identity_fingerprint(*identity_) != *refused_)) refused_.reset();
  std::optional<WantedConnection> wanted;
  if (active && !stop && !refused_ && identity_) wanted = wanted_connection(*identity_, 0);
  if (!thread_) {
    if (wanted)
      if (auto counter = host_.poke_counter()) thread_ = start_poke_thread(*identity_, *wanted, std::move(counter));
  } else if (!wanted || !(*wanted == thread_->wanted)) {
    stop_listener_thread(std::move(*thread_));
    thread_.reset();
  }
}

asio::awaitable<void> poke_listener(std::shared_ptr<ListenerHost> host, std::shared_ptr<std::atomic<bool>> stop) {
  PokeListener listener(*host);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (!stop || !*stop) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Counts from the last deadline, not from now, so ticks don't drift; after a slow tick the
    // overdue ones run back to back.
    next += std::chrono::seconds(1);
    if (stop && *stop) break;
    co_await listener.tick();
  }
}

}  // namespace zuvo::sync
