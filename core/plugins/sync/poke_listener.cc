// The poke listener task and its reader thread.
#include "core/plugins/sync/poke_listener.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

namespace zuvo::sync {

ListenerThreadHandle start_poke_thread(const ListenerIdentity& identity, const WantedConnection& wanted,
                                       std::shared_ptr<PokeCounter> counter) {
  // The lambda below copies the identity and shares the cells and counter, so the thread depends
  // neither on the caller's references nor on the lifetime of this handle.
  ListenerThreadHandle h;
  h.cells = std::make_shared<ListenerCells>();
  // Set before the thread is tried: tick() compares against this value, so a handle without a
  // thread still counts as started and is not retried every second.
  h.wanted = wanted;
  try {
    h.thread.emplace([identity, cells = h.cells, counter] {
      pthread_setname_np(pthread_self(), "zuvo-sse");
      poke_connection(identity, cells, counter);
    });
  } catch (const std::system_error&) {
    // No thread: nothing is received until the wanted value changes.
  }
  return h;
}

void poke_connection(ListenerIdentity identity, std::shared_ptr<ListenerCells> cells,
                     std::shared_ptr<PokeCounter> counter) {
  Backoff backoff;
  while (!cells->stop) {
    bool delivered = false;
    if (auto transport = build_sync_transport(identity.endpoint_url)) {
      auto stream = (*transport)->open_event_stream("/sync/poke", identity.bearer_token, kEventStreamReadTimeout);
      // Only this error ends the thread for good, and tick() picks up the flag. Other failures
      // fall through to the pause and another attempt.
      if (!stream && stream.error() == FetchError::Unauthenticated) {
        cells->refused = true;
        return;
      }
      if (stream) {
        if (!hold_stream_socket(*cells, std::move(stream->socket_handle))) return;
        // The connection itself counts as one poke, so the counter moves after every reconnect
        // even if no data line follows.
        counter->value.fetch_add(1);
        {
          // The inner scope destroys the line reader, which was built over the stream, before the
          // connection is reset below.
          EventLines lines(*stream);
          while (!cells->stop) {
            auto line = lines.next();
            if (!line || !*line) break;
            delivered = true;
            // Any line marks the attempt as delivered for the backoff, but only one starting with
            // "data" raises the counter; "event: x" does not.
            if ((*line)->size() >= 4 && (*line)->compare(0, 4, "data") == 0) counter->value.fetch_add(1);
          }
        }
        stream->connection.reset();
        release_stream_socket(*cells);
        if (cells->stop) return;
      }
    }
    if (!sleep_unless_stopped(backoff.next(delivered), cells->stop)) return;
  }
}

PokeListener::~PokeListener() {
  if (thread_) stop_listener_thread(std::move(*thread_));
}

asio::awaitable<void> PokeListener::tick() {
  const bool active = host_.vault_active();
  const bool stop = host_.stop_requested();
  if (refresh_countdown_ == 0) {
    // (GCC 12 miscompiles co_await inside a conditional expression.)
    std::optional<ListenerIdentity> resolved;
    if (active) resolved = co_await host_.resolve_identity();
    identity_ = std::move(resolved);
    // The decrement below runs in this same tick, so an identity resolved on tick 1 is next
    // resolved on tick 6.
    refresh_countdown_ = 5;
  }
  --refresh_countdown_;
  if (thread_ && thread_->cells->refused) {
    // Remembering the refused fingerprint keeps the same identity from reconnecting. The refusal
    // lifts once a refresh yields another identity or none.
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
    // A changed connection is only stopped here; the branch above starts its replacement on the
    // next tick.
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
    // Deadlines advance by whole seconds whatever a tick costs. If the tick due at second 10 lasts
    // 2.5 seconds, those due at 11 and 12 run at once and the one for 13 waits again.
    next += std::chrono::seconds(1);
    // Checked again because the flag may have been set during the wait.
    if (stop && *stop) break;
    co_await listener.tick();
  }
}

}  // namespace zuvo::sync
