// Listener machinery: the chunked stream decoder, the identity and its
// fingerprint, the wanted connection, the back-off, and the poke listener
// against a scripted stream and against zuvo_test_server.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/log.h"

#include "core/net/tor_gate.h"
#include "core/platform.h"
#include "core/plugins/sync/transport/listener.h"
#include "core/plugins/sync/transport/poke_listener.h"
#include "core/support/test_support.h"
#include "core/synctransport/person_vault_folder.h"
#include "core/synctransport/script_peer.h"
#include "core/synctransport/sync_server_peer.h"

namespace zuvo::sync {
namespace {

using namespace net;

using namespace sync_test;
using namespace std::chrono_literals;

// Returns what was decoded before the end or the error. The error code is written on failure
// alone, so a caller that starts with an empty code can tell a clean end from a fault.
std::string decode_all(std::string body, size_t piece = SIZE_MAX, std::error_code* error = nullptr) {
  ScriptStream s(std::move(body), piece);
  http::BufReader inner(s);
  ChunkedStreamDecoder d(inner);
  std::string out;
  // Three bytes are fewer than most chunks below hold, so the decoder has to keep its place within
  // a chunk between reads: "hello" takes at least two.
  uint8_t buf[3];
  for (;;) {
    auto n = d.read(buf, sizeof buf);
    if (!n) {
      if (error) *error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

TEST(SyncListenerDecoder, ChunkedBodies) {
  struct Case {
    std::string body, want;
  };
  // This decoder is more lenient than the response body reader: lone LF line ends and blanks after
  // the size pass, and an end inside a chunk or before the last one is an ordinary end. "5\r\nhel"
  // therefore gives "hel" without an error, where a response body would fail.
  for (const auto& c : std::vector<Case>{{"5\r\nhello\r\n0\r\n\r\n", "hello"},
                                         {"5;ext=1\r\nhello\r\n0\r\n\r\n", "hello"},
                                         {"+5\nhello\n0\n\n", "hello"},
                                         {"5\v\f\r\nhello\r\n0\r\n\r\n", "hello"},
                                         {"3\r\nabc\r\n2\r\nde\r\n0\r\nignored trailer\r\n", "abcde"},
                                         {"A\r\n0123456789\r\n", "0123456789"},
                                         {"5\r\nhel", "hel"},
                                         {"", ""}}) {
    std::error_code e;
    EXPECT_EQ(decode_all(c.body, 2, &e), c.want) << c.body;
    EXPECT_FALSE(e) << c.body;
  }
  // Refused sizes are a word that is not hexadecimal, a 17-digit number equal to 2^64, a negative
  // number and one with a 0x prefix. The last entry has a good size, but the byte \xff in its
  // extension is not valid UTF-8.
  for (std::string bad : {"zz\r\nhello\r\n", "10000000000000000\r\n", "-5\r\n", "0x5\r\nhello\r\n",
                          "5;\xff\r\nhello\r\n0\r\n\r\n"}) {
    std::error_code e;
    decode_all(bad, SIZE_MAX, &e);
    EXPECT_EQ(e, chunk_framing_error()) << bad;
    EXPECT_EQ(e.message(), "sse chunk framing");
  }
}

TEST(SyncListenerIdentity, APersonVaultTakesTheTokenOfARecordThatDecodes) {
  // Only its magic makes a vault a person's.
  const PersonVaultFolder folder("http://127.0.0.1:9", Bytes{'Z', 'U', 'V', '7', 0, 0, 0, 0});
  // Resolves afresh on each call, so the record written just before the call decides the result.
  const auto identity = [&] { return test_support::run(resolve_listener_identity(folder, local_vault_io(), folder.vault())); };
  folder.put_person_auth(kPersonAuthWithToken);
  EXPECT_EQ(identity(), (ListenerIdentity{"http://127.0.0.1:9", "ab12"}));
  for (const auto& refused : kRefusedPersonAuth) {
    folder.put_person_auth(refused.text);
    // A refused record gives no identity at all, not one with the URL and an empty token.
    EXPECT_EQ(identity(), std::nullopt) << refused.name;
  }
}

TEST(SyncListenerIdentity, FingerprintIsSipHash13) {
  // Known answers with the key zero (as CPython's bytes hash with a zero seed).
  auto h = [](std::string_view s) { return siphash13(0, 0, ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
  // SipHash takes its input in 8-byte words. The texts of 1, 8 and 16 bytes cover a lone
  // remainder, one full word and two full words.
  EXPECT_EQ(h("a"), 4644417185603328019ull);
  EXPECT_EQ(h("abcdefgh"), 4574395652268504554ull);
  EXPECT_EQ(h("hello, zuvo sync"), 581006269485582624ull);
  ListenerIdentity a{"https://sync.example", "aa"}, b{"https://sync.example", "ab"};
  EXPECT_NE(identity_fingerprint(a), identity_fingerprint(b));
  // The second identity is built separately with the same texts, so equality must come from the
  // contents and not from the object.
  EXPECT_EQ(identity_fingerprint(a), identity_fingerprint(ListenerIdentity{"https://sync.example", "aa"}));
  // The separator keeps the two texts apart.
  EXPECT_NE(identity_fingerprint({"ab", "c"}), identity_fingerprint({"a", "bc"}));
}

TEST(SyncListenerIdentity, WantedConnectionFollowsTheGate) {
  // The gate is shared by the whole program. One that is already installed is used again, and a
  // new one is installed only if there is none.
  auto gate = installed_tor_gate();
  if (!gate) {
    install_platform({.tor_gate = new_tor_gate()});
    gate = installed_tor_gate();
  }
  // Puts the shared gate back when the test ends, even if an ASSERT returns early; otherwise later
  // tests would run with routing still switched on.
  struct Reset {
    TorGate& g;
    ~Reset() {
      set_tor_routing_flag(g, false);
      publish_tor_sidecar_state(g, TorSidecarState::Stopped, 0);
    }
  } reset{*gate};
  EXPECT_FALSE(wanted_connection({"http://localhost", "t"}, 0));  // no port: does not parse
  auto direct = wanted_connection({"https://sync.example", "t"}, 7);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->route, ConnectionRoute::Direct);
  // The extra number is passed through unchanged. It is part of what identifies a connection, next
  // to the fingerprint, the route and the port.
  EXPECT_EQ(direct->extra, 7u);
  // From here routing is on. Until the sidecar is Ready there is no wanted connection at all:
  // falling back to a direct one would go around the proxy the user asked for.
  set_tor_routing_flag(*gate, true);
  for (auto s : {TorSidecarState::Starting, TorSidecarState::Failed, TorSidecarState::Stopped}) {
    publish_tor_sidecar_state(*gate, s, 9150);
    EXPECT_FALSE(wanted_connection({"https://sync.example", "t"}, 0));
  }
  publish_tor_sidecar_state(*gate, TorSidecarState::Ready, 9150);
  auto proxied = wanted_connection({"https://sync.example", "t"}, 0);
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->route, ConnectionRoute::ViaProxy);
  EXPECT_EQ(proxied->socks_port, 9150);
  // Differs from the proxied connection in the port alone. The two must compare unequal, so that a
  // changed proxy port is seen as a different connection.
  const WantedConnection other_port{proxied->identity_fingerprint, 0, ConnectionRoute::ViaProxy, 9151};
  EXPECT_FALSE(*proxied == other_port);
  // A loopback address stays direct even with routing on and the proxy ready.
  EXPECT_EQ(wanted_connection({"http://127.0.0.1:9", "t"}, 0)->route, ConnectionRoute::Direct);
}

TEST(SyncListenerBackoff, DoublesToAMinuteAndResetsAfterALine) {
  Backoff b(12345);
  // The bounds are a base wait in milliseconds plus or minus a quarter: 1,000 gives 750 to 1,250
  // and 2,000 gives 1,500 to 2,500. After 32,000 the next doubling would be 64,000, but the base
  // stops at 60,000, hence 45,000 to 75,000 twice.
  const std::pair<int, int> ranges[] = {{750, 1250},    {1500, 2500},   {3000, 5000},  {6000, 10000},
                                        {12000, 20000}, {24000, 40000}, {45000, 75000}, {45000, 75000}};
  for (auto [lo, hi] : ranges) {
    auto d = b.next(false).count();
    EXPECT_GE(d, lo);
    EXPECT_LE(d, hi);
  }
  // Passing true says that a line arrived since the last wait, which takes the base back to 1,000
  // ms.
  auto again = b.next(true).count();
  EXPECT_GE(again, 750);
  EXPECT_LE(again, 1250);
  std::atomic<bool> stop{true};
  // With the flag already set the result is false, which tells the caller to end instead of
  // connecting again.
  EXPECT_FALSE(sleep_unless_stopped(10s, stop));
}

// A poke stream peer: 401 for the first `refusals` connections, then a
// chunked 200 that sends what `lines` holds, one chunk each, then `tail`.
struct PokePeer {
  explicit PokePeer(std::vector<std::string> lines, int refusals = 0, std::string tail = {})
      : server([this, lines, refusals, tail](int fd, int index) {
          // The request is read before the answer is sent. Connection numbers start at 0, so with
          // refusals = 1 the first is turned away and the second gets the stream.
          recv_request(fd);
          if (index < refusals) {
            send_text(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
            return;
          }
          send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
          for (const auto& l : lines) {
            char size[16];
            // Chunk sizes are hexadecimal: "data: poke\n" has 11 bytes and is announced as "b".
            std::snprintf(size, sizeof size, "%zx\r\n", l.size());
            send_text(fd, size + l + "\r\n");
          }
          if (!tail.empty()) send_text(fd, tail);
          // Keeps the connection open and silent until the client closes it. Returning here would
          // end the stream and make the client reconnect, which would upset the counts.
          char c;
          while (::recv(fd, &c, 1, 0) > 0) {
          }
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  LoopbackServer server;
};

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Asks once more after the limit, so a condition that came true during the last sleep still
  // counts.
  return f();
}

TEST(SyncPokeThread, ConnectionsAndDataLinesBumpTheCounter) {
  // "data: poke", the bare "data" and "data:x" count as data lines. The comment line, "event",
  // "dat" and "id" do not, so a match on the first letters alone would give a wrong total.
  PokePeer peer({":ka\n", "event: poke\n", "data: poke\n", "data\n", "dat\n", "id: 1\n", "data:x\n\n"});
  auto counter = std::make_shared<PokeCounter>();
  auto cells = std::make_shared<ListenerCells>();
  std::thread t([&] { poke_connection({peer.url(), "tok"}, cells, counter); });
  // One for the connection, three data lines.
  EXPECT_TRUE(eventually([&] { return counter->value.load() == 4; })) << counter->value.load();
  auto start = std::chrono::steady_clock::now();
  // The handle carries no thread, since the test joins its own. Stopping therefore acts through
  // the shared cells alone.
  ListenerThreadHandle h{std::nullopt, cells, {}};
  stop_listener_thread(std::move(h));
  t.join();
  // The thread sits in a read on an open, silent stream at this point. The stop has to wake that
  // read; waiting for more data or for a read time-out could take far longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_FALSE(cells->refused);
}

TEST(SyncPokeThread, UnauthenticatedEndsTheThreadRefused) {
  // A second connection would be answered with 200 and bump the counter. The zero count and the
  // single connection below thus show that a 401 is not tried again.
  PokePeer peer({}, 1);
  auto cells = std::make_shared<ListenerCells>();
  auto counter = std::make_shared<PokeCounter>();
  poke_connection({peer.url(), "tok"}, cells, counter);  // returns by itself, without sleeping
  EXPECT_TRUE(cells->refused);
  EXPECT_EQ(counter->value.load(), 0u);
  EXPECT_EQ(peer.server.connections(), 1);
}

TEST(SyncPokeThread, OverlongLineEndsTheStreamAndBacksOff) {
  // A data line that never ends: the reader gives up at the cap instead of
  // growing, and reconnects only after a back-off.
  PokePeer peer({"data: " + std::string(kEventLineCap + 10, 'x')});
  auto counter = std::make_shared<PokeCounter>();
  auto cells = std::make_shared<ListenerCells>();
  auto began = std::chrono::steady_clock::now();
  std::thread t([&] { poke_connection({peer.url(), "tok"}, cells, counter); });
  EXPECT_TRUE(eventually([&] { return peer.server.connections() == 2; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 700ms) << "the first back-off waits at least 750 ms";
  EXPECT_TRUE(eventually([&] { return counter->value.load() == 2; }))
      << "a bump per connection, none for the cut line: " << counter->value.load();
  ListenerThreadHandle h{std::nullopt, cells, {}};
  // The clock starts just before the stop, so the measured time covers the stop and the join but
  // not the waits above.
  auto start = std::chrono::steady_clock::now();
  stop_listener_thread(std::move(h));
  t.join();
  // The wait now under way is at least 1.5 s; the stop cuts it short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "a stop does not wait out the back-off";
}

// The sink may be called from another thread while the test counts, so both sides take this lock.
std::mutex g_log_mu;
std::vector<LogEvent> g_log;
void keep_log(const LogEvent& e) {
  std::lock_guard l(g_log_mu);
  g_log.push_back(e);
}
// Counts an event only if its level, target and every listed field match; a changed text shows up
// as a count of zero.
size_t worker_panics_logged() {
  std::lock_guard l(g_log_mu);
  size_t n = 0;
  for (const auto& e : g_log)
    if (e.field("event") == "sync_stream_worker_panicked" && e.level == LogLevel::Warn &&
        e.target == "zuvo_core::plugins::sync::stream_supervisor" && e.field("stage") == "teardown" &&
        e.field("fallback") == "poll" &&
        e.field("message") == "the live-collab stream worker ended by panic; sync falls back to the poll")
      ++n;
  return n;
}

TEST(SyncListenerThread, AThreadEndedByAnExceptionIsReportedAtItsJoinAndTheProgramGoesOn) {
  {
    // The inner block gives the lock back before the sink is installed; keep_log takes the same
    // lock.
    std::lock_guard l(g_log_mu);
    g_log.clear();
  }
  set_log_sink(keep_log);
  std::atomic<bool> normal_done{false};
  auto normal = start_listener_thread("zuvo-test", {}, [&](std::shared_ptr<ListenerCells>) { normal_done = true; });
  auto thrown = start_listener_thread("zuvo-test", {}, [](std::shared_ptr<ListenerCells>) {
    throw std::runtime_error("reader fault");
  });
  ASSERT_TRUE(normal.thread && thrown.thread);
  // The handles are moved away below, so the test keeps its own references to look at the flags
  // afterwards.
  auto cells = thrown.cells;
  auto normal_cells = normal.cells;
  // Waits for the exception to be recorded before stopping, so the join meets a thread that has
  // already failed rather than one still starting.
  EXPECT_TRUE(eventually([&] { return cells->panicked.load(); }));
  EXPECT_TRUE(eventually([&] { return normal_done.load(); }));
  stop_listener_thread(std::move(normal));
  stop_listener_thread(std::move(thrown));
  // Only the thread that ended by an exception is reported, once.
  EXPECT_TRUE(eventually([] { return worker_panics_logged() == 1; }));
  // A count of 1 means that the handle and the thread have both let go of the cells and just the
  // test's reference is left. Checking the flag and the log before that could miss a late report.
  ASSERT_TRUE(eventually([&] { return normal_cells.use_count() == 1; })) << "both joins are done";
  EXPECT_FALSE(normal_cells->panicked);
  EXPECT_EQ(worker_panics_logged(), 1u);
  set_log_sink(nullptr);
}

// The host as the listener task sees it, filled by the test.
struct FakeHost final : ListenerHost {
  bool vault_active() override { return active; }
  asio::awaitable<std::optional<ListenerIdentity>> resolve_identity() override {
    ++resolves;
    co_return identity;
  }
  std::shared_ptr<PokeCounter> poke_counter() override { return counter; }
  bool active = true;
  std::optional<ListenerIdentity> identity;
  std::shared_ptr<PokeCounter> counter = std::make_shared<PokeCounter>();
  int resolves = 0;
};

TEST(SyncPokeListener, TicksStartStopAndRememberARefusal) {
  // With 100 refusals, a listener that kept trying would be refused again and show up in the
  // connection count.
  PokePeer refusing({}, 100);
  FakeHost host;
  host.identity = ListenerIdentity{refusing.url(), "tok"};
  PokeListener listener(host);
  test_support::run(listener.tick());
  EXPECT_TRUE(listener.thread_running());
  EXPECT_EQ(host.resolves, 1);
  ASSERT_TRUE(eventually([&] { return refusing.server.connections() == 1; }));
  // The refusal reaches the listener's thread a moment after the connection
  // (longer under the sanitizers); a tick before that would count as one of
  // the five below, so the test waits instead of ticking until it sees it.
  std::this_thread::sleep_for(1s);
  // This tick is the one that notices the refusal: it takes down the ended thread and remembers
  // the identity as refused.
  test_support::run(listener.tick());
  EXPECT_TRUE(listener.identity_refused());
  EXPECT_FALSE(listener.thread_running());
  // Together with the tick above these make four, one short of the fifth that asks for the
  // identity again.
  for (int i = 0; i < 3; ++i) test_support::run(listener.tick());
  EXPECT_FALSE(listener.thread_running()) << "no restart for the refused identity";
  EXPECT_EQ(refusing.server.connections(), 1);
  // The fifth tick re-resolves; a new token lifts the refusal.
  PokePeer ok({"data: poke\n"});
  host.identity = ListenerIdentity{ok.url(), "other"};
  test_support::run(listener.tick());
  // Two resolves in all, one for the first tick and one for this one; the ticks in between did not
  // ask the host.
  EXPECT_EQ(host.resolves, 2);
  EXPECT_FALSE(listener.identity_refused());
  EXPECT_TRUE(listener.thread_running());
  // The refused connection added nothing, so the 2 is one for the new connection and one for its
  // data line.
  EXPECT_TRUE(eventually([&] { return host.counter->value.load() == 2; }));
  // No active vault: the thread is stopped on the next tick.
  host.active = false;
  test_support::run(listener.tick());
  EXPECT_FALSE(listener.thread_running());
}

TEST(SyncPokeListener, ServerPokeBumpsTheCounterWithinASecond) {
  fs::path dir = make_temp_dir("pokeserver");
  SyncServerPeer server(dir);
  ASSERT_TRUE(server.ready()) << server.output();
  auto t = build_sync_transport(server.http_url());
  auto account = register_and_login(**t);
  ASSERT_TRUE(account);
  FakeHost host;
  host.identity = ListenerIdentity{server.http_url(), account->token_hex};
  PokeListener listener(host);
  test_support::run(listener.tick());
  // Waiting for this first bump keeps it from being mistaken for the poke sent later.
  ASSERT_TRUE(eventually([&] { return host.counter->value.load() == 1; })) << "the connection's own bump";
  // The server must list the stream before the poke is sent, or the poke could go out with nobody
  // there to receive it.
  ASSERT_TRUE(eventually([&] { return !server.control(HttpMethod::Get, "/streams")["poke"].empty(); }));
  // Taken after the connection's own bump, so a larger value later stands for something that
  // arrived since.
  auto before = host.counter->value.load();
  auto start = std::chrono::steady_clock::now();
  server.control(HttpMethod::Post, "/poke", {{"account_hash_hex", account->account_hash_hex}});
  EXPECT_TRUE(eventually([&] { return host.counter->value.load() > before; }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::sync
