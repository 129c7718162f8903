// The plain transport against loopback peers: the refusal of plain http
// beyond loopback, reuse, the one retry on a dropped idle connection, the
// body cap, event streams, and interim answers from zuvo_test_server.
#include <gtest/gtest.h>

#include <fstream>

#include "core/net/socket.h"
#include "core/plugins/sync/transport/transport.h"
#include "core/plugins/sync/transport/wire.h"
#include "core/synctransport/script_peer.h"
#include "core/synctransport/sync_server_peer.h"

namespace zuvo::sync {
namespace {

using namespace net;

using sync_test::LoopbackServer;
using sync_test::recv_request;
using sync_test::send_text;

// Drives the client transport against peers on loopback and judges it from both sides: by the
// result of each call and by what the peer saw, above all how many connections it accepted. Most
// peers are a LoopbackServer whose handler writes fixed reply bytes, with the connection index
// choosing between replies; the interim-answer test uses a real server process. Handlers run on
// the server's threads, so what they share with a test is atomic, locked, or read after the answer
// has arrived. In each test the transport is declared after its server and so is destroyed before
// it.
TEST(SyncEndpointUrl, BuildRefusesPlainHttpBeyondLoopbackNames) {
  for (const char* url : {"http://127.0.0.2:80", "http://LOCALHOST:80", "http://sync.example:80", "nope"}) {
    auto t = build_sync_transport(url);
    ASSERT_FALSE(t) << url;
    EXPECT_EQ(t.error(), TransportError::BadRequest) << url;
  }
  // Building does not connect, so these succeed with no server behind them.
  EXPECT_TRUE(build_sync_transport("http://localhost:1"));
  EXPECT_TRUE(build_sync_transport("https://sync.example"));
  // A transport failure keeps its cause inside the name, while the other errors print their bare
  // name.
  EXPECT_EQ(fetch_error_name(fetch_transport(TransportError::Network)), "Transport(Network)");
  EXPECT_EQ(fetch_error_name(FetchError::BlobReclaimed), "BlobReclaimed");
  EXPECT_EQ(push_error_name(PushError::Frozen), "Frozen");
}

std::string endpoint(const LoopbackServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

TEST(SyncPlainTransport, KeepsOneConnectionAlive) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](int fd, int) {
    for (;;) {
      // Stays on one connection for as long as requests come; an empty result means the client has
      // closed it, which ends the worker.
      std::string req = recv_request(fd);
      if (req.empty()) return;
      ++requests;
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  auto t = build_sync_transport(endpoint(server));
  ASSERT_TRUE(t);
  for (int i = 0; i < 5; ++i) {
    auto r = (*t)->request(HttpMethod::Get, "/sync/pull?cursor=", {}, "tok");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Five answered requests over one accepted connection prove reuse; a client that reconnected
  // would bring the second number up to 5.
  EXPECT_EQ(requests.load(), 5);
  EXPECT_EQ(server.connections(), 1);
}

TEST(SyncPlainTransport, RetriesOnceWhenTheIdleConnectionWasDropped) {
  LoopbackServer server([&](int fd, int) {
    // One answer per connection, then the server drops it while idle.
    if (recv_request(fd).empty()) return;
    // The stated length leaves the connection reusable in the client's eyes, so it is kept idle
    // although the server shuts it right after.
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    ::shutdown(fd, SHUT_RDWR);
  });
  auto t = build_sync_transport(endpoint(server));
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->request(HttpMethod::Get, "/a", {}, std::nullopt));
  // This request finds the kept connection dead and has to succeed on a fresh one without the
  // caller noticing.
  auto again = (*t)->request(HttpMethod::Get, "/b", {}, std::nullopt);
  ASSERT_TRUE(again);
  // Exactly 2: the first connection and the one opened for the retry.
  EXPECT_EQ(server.connections(), 2);
}

TEST(SyncPlainTransport, UnreusableAnswersLeaveNoIdleConnection) {
  // One reply asks for closing outright; the other is HTTP/1.0, where a connection is not kept
  // unless the answer says so.
  for (std::string reply : {std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na"),
                            std::string("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na")}) {
    // The handler would go on answering on the same connection, so a second connection can only be
    // the client's own choice.
    LoopbackServer server([&](int fd, int) {
      while (!recv_request(fd).empty()) send_text(fd, reply);
    });
    auto t = build_sync_transport(endpoint(server));
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->request(HttpMethod::Get, "/a", {}, std::nullopt));
    ASSERT_TRUE((*t)->request(HttpMethod::Get, "/b", {}, std::nullopt));
    EXPECT_EQ(server.connections(), 2) << reply;
  }
  // A body read to the end of the stream.
  LoopbackServer eof([&](int fd, int) {
    // With neither a length nor chunks, the body ends where the stream does, so the handler
    // returns after one answer to have the connection closed.
    if (recv_request(fd).empty()) return;
    send_text(fd, "HTTP/1.1 200 OK\r\n\r\nall of it");
  });
  auto t = build_sync_transport(endpoint(eof));
  auto r = (*t)->request(HttpMethod::Get, "/a", {}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "all of it");
  ASSERT_TRUE((*t)->request(HttpMethod::Get, "/b", {}, std::nullopt));
  // A connection that ended with its body cannot be kept, so the second request opens another.
  EXPECT_EQ(eof.connections(), 2);
}

TEST(SyncPlainTransport, FailuresAreNetwork) {
  // A garbled answer, and nobody listening.
  LoopbackServer server([&](int fd, int) {
    recv_request(fd);
    send_text(fd, "NONSENSE\r\n\r\n");
  });
  auto t = build_sync_transport(endpoint(server));
  EXPECT_EQ((*t)->request(HttpMethod::Get, "/a", {}, std::nullopt).error(), TransportError::Network);
  uint16_t dead;
  {
    // The server is destroyed at the end of this block, which leaves a port number that was valid
    // a moment ago and that nobody listens on.
    LoopbackServer gone([](int, int) {});
    dead = gone.port();
  }
  auto d = build_sync_transport("http://127.0.0.1:" + std::to_string(dead));
  EXPECT_EQ((*d)->request(HttpMethod::Get, "/a", {}, std::nullopt).error(), TransportError::Network);
}

TEST(SyncPlainTransport, BodyCapOf64MiB) {
  LoopbackServer server([&](int fd, int index) {
    recv_request(fd);
    // The first connection gets a body of exactly the cap, the second announces one byte more. The
    // handler answers a single request per connection, so the second request arrives with index 1.
    size_t n = kMaxResponseBody + (index == 0 ? 0 : 1);
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
    // Nothing but the header is sent for the oversized answer.
    if (index == 0) send_text(fd, std::string(n, 'x'));
  });
  auto t = build_sync_transport(endpoint(server));
  auto exact = (*t)->request(HttpMethod::Get, "/a", {}, std::nullopt);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), kMaxResponseBody);
  // Gives the large buffer back before the next request.
  exact->body.clear();
  exact->body.shrink_to_fit();
  EXPECT_EQ((*t)->request(HttpMethod::Get, "/b", {}, std::nullopt).error(), TransportError::Network);
}

