// The awareness channel: routing received frames to live sessions, sealing
// what sessions send, the POST body and data lines, and two listeners (two
// devices of one account) exchanging presence through zuvo_test_server.
#include <gtest/gtest.h>

#include <map>

#include "core/plugins/sync/transport/awareness_listener.h"
#include "core/plugins/sync/transport/listener.h"
#include "core/support/test_support.h"
#include "core/synctransport/sync_server_peer.h"

namespace zuvo::sync {
namespace {

using namespace sync_test;
using namespace std::chrono_literals;

// Repeating one byte keeps ids easy to recognise in text: note(1) prints as
// 01010101-0101-0101-0101-010101010101.
NoteId16 note(uint8_t b) {
  NoteId16 n;
  n.fill(b);
  return n;
}
ActorId16 actor(uint8_t b) {
  ActorId16 a;
  a.fill(b);
  return a;
}

// Live sessions filled by the test.
struct FakeSessions final : LiveSessionRegistry {
  // State of one open note. The take functions empty change and presence as they hand them out,
  // while applied gathers the remote changes that came in.
  struct Session {
    ActorId16 actor{};
    std::optional<Bytes> change;
    std::optional<PendingPresence> presence;
    bool reannounce = false;
    std::vector<Bytes> applied;
    // The answer that apply_remote_change gives for this session. Setting it to false plays a
    // change that leaves the document as it was, which routing reports as NoSession.
    bool changes_document = true;
  };
  // Returns a copy, so the caller can walk it without holding the lock. A note may be gone by the
  // time of a later call, which is why the other functions look it up again and cope with its
  // absence.
  std::vector<NoteId16> open_notes() override {
    std::lock_guard l(mu);
    std::vector<NoteId16> out;
    for (auto& [k, v] : sessions) out.push_back(k);
    return out;
  }
  std::optional<std::pair<Bytes, ActorId16>> take_pending_change(const NoteId16& n) override {
    std::lock_guard l(mu);
    auto it = sessions.find(n);
    if (it == sessions.end() || !it->second.change) return std::nullopt;
    auto c = std::move(*it->second.change);
    // Moving out of an optional's value leaves the optional engaged. Without this reset the next
    // call would hand out the moved-from bytes as a new change.
    it->second.change.reset();
    return std::pair{std::move(c), it->second.actor};
  }
  std::optional<TakenPresence> take_pending_presence(const NoteId16& n) override {
    std::lock_guard l(mu);
    auto it = sessions.find(n);
    if (it == sessions.end()) return std::nullopt;
    auto& s = it->second;
    if (!s.presence && !s.reannounce) return std::nullopt;
    // A re-announce with nothing pending still produces a result, with a default presence and the
    // flag set; that is what becomes a bare join frame. Presence and flag are cleared together, so
    // one call answers both.
    TakenPresence t{s.presence.value_or(PendingPresence{}), s.actor, s.reannounce};
    s.presence.reset();
    s.reannounce = false;
    return t;
  }
  std::optional<ActorId16> session_actor_id(const NoteId16& n) override {
    std::lock_guard l(mu);
    auto it = sessions.find(n);
    if (it == sessions.end()) return std::nullopt;
    return it->second.actor;
  }
  // Marks the sessions open at this moment; one added later starts unmarked.
  void mark_sessions_reannounce() override {
    std::lock_guard l(mu);
    for (auto& [k, v] : sessions) v.reannounce = true;
  }
  bool apply_remote_change(const NoteId16& n, ByteView change) override {
    std::lock_guard l(mu);
    auto it = sessions.find(n);
    if (it == sessions.end()) return false;
    // The bytes are recorded whatever the answer will be, so a test can tell a change that had no
    // effect from one that was never delivered.
    it->second.applied.emplace_back(change.begin(), change.end());
    return it->second.changes_document;
  }
  // Guards sessions. It is not recursive, so these functions must not call one another, and a test
  // that locks it has to let go before running a tick.
  std::mutex mu;
  // Indexing with a new id opens that note with a default session. Iteration runs in id order, so
  // open_notes lists note(1) before note(2).
  std::map<NoteId16, Session> sessions;
};

// Varying the first key byte is enough to make tier_of(1) and tier_of(2) different tiers, while
// the same byte gives the two devices of the listener test a matching key.
KeyTier tier_of(uint8_t b, AwarenessKeySource source = AwarenessKeySource::OwnerHeld) {
  KeyTier t;
  t.source = source;
  t.key.span()[0] = b;
  return t;
}

// The room comes from room_note and not from the record's own note, so a test can seal a record
// whose note disagrees with its room. The room depends on the tier and the note; the vault and
// epoch enter only at sealing. The result is dereferenced unchecked, so sealing must succeed.
Bytes sealed_for(const KeyTier& tier, const AwarenessAadContext& ctx, const NoteId16& room_note, PresenceFrame r) {
  const RoomId16 room = awareness_room_id_for(tier.source, tier.key.span(), Id16View(room_note));
  const Key32 key = awareness_frame_key(tier.source, tier.key.span());
  return *seal_awareness_frame(key.span(), room, Id16View(ctx.vault_id), ctx.group_key_epoch, r);
}

// Without change bytes the record routes as presence; a test turns it into a change by filling
// r.change.
PresenceFrame record(const NoteId16& n, const ActorId16& a) {
  PresenceFrame r;
  r.note_id = n;
  r.actor_id = a;
  r.frame_type = PresenceFrameType::Presence;
  return r;
}

TEST(SyncAwarenessRouting, Outcomes) {
  const KeyTier tier = tier_of(1);
  const AwarenessAadContext ctx{{}, 4};
  FakeSessions reg;
  // A frame starts with its 16-byte room id. Ten bytes cannot hold one, so opening fails; sixteen
  // bytes name a room, but no note is open to match it. Once notes are open, an unmatched room is
  // reported as NoRoom instead, as the other tier's frame below shows.
  EXPECT_EQ(route_awareness_frame(tier, ctx, reg, Bytes(10)).kind, RouteKind::OpenFailed);
  EXPECT_EQ(route_awareness_frame(tier, ctx, reg, Bytes(16)).kind, RouteKind::NoOpenNote);
  reg.sessions[note(1)].actor = actor(0xA1);
  reg.sessions[note(2)].actor = actor(0xA2);
  // A frame for the second note's room goes to it.
  auto presence = route_awareness_frame(tier, ctx, reg, sealed_for(tier, ctx, note(2), record(note(2), actor(0xB0))));
  ASSERT_EQ(presence.kind, RouteKind::Presence);
  EXPECT_EQ(presence.record.actor_id, actor(0xB0));
  // Authentic, but the sealed note is not the room's note.
  EXPECT_EQ(route_awareness_frame(tier, ctx, reg, sealed_for(tier, ctx, note(2), record(note(1), actor(0xB0)))).kind,
            RouteKind::OpenFailed);
  // Own actor, and the all-zero actor, are echoes.
  EXPECT_EQ(route_awareness_frame(tier, ctx, reg, sealed_for(tier, ctx, note(1), record(note(1), actor(0xA1)))).kind,
            RouteKind::SelfEcho);
  EXPECT_EQ(route_awareness_frame(tier, ctx, reg, sealed_for(tier, ctx, note(1), record(note(1), actor(0)))).kind,
            RouteKind::SelfEcho);
  // Another tier, another epoch, another room: not ours.
  EXPECT_EQ(route_awareness_frame(tier, ctx, reg, sealed_for(tier_of(2), ctx, note(1), record(note(1), actor(3)))).kind,
            RouteKind::NoRoom);
  // The epoch is no part of the room id, so this frame still finds its note and then fails to
  // open. A different tier changes the room itself and so gives NoRoom.
  AwarenessAadContext no_epoch{{}, std::nullopt};
  EXPECT_EQ(route_awareness_frame(tier, ctx, reg, sealed_for(tier, no_epoch, note(1), record(note(1), actor(3)))).kind,
            RouteKind::OpenFailed);
  // Change bytes merge, or count as NoSession when they change nothing.
  auto change = record(note(1), actor(3));
  // Actor 3 is not the session's own actor, so the frame gets past the echo check and its bytes
  // reach the session.
  change.change = Bytes{1, 2, 3};
  auto merged = route_awareness_frame(tier, ctx, reg, sealed_for(tier, ctx, note(1), change));
  EXPECT_EQ(merged.kind, RouteKind::Merged);
  EXPECT_EQ(note_id_text(merged.note), "01010101-0101-0101-0101-010101010101");
  reg.sessions[note(1)].changes_document = false;
  EXPECT_EQ(route_awareness_frame(tier, ctx, reg, sealed_for(tier, ctx, note(1), change)).kind, RouteKind::NoSession);
  // Both frames were handed to the session. The second outcome came from its answer, not from
  // skipping the call.
  EXPECT_EQ(reg.sessions[note(1)].applied.size(), 2u);
}

TEST(SyncAwarenessRouting, BatchCountsOutRoomMisses) {
  const KeyTier tier = tier_of(1);
  const AwarenessAadContext ctx{};
  FakeSessions reg;
  RoomId16 out_room;
  out_room.fill(0xEE);
  Bytes to_out_room(out_room.begin(), out_room.end());
  // The first frame is exactly the out-room id, the second names some other room and the third is
  // too short for a room id. The first counts twice, under no_open_note and again under
  // out_room_missed, so the counters are not to be added up.
  auto r = route_awareness_batch(tier, ctx, reg, {to_out_room, Bytes(20, 1), Bytes(3)}, out_room);
  EXPECT_EQ(r.counts.no_open_note, 2u);
  EXPECT_EQ(r.counts.open_failed, 1u);
  EXPECT_EQ(r.out_room_missed, 1u);
}

TEST(SyncAwarenessCollect, ChangesThenJoinOnce) {
  const KeyTier tier = tier_of(1);
  const AwarenessAadContext ctx{};
  FakeSessions reg;
  auto& s = reg.sessions[note(1)];
  s.actor = actor(9);
  s.change = Bytes{7, 7};
  // Cursor 5, with a selection from anchor 1 to head 4.
  s.presence = PendingPresence{5, std::pair<uint32_t, uint32_t>{1, 4}};
  // Collecting changes takes the pending change and leaves the presence, which the next collector
  // then finds untouched.
  auto changes = collect_change_frames(tier, ctx, reg);
  ASSERT_EQ(changes.size(), 1u);
  auto presences = collect_presence_frames(tier, ctx, reg, std::string("Ann"));
  ASSERT_EQ(presences.size(), 1u);
  const Key32 key = awareness_frame_key(tier.source, tier.key.span());
  auto opened = open_awareness_frame(key.span(), presences[0].room, ctx, presences[0].frame);
  ASSERT_TRUE(opened);
  // The dump is compared as text, so the order of its keys matters too. The label comes from the
  // argument of the collector, not from the session.
  EXPECT_EQ(presence_event_json(*opened).dump(),
            R"({"noteId":"01010101-0101-0101-0101-010101010101","actorId":"09090909090909090909090909090909",)"
            R"("label":"Ann","cursor":5,"selection":{"anchor":1,"head":4},"frameType":"presence"})");
  // Re-announce without a pending presence: one bare join, then nothing.
  reg.mark_sessions_reannounce();
  auto join = collect_presence_frames(tier, ctx, reg, std::nullopt);
  ASSERT_EQ(join.size(), 1u);
  auto j = open_awareness_frame(key.span(), join[0].room, ctx, join[0].frame);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->frame_type, PresenceFrameType::Join);
  EXPECT_FALSE(j->cursor);
  EXPECT_TRUE(collect_presence_frames(tier, ctx, reg, std::nullopt).empty());
  // Rooms are sorted; the hash notices a change of the set.
  reg.sessions[note(2)];
  auto rooms = awareness_rooms(tier, reg);
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_LT(rooms[0], rooms[1]);
  EXPECT_NE(room_set_hash(rooms), room_set_hash({rooms[0]}));
}

// Framed as a change chunk of `size` bytes; on the way out only the
// framing is read.
Bytes chunk_of(size_t size, uint8_t fill) {
  Bytes c = {0x85, 0x6f, 0x4a, 0x83, 0, 0, 0, 0, 0x01};
  // Writes the length seven bits at a time, lowest first, with the top bit set while more follow.
  // For 1 MiB, 1048576, the first two groups are 0 and the third is 64, giving 80 80 40. The test
  // for the end comes after the push, so a size of 0 still writes one byte.
  for (size_t n = size;;) {
    const uint8_t b = n & 0x7f;
    n >>= 7;
    c.push_back(n ? uint8_t(b | 0x80) : b);
    if (!n) break;
  }
  // Grows the vector by size on top of what is already there, so the header and the length stay in
  // front of the body.
  c.resize(c.size() + size, fill);
  return c;
}

// Every change frame reaches a receiver on one event line: a large paste is
// one frame, and changes that gathered past one line go out as several
// frames of whole chunks, in order.
TEST(SyncAwarenessCollect, EveryChangeFrameFitsOneEventLine) {
  const KeyTier tier = tier_of(1);
  const AwarenessAadContext ctx{};
  FakeSessions reg;
  reg.sessions[note(1)].actor = actor(9);
  const Key32 key = awareness_frame_key(tier.source, tier.key.span());
  struct Case {
    const char* name;
    std::vector<size_t> chunks;
    size_t frames;
  };
  // The second case is 24 MiB of pending bytes. Chunks are not cut, so two frames mean that one
  // carries two chunks, about 16 MiB, and the other carries one.
  for (const Case& c : {Case{"a paste of a MiB", {1u << 20}, 1}, Case{"three 8 MiB changes", {8u << 20, 8u << 20, 8u << 20}, 2}}) {
    Bytes pending;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // Each chunk has its own fill letter, so chunks that were swapped, lost or repeated would
      // show when the pieces are compared with the original.
      Bytes one = chunk_of(c.chunks[i], uint8_t('a' + i));
      pending.insert(pending.end(), one.begin(), one.end());
    }
    reg.sessions[note(1)].change = pending;
    auto frames = collect_change_frames(tier, ctx, reg);
    EXPECT_EQ(frames.size(), c.frames) << c.name;
    Bytes back;
    for (const auto& f : frames) {
      EXPECT_TRUE(fits_event_line(f.frame.size())) << c.name;
      auto opened = open_awareness_frame(key.span(), f.room, ctx, f.frame);
      ASSERT_TRUE(opened && opened->change) << c.name;
      // Joining the opened changes in frame order must give back the pending bytes exactly.
      back.insert(back.end(), opened->change->begin(), opened->change->end());
    }
    EXPECT_TRUE(back == pending) << c.name;
  }
}

