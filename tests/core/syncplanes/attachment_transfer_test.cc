// Attachment probe, chunked upload and ranged download against a scripted
// server: offsets and bodies of every PUT, the 409 budget, an upload whose
// count stops moving, the readings of "x-uploaded-length", the 401 rules,
// and a download that resumes after a dropped connection.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/plugins/sync/planes/attachment_transfer.h"

namespace zuvo::sync {
namespace {

// One request as the client sent it. The path includes the query, and of the body only the size is
// kept.
struct Sent {
  HttpMethod method;
  std::string path;
  HeaderList headers;
  size_t body_size = 0;
};
using Reply = Result<AnswerWithHeaders, TransportError>;

// Each request takes the next scripted answer; without one, the responder
// decides.
class Scripted final : public SyncTransport {
 public:
  Reply request_with_headers(HttpMethod m, std::string_view path, const HeaderList& headers, ByteView body,
                             Bearer) override {
    // Recorded before an answer is chosen, so requests that end in a transport error count in sent
    // too.
    sent.push_back({m, std::string(path), headers, body.size()});
    if (!script.empty()) {
      Reply r = script.front();
      script.pop_front();
      return r;
    }
    // The responder gets a reference into sent, which holds until the next request is recorded. It
    // must not keep it.
    if (responder) return responder(sent.back(), body);
    // A request beyond the script, with no responder set, gets a bare 500 and still shows in the
    // count of sent requests.
    return AnswerWithHeaders{500, {}, {}};
  }
  // The tests here answer through request_with_headers. The other two calls of the interface just
  // report a network failure.
  Result<EventStream, FetchError> open_event_stream(std::string_view, Bearer, std::chrono::milliseconds) override {
    return std::unexpected(FetchError::TransportNetwork);
  }
  Result<Answer, TransportError> request_with_channel_binding(HttpMethod, std::string_view, Bearer, std::string_view,
                                                              size_t, const BodyMaker&) override {
    return std::unexpected(TransportError::Network);
  }
  std::deque<Reply> script;
  std::function<Reply(const Sent&, ByteView)> responder;
  std::vector<Sent> sent;
};

AnswerWithHeaders answer(uint16_t status, HeaderList headers = {}, std::string body = {}) {
  return AnswerWithHeaders{status, std::move(headers), Bytes(body.begin(), body.end())};
}
// An answer with the server's count of held bytes. The header names are in mixed case here and in
// lower case elsewhere in these tests, and both must be read.
AnswerWithHeaders held(uint64_t n, bool complete = false) {
  HeaderList h{{"X-Uploaded-Length", std::to_string(n)}};
  // The header's presence is what marks the blob complete: the tests use "yes", "1" and an empty
  // value alike.
  if (complete) h.push_back({"x-complete", "yes"});
  return answer(200, h);
}

// The bytes run from 0 to 31, so the hex form in kPath can be checked by eye.
const AttachmentId kId = [] {
  AttachmentId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
  return id;
}();
const std::string kPath = "/attachments/000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The PUTs in the order sent, each as its query and body size. Probes are left out, and so is the
// path that they all share.
std::vector<std::pair<std::string, size_t>> puts(const Scripted& t) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& s : t.sent)
    if (s.method == HttpMethod::Put) out.emplace_back(s.path.substr(kPath.size()), s.body_size);
  return out;
}

class NoSleep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records each wait in milliseconds instead of sleeping. The lambda holds this, so TearDown
    // must take it out again before the fixture is gone.
    set_retry_sleeper([this](std::chrono::milliseconds d) { waits.push_back(d.count()); });
  }
  void TearDown() override { set_retry_sleeper(nullptr); }
  std::vector<int64_t> waits;
};

using AttachmentUpload = NoSleep;

