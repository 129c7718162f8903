// The one record where the awareness listener, its reader thread and the
// statistics command meet. Every list is bounded at 256 entries and drops
// its oldest entry before a new one is appended when full.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/secure.h"

namespace zuvo::sync {

inline constexpr size_t kAwarenessQueueLimit = 256;

using RoomId16 = std::array<uint8_t, 16>;
using Nonce24Bytes = std::array<uint8_t, 24>;

struct AwarenessStats {
  uint64_t batches_posted = 0, frames_posted = 0, last_batch_len = 0, generation = 0, rooms = 0, received = 0,
           presence_routed = 0, rx_no_room = 0, rx_self_echo = 0, rx_no_session = 0, rx_no_open_note = 0;
  bool keypair_group = false;
  uint64_t rx_out_room_missed = 0, rx_open_failed = 0, window_ms = 0;
};
// The 15 keys in their order.
nlohmann::ordered_json awareness_stats_json(const AwarenessStats& s);

struct RouteCounts {
  uint64_t no_room = 0, no_open_note = 0, self_echo = 0, no_session = 0, open_failed = 0;
};

class AwarenessShared {
 public:
  // Listener side.
  std::vector<Bytes> take_inbox();
  void queue_frame(const RoomId16& room, Bytes frame);
  std::vector<std::pair<RoomId16, Bytes>> take_outbox();
  void set_rooms(std::vector<RoomId16> rooms);
  void set_keypair_group(bool group);
  uint64_t generation();
  std::optional<RoomId16> last_out_room();
  std::optional<std::string> label();
  void set_label(std::optional<std::string> label);
  void clear_sent_nonces();
  void add_route_counts(const RouteCounts& counts, uint64_t out_room_missed, uint64_t presence_routed);
  void record_batch_posted(uint64_t frames, uint64_t body_len, uint64_t now_ms);
  // Reader side.
  std::string rooms_query();
  void add_generation();
  // Counts the frame; an echo of a nonce this device sent is dropped.
  void receive_frame(Bytes frame);

  AwarenessStats stats();

 private:
  std::mutex mutex_;
  std::optional<uint64_t> first_post_, last_post_;
  std::vector<Bytes> inbox_;
  std::vector<std::pair<RoomId16, Bytes>> outbox_;
  std::vector<RoomId16> rooms_;
  std::vector<Nonce24Bytes> sent_nonces_;
  std::optional<std::string> label_;
  uint64_t generation_ = 0;
  AwarenessStats counters_;
  bool keypair_group_ = false;
  std::optional<RoomId16> last_out_room_;
};

}  // namespace zuvo::sync