TEST(SyncAwarenessWire, BodyAndDataLines) {
  RoomId16 room;
  room.fill(0xAB);
  EXPECT_EQ(build_awareness_body({{room, Bytes{'h', 'i'}}}),
            R"({"frames":[{"room_id_hex":"abababababababababababababababab","frame_b64":"aGk="}]})");
  // The space after the colon is optional, and a line may end in CRLF or LF. The room id is not
  // needed to get the frame: "x" is no valid id, and the next line has none.
  EXPECT_EQ(frame_of_data_line("data: {\"room_id_hex\":\"x\",\"frame_b64\":\"aGk=\"}\r\n"), (Bytes{'h', 'i'}));
  EXPECT_EQ(frame_of_data_line("data:{\"frame_b64\":\"aGk=\"}\n"), (Bytes{'h', 'i'}));
  // A space before the colon makes a different field name, and a line that begins with a colon is
  // an event-stream comment. The others are cut-off JSON, text that is not Base64, an object
  // without a frame, and a field other than data.
  for (std::string_view bad : {"data :{\"frame_b64\":\"aGk=\"}", ":{\"frame_b64\":\"aGk=\"}", "data: {\"frame_b64\":\"aGk=}",
                               "data: {\"frame_b64\":\"***=\"}", "data: {}", "event: frame"})
    EXPECT_FALSE(frame_of_data_line(bad)) << bad;
}