TEST_F(AttachmentUpload, OffsetsAndBodiesOfEachChunk) {
  EXPECT_EQ(attachment_blob_path(kId), kPath);
  EXPECT_EQ(kPath.size(), 77u);
  // 10485760 bytes are two chunks of 4194304 and a rest of 2097152.
  const Bytes blob(10485760, 7);
  struct Case {
    const char* what;
    AnswerWithHeaders probe;
    std::vector<std::pair<std::string, size_t>> expected;
  };
  // The probe sets the first offset. With 5000000 bytes held, the first chunk ends at 9194304 and
  // leaves 1291456 for the second. A complete mark, or a count at or above the size, means no PUT
  // at all.
  const std::vector<Case> cases = {
      {"nothing held", answer(404),
       {{"?offset=0&total=10485760", 4194304}, {"?offset=4194304&total=10485760", 4194304},
        {"?offset=8388608&total=10485760", 2097152}}},
      {"a prefix held", held(5000000),
       {{"?offset=5000000&total=10485760", 4194304}, {"?offset=9194304&total=10485760", 1291456}}},
      {"complete, whatever the count", held(3, true), {}},
      {"all bytes held without the mark", held(10485760), {}},
      {"more bytes held than there are", held(20000000), {}},
  };
  // The offsets must come out the same whether the server reports its count after each chunk or
  // not. Without the header, the client goes on from the end of what it just sent.
  for (bool with_header : {true, false})
    for (const auto& c : cases) {
      Scripted t;
      t.script.push_back(c.probe);
      t.responder = [&](const Sent& s, ByteView body) -> Reply {
        auto at = s.path.find("offset=");
        // Skips the 7 characters of "offset="; the number ends at the '&'.
        uint64_t offset = std::stoull(s.path.substr(at + 7));
        if (!with_header) return answer(200);
        return held(offset + body.size());
      };
      ASSERT_TRUE(put_attachment_chunk(t, "tok", kId, blob)) << c.what;
      EXPECT_EQ(puts(t), c.expected) << c.what << (with_header ? "" : ", no header");
      for (const auto& s : t.sent) {
        if (s.method != HttpMethod::Put) continue;
        EXPECT_EQ(s.headers, (HeaderList{{"Content-Type", "application/octet-stream"}}));
      }
    }
  // An empty blob: one PUT at 0 of 0 with an empty body.
  Scripted t;
  t.script = {answer(404), answer(200)};
  ASSERT_TRUE(put_attachment_chunk(t, "tok", kId, {}));
  EXPECT_EQ(puts(t), (std::vector<std::pair<std::string, size_t>>{{"?offset=0&total=0", 0}}));
}

TEST_F(AttachmentUpload, ConflictsReprobeThreeTimesThenGiveUp) {
  const Bytes blob(100, 1);
  Scripted t;
  // The answers alternate between HEAD and PUT. Each of the first three conflicts leads to a new
  // probe, and the upload goes on from what that probe says, even backwards: 10, then 0 after a
  // 404, then 50. The fourth 409 ends it without another probe.
  t.script = {answer(404), answer(409), held(10), answer(409), answer(404), answer(409), held(50), answer(409)};
  auto r = put_attachment_chunk(t, "tok", kId, blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PushError::BadResponse);
  EXPECT_EQ(puts(t), (std::vector<std::pair<std::string, size_t>>{
                         {"?offset=0&total=100", 100}, {"?offset=10&total=100", 90},
                         {"?offset=0&total=100", 100}, {"?offset=50&total=100", 50}}));
  // A re-probe finding the blob complete ends with success.
  Scripted done;
  // The conflict is followed by a probe that reports all 100 bytes and the mark, so no second PUT
  // is needed.
  done.script = {answer(404), answer(409), held(100, true)};
  EXPECT_TRUE(put_attachment_chunk(done, "tok", kId, blob));
}

TEST_F(AttachmentUpload, ACountThatStopsMovingEndsWithBadResponse) {
  const Bytes blob(9000000, 2);
  Scripted t;
  t.script.push_back(answer(404));
  // The first PUT moves the count from 0 to 4194304. Later ones start there, and the answer stays
  // the same, so they make no progress.
  t.responder = [](const Sent&, ByteView) -> Reply { return held(4194304); };
  auto r = put_attachment_chunk(t, "tok", kId, blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PushError::BadResponse);
  // One PUT that moved the count, plus at most the allowed number of stalled answers. Without such
  // a limit the loop would not end against this server.
  EXPECT_LE(puts(t).size(), 1u + kUploadStalledAnswers);
}