TEST(SyncPlainTransport, EventStreamAnswers) {
  std::string seen;
  std::mutex mu;
  LoopbackServer server([&](int fd, int index) {
    std::string req = recv_request(fd);
    {
      // The handler runs on a worker thread while the test reads `seen` on its own, hence the lock
      // on both sides.
      std::lock_guard lock(mu);
      seen = req;
    }
    static const char* kReplies[] = {
        "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 204 No Content\r\n\r\n",
        "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\ndata:\r\n",
    };
    // The index selects the reply, and the array has four entries; later connections are closed
    // without an answer.
    if (index > 3) return;
    send_text(fd, kReplies[index]);
    if (index == 3) {
      char c;
      ::recv(fd, &c, 1, 0);  // held open until the client shuts it
    }
  });
  auto t = build_sync_transport(endpoint(server));
  const auto timeout = std::chrono::seconds(65);
  // The first three calls meet 401, 204 and 500 in turn. The 401 alone has its own error, and even
  // a successful 204 is a failure here because it brings no stream.
  EXPECT_EQ((*t)->open_event_stream("/sync/poke", "tok", timeout).error(), FetchError::Unauthenticated);
  EXPECT_EQ((*t)->open_event_stream("/sync/poke", "tok", timeout).error(), FetchError::TransportNetwork);
  EXPECT_EQ((*t)->open_event_stream("/sync/poke", "tok", timeout).error(), FetchError::TransportNetwork);
  auto s = (*t)->open_event_stream("/sync/poke", "tok", timeout);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->chunked);
  {
    std::lock_guard lock(mu);
    // The comparison fixes the order of the headers and the Host value, which carries no port
    // although the URL has one.
    EXPECT_NE(seen.find("GET /sync/poke HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok\r\n"
                        "Accept: text/event-stream\r\nContent-Length: 0\r\n\r\n"),
              std::string::npos)
        << seen;
  }
  // The raw chunked body is what the reader hands out.
  std::string line;
  // The line read is the chunk size, "5" for the five bytes of "data:", which shows that the
  // framing has not been removed yet.
  ASSERT_TRUE(s->connection->reader().read_until('\n', 100, line));
  EXPECT_EQ(line, "5\r\n");
  // A zero read time-out is refused rather than meaning "never".
  EXPECT_EQ((*t)->open_event_stream("/x", std::nullopt, std::chrono::milliseconds(0)).error(),
            FetchError::TransportNetwork);
  // Closing the client's side ends the recv in which the last handler is waiting.
  s->socket_handle.shutdown_and_close();
}

