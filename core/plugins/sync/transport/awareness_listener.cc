// Routing and collection of awareness frames, the reader thread and the
// listener task with its coalescing buffer.
#include "core/plugins/sync/transport/awareness_listener.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/log.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/transport/listener.h"
#include "core/task.h"
#include "crdt/document.h"
#include "protocol/base64.h"
#include "protocol/note_record_format.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

// Moves sealed awareness frames between the server's event stream and the open live sessions. The
// reader thread only turns data lines into frames in the shared record; the work on sessions runs
// in tick(), which routes the inbox first, then seals pending changes and presences into the
// outbox and posts them in batches. Sending and routing derive the same room id from key tier and
// note id, which is how a frame finds its note. AwarenessListener keeps the state that outlives a
// tick, so its ticks must run one after another.
RoomId16 room_of(const KeyTier& tier, const NoteId16& note) {
  return awareness_room_id_for(tier.source, tier.key.span(), Id16View(note));
}

// Room and key are derived from the tier for each frame. None means that sealing failed and there
// is nothing to queue.
std::optional<OutgoingFrame> seal(const KeyTier& tier, const AwarenessAadContext& ctx, const NoteId16& note,
                                  const PresenceFrame& record) {
  const RoomId16 room = room_of(tier, note);
  const Key32 key = awareness_frame_key(tier.source, tier.key.span());
  auto sealed = seal_awareness_frame(key.span(), room, Id16View(ctx.vault_id), ctx.group_key_epoch, record);
  if (!sealed) return std::nullopt;
  return OutgoingFrame{room, std::move(*sealed)};
}

constexpr std::string_view kAwarenessTarget = "zuvo_core::plugins::sync::awareness";
// Shortest time from the first buffered frame to its post. With ticks a second apart, a frame
// buffered in one tick normally goes out in the next.
constexpr uint64_t kWindowMs = 100;
constexpr uint64_t kRateLimitPauseMs = 60000;

}  // namespace

std::string note_id_text(const NoteId16& id) { return notes::note_id_text(id); }

// Absent values are written as null rather than left out, so a consumer finds the same members in
// every event.
nlohmann::ordered_json presence_event_json(const PresenceFrame& r) {
  nlohmann::ordered_json j;
  j["noteId"] = note_id_text(r.note_id);
  j["actorId"] = hex_lower(r.actor_id);
  j["label"] = r.label ? nlohmann::ordered_json(*r.label) : nullptr;
  j["cursor"] = r.cursor ? nlohmann::ordered_json(*r.cursor) : nullptr;
  if (r.selection) j["selection"] = {{"anchor", r.selection->first}, {"head", r.selection->second}};
  else j["selection"] = nullptr;
  j["frameType"] = r.frame_type == PresenceFrameType::Join ? "join" : "presence";
  return j;
}

// Finds the note by comparing the frame's first 16 bytes with the room id of each open note, then
// opens the frame and hands a change to the session or returns a presence. The kind tells the
// caller which of the other result fields is filled.
RouteOutcome route_awareness_frame(const KeyTier& tier, const AwarenessAadContext& ctx, LiveSessionRegistry& reg,
                                   ByteView frame) {
  if (frame.size() < 16) return {RouteKind::OpenFailed, {}, {}};
  const Key32 key = awareness_frame_key(tier.source, tier.key.span());
  auto notes = reg.open_notes();
  if (notes.empty()) return {RouteKind::NoOpenNote, {}, {}};
  std::optional<std::pair<NoteId16, RoomId16>> match;
  for (const auto& n : notes) {
    RoomId16 room = room_of(tier, n);
    if (std::memcmp(room.data(), frame.data(), 16) == 0) {
      match = std::pair{n, room};
      break;
    }
  }
  if (!match) return {RouteKind::NoRoom, {}, {}};
  auto record = open_awareness_frame(key.span(), match->second, ctx, frame);
  // The note id inside the sealed record must agree with the note whose room matched; otherwise a
  // frame could act on a different note than the one it was addressed to.
  if (!record || record->note_id != match->first) return {RouteKind::OpenFailed, {}, {}};
  if (record->change) {
    // apply_remote_change is also false when the change left the document as it was, so a repeated
    // change is counted as NoSession even though the session exists.
    if (reg.apply_remote_change(match->first, *record->change)) return {RouteKind::Merged, {}, match->first};
    return {RouteKind::NoSession, {}, {}};
  }
  static constexpr ActorId16 kZero{};
  // A presence with an all-zero actor id is dropped as an echo, before the session is asked for
  // its own actor.
  if (record->actor_id == kZero) return {RouteKind::SelfEcho, {}, {}};
  if (auto own = reg.session_actor_id(match->first); own && *own == record->actor_id)
    return {RouteKind::SelfEcho, {}, {}};
  return {RouteKind::Presence, std::move(*record), {}};
}