TEST(SyncAwarenessShared, StatsNoncesAndBounds) {
  AwarenessShared s;
  EXPECT_EQ(awareness_stats_json(s.stats()).dump(),
            R"({"batchesPosted":0,"framesPosted":0,"lastBatchLen":0,"generation":0,"rooms":0,"received":0,)"
            R"("presenceRouted":0,"rxNoRoom":0,"rxSelfEcho":0,"rxNoSession":0,"rxNoOpenNote":0,"keypairGroup":false,)"
            R"("rxOutRoomMissed":0,"rxOpenFailed":0,"windowMs":0})");
  Bytes mine(60, 1);
  // Queuing a frame also remembers its nonce, which is how the same frame is recognised when the
  // server sends it back.
  s.queue_frame(RoomId16{}, mine);
  s.receive_frame(mine);  // its nonce is ours: dropped as an echo
  EXPECT_TRUE(s.take_inbox().empty());
  // Sends one frame more than the inbox holds. The first byte counts 0 to 255 and wraps to 0 for
  // the last frame, so with the oldest gone the front is the frame numbered 1.
  for (int i = 0; i < 257; ++i) {
    Bytes f(41, 0xEE);
    f[0] = static_cast<uint8_t>(i);
    s.receive_frame(f);
  }
  auto inbox = s.take_inbox();
  ASSERT_EQ(inbox.size(), 256u);
  EXPECT_EQ(inbox.front()[0], 1) << "the oldest one was pushed out";
  // Arguments are the frame count, the body length and the time in milliseconds. A first batch has
  // no predecessor, so the window is 0; the second gives 1750 - 1000 = 750.
  s.record_batch_posted(2, 100, 1000);
  EXPECT_EQ(s.stats().window_ms, 0u);
  s.record_batch_posted(1, 50, 1750);
  auto st = s.stats();
  EXPECT_EQ(st.window_ms, 750u);
  // One echo and 257 frames: received counts what arrived, including frames that were dropped.
  // Posted frames add up, 2 + 1, while the batch length is that of the latest post.
  EXPECT_EQ(st.received, 258u);
  EXPECT_EQ(st.rx_self_echo, 1u);
  EXPECT_EQ(st.frames_posted, 3u);
  EXPECT_EQ(st.last_batch_len, 50u);
  s.set_rooms({RoomId16{}, RoomId16{1}});
  EXPECT_EQ(s.rooms_query(), "00000000000000000000000000000000,01000000000000000000000000000000");
}