TEST(SyncPlainTransport, ChannelBindingWithoutTlsGetsNothingToBind) {
  std::string body;
  LoopbackServer server([&](int fd, int) {
    // Written before the answer is sent and read by the test after the answer has come.
    body = recv_request(fd);
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  auto t = build_sync_transport(endpoint(server));
  int calls = 0;
  auto r = (*t)->request_with_channel_binding(HttpMethod::Post, "/auth/scram/final", "tok", "EXPORTER-Channel-Binding",
                                              32, [&](ByteView exported) {
                                                ++calls;
                                                EXPECT_TRUE(exported.empty());
                                                return Bytes{'{', '}'};
                                              });
  ASSERT_TRUE(r);
  // The body builder runs once, even though there is nothing to bind, and what it returns is still
  // sent.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(body.ends_with("\r\n\r\n{}")) << body;
}

// The server sends "100 Continue" before its answer. Taken as the answer,
// it would leave the real one waiting on the kept connection, where the
// next request would read it as its own.
TEST(SyncPlainTransport, AnInterimAnswerIsReadPastAndTheNextRequestReadsItsOwnAnswer) {
  // Kept outside the inner block so that the server, whose log lies in this folder, has ended
  // before the folder is removed.
  const std::filesystem::path dir = sync_test::make_temp_dir("interim");
  {
    sync_test::SyncServerPeer server(dir);
    ASSERT_TRUE(server.ready()) << server.output();
    auto t = build_sync_transport(server.http_url());
    ASSERT_TRUE(t);
    auto account = sync_test::register_and_login(**t);
    ASSERT_TRUE(account);
    const std::string token = account->token_hex, meta = "sealed vault.meta bytes";
    auto interim_on_upload = [&](nlohmann::json rule) {
      // Adds the target and the interim answer to whatever the caller put in the rule, so the two
      // uses below differ just in the status they force.
      rule.update({{"method", "PUT"}, {"path", "/vault.meta"}, {"interim_100", true}});
      server.control(HttpMethod::Post, "/faults", rule);
    };
    // First round: the upload gets the interim answer and then a 500. Seeing BadResponse means the
    // client went on to the real answer.
    interim_on_upload({{"status", 500}, {"error_code", "internal"}});
    auto refused = put_vault_meta(**t, sync_test::body_of(meta), token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PushError::BadResponse);
    // Sent on the same transport right after. A leftover 500 would show up here as the status, and
    // next_cursor proves that the body belongs to this pull.
    auto pulled = (*t)->request(HttpMethod::Get, "/sync/pull?cursor=0", {}, token);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->status, 200);
    EXPECT_TRUE(sync_test::json_of(pulled->body).contains("next_cursor"));

    // Second round: an empty rule forces no status, so after the interim answer the upload really
    // takes place and can be read back.
    interim_on_upload(nlohmann::json::object());
    EXPECT_TRUE(put_vault_meta(**t, sync_test::body_of(meta), token));
    auto stored = (*t)->request(HttpMethod::Get, "/vault.meta", {}, token);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(std::string(stored->body.begin(), stored->body.end()), meta);
    // Counts the uploads the server logged with a non-zero rule, so the test cannot pass merely
    // because the faults were not applied.
    size_t interims = 0;
    for (const auto& r : server.requests())
      if (r["method"] == "PUT" && r["rule"] != 0) ++interims;
    EXPECT_EQ(interims, 2u);
  }
  std::filesystem::remove_all(dir);
}

TEST(SyncPlainTransport, LocalhostReachesOnlyLoopback) {
  auto v4 = [](const char* a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    ::inet_pton(AF_INET, a, &s.sin_addr);
    return s;
  };
  auto v6 = [](const char* a) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, a, &s.sin6_addr);
    return s;
  };
  // The filter every resolved address of a plain connection passes.
  for (auto [addr, loop] : {std::pair{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.255.0.9", true},
                            {"10.0.0.1", false}, {"192.168.1.1", false}, {"0.0.0.0", false}}) {
    auto s = v4(addr);
    EXPECT_EQ(is_loopback_address(reinterpret_cast<sockaddr*>(&s)), loop) << addr;
  }
  for (auto [addr, loop] : {std::pair{"::1", true}, {"fe80::1", false}, {"::ffff:10.0.0.1", false}}) {
    auto s = v6(addr);
    EXPECT_EQ(is_loopback_address(reinterpret_cast<sockaddr*>(&s)), loop) << addr;
  }
  // With the usual hosts file "localhost" reaches 127.0.0.1.
  LoopbackServer server([&](int fd, int) {
    recv_request(fd);
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  // Uses the name instead of the number, so the request goes through name resolution before it
  // reaches the server on 127.0.0.1.
  auto t = build_sync_transport("http://localhost:" + std::to_string(server.port()));
  auto r = (*t)->request(HttpMethod::Get, "/", {}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace zuvo::sync
