// Pending clip and pairing dispatches: the listener registers one under a
// fresh request id and waits; the interface's completion command takes it
// by that id and hands over the outcome. Taking removes the entry, so each
// is completed at most once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zuvo::desktop {

struct ClipAccepted {};
struct ClipLocked {};
struct ClipOther {
  std::string text;
};
using ClipDispatchOutcome = std::variant<ClipAccepted, ClipLocked, ClipOther>;
ClipDispatchOutcome clip_outcome_from(std::string_view text);

struct PairingAccepted {
  std::string token;
};
struct PairingRejected {};
struct PairingOther {
  std::string text;
};
using PairingDispatchOutcome = std::variant<PairingAccepted, PairingRejected, PairingOther>;
// "accepted" needs a token that is present and not empty; a token not
// carried into Accepted is dropped.
PairingDispatchOutcome pairing_outcome_from(std::string_view text, std::optional<std::string> token);

// One value, sent once; the waiting side sees it, or the channel closed.
template <typename T>
class OneShot {
 public:
  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_ || closed_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The value, or none when the time ran out or the channel was closed.
  std::optional<T> wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value() || closed_; });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

template <typename T>
class DispatchRegistry {
 public:
  using Channel = std::shared_ptr<OneShot<T>>;
  // A fresh entry; none when the id is taken or the registry is closed.
  Channel register_pending(const std::string& request_id) {
    auto channel = std::make_shared<OneShot<T>>();
    std::lock_guard lock(mutex_);
    if (closed_ || !entries_.try_emplace(request_id, channel).second) return nullptr;
    return channel;
  }
  // Removes the entry and answers its channel; the lock is released before
  // the caller sends.
  Channel take_pending(std::string_view request_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(request_id);
    if (it == entries_.end()) return nullptr;
    Channel c = std::move(it->second);
    entries_.erase(it);
    return c;
  }
  // Closes and removes every entry and takes no new one until reopened
  // (the listener stops, then starts again).
  void close_all() {
    std::map<std::string, Channel, std::less<>> taken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      taken.swap(entries_);
    }
    for (auto& [id, c] : taken) c->close();
  }
  void reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }

 private:
  bool closed_ = false;
  std::mutex mutex_;
  std::map<std::string, Channel, std::less<>> entries_;
};

class ClipDispatchRegistry : public DispatchRegistry<ClipDispatchOutcome> {};
class PairingDispatchRegistry : public DispatchRegistry<PairingDispatchOutcome> {};

// What a registered dispatch came to: its outcome, or none when it timed
// out (its entry then removed) or the channel closed.
template <typename T>
std::optional<T> await_dispatch(DispatchRegistry<T>& registry, const std::string& request_id,
                                const typename DispatchRegistry<T>::Channel& channel,
                                std::chrono::milliseconds timeout) {
  if (auto v = channel->wait_for(timeout)) return v;
  // Out of time: remove the entry, unless a completion took it just now and
  // is about to send.
  if (registry.take_pending(request_id)) return std::nullopt;
  return channel->wait_for(std::chrono::seconds(5));
}

}  // namespace zuvo::desktop