// One device: its own shared record, sessions, clock and events.
struct Device final : AwarenessHost {
  // Both devices open the same note under different actors. With the same tier they share a room,
  // and the actor tells whose presence it is.
  Device(ListenerIdentity id, uint8_t actor_byte) : identity(std::move(id)) {
    sessions->sessions[note(1)].actor = actor(actor_byte);
  }
  bool vault_active() override { return true; }
  asio::awaitable<std::optional<ListenerIdentity>> resolve_identity() override { co_return identity; }
  std::shared_ptr<AwarenessShared> shared() override { return record; }
  std::shared_ptr<LiveSessionRegistry> live_sessions() override { return sessions; }
  std::optional<KeyTier> key_tier() override { return tier_of(1); }
  // The epoch has to agree on both devices, or neither could open the other's frames.
  asio::awaitable<std::optional<AwarenessAadContext>> aad_context() override { co_return AwarenessAadContext{{}, 2}; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard l(mu);
    events.emplace_back(std::string(event), payload);
  }
  // Time moves when the test moves it, so the pause after a 429 can be passed without waiting for
  // it.
  uint64_t now_unix_ms() override { return clock_ms; }
  // Sends through the base class and notes the outcome. The entry is added once the call has
  // finished, with 0 standing for no status.
  asio::awaitable<std::optional<uint16_t>> post_batch(ListenerIdentity id, std::string body) override {
    auto status = co_await AwarenessHost::post_batch(std::move(id), std::move(body));
    posts.push_back(status.value_or(0));
    co_return status;
  }
  std::vector<uint16_t> posts;  // the statuses of every POST, in order
  // Copies the events out under the lock, so the caller can look through them freely while more
  // arrive.
  std::vector<nlohmann::ordered_json> presence_events() {
    std::lock_guard l(mu);
    std::vector<nlohmann::ordered_json> out;
    for (auto& [e, p] : events)
      if (e == "sync://awareness") out.push_back(p);
    return out;
  }
  ListenerIdentity identity;
  std::shared_ptr<AwarenessShared> record = std::make_shared<AwarenessShared>();
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  uint64_t clock_ms = 1'000'000;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

// Polls in real time, for what depends on the server and the reader threads. The last call after
// the deadline catches a condition that came true during the final sleep, and checks at least once
// even with a limit of zero.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Counts what reached the server, to compare with the statuses the devices noted on their side.
size_t awareness_posts(SyncServerPeer& server) {
  size_t n = 0;
  for (const auto& r : server.requests())
    if (r["method"] == "POST" && r["path"] == "/sync/awareness") ++n;
  return n;
}

TEST(SyncAwarenessListener, TwoDevicesExchangePresenceAndA429PausesSending) {
  fs::path dir = make_temp_dir("awareness");
  SyncServerPeer server(dir);
  ASSERT_TRUE(server.ready()) << server.output();
  auto t = build_sync_transport(server.http_url());
  auto account = register_and_login(**t);
  ASSERT_TRUE(account);
  Device a({server.http_url(), account->token_hex}, 0xA1), b({server.http_url(), account->token_hex}, 0xB2);
  AwarenessListener la(a), lb(b);
  // Each round is one second on both device clocks, however little real time it takes. A ticks
  // before B.
  auto tick_both = [&] {
    a.clock_ms += 1000;
    b.clock_ms += 1000;
    test_support::run(la.tick());
    test_support::run(lb.tick());
  };
  tick_both();
  ASSERT_TRUE(la.reader_running() && lb.reader_running());
  // Waits for both streams at the server, then for both readers to report their connection. A
  // presence sent before B listens might not reach it.
  ASSERT_TRUE(eventually([&] { return server.control(HttpMethod::Get, "/streams")["awareness"].size() == 2; }));
  ASSERT_TRUE(eventually([&] { return a.record->generation() == 1 && b.record->generation() == 1; }));
  // A moves its cursor; two ticks later B has the presence, and A's own
  // frame came back to A and was dropped.
  {
    // The braces release the lock before the next tick, which takes the same mutex inside the
    // session functions.
    std::lock_guard l(a.sessions->mu);
    a.sessions->sessions[note(1)].presence = PendingPresence{12, std::nullopt};
  }
  auto cursor_seen = [&] {
    for (const auto& e : b.presence_events())
      if (e["cursor"] == 12) return true;
    return false;
  };
  // Ticks go on (each a second of the devices' clocks) until B has it.
  for (auto end = std::chrono::steady_clock::now() + 20s; !cursor_seen() && std::chrono::steady_clock::now() < end;) {
    tick_both();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cursor_seen()) << nlohmann::ordered_json(b.presence_events()).dump();
  // B must see A as the sole sender, and A must not see itself. Both checks also pass on an empty
  // list, so the cursor check before them is the one that proves delivery.
  for (const auto& e : b.presence_events()) EXPECT_EQ(e["actorId"], "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
  for (const auto& e : a.presence_events()) EXPECT_NE(e["actorId"], "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
  EXPECT_TRUE(eventually([&] { return a.record->stats().rx_self_echo > 0; }));
  EXPECT_GT(a.record->stats().batches_posted, 0u);

  // The server answers 429: no POST for the next 60 s of A's clock.
  server.control(HttpMethod::Post, "/faults", {{"method", "POST"}, {"path", "/sync/awareness"}, {"status", 429}});
  {
    std::lock_guard l(a.sessions->mu);
    a.sessions->sessions[note(1)].presence = PendingPresence{13, std::nullopt};
  }
  tick_both();  // queued
  tick_both();  // posted, refused
  ASSERT_FALSE(a.posts.empty());
  EXPECT_EQ(a.posts.back(), 429);
  // Posts up to and including the refused one; the pause is checked against this number.
  const size_t refused_at = a.posts.size();
  // Five rounds are 5 seconds of device time, well inside the pause. A new cursor each round makes
  // sure there is something to send. The cast is needed because braces do not allow the narrowing
  // from int.
  for (int i = 0; i < 5; ++i) {
    {
      std::lock_guard l(a.sessions->mu);
      a.sessions->sessions[note(1)].presence = PendingPresence{static_cast<uint32_t>(20 + i), std::nullopt};
    }
    tick_both();
  }
  EXPECT_EQ(a.posts.size(), refused_at) << "nothing posted during the pause";
  // With the five rounds before and the tick that follows, 66 seconds have passed since the
  // refusal, so this tick may post again. One post is expected although several presences came in
  // meanwhile.
  a.clock_ms += 60000;
  tick_both();
  EXPECT_EQ(a.posts.size(), refused_at + 1) << "the frames kept meanwhile leave together";
  // The server counts refused posts as well, so its total has to match the statuses noted by both
  // devices together.
  EXPECT_TRUE(eventually([&] { return awareness_posts(server) == a.posts.size() + b.posts.size(); }))
      << "every post reached the server";
  fs::remove_all(dir);
}

TEST(SyncAwarenessListener, ReaderStopsPromptly) {
  fs::path dir = make_temp_dir("awareness-stop");
  SyncServerPeer server(dir);
  ASSERT_TRUE(server.ready());
  auto t = build_sync_transport(server.http_url());
  auto account = register_and_login(**t);
  ASSERT_TRUE(account);
  auto shared = std::make_shared<AwarenessShared>();
  auto cells = std::make_shared<ListenerCells>();
  // The reader holds this thread until it is told to stop. It shares the cells with the handle
  // used below, and that is the way the stop reaches it.
  std::thread reader([&] { awareness_reader({server.http_url(), account->token_hex}, cells, shared); });
  // Waits for the connection, so that the time measured is that of leaving an open stream and not
  // of giving up before it opened.
  ASSERT_TRUE(eventually([&] { return shared->generation() == 1; }));
  auto start = std::chrono::steady_clock::now();
  // The handle carries no thread, since the test owns the reader and joins it itself. The limit
  // below covers both the request to stop and the end of the thread.
  stop_listener_thread(ListenerThreadHandle{std::nullopt, cells, {}});
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::sync