BatchResult route_awareness_batch(const KeyTier& tier, const AwarenessAadContext& ctx, LiveSessionRegistry& reg,
                                  const std::vector<Bytes>& frames, const std::optional<RoomId16>& last_out_room) {
  BatchResult out;
  for (const auto& f : frames) {
    auto r = route_awareness_frame(tier, ctx, reg, f);
    // Marks a frame for the room this device last sent to. It counts only when no open note
    // matched, which shows that the device posts to a room it can no longer route. The size test
    // must precede the memcmp, since short frames reach this line too.
    bool out_room = last_out_room && f.size() >= 16 && std::memcmp(f.data(), last_out_room->data(), 16) == 0;
    switch (r.kind) {
      case RouteKind::Merged: out.merged.push_back(note_id_text(r.note)); break;
      case RouteKind::Presence: out.presences.push_back(std::move(r.record)); break;
      case RouteKind::NoRoom:
        ++out.counts.no_room;
        if (out_room) ++out.out_room_missed;
        break;
      case RouteKind::NoOpenNote:
        ++out.counts.no_open_note;
        if (out_room) ++out.out_room_missed;
        break;
      case RouteKind::SelfEcho: ++out.counts.self_echo; break;
      case RouteKind::NoSession: ++out.counts.no_session; break;
      case RouteKind::OpenFailed: ++out.counts.open_failed; break;
    }
  }
  return out;
}

std::vector<RoomId16> awareness_rooms(const KeyTier& tier, LiveSessionRegistry& reg) {
  std::vector<RoomId16> rooms;
  for (const auto& n : reg.open_notes()) rooms.push_back(room_of(tier, n));
  // room_set_hash depends on order, so without the sort the same notes listed in another order
  // would look like a new room set.
  std::sort(rooms.begin(), rooms.end());
  return rooms;
}

// Hashes the room count and then each room with its length, numbers as eight little-endian bytes.
// Two rooms give 8 + 2 * (8 + 16) = 56 bytes of input.
uint64_t room_set_hash(const std::vector<RoomId16>& rooms) {
  Bytes data;
  auto u64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u64(rooms.size());
  for (const auto& r : rooms) {
    u64(16);
    data.insert(data.end(), r.begin(), r.end());
  }
  return siphash13(0, 0, data);
}

// A frame holding a change of a note of the largest size: its Base64 text,
// the record's other fields, the record's framing and the tag.
static_assert(fits_event_line((kNoteMaxPlaintextBytes + 65536 + 2) / 3 * 4 + 4096));

