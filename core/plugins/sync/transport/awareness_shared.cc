// Accessors of the shared awareness record, each under its one mutex.
#include "core/plugins/sync/transport/awareness_shared.h"

#include <algorithm>
#include <cstring>

#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// Holds what the reader thread and the awareness task exchange: received frames, frames to send,
// the room list and the counters. The reader adds frames and generations, while the task empties
// the queues by swapping them out under the lock and works on them after releasing it. Queueing a
// frame also remembers its nonce, and receive_frame uses that to drop the device's own frames when
// the server sends them back. The queues and the nonce list are bounded and lose their oldest
// entry when full.
template <typename T>
void push_bounded(std::vector<T>& list, T value) {
  if (list.size() >= kAwarenessQueueLimit) list.erase(list.begin());
  list.push_back(std::move(value));
}

}  // namespace

nlohmann::ordered_json awareness_stats_json(const AwarenessStats& s) {
  nlohmann::ordered_json j;
  j["batchesPosted"] = s.batches_posted;
  j["framesPosted"] = s.frames_posted;
  j["lastBatchLen"] = s.last_batch_len;
  j["generation"] = s.generation;
  j["rooms"] = s.rooms;
  j["received"] = s.received;
  j["presenceRouted"] = s.presence_routed;
  j["rxNoRoom"] = s.rx_no_room;
  j["rxSelfEcho"] = s.rx_self_echo;
  j["rxNoSession"] = s.rx_no_session;
  j["rxNoOpenNote"] = s.rx_no_open_note;
  j["keypairGroup"] = s.keypair_group;
  j["rxOutRoomMissed"] = s.rx_out_room_missed;
  j["rxOpenFailed"] = s.rx_open_failed;
  j["windowMs"] = s.window_ms;
  return j;
}

std::vector<Bytes> AwarenessShared::take_inbox() {
  std::lock_guard lock(mutex_);
  return std::exchange(inbox_, {});
}

void AwarenessShared::queue_frame(const RoomId16& room, Bytes frame) {
  std::lock_guard lock(mutex_);
  // Bytes 0 to 15 are the room id and 16 to 39 the nonce, so a frame needs 16 + 24 = 40 bytes to
  // have one.
  if (frame.size() >= 40) {
    Nonce24Bytes n;
    std::memcpy(n.data(), frame.data() + 16, 24);
    // The nonce is stored under the same lock that publishes the frame, so it is known before the
    // frame can be posted and echoed.
    push_bounded(sent_nonces_, n);
  }
  push_bounded(outbox_, std::pair{room, std::move(frame)});
  last_out_room_ = room;
}

std::vector<std::pair<RoomId16, Bytes>> AwarenessShared::take_outbox() {
  std::lock_guard lock(mutex_);
  return std::exchange(outbox_, {});
}

void AwarenessShared::set_rooms(std::vector<RoomId16> rooms) {
  std::lock_guard lock(mutex_);
  rooms_ = std::move(rooms);
}

void AwarenessShared::set_keypair_group(bool group) {
  std::lock_guard lock(mutex_);
  keypair_group_ = group;
}

uint64_t AwarenessShared::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<RoomId16> AwarenessShared::last_out_room() {
  std::lock_guard lock(mutex_);
  return last_out_room_;
}

std::optional<std::string> AwarenessShared::label() {
  std::lock_guard lock(mutex_);
  return label_;
}

void AwarenessShared::set_label(std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  label_ = std::move(label);
}

void AwarenessShared::clear_sent_nonces() {
  std::lock_guard lock(mutex_);
  sent_nonces_.clear();
}

// Adds to the running totals, so callers pass only the counts of the current batch; passing totals
// would count frames twice.
void AwarenessShared::add_route_counts(const RouteCounts& c, uint64_t out_room_missed, uint64_t presence_routed) {
  std::lock_guard lock(mutex_);
  counters_.rx_no_room += c.no_room;
  counters_.rx_no_open_note += c.no_open_note;
  counters_.rx_self_echo += c.self_echo;
  counters_.rx_no_session += c.no_session;
  counters_.rx_open_failed += c.open_failed;
  counters_.rx_out_room_missed += out_room_missed;
  counters_.presence_routed += presence_routed;
}

void AwarenessShared::record_batch_posted(uint64_t frames, uint64_t body_len, uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  counters_.batches_posted += 1;
  counters_.frames_posted += frames;
  counters_.last_batch_len = body_len;
  // Set by the first post only; stats() measures the window from here to the latest post.
  if (!first_post_) first_post_ = now_ms;
  last_post_ = now_ms;
}

// Joins the rooms as hex with commas; no rooms give an empty string, for which the reader leaves
// out the query.
std::string AwarenessShared::rooms_query() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& r : rooms_) {
    if (!out.empty()) out.push_back(',');
    out += hex_lower(r);
  }
  return out;
}

void AwarenessShared::add_generation() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

void AwarenessShared::receive_frame(Bytes frame) {
  std::lock_guard lock(mutex_);
  // Counted before the echo test, so received includes the frames dropped below.
  counters_.received += 1;
  if (frame.size() >= 40) {
    // An echo whose nonce has already been pushed out of the bounded list passes here and is left
    // to the actor check during routing.
    for (const auto& n : sent_nonces_) {
      if (std::memcmp(n.data(), frame.data() + 16, 24) == 0) {
        counters_.rx_self_echo += 1;
        return;
      }
    }
  }
  push_bounded(inbox_, std::move(frame));
}

AwarenessStats AwarenessShared::stats() {
  std::lock_guard lock(mutex_);
  // The counters are copied and the values kept elsewhere are filled in under one lock, so the
  // snapshot belongs to a single moment.
  AwarenessStats s = counters_;
  s.generation = generation_;
  s.rooms = rooms_.size();
  s.keypair_group = keypair_group_;
  // Posts at 5000 and 8000 give 3000; a single post, or a clock that moved back, gives 0.
  s.window_ms = first_post_ && last_post_ && *last_post_ > *first_post_ ? *last_post_ - *first_post_ : 0;
  return s;
}

}  // namespace zuvo::sync
