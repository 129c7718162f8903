// The HTTP/1.1 codec over byte scripts: request encoding, head parsing and
// body framing; the deadline stream over a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/http/codec.h"
#include "core/net/socket.h"
#include "core/synctransport/script_peer.h"

namespace zuvo::http {
namespace {

using sync_test::ScriptStream;

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Arguments after the host are the extra headers, the body and the optional bearer token. The
// whole encoded request is compared, so the order of lines is part of the contract: Host,
// Authorization, the caller's headers, Content-Type, Content-Length.
TEST(SyncCodecEncode, LinesInOrder) {
  // With no body there is no Content-Type line, but Content-Length: 0 is still written, even for a
  // GET.
  EXPECT_EQ(text(encode_request(HttpMethod::Get, "/sync/poke", "h", {}, {}, std::nullopt)),
            "GET /sync/poke HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  auto body = bytes("{}");
  EXPECT_EQ(text(encode_request(HttpMethod::Post, "/p", "h", {{"X-A", "1"}}, body, "tok")),
            "POST /p HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok\r\nX-A: 1\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  // The caller's content type, in any case, replaces ours at its position.
  EXPECT_EQ(text(encode_request(HttpMethod::Put, "/p", "h", {{"CONTENT-type", "text/plain"}, {"X", "y"}}, body,
                                std::nullopt)),
            "PUT /p HTTP/1.1\r\nHost: h\r\nCONTENT-type: text/plain\r\nX: y\r\nContent-Length: 2\r\n\r\n{}");
  // An empty token still writes the line.
  EXPECT_NE(text(encode_request(HttpMethod::Delete, "/", "h", {}, {}, "")).find("Authorization: Bearer \r\n"),
            std::string::npos);
  EXPECT_TRUE(text(encode_request(HttpMethod::Head, "/", "h", {}, {}, std::nullopt)).starts_with("HEAD / "));
}

TEST(SyncCodecEncode, ControlCharactersCannotSplitLines) {
  // The length 9 is spelled out because the text holds a NUL, which would end a plain literal
  // early. The literal is split after \x7f so that the following d is not read as another hex
  // digit. CR, LF, NUL, DEL and TAB go; a, b, c and d stay.
  EXPECT_EQ(strip_control_chars(std::string("a\r\nb\0c\x7f" "d\t", 9)), "abcd");
  EXPECT_EQ(strip_control_chars("\xC2\x85 \xC3\xA9"), "\xC2\x85 \xC3\xA9");  // U+0085 and é stay
  // Path, host, header name, header value and token each carry a CR or LF here. Stripping keeps
  // the rest of the text, so "/a\r\nX-Evil: 1" becomes "/aX-Evil: 1" inside the request line
  // instead of a header line of its own.
  auto r = text(encode_request(HttpMethod::Get, "/a\r\nX-Evil: 1", "h\n", {{"N\r", "v\r\nX: 2"}}, {}, "t\r\n"));
  EXPECT_EQ(r, "GET /aX-Evil: 1 HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t\r\nN: vX: 2\r\nContent-Length: 0\r\n\r\n");
}

// The stream is declared before the reader that works on it, so it outlives the reader. The head
// comes back by value and may be used after both are gone.
Result<ResponseHead, CodecError> head_of(std::string script, size_t piece = SIZE_MAX) {
  ScriptStream s(std::move(script), piece);
  BufReader r(s);
  return read_response_head(r);
}

TEST(SyncCodecHead, StatusLines) {
  struct Case {
    const char* line;
    std::optional<uint16_t> status;
    bool http11;
  };
  // The status is read as a 16-bit number, not checked as a three-digit code: a leading plus and
  // leading zeros pass, 65535 is the largest value taken and 65536 fails. Two spaces before the
  // number, a minus sign, a lone plus and a missing number fail too. Text after the number is
  // optional.
  for (auto c : {Case{"HTTP/1.1 200", 200, true}, Case{"HTTP/1.1 200 OK fine", 200, true},
                 Case{"HTTP/1.0 200 OK", 200, false}, Case{"HTTP/1.1 +204 x", 204, true},
                 Case{"HTTP/1.1 007 x", 7, true}, Case{"HTTP/1.1 65535", 65535, true},
                 Case{"HTTP/1.1 65536", std::nullopt, false}, Case{"HTTP/1.1  200", std::nullopt, false},
                 Case{"HTTP/1.1 -1", std::nullopt, false}, Case{"HTTP/1.1 +", std::nullopt, false},
                 Case{"HTTP/1.1", std::nullopt, false}, Case{"HTTP/1.1 2x0", std::nullopt, false}}) {
    auto h = head_of(std::string(c.line) + "\r\n\r\n");
    // For a refused line the http11 column means nothing; the loop moves on before it would read a
    // head that is not there.
    if (!c.status) {
      ASSERT_FALSE(h) << c.line;
      EXPECT_EQ(h.error(), CodecError::Failed) << c.line;
      continue;
    }
    ASSERT_TRUE(h) << c.line;
    EXPECT_EQ(h->status, *c.status) << c.line;
    EXPECT_EQ(h->http11, c.http11) << c.line;
  }
}

TEST(SyncCodecHead, HeaderLines) {
  // Lone LF line ends, CR CR LF, a colonless line, duplicates and the three
  // special headers.
  auto h = head_of(
      "HTTP/1.1 200 OK\n"
      "X-One:  a \r\r\n"
      "no colon here\r\n"
      "  Content-Length : 5\r\n"
      "content-length: 7\r\n"
      "Transfer-Encoding: gzip, Chunked\r\n"
      "Connection: keep-alive, Close\r\n"
      "X-One: b\n"
      "\n",
      3);
  ASSERT_TRUE(h);
  // When Content-Length is repeated the last one counts, so 5 followed by 7 gives 7.
  EXPECT_EQ(h->content_length, 7u);
  // The transfer coding and the connection option are found inside a comma-separated list and
  // without regard to case: "gzip, Chunked" and "keep-alive, Close" both match.
  EXPECT_TRUE(h->chunked);
  EXPECT_TRUE(h->connection_close);
  // Names are trimmed and put in lower case, while values are trimmed but keep their case. The
  // spare CR after "a" goes with the trimming. The line without a colon is dropped without failing
  // the head, and duplicates stay as separate entries in the order they arrived.
  HeaderList want{{"x-one", "a"},         {"content-length", "5"}, {"content-length", "7"},
                  {"transfer-encoding", "gzip, Chunked"}, {"connection", "keep-alive, Close"}, {"x-one", "b"}};
  EXPECT_EQ(h->headers, want);
  // A length that is not a number does not fail the head; it leaves content_length unset, as if
  // the header had not been sent.
  auto bad = head_of("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->content_length);
  // The last header decides even when it is unreadable: the valid 5 before it is not used as a
  // fallback.
  auto last_bad = head_of("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\n");
  ASSERT_TRUE(last_bad);
  EXPECT_FALSE(last_bad->content_length);
  // Invalid UTF-8 in a header line fails the head.
  EXPECT_EQ(head_of("HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n").error(), CodecError::Failed);
}

TEST(SyncCodecHead, BudgetOf64KiB) {
  // This line is 17 bytes long with its CR LF, and those bytes count toward the budget like the
  // header lines.
  const std::string status = "HTTP/1.1 200 OK\r\n";
  auto with_headers = [&](size_t total) {
    // Header lines of 1,000 bytes and one filler so that status + headers
    // take exactly `total` bytes, then the empty line.
    std::string s = status;
    while (s.size() + 1000 <= total) s += "X: " + std::string(995, 'a') + "\r\n";
    // For a total of 65,535 the loop adds 65 lines to the 17 bytes, giving 65,017. The remaining
    // 518 bytes become one filler line with 513 letters, as "Y: " and CR LF take 5. A remainder of
    // 1 to 4 could not hold a line and would leave the text short; the totals used here do not
    // produce one.
    size_t rest = total - s.size();
    if (rest >= 5) s += "Y: " + std::string(rest - 5, 'b') + "\r\n";
    return s + "\r\n";
  };
  // With CR LF line ends status and headers total at most 65,535 bytes.
  EXPECT_TRUE(head_of(with_headers(65535)));
  // One byte more than the case above. The CR of the empty line no longer fits in 65,536 bytes,
  // whereas after 65,535 it was the last byte that did.
  EXPECT_EQ(head_of(with_headers(65536)).error(), CodecError::Failed);
  EXPECT_EQ(head_of(status + "X: " + std::string(70000, 'a') + "\r\n\r\n").error(), CodecError::Failed);
  // After the budget is used up exactly, only a bare LF may follow.
  std::string exact = status;
  // The filler has 65,536 - 17 - 5 = 65,514 letters, so the status line and this header end
  // exactly on the budget.
  exact += "Y: " + std::string(65536 - status.size() - 5, 'c') + "\r\n";
  EXPECT_TRUE(head_of(exact + "\n"));
  EXPECT_EQ(head_of(exact + "\r\n").error(), CodecError::Failed);
}

TEST(SyncCodecHead, EarlyClose) {
  // Nothing at all, or a reset before the first byte: Closed.
  EXPECT_EQ(head_of("").error(), CodecError::Closed);
  // These errors before the first byte mean the same as a plain end of stream: the connection was
  // gone before an answer began. They must stay apart from Failed, which stands for an answer that
  // went wrong.
  for (auto e : {std::errc::connection_reset, std::errc::connection_aborted, std::errc::not_connected,
                 std::errc::broken_pipe}) {
    ScriptStream s("", SIZE_MAX, std::make_error_code(e));
    BufReader r(s);
    EXPECT_EQ(read_response_head(r).error(), CodecError::Closed);
  }
  // A time-out is not a dropped connection, so it reports Failed even though no byte had arrived.
  ScriptStream timeout("", SIZE_MAX, std::make_error_code(std::errc::timed_out));
  BufReader tr(timeout);
  EXPECT_EQ(read_response_head(tr).error(), CodecError::Failed);
  // A status line and then the end: Failed.
  EXPECT_EQ(head_of("HTTP/1.1 200 OK\r\n").error(), CodecError::Failed);
  EXPECT_EQ(head_of("HTTP/1.1 200 OK\r\nX: a").error(), CodecError::Failed);
}

// Runs one whole response through the reader. The default cap of 64 bytes is what the body cap
// tests rely on, so changing it here changes what they prove.
Result<HttpResponse, CodecError> response_of(std::string script, bool is_head = false, uint64_t max_body = 64,
                                             size_t piece = SIZE_MAX, size_t* left = nullptr) {
  // The script is copied rather than moved because its size is needed again below.
  ScriptStream s(script, piece);
  BufReader r(s);
  auto out = read_response(r, is_head, max_body);
  // Bytes the stream has not handed out plus bytes the reader took but did not use. The sum does
  // not depend on how far the reader read ahead, so it tells where the next response would start.
  if (left) *left = script.size() - s.consumed() + r.buffered();
  return out;
}

// Each case pairs a way of ending the body with whether the connection may carry another request.
// Reuse needs HTTP/1.1, no "Connection: close" and an end that can be known without the server
// closing.
TEST(SyncCodecBody, Framings) {
  struct Case {
    const char* name;
    std::string script;
    bool is_head;
    std::string body;
    bool reusable;
  };
  // The "head" case declares 1000 bytes against a cap of 64 and still passes, since a body that is
  // not read cannot be too large. Chunk sizes are hexadecimal in either case: 1a is 26 and both A
  // and a are 10. Extensions after the semicolon and trailer lines are skipped and do not reach
  // the body.
  std::vector<Case> cases = {
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true, "", true},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", true},
      {"http10", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", false},
      {"close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", false, "hi", false},
      {"eof", "HTTP/1.1 200 OK\r\n\r\nuntil the end", false, "until the end", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1a;name=value\r\n" +
                      std::string(26, 'z') + "\r\n0\r\n\r\n",
       false, "hello" + std::string(26, 'z'), true},
      {"hex case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
       false, "0123456789abcdefghij", true},
      {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 1\r\n\r\n", false, "ok",
       true},
      // No-content and not-modified answers carry no body, even
      // without a length and on an open connection.
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, "", true},
      {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, "", true},
  };
  for (const auto& c : cases) {
    auto r = response_of(c.script, c.is_head);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(std::string(r->body.begin(), r->body.end()), c.body) << c.name;
    EXPECT_EQ(r->reusable, c.reusable) << c.name;
  }
  // The reader stands at the next response after a framed body.
  size_t left = 0;
  // The second response is 18 bytes long. Reading one byte too few or too many for the first body
  // would show up in this count and would spoil the next answer on a reused connection.
  ASSERT_TRUE(response_of("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 204 x\r\n\r\n", false, 64, 4, &left));
  EXPECT_EQ(left, std::string("HTTP/1.1 204 x\r\n\r\n").size());
}

TEST(SyncCodecBody, InterimAnswersAreReadPastToTheFinalOne) {
  const std::string final_answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nX-Final: 1\r\n\r\nfail";
  // The second entry holds two interim heads in a row. The third declares a length of 3 but sends
  // no body; if that length were honoured, the first three bytes of the final answer would be
  // swallowed.
  for (std::string interim : {std::string("HTTP/1.1 100 Continue\r\n\r\n"),
                              std::string("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 102 x\r\n\r\n"),
                              std::string("HTTP/1.1 199 Odd\r\nContent-Length: 3\r\n\r\n")}) {
    size_t left = 0;
    auto r = response_of(interim + final_answer + "HTTP/1.1 200 OK\r\n\r\n", false, 64, 3, &left);
    ASSERT_TRUE(r) << interim;
    EXPECT_EQ(r->status, 500) << interim;
    EXPECT_EQ(text(r->body), "fail") << interim;
    // Headers of interim answers must not leak into the final one, so neither Link nor the interim
    // length of 3 shows up here.
    EXPECT_EQ(r->headers, (HeaderList{{"content-length", "4"}, {"x-final", "1"}})) << interim;
    EXPECT_TRUE(r->reusable) << interim;
    EXPECT_EQ(left, std::string("HTTP/1.1 200 OK\r\n\r\n").size()) << interim;
  }
  // A protocol switch is the final answer.
  auto switched = response_of("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + final_answer);
  // Although 101 is in the 1xx range it is returned at once, and the 500 that follows it in the
  // script is not read as its answer.
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->status, 101);
  EXPECT_TRUE(switched->body.empty());
  // The stream ending after an interim answer is a broken answer, not an
  // idle connection the server dropped.
  EXPECT_EQ(response_of("HTTP/1.1 100 Continue\r\n\r\n").error(), CodecError::Failed);
  // Interim heads without end use up the one head budget.
  std::string endless;
  while (endless.size() <= kHeadBudget) endless += "HTTP/1.1 100 Continue\r\nX: " + std::string(100, 'i') + "\r\n\r\n";
  // Each repeated head is 130 bytes and would pass alone. The failure shows that the budget runs
  // on across interim heads; a fresh budget per head would let a server keep the reader busy
  // without end.
  EXPECT_EQ(response_of(endless + final_answer).error(), CodecError::Failed);
}

// The cap holds for all three framings. For chunks it applies to the running sum: the last case
// sends 0x20 = 32 and 0x21 = 33 bytes, each below 64 but 65 together.
TEST(SyncCodecBody, CapIsInclusive) {
  const std::string exact(64, 'x'), over(65, 'x');
  // Writes the body as one chunk with a two-digit hexadecimal size: 64 gives "40" and 65 gives
  // "41". Two digits reach up to 255 bytes.
  auto chunked = [](const std::string& b) {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1, "0123456789abcdef"[b.size() / 16]) +
           std::string(1, "0123456789abcdef"[b.size() % 16]) + "\r\n" + b + "\r\n0\r\n\r\n";
  };
  EXPECT_TRUE(response_of("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + exact));
  // The script stops after the head, so TooLarge can come only from the declared length. Waiting
  // for the body first would give Failed instead.
  EXPECT_EQ(response_of("HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n").error(), CodecError::TooLarge);
  EXPECT_TRUE(response_of("HTTP/1.1 200 OK\r\n\r\n" + exact));
  EXPECT_EQ(response_of("HTTP/1.1 200 OK\r\n\r\n" + over).error(), CodecError::TooLarge);
  EXPECT_TRUE(response_of(chunked(exact)));
  EXPECT_EQ(response_of(chunked(over)).error(), CodecError::TooLarge);
  // Chunks each under the cap that add up to more.
  EXPECT_EQ(response_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') +
                        "\r\n21\r\n" + std::string(33, 'b') + "\r\n0\r\n\r\n")
                .error(),
            CodecError::TooLarge);
}

TEST(SyncCodecBody, BrokenFramingFails) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In order: a 0x prefix, other bytes where the CR LF after a chunk belongs, an end inside a
  // chunk, an empty size line, a missing last chunk, a plus without digits, a size of 1,101
  // digits, a trailer cut off before its line end, and 5 of 10 declared bytes.
  for (std::string script : {head + "0x5\r\nhello\r\n0\r\n\r\n", head + "5\r\nhelloXX0\r\n\r\n",
                             head + "5\r\nhel", head + "\r\n", head + "5\r\nhello\r\n", head + "+\r\n",
                             head + "1" + std::string(1100, '0') + "\r\n", head + "0\r\nX: trailer",
                             std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort")}) {
    auto r = response_of(script);
    // The shortened text keeps the size line of 1,101 digits out of the failure message.
    ASSERT_FALSE(r) << script.substr(0, 80);
    EXPECT_EQ(r.error(), CodecError::Failed) << script.substr(0, 80);
  }
}

TEST(SyncCodecMisc, NumbersAndProviderClasses) {
  // Sixteen f digits are the largest 64-bit value, and a leading plus is allowed. The two refused
  // numbers below are both 2^64, one past the range, and must not wrap to 0.
  EXPECT_EQ(parse_hex_u64("+ffffffffffffffff"), UINT64_MAX);
  EXPECT_FALSE(parse_hex_u64("10000000000000000"));
  EXPECT_FALSE(parse_decimal_u64("18446744073709551616"));
  EXPECT_EQ(provider_status_class(402), "quota_exhausted");
  EXPECT_EQ(provider_status_class(429), "quota_exhausted");
  EXPECT_EQ(provider_status_class(403), "unauthorized");
  EXPECT_EQ(provider_status_class(400), "request_rejected");
  EXPECT_EQ(provider_status_class(404), "exchange");
}

// A deadline stream over one end of a socket pair whose reads time out
// every 50 ms; the test holds the other end.
struct DeadlinePair {
  // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
  // failed set-up is recorded but construction goes on.
  explicit DeadlinePair(std::chrono::nanoseconds idle_limit) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Without this time-out a read on a silent socket would block for good, and neither the cancel
    // flag nor the idle limit would be looked at.
    EXPECT_TRUE(net::set_read_timeout(fds[0], std::chrono::milliseconds(50)));
    peer = fds[1];
    // The callback holds a pointer to this object, so the pair must stay where it was built; the
    // atomic member already rules out copying and moving.
    stream = std::make_unique<DeadlineStream>(
        fds[0], std::make_shared<std::function<bool()>>([this] { return cancel.load(); }), idle_limit);
  }
  // The peer end is closed before the members go. The stream is declared last and so destroyed
  // first, while the flag its callback reads still exists.
  ~DeadlinePair() { ::close(peer); }
  std::atomic<bool> cancel{false};
  int peer = -1;
  std::unique_ptr<DeadlineStream> stream;
};

TEST(SyncCodecDeadline, CancelAndSilenceEndAReadWithTheirOwnErrors) {
  uint8_t b[4];
  {
    // With a limit of an hour, the cancel flag is what ends the read in this block.
    DeadlinePair p(std::chrono::hours(1));
    std::thread owner([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      p.cancel = true;
    });
    auto r = p.stream->read(b, sizeof b);  // the peer stays silent
    // The join comes before the first ASSERT: returning with a thread still joinable would
    // terminate the program.
    owner.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cancelled_error());
    EXPECT_EQ(r.error().message(), "cancelled");
    EXPECT_TRUE(is_cancelled_error(r.error()));
    EXPECT_NE(r.error(), std::errc::timed_out);
    // The peer end is still open and the socket could take the byte, so the error comes from the
    // flag.
    auto w = p.stream->write(b, 1);
    ASSERT_FALSE(w);
    EXPECT_TRUE(is_cancelled_error(w.error())) << "a write asks the cancellation test first";
  }
  {
    DeadlinePair p(std::chrono::milliseconds(300));
    auto r = p.stream->read(b, sizeof b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), idle_deadline_error());
    EXPECT_EQ(r.error().message(), "idle deadline");
    // The idle error has its own message but compares equal to timed_out, so callers that test for
    // an ordinary time-out catch it. The cancel error above must not compare equal.
    EXPECT_EQ(r.error(), std::errc::timed_out);
    EXPECT_FALSE(is_cancelled_error(r.error()));
  }
}

TEST(SyncCodecDeadline, APeerThatKeepsSendingIsNeverCutOff) {
  // The deadline measures silence: a byte every 100 ms for 3 s outlasts an
  // idle limit of 1.5 s without ending the reads; the peer's close ends them.
  DeadlinePair p(std::chrono::milliseconds(1500));
  std::thread sender([&] {
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it SIGPIPE
      // could end the test program.
      if (::send(p.peer, "x", 1, MSG_NOSIGNAL) != 1) break;
    }
    ::shutdown(p.peer, SHUT_WR);
  });
  size_t total = 0;
  uint8_t b[4];
  for (;;) {
    auto r = p.stream->read(b, sizeof b);
    // Records the failure and leaves the loop rather than returning, so that the sender is still
    // joined.
    if (!r) {
      ADD_FAILURE() << r.error().message() << " after " << total << " bytes";
      break;
    }
    if (*r == 0) break;
    total += *r;
  }
  sender.join();
  // The sum is checked rather than the number of reads, because one read may return up to 4 bytes
  // that piled up.
  EXPECT_EQ(total, 30u);
}

}  // namespace
}  // namespace zuvo::http