// Takes each open note's pending change and seals it as one frame if that fits an event line. A
// larger change is split between whole chunks, never inside one, and the frames keep the order of
// the chunks.
std::vector<OutgoingFrame> collect_change_frames(const KeyTier& tier, const AwarenessAadContext& ctx,
                                                 LiveSessionRegistry& reg) {
  std::vector<OutgoingFrame> out;
  for (const auto& n : reg.open_notes()) {
    auto change = reg.take_pending_change(n);
    if (!change) continue;
    // Seals a slice of the change as a complete record with actor and note, so each frame of a
    // split change can be opened and applied by itself.
    auto frame_of = [&](ByteView changes) {
      PresenceFrame r;
      r.actor_id = change->second;
      r.note_id = n;
      r.frame_type = PresenceFrameType::Presence;
      r.change = Bytes(changes.begin(), changes.end());
      return seal(tier, ctx, n, r);
    };
    const ByteView all(change->first);
    auto whole = frame_of(all);
    if (!whole) continue;
    if (fits_event_line(whole->frame.size())) {
      out.push_back(std::move(*whole));
      continue;
    }
    // Past any note's size: the note's sync carries it instead.
    auto not_sent = [] {
      log_event(LogLevel::Warn, kAwarenessTarget,
                {{"message", "a live change too large for one frame is left to the note's sync"},
                 {"stage", "awareness_send"},
                 {"event", "live_change_not_sent"}});
    };
    // Changes that gathered past one line go in runs of whole chunks, in
    // order, each run a frame a receiver can read.
    size_t start = 0, end = 0;
    std::optional<OutgoingFrame> run;
    auto flush = [&] {
      if (run) out.push_back(std::move(*run));
      run.reset();
      start = end;
    };
    const std::vector<size_t> chunks = crdt::chunk_lengths(all);
    if (chunks.empty()) not_sent();
    // Grows the run until one more chunk would not fit. Take chunks of 10, 20 and 30 units with
    // room for 40: the run grows to 10, then 30; 60 is too long, so the first 30 are flushed and
    // the last chunk starts a run of its own. The result is two frames, covering 0 to 30 and 30 to
    // 60.
    for (size_t len : chunks) {
      auto longer = frame_of(all.subspan(start, end + len - start));
      if (longer && fits_event_line(longer->frame.size())) {
        run = std::move(longer);
        end += len;
        continue;
      }
      flush();
      // The flush moved start up to end, so this slice is exactly the chunk that did not fit.
      auto alone = frame_of(all.subspan(start, len));
      end += len;
      if (alone && fits_event_line(alone->frame.size())) {
        run = std::move(alone);
      } else {
        not_sent();
        // Skips the oversized chunk, so the next run starts behind it and does not include its
        // bytes.
        start = end;
      }
    }
    flush();
  }
  return out;
}

// Seals one frame per note with a pending presence. A re-announce goes out as Join, and change
// stays unset, which is what makes the receiver's router treat the record as a presence.
std::vector<OutgoingFrame> collect_presence_frames(const KeyTier& tier, const AwarenessAadContext& ctx,
                                                   LiveSessionRegistry& reg, const std::optional<std::string>& label) {
  std::vector<OutgoingFrame> out;
  for (const auto& n : reg.open_notes()) {
    auto p = reg.take_pending_presence(n);
    if (!p) continue;
    PresenceFrame r;
    r.actor_id = p->actor;
    r.note_id = n;
    r.frame_type = p->reannounce ? PresenceFrameType::Join : PresenceFrameType::Presence;
    r.cursor = p->presence.cursor;
    r.selection = p->presence.selection;
    r.label = label;
    if (auto f = seal(tier, ctx, n, r)) out.push_back(std::move(*f));
  }
  return out;
}

// The JSON is joined by hand without escaping, which holds because hex and Base64 text contain no
// quote or backslash.
std::string build_awareness_body(const std::vector<std::pair<RoomId16, Bytes>>& batch) {
  std::string out = "{\"frames\":[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) out += ",";
    out += "{\"room_id_hex\":\"" + hex_lower(batch[i].first) + "\",\"frame_b64\":\"" + base64_encode(batch[i].second) + "\"}";
  }
  return out + "]}";
}

std::optional<Bytes> frame_of_data_line(std::string_view line) {
  if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
  line.remove_prefix(5);
  if (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  // The line feed must go before the carriage return, or the return of a CRLF ending would not be
  // the last character.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Thirteen is the length of kKey, so a shorter line cannot contain it.
  if (line.size() < 13) return std::nullopt;
  // The member is found by text search, not by parsing, so it must be written without a space
  // after the colon. From data: {"frame_b64":"AAAA"} the text AAAA is decoded to three bytes.
  static constexpr std::string_view kKey = "\"frame_b64\":\"";
  size_t at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kKey.size());
  size_t end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return base64_decode_strict(rest.substr(0, end));
}