TEST_F(AttachmentUpload, StatusesAndRetries) {
  struct Case {
    AnswerWithHeaders put;
    PushError expected;
  };
  // For a PUT, the code of a 401 is read from the body. Named in the header alone, a revoked
  // device comes out as plain Unauthenticated, unlike in the probe's cases further down.
  const std::vector<Case> cases = {
      {answer(401, {{"x-error-code", "device_revoked"}}), PushError::Unauthenticated},
      {answer(401, {}, R"({"error_code":"device_revoked"})"), PushError::DeviceRevoked},
      {answer(413), PushError::PayloadTooLarge},
      {answer(507), PushError::QuotaExceeded},
      {answer(500), PushError::BadResponse},
  };
  for (const auto& c : cases) {
    Scripted t;
    t.script = {answer(404), c.put};
    auto r = upload_attachment_blob(t, "tok", kId, Bytes(10, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(t.sent.size(), 2u) << "one attempt only";
  }
  EXPECT_TRUE(waits.empty());
  Scripted t;
  // Even the first probe is answered 429, so no chunk goes out.
  t.responder = [](const Sent&, ByteView) -> Reply { return answer(429); };
  auto r = upload_attachment_blob(t, "tok", kId, Bytes(10, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PushError::RateLimited);
  // One attempt and six retries. The wait doubles from 250 ms and stays at 2000 once it gets
  // there.
  EXPECT_EQ(t.sent.size(), 7u);
  EXPECT_EQ(waits, (std::vector<int64_t>{250, 500, 1000, 2000, 2000, 2000}));
}

TEST(AttachmentProbe, UploadedLengthReadingsAndStatuses) {
  struct Case {
    AnswerWithHeaders reply;
    // Two levels of absence: nullopt here means that the probe must fail, while an empty
    // AttachmentProbe is the successful answer to a 404, where the server holds nothing.
    std::optional<AttachmentProbe> probe;
    // The default lets the cases with a bad count leave the error out.
    PushError error = PushError::BadResponse;
  };
  // A leading plus sign is accepted, so "+123" reads as 123. Trailing letters, a sign alone, a
  // negative number and 18446744073709551616, which is 2^64 and one too many for uint64_t, are
  // refused. A 200 without the header is refused as well.
  const std::vector<Case> cases = {
      {held(0), AttachmentHeld{0, false}},
      {answer(200, {{"x-uploaded-length", "+123"}, {"X-Complete", ""}}), AttachmentHeld{123, true}},
      {answer(200, {{"x-uploaded-length", "12a"}}), std::nullopt},
      {answer(200, {{"x-uploaded-length", "+"}}), std::nullopt},
      {answer(200, {{"x-uploaded-length", "-5"}}), std::nullopt},
      {answer(200, {{"x-uploaded-length", "18446744073709551616"}}), std::nullopt},
      {answer(200), std::nullopt},
      {answer(404), AttachmentProbe()},
      {answer(401, {{"x-error-code", "device_revoked"}}), std::nullopt, PushError::DeviceRevoked},
      {answer(401, {}, R"({"error_code":"device_revoked"})"), std::nullopt, PushError::DeviceRevoked},
      {answer(401), std::nullopt, PushError::Unauthenticated},
      {answer(429), std::nullopt, PushError::RateLimited},
      {answer(403), std::nullopt, PushError::BadResponse},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Scripted t;
    t.script.push_back(cases[i].reply);
    auto r = head_attachment_blob(t, "tok", kId);
    if (cases[i].probe) {
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(*r, *cases[i].probe) << i;
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), cases[i].error) << i;
    }
  }
  // An upload chunk ignores a count it cannot read and goes on from its end.
  Scripted t;
  // Both PUT answers carry a count that does not parse. The first chunk still moves the offset on
  // by kAttachmentChunk, the second sends the one byte left, and the upload succeeds.
  t.script = {answer(404), answer(200, {{"x-uploaded-length", "12a"}}), answer(200, {{"x-uploaded-length", "-5"}})};
  EXPECT_TRUE(put_attachment_chunk(t, "tok", kId, Bytes(kAttachmentChunk + 1, 3)));
  EXPECT_EQ(puts(t).size(), 2u);
}

using AttachmentDownload = NoSleep;

// A complete blob on a server that serves ranges.
Reply serve(const Bytes& blob, const Sent& s) {
  if (s.method == HttpMethod::Head) return held(blob.size(), true);
  std::string range;
  for (const auto& [k, v] : s.headers)
    if (k == "Range") range = v;
  // The first number follows the 6 characters of "bytes=", and stoull stops at the '-'.
  const uint64_t first = std::stoull(range.substr(6));
  const uint64_t last = std::stoull(range.substr(range.find('-') + 1));
  // The last position of a range is inclusive, hence the + 1: bytes=0-4194303 gives 4194304 bytes.
  Bytes part(blob.begin() + first, blob.begin() + last + 1);
  return AnswerWithHeaders{206,
                           {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(blob.size())}},
                           part};
}

TEST_F(AttachmentDownload, ADroppedConnectionResumesAfterTheBytesThatArrived) {
  Bytes blob(10485760);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 31);
  Scripted t;
  int gets = 0;
  t.responder = [&](const Sent& s, ByteView) -> Reply {
    // Only GETs are counted, so the failure hits the second range whatever number of probes come
    // between.
    if (s.method == HttpMethod::Get && ++gets == 2) return std::unexpected(TransportError::Network);
    return serve(blob, s);
  };
  auto r = download_attachment_blob(t, "tok", kId);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, blob);
  std::vector<std::string> ranges;
  for (const auto& s : t.sent)
    for (const auto& [k, v] : s.headers)
      if (k == "Range") ranges.push_back(v);
  // The range that failed is asked for again from 4194304. The first one is not fetched twice,
  // because its bytes were kept across the retry.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-8388607", "bytes=4194304-8388607",
                                              "bytes=8388608-10485759"}));
  EXPECT_EQ(waits, (std::vector<int64_t>{250}));
}

