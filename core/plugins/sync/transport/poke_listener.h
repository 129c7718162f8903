// The poke listener: one task ticking once a second that keeps the event
// stream GET "/sync/poke" open on a reader thread ("zuvo-sse") for the active
// vault's identity. Every new connection and every line starting with
// "data" adds one to the PokeCounter, which the sync loop watches.
//
// A 401 is final for that identity: no thread starts again until the
// resolved identity changes or goes away.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "core/plugins/sync/transport/listener.h"

namespace zuvo::sync {

struct PokeCounter {
  std::atomic<uint64_t> value{0};
};

// What the listener tasks ask of the host each tick.
class ListenerHost {
 public:
  virtual ~ListenerHost() = default;
  virtual bool vault_active() = 0;
  // The shared sync signal's stop flag; no signal reads as clear.
  virtual bool stop_requested() { return false; }
  virtual asio::awaitable<std::optional<ListenerIdentity>> resolve_identity() = 0;
  virtual std::shared_ptr<PokeCounter> poke_counter() = 0;
};

ListenerThreadHandle start_poke_thread(const ListenerIdentity& identity, const WantedConnection& wanted,
                                       std::shared_ptr<PokeCounter> counter);
// The reader thread's body; returns when stopped or refused with 401.
void poke_connection(ListenerIdentity identity, std::shared_ptr<ListenerCells> cells,
                     std::shared_ptr<PokeCounter> counter);

class PokeListener {
 public:
  explicit PokeListener(ListenerHost& host) : host_(host) {}
  ~PokeListener();
  PokeListener(const PokeListener&) = delete;
  PokeListener& operator=(const PokeListener&) = delete;
  // Steps of one tick, after the wait.
  asio::awaitable<void> tick();
  bool thread_running() const { return thread_.has_value(); }
  bool identity_refused() const { return refused_.has_value(); }

 private:
  ListenerHost& host_;
  int refresh_countdown_ = 0;
  std::optional<ListenerIdentity> identity_;
  std::optional<ListenerThreadHandle> thread_;
  std::optional<uint64_t> refused_;
};

// Ticks once a second until `stop` (when given) is set.
asio::awaitable<void> poke_listener(std::shared_ptr<ListenerHost> host,
                                    std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace zuvo::sync