ListenerThreadHandle start_awareness_reader(const ListenerIdentity& identity, const WantedConnection& wanted,
                                            std::shared_ptr<AwarenessShared> shared) {
  // The closure holds its own copies of identity and shared, so the thread does not depend on the
  // caller's objects.
  return start_listener_thread("zuvo-awareness", wanted, [identity, shared](std::shared_ptr<ListenerCells> cells) {
    awareness_reader(identity, std::move(cells), shared);
  });
}

void awareness_reader(ListenerIdentity identity, std::shared_ptr<ListenerCells> cells,
                      std::shared_ptr<AwarenessShared> shared) {
  hold_event_stream(identity, *cells,
                    {[&] {
                       // The path is built from the shared rooms when the stream code asks for it,
                       // so tick() must store the rooms before it starts a reader.
                       std::string rooms = shared->rooms_query();
                       return rooms.empty() ? std::string("/sync/awareness") : "/sync/awareness?rooms=" + rooms;
                     },
                     [&] { shared->add_generation(); },
                     [&](const std::string& line) {
                       if (auto frame = frame_of_data_line(line)) shared->receive_frame(std::move(*frame));
                     }});
}

uint64_t AwarenessHost::now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

asio::awaitable<std::optional<uint16_t>> AwarenessHost::post_batch(ListenerIdentity identity, std::string body) {
  // The job owns identity and body because it runs away from this coroutine's executor. A
  // transport that cannot be built, a failed request and a failed job all give none.
  auto job = [identity = std::move(identity), body = std::move(body)]() -> std::optional<uint16_t> {
    auto t = build_sync_transport(identity.endpoint_url);
    if (!t) return std::nullopt;
    auto r = (*t)->request(HttpMethod::Post, "/sync/awareness",
                           ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                           identity.bearer_token);
    if (!r) return std::nullopt;
    return r->status;
  };
  auto joined = co_await run_blocking(std::move(job));
  co_return joined ? *joined : std::nullopt;
}

AwarenessListener::~AwarenessListener() {
  // Covers a listener destroyed while its reader still runs, as when the task loop ends.
  if (reader_) stop_listener_thread(std::move(*reader_));
}