TEST_F(AttachmentDownload, RetriesOnlyTransportAndRateLimitAndKnowsAnAbsentBlob) {
  Scripted t;
  t.responder = [](const Sent&, ByteView) -> Reply { return answer(429); };
  auto r = download_attachment_blob(t, "tok", kId);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FetchError::RateLimited);
  EXPECT_EQ(t.sent.size(), 6u);
  EXPECT_EQ(waits, (std::vector<int64_t>{250, 500, 1000, 2000, 2000, 2000}));
  waits.clear();
  struct Case {
    std::deque<Reply> script;
    // With no error set, the download must succeed and hold no value: the blob is absent or not
    // yet complete.
    std::optional<FetchError> error;
  };
  // A 206 must match what was asked for. These cases give no bytes for a range of ten, a range
  // that starts at 1 instead of 0, and five bytes for a range of four. The case of 2^62 bytes gets
  // as far as the GET and ends with its 403, so the claimed length must not be reserved up front.
  const std::vector<Case> cases = {
      {{answer(404)}, std::nullopt},
      {{held(10)}, std::nullopt},  // not complete yet
      {{held(10, true), answer(206, {{"Content-Range", "bytes 0-9/10"}}, "")}, FetchError::BadResponse},
      {{held(10, true), answer(206, {{"Content-Range", "bytes 1-10/10"}}, "0123456789")}, FetchError::BadResponse},
      {{held(4, true), answer(206, {{"Content-Range", "bytes 0-3/4"}}, "01234")}, FetchError::BadResponse},
      {{held(10, true), answer(401, {}, R"({"error_code":"device_revoked"})")}, FetchError::DeviceRevoked},
      {{held(10, true), answer(403)}, FetchError::BadResponse},
      // A length no memory holds is only the server's word.
      {{held(uint64_t{1} << 62, true), answer(403)}, FetchError::BadResponse},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Scripted s;
    s.script = cases[i].script;
    auto got = download_attachment_blob(s, "tok", kId);
    if (cases[i].error) {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error(), *cases[i].error) << i;
    } else {
      ASSERT_TRUE(got) << i;
      EXPECT_FALSE(got->has_value()) << i;
    }
  }
  // None of the cases above waited, so their errors, and the absent blob, end the download on the
  // first attempt.
  EXPECT_TRUE(waits.empty());
  Scripted whole;
  // A server may ignore the range and answer 200 with the whole blob, which is taken as it is.
  whole.script = {held(3, true), answer(200, {}, "abc")};
  auto w = download_attachment_blob(whole, "tok", kId);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ(**w, (Bytes{'a', 'b', 'c'}));
}

// What the HEAD says decides the download before any range is asked for:
// its failures as the download's, and a complete blob of no bytes is an
// empty result whatever was held from before.
TEST(AttachmentDownloadProbe, FailuresAndAnEmptyBlob) {
  struct Case {
    const char* what;
    Reply head;
    std::optional<FetchError> error;
  };
  // The complete mark does not make up for a count that is missing or cannot be read.
  const std::vector<Case> cases = {
      {"revoked, named in the header only", answer(401, {{"x-error-code", "device_revoked"}}),
       FetchError::DeviceRevoked},
      {"unauthenticated", answer(401), FetchError::Unauthenticated},
      {"rate limited", answer(429), FetchError::RateLimited},
      {"a count that does not parse", answer(200, {{"x-uploaded-length", "12a"}, {"x-complete", "1"}}),
       FetchError::BadResponse},
      {"no count", answer(200, {{"x-complete", "1"}}), FetchError::BadResponse},
      {"another status", answer(403), FetchError::BadResponse},
      {"no connection", std::unexpected(TransportError::Network), FetchError::TransportNetwork},
      {"complete and empty", held(0, true), std::nullopt},
  };
  for (const auto& c : cases) {
    Scripted t;
    t.script.push_back(c.head);
    // Bytes from an earlier attempt. They let the last case show that a complete blob of no bytes
    // clears the buffer instead of keeping it.
    Bytes received{'o', 'l', 'd'};
    auto r = fetch_attachment_range(t, "tok", kId, received);
    EXPECT_EQ(t.sent.size(), 1u) << c.what << ": no range asked for";
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what;
      // True says that the download is finished, here without a single GET.
      EXPECT_TRUE(*r) << c.what;
      EXPECT_TRUE(received.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace zuvo::sync
