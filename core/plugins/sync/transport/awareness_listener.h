// The awareness channel: sealed presence and live-edit frames between the
// devices and members that have the same note open. One task ticks once a
// second; a reader thread ("zuvo-awareness") holds the event stream
// GET "/sync/awareness?rooms=<hex>,<hex>" open and queues the frames of its
// data lines; the task routes them to the live sessions, seals what the
// sessions have to send and posts batches to POST "/sync/awareness":
//
//   {"frames":[{"room_id_hex":"<32 hex>","frame_b64":"<padded Base64>"},...]}
//
// The server sees room ids (keyed hashes of note ids) and sealed bytes only.
// Live sessions reach the channel through LiveSessionRegistry, which the
// live collaboration feature implements.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugins/live/registry.h"
#include "core/plugins/sync/transport/awareness_shared.h"
#include "core/plugins/sync/transport/listener.h"
#include "core/plugins/sync/transport/poke_listener.h"
#include "protocol/presence_frame.h"

namespace zuvo::sync {

using NoteId16 = std::array<uint8_t, 16>;
using ActorId16 = std::array<uint8_t, 16>;

using PendingPresence = live::PendingPresence;

// The open live sessions, by note. Each call takes the registry's lock once.
class LiveSessionRegistry {
 public:
  virtual ~LiveSessionRegistry() = default;
  virtual std::vector<NoteId16> open_notes() = 0;
  virtual std::optional<std::pair<Bytes, ActorId16>> take_pending_change(const NoteId16& note) = 0;
  struct TakenPresence {
    PendingPresence presence;
    ActorId16 actor{};
    bool reannounce = false;
  };
  // A pending presence, or a bare one when only the re-announce flag was set.
  virtual std::optional<TakenPresence> take_pending_presence(const NoteId16& note) = 0;
  virtual std::optional<ActorId16> session_actor_id(const NoteId16& note) = 0;
  virtual void mark_sessions_reannounce() = 0;
  // True when the change was applied and changed the document.
  virtual bool apply_remote_change(const NoteId16& note, ByteView change) = 0;
};

struct KeyTier {
  AwarenessKeySource source = AwarenessKeySource::OwnerHeld;
  Key32 key;
};

struct AwarenessPresenceEvent {
  PresenceFrame record;
};
// {"noteId","actorId","label","cursor","selection":{"anchor","head"},"frameType"}
nlohmann::ordered_json presence_event_json(const PresenceFrame& record);
std::string note_id_text(const NoteId16& id);  // 36-character hyphenated

enum class RouteKind { Presence, Merged, NoRoom, SelfEcho, NoSession, NoOpenNote, OpenFailed };
struct RouteOutcome {
  RouteKind kind;
  PresenceFrame record;  // Presence
  NoteId16 note{};       // Merged
};
RouteOutcome route_awareness_frame(const KeyTier& tier, const AwarenessAadContext& ctx, LiveSessionRegistry& reg,
                                   ByteView frame);

struct BatchResult {
  RouteCounts counts;
  uint64_t out_room_missed = 0;
  std::vector<std::string> merged;  // note id texts
  std::vector<PresenceFrame> presences;
};
BatchResult route_awareness_batch(const KeyTier& tier, const AwarenessAadContext& ctx, LiveSessionRegistry& reg,
                                  const std::vector<Bytes>& frames, const std::optional<RoomId16>& last_out_room);

std::vector<RoomId16> awareness_rooms(const KeyTier& tier, LiveSessionRegistry& reg);
uint64_t room_set_hash(const std::vector<RoomId16>& rooms);

struct OutgoingFrame {
  RoomId16 room;
  Bytes frame;
};
std::vector<OutgoingFrame> collect_change_frames(const KeyTier& tier, const AwarenessAadContext& ctx,
                                                 LiveSessionRegistry& reg);
std::vector<OutgoingFrame> collect_presence_frames(const KeyTier& tier, const AwarenessAadContext& ctx,
                                                   LiveSessionRegistry& reg, const std::optional<std::string>& label);

std::string build_awareness_body(const std::vector<std::pair<RoomId16, Bytes>>& batch);
// The frame of one event-stream data line, if it carries one.
std::optional<Bytes> frame_of_data_line(std::string_view line);

ListenerThreadHandle start_awareness_reader(const ListenerIdentity& identity, const WantedConnection& wanted,
                                            std::shared_ptr<AwarenessShared> shared);
void awareness_reader(ListenerIdentity identity, std::shared_ptr<ListenerCells> cells,
                      std::shared_ptr<AwarenessShared> shared);

// What the awareness task asks of the host each tick.
class AwarenessHost : public ListenerHost {
 public:
  std::shared_ptr<PokeCounter> poke_counter() override { return nullptr; }
  virtual std::shared_ptr<AwarenessShared> shared() = 0;
  virtual std::shared_ptr<LiveSessionRegistry> live_sessions() = 0;  // none until live sessions exist
  virtual std::optional<KeyTier> key_tier() = 0;
  // From the active vault's "vault.meta"; none when unreadable.
  virtual asio::awaitable<std::optional<AwarenessAadContext>> aad_context() = 0;
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual uint64_t now_unix_ms();
  // POST "/sync/awareness"; the status, or none when the transport failed.
  virtual asio::awaitable<std::optional<uint16_t>> post_batch(ListenerIdentity identity, std::string body);
};

class AwarenessListener {
 public:
  explicit AwarenessListener(AwarenessHost& host) : host_(host) {}
  ~AwarenessListener();
  AwarenessListener(const AwarenessListener&) = delete;
  AwarenessListener& operator=(const AwarenessListener&) = delete;
  asio::awaitable<void> tick();
  bool reader_running() const { return reader_.has_value(); }

 private:
  AwarenessHost& host_;
  int refresh_countdown_ = 0;
  std::optional<ListenerIdentity> identity_;
  std::optional<AwarenessAadContext> aad_;
  std::optional<ListenerThreadHandle> reader_;
  std::optional<uint64_t> refused_;
  uint64_t last_generation_ = 0;
  std::vector<std::pair<RoomId16, Bytes>> buffer_;
  std::optional<uint64_t> window_start_;
  uint64_t post_not_before_ = 0;
};

asio::awaitable<void> awareness_listener(std::shared_ptr<AwarenessHost> host,
                                         std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace zuvo::sync