// One pass of the channel: refresh identity, settle the reader, route what came in, collect what
// goes out, then post if the window has passed. The early returns near the end skip only the
// posting.
asio::awaitable<void> AwarenessListener::tick() {
  auto shared = host_.shared();
  const bool active = host_.vault_active();
  const bool stop = host_.stop_requested();
  if (refresh_countdown_ == 0) {
    std::optional<ListenerIdentity> id;
    std::optional<AwarenessAadContext> aad;
    if (active) {
      id = co_await host_.resolve_identity();
      aad = co_await host_.aad_context();
    }
    identity_ = std::move(id);
    aad_ = aad;
    // The countdown runs 4, 3, 2, 1, 0, so identity and context are resolved on every fifth tick
    // and may be up to four ticks old.
    refresh_countdown_ = 4;
  } else {
    --refresh_countdown_;
  }
  if (reader_ && reader_->cells->refused) {
    // Remembers which identity was refused, so the same one is not connected again on each tick; a
    // changed or missing identity lifts the block below.
    refused_ = reader_->wanted.identity_fingerprint;
    stop_listener_thread(std::move(*reader_));
    reader_.reset();
  }
  if (refused_ && (!identity_ || identity_fingerprint(*identity_) != *refused_)) refused_.reset();
  std::optional<KeyTier> tier;
  if (active) tier = host_.key_tier();
  auto sessions = host_.live_sessions();
  std::vector<RoomId16> rooms;
  if (tier && sessions) rooms = awareness_rooms(*tier, *sessions);
  const uint64_t rooms_hash = room_set_hash(rooms);
  if (shared) {
    shared->set_rooms(rooms);
    shared->set_keypair_group(tier && tier->source == AwarenessKeySource::GroupTier);
  }
  std::optional<WantedConnection> wanted;
  // The room hash is part of the request, so opening or closing a note can call for another
  // connection.
  if (active && !stop && !refused_ && identity_) wanted = wanted_connection(*identity_, rooms_hash);
  // A reader that no longer matches is only stopped here; its replacement starts in the next tick
  // through the else branch.
  if (reader_ && (!wanted || !(*wanted == reader_->wanted))) {
    stop_listener_thread(std::move(*reader_));
    reader_.reset();
    host_.emit("sync://awareness-dropped", nullptr);
  } else if (!reader_ && wanted && shared) {
    reader_ = start_awareness_reader(*identity_, *wanted, shared);
  }
  if (shared) {
    // A new generation from the reader makes the sessions announce themselves again, so their
    // presence is sent anew.
    if (uint64_t g = shared->generation(); g != last_generation_) {
      last_generation_ = g;
      if (sessions) sessions->mark_sessions_reannounce();
    }
  }
  if (shared && sessions && aad_ && tier) {
    // Incoming frames are routed before outgoing ones are collected, so remote changes reach the
    // sessions first.
    auto inbox = shared->take_inbox();
    auto batch = route_awareness_batch(*tier, *aad_, *sessions, inbox, shared->last_out_room());
    shared->add_route_counts(batch.counts, batch.out_room_missed, 0);
    for (const auto& note : batch.merged) host_.emit("sync://live-remote-merged", note);
    for (const auto& p : batch.presences) host_.emit("sync://awareness", presence_event_json(p));
    shared->add_route_counts({}, 0, batch.presences.size());
    for (auto& f : collect_change_frames(*tier, *aad_, *sessions)) shared->queue_frame(f.room, std::move(f.frame));
    for (auto& f : collect_presence_frames(*tier, *aad_, *sessions, shared->label()))
      shared->queue_frame(f.room, std::move(f.frame));
  }
  if (!shared) co_return;
  const uint64_t now = host_.now_unix_ms();
  for (auto& entry : shared->take_outbox()) {
    if (!window_start_) window_start_ = now;
    // While posting is paused the buffer keeps filling; at the limit the oldest frame gives way to
    // the newest.
    if (buffer_.size() >= kAwarenessQueueLimit) buffer_.erase(buffer_.begin());
    buffer_.push_back(std::move(entry));
  }
  // Elapsed time counts as 0 when the wall clock has moved back, which avoids unsigned underflow.
  // A window opened at 5000 is too young at 5050 and ready at 6000.
  if (now < post_not_before_ || !window_start_ || (now > *window_start_ ? now - *window_start_ : 0) < kWindowMs)
    co_return;
  window_start_.reset();
  // The batch leaves the buffer before the post, so its frames are posted at most once.
  auto batch = std::exchange(buffer_, {});
  if (batch.empty() || !identity_) co_return;
  std::string body = build_awareness_body(batch);
  const uint64_t body_len = body.size();
  auto status = co_await host_.post_batch(*identity_, std::move(body));
  // An empty status matches neither case. The pause after 429 runs from this tick's start time,
  // not from the arrival of the answer.
  if (status == 200) shared->record_batch_posted(batch.size(), body_len, now);
  else if (status == 429) post_not_before_ = now + kRateLimitPauseMs;
}

asio::awaitable<void> awareness_listener(std::shared_ptr<AwarenessHost> host, std::shared_ptr<std::atomic<bool>> stop) {
  // The listener keeps a plain reference to the host; the shared pointer in this coroutine's frame
  // keeps it alive.
  AwarenessListener listener(*host);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (!stop || !*stop) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Ticks missed while a POST was awaited are caught up one after another.
    next += std::chrono::seconds(1);
    // Looks at the flag again because it may have been set during the wait; without this one more
    // tick would run.
    if (stop && *stop) break;
    co_await listener.tick();
  }
}

}  // namespace zuvo::sync
