// Request writer, response head parser and body framing of the HTTP/1.1
// client codec, and the deadline stream of the AI exchanges.
#include "core/http/codec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/log.h"
#include "protocol/ascii.h"
#include "protocol/secure.h"
#include "protocol/canonical_json.h"

namespace zuvo::http {
namespace {

// Length of a White_Space character at the start (or end) of `s`, 0 if none.
size_t space_prefix(std::string_view s) {
  // The callers' trim loops end on 0, so an empty view has to answer 0 here.
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  // Covers the run U+2000 to U+200A, which in UTF-8 is E2 80 followed by 80 to 8A.
  if (s.size() >= 3 && s.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Tries tails of one to three bytes and accepts one only if space_prefix consumes it whole. In
// valid UTF-8 a shorter tail cannot match inside a longer character, because continuation bytes
// start none of the known sequences.
size_t space_suffix(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_prefix(s.substr(s.size() - n)) == n) return n;
  return 0;
}

// Returns a view into the caller's text, so the result lives only as long as that text does.
std::string_view trim(std::string_view s) {
  while (size_t n = space_prefix(s)) s.remove_prefix(n);
  while (size_t n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

// Errors that mean the connection is gone. read_head_within turns them into Closed when they come
// before the first byte of an answer; other errors become Failed.
bool is_closed_kind(const std::error_code& e) {
  return e == std::errc::connection_reset || e == std::errc::connection_aborted ||
         e == std::errc::not_connected || e == std::errc::broken_pipe;
}

// Compares without regard to case; the length test spares other names the lowered copy.
bool header_is_content_type(std::string_view name) {
  if (name.size() != 12) return false;
  return ascii_lower(name) == "content-type";
}

// Covers the whole 1xx range, 101 included, so a 101 that read_response accepts as final is framed
// without a body.
bool bodiless_status(uint16_t status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }
// A 101 is final: the connection has left HTTP.
bool interim_status(uint16_t status) { return status >= 100 && status < 200 && status != 101; }

// Error category behind cancelled_error (code 1) and idle_deadline_error (code 2); the numbers
// here and there must agree.
class DeadlineCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zuvo.http.deadline"; }
  std::string message(int code) const override { return code == 1 ? "cancelled" : "idle deadline"; }
  std::error_condition default_error_condition(int code) const noexcept override {
    // Lets callers compare an idle deadline with std::errc::timed_out, just as they would a system
    // time-out.
    if (code == 2) return std::errc::timed_out;
    return {code, *this};
  }
};
const DeadlineCategory& deadline_category() {
  // One shared instance is required: error categories compare by address, and is_cancelled_error
  // relies on that.
  static const DeadlineCategory c;
  return c;
}

}  // namespace

std::string_view method_word(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "GET";
}

std::string_view codec_error_name(CodecError e) {
  switch (e) {
    case CodecError::Closed: return "Closed";
    case CodecError::TooLarge: return "TooLarge";
    case CodecError::Failed: return "Failed";
  }
  return "Failed";
}

std::string_view framing_log_name(BodyFraming f) {
  switch (f) {
    case BodyFraming::None: return "none";
    case BodyFraming::Chunked: return "chunked";
    case BodyFraming::ContentLength: return "content_length";
    case BodyFraming::Eof: return "eof";
  }
  return "eof";
}

namespace {

// Drops bytes below 0x20 and DEL, tabs included, and keeps everything from 0x80 up, so UTF-8
// passes unchanged. Without CR and LF a value cannot end its own header line: "a\r\nX: b" becomes
// "aX: b".
void append_stripped(std::string& out, std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
}

}  // namespace

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_stripped(out, text);
  return out;
}

std::vector<uint8_t> encode_request(HttpMethod method, std::string_view path, std::string_view host,
                                    const HeaderList& headers, std::span<const uint8_t> body,
                                    const std::optional<std::string_view>& bearer) {
  // The head may carry the provider's key: it is built in one buffer sized
  // for all of it up front (so no growth leaves a copy behind), with no
  // temporary copies, and wiped once copied out.
  size_t bound = 128 + method_word(method).size() + path.size() + host.size() + (bearer ? bearer->size() : 0);
  // The 4 is ": " plus CRLF. The fixed text of the head, with both optional lines and a 20-digit
  // length, comes to 116 bytes and so fits the 128 above; any new fixed header must be counted in,
  // or the buffer may grow and leave a copy of the token behind.
  for (const auto& [name, value] : headers) bound += name.size() + value.size() + 4;
  std::string head;
  head.reserve(bound);
  head.append(method_word(method)).append(" ");
  append_stripped(head, path);
  head.append(" HTTP/1.1\r\nHost: ");
  append_stripped(head, host);
  head.append("\r\n");
  if (bearer) {
    head.append("Authorization: Bearer ");
    append_stripped(head, *bearer);
    head.append("\r\n");
  }
  bool caller_type = false;
  for (const auto& [name, value] : headers) {
    if (header_is_content_type(name)) caller_type = true;
    append_stripped(head, name);
    head.append(": ");
    append_stripped(head, value);
    head.append("\r\n");
  }
  // A caller's own Content-Type wins, in whatever case it is written, so the line is never sent
  // twice on account of this default.
  if (!body.empty() && !caller_type) head.append("Content-Type: application/json\r\n");
  // Written for an empty body too, as 0. The second CRLF is the blank line that ends the head.
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  std::vector<uint8_t> out;
  out.reserve(head.size() + body.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  secure_wipe(head.data(), head.size());
  return out;
}

// Takes the whole text or nothing: spaces, a minus sign, a lone "+" or any trailing character give
// nullopt.
std::optional<uint64_t> parse_decimal_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a next digit 5
    // still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_hex_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    uint64_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint64_t>(c - 'A' + 10);
    else return std::nullopt;
    // A value above this already uses its top four bits, which the shift would lose. Sixteen
    // significant digits fit, a seventeenth does not; leading zeros cost nothing.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

// The budget is shared through the reference, so successive calls for one head draw on the same
// allowance. An empty string is a blank line, while nullopt is the end of the stream; callers must
// tell the two apart.
Result<std::optional<std::string>, CodecError> read_head_line(BufReader& reader, size_t& budget) {
  std::string line;
  // One byte beyond the budget may be read, except at SIZE_MAX, where adding one would wrap to 0.
  size_t limit = budget == SIZE_MAX ? SIZE_MAX : budget + 1;
  auto got = reader.read_until('\n', limit, line);
  if (!got) return std::unexpected(CodecError::Failed);
  if (*got == 0) return std::optional<std::string>();
  // No line end means the stream stopped in mid-line or the limit cut the line off; both fail.
  if (line.back() != '\n') return std::unexpected(CodecError::Failed);
  // The extra byte allowed above can make the count exceed the budget by one, so the subtraction
  // is held at 0.
  budget = *got > budget ? 0 : budget - *got;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!is_valid_utf8(line)) return std::unexpected(CodecError::Failed);
  return std::optional<std::string>(std::move(line));
}

namespace {

// Reads one head, interim or final, and lowers the caller's budget by it. Closed is answered only
// when the stream ends or drops before a status line begins; a break after that is Failed.
Result<ResponseHead, CodecError> read_head_within(BufReader& reader, size_t& budget) {
  // Filling the buffer first shows the kind of a stream error, which read_head_line would flatten
  // to Failed.
  auto filled = reader.fill();
  if (!filled) return std::unexpected(is_closed_kind(filled.error()) ? CodecError::Closed : CodecError::Failed);
  if (*filled == 0) return std::unexpected(CodecError::Closed);
  auto status_line = TRY(read_head_line(reader, budget));
  if (!status_line) return std::unexpected(CodecError::Closed);
  std::string_view sl = *status_line;
  size_t sp = sl.find(' ');
  if (sp == std::string_view::npos) return std::unexpected(CodecError::Failed);
  std::string_view version = sl.substr(0, sp);
  std::string_view rest = sl.substr(sp + 1);
  // The reason phrase is optional: without a second space, find gives npos and the whole rest is
  // the code. "HTTP/1.1 200 OK" and "HTTP/1.1 200" both give "200".
  std::string_view code = rest.substr(0, rest.find(' '));
  auto status = parse_decimal_u64(code);
  // The upper bound keeps the narrowing to 16 bits below from changing the number.
  if (!status || *status > 65535) return std::unexpected(CodecError::Failed);
  ResponseHead head;
  head.status = static_cast<uint16_t>(*status);
  head.http11 = version == "HTTP/1.1";
  for (;;) {
    auto line = TRY(read_head_line(reader, budget));
    // The end of the stream before the blank line is a cut-off head, not a complete one.
    if (!line) return std::unexpected(CodecError::Failed);
    if (line->empty()) break;
    size_t colon = line->find(':');
    // A line without a colon is passed over rather than failing the answer; its bytes still count
    // against the budget.
    if (colon == std::string::npos) continue;
    // Names are stored in lower case, which the comparisons below need and later lookups in the
    // headers must follow.
    std::string name = ascii_lower(trim(std::string_view(*line).substr(0, colon)));
    std::string value(trim(std::string_view(*line).substr(colon + 1)));
    if (name == "connection" && ascii_lower(value).find("close") != std::string::npos) head.connection_close = true;
    if (name == "content-length") head.content_length = parse_decimal_u64(value);
    if (name == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos) head.chunked = true;
    head.headers.emplace_back(std::move(name), std::move(value));
  }
  return head;
}

}  // namespace

Result<ResponseHead, CodecError> read_response_head(BufReader& reader) {
  // Answers with the first head as it comes, interim or not; skipping 1xx heads is left to
  // read_response.
  size_t budget = kHeadBudget;
  return read_head_within(reader, budget);
}

namespace {

// Appends each chunk's data to body until the zero-size chunk. "5;x", "hello", "0" and a blank
// line, each ended by CRLF, yield "hello". On failure, body may hold the chunks read so far.
Result<void, CodecError> read_chunked(BufReader& reader, uint64_t max_body, std::vector<uint8_t>& body) {
  uint64_t total = 0;
  for (;;) {
    // Renewed for each chunk, so a long body does not run out of line budget.
    size_t budget = kChunkLineBudget;
    auto line = TRY(read_head_line(reader, budget));
    if (!line) return std::unexpected(CodecError::Failed);
    std::string_view size_text = *line;
    // Cuts off a chunk extension; without a ";" the whole line is kept.
    size_text = trim(size_text.substr(0, size_text.find(';')));
    auto size = parse_hex_u64(size_text);
    if (!size) return std::unexpected(CodecError::Failed);
    if (*size > max_body) return std::unexpected(CodecError::TooLarge);
    // The last chunk carries no data. Trailer lines are read and dropped up to the blank line,
    // which leaves the stream at the end of this answer.
    if (*size == 0) {
      for (;;) {
        size_t tb = kChunkLineBudget;
        auto trailer = TRY(read_head_line(reader, tb));
        if (!trailer) return std::unexpected(CodecError::Failed);
        if (trailer->empty()) return {};
      }
    }
    // Checked before the buffer grows. With a maximum of 10 and 6 bytes read, a chunk of 4 fits
    // exactly and one of 5 is TooLarge.
    if (total + *size > max_body) return std::unexpected(CodecError::TooLarge);
    size_t at = body.size();
    body.resize(at + *size);
    if (!reader.read_exact(body.data() + at, *size)) return std::unexpected(CodecError::Failed);
    total += *size;
    uint8_t crlf[2];
    // The CRLF after the data belongs to no chunk; anything else there means the size and the data
    // disagree.
    if (!reader.read_exact(crlf, 2) || crlf[0] != '\r' || crlf[1] != '\n') return std::unexpected(CodecError::Failed);
  }
}

}  // namespace

Result<HttpResponse, CodecError> read_response(BufReader& reader, bool is_head, uint64_t max_body) {
  // Interim answers come before the final one and are read past. They share
  // its head budget, so a peer that sends them without end is cut off; once
  // one came, the server has begun to answer, and an end of the stream is no
  // idle connection's drop.
  size_t budget = kHeadBudget;
  ResponseHead head = TRY(read_head_within(reader, budget));
  while (interim_status(head.status)) {
    auto next = read_head_within(reader, budget);
    if (!next) return std::unexpected(next.error() == CodecError::Closed ? CodecError::Failed : next.error());
    head = std::move(*next);
  }
  BodyFraming framing = BodyFraming::Eof;
  // The order matters. An answer to HEAD may state the length of a body it does not send, so
  // waiting for one would stall. Chunked comes before a stated length, and with neither the body
  // runs to the end of the stream.
  if (is_head || bodiless_status(head.status)) framing = BodyFraming::None;
  else if (head.chunked) framing = BodyFraming::Chunked;
  else if (head.content_length) framing = BodyFraming::ContentLength;
  HttpResponse out;
  switch (framing) {
    case BodyFraming::None: break;
    case BodyFraming::ContentLength: {
      uint64_t n = *head.content_length;
      if (n > max_body) return std::unexpected(CodecError::TooLarge);
      out.body.resize(n);
      if (!reader.read_exact(out.body.data(), n)) return std::unexpected(CodecError::Failed);
      break;
    }
    case BodyFraming::Chunked: TRY_VOID(read_chunked(reader, max_body, out.body)); break;
    case BodyFraming::Eof: {
      // One byte over the maximum is asked for, to tell a full body from a longer one: with 100, a
      // body of 100 bytes passes and a 101st gives TooLarge. UINT64_MAX stays as it is, since
      // adding one would wrap to 0.
      uint64_t limit = max_body == UINT64_MAX ? max_body : max_body + 1;
      auto got = reader.read_to_end(out.body, limit);
      if (!got) return std::unexpected(CodecError::Failed);
      if (out.body.size() > max_body) return std::unexpected(CodecError::TooLarge);
      break;
    }
  }
  // A body that runs to the end of the stream uses up the connection, and before HTTP/1.1
  // connections do not persist by default.
  out.reusable = framing != BodyFraming::Eof && head.http11 && !head.connection_close;
  out.status = head.status;
  out.headers = std::move(head.headers);
  log_event(LogLevel::Debug, "zuvo_core::http",
            {{"event", "response"},
             {"status", std::to_string(out.status)},
             {"framing", framing_log_name(framing)},
             {"body_bytes", std::to_string(out.body.size())},
             {"reusable", out.reusable ? "true" : "false"}});
  return out;
}

std::string_view provider_status_class(uint16_t status) {
  switch (status) {
    case 400: return "request_rejected";
    case 401:
    case 403: return "unauthorized";
    case 402:
    case 429: return "quota_exhausted";
    // Every other status, server errors included, falls in this general class.
    default: return "exchange";
  }
}

std::error_code cancelled_error() { return {1, deadline_category()}; }
std::error_code idle_deadline_error() { return {2, deadline_category()}; }
bool is_cancelled_error(const std::error_code& e) { return e == cancelled_error(); }

DeadlineStream::DeadlineStream(int socket_fd, std::shared_ptr<std::function<bool()>> cancelled,
                               std::chrono::nanoseconds idle_limit)
    : fd_(socket_fd), cancelled_(std::move(cancelled)), idle_limit_(idle_limit),
      last_data_(std::chrono::steady_clock::now()) {}

DeadlineStream::~DeadlineStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t, std::error_code> DeadlineStream::read(uint8_t* out, size_t n) {
  for (;;) {
    // Checked on every turn, so a cancellation is noticed within about one read time-out of the
    // socket. A null pointer or an empty function means no cancellation.
    if (cancelled_ && *cancelled_ && (*cancelled_)()) return std::unexpected(cancelled_error());
    ssize_t got = ::recv(fd_, out, n, 0);
    if (got > 0) {
      // Only received bytes restart the idle clock, which first starts at construction; writes
      // leave it alone.
      last_data_ = std::chrono::steady_clock::now();
      return static_cast<size_t>(got);
    }
    // The peer's orderly end is a result of 0 bytes, not an error.
    if (got == 0) return size_t{0};
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) {
      // The socket's time-out only wakes the loop; the idle limit decides. With a limit of 60 s
      // and wake-ups each second, 59 s of silence goes on waiting and 60 s gives up.
      if (std::chrono::steady_clock::now() - last_data_ >= idle_limit_) return std::unexpected(idle_deadline_error());
      continue;
    }
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
}

// Checks for cancellation once and applies no idle limit. It may take fewer than n bytes, so the
// caller has to send the rest.
Result<size_t, std::error_code> DeadlineStream::write(const uint8_t* data, size_t n) {
  if (cancelled_ && *cancelled_ && (*cancelled_)()) return std::unexpected(cancelled_error());
  // MSG_NOSIGNAL makes a closed peer show as EPIPE instead of raising SIGPIPE, which would end the
  // process by default.
  ssize_t w = ::send(fd_, data, std::min<size_t>(n, INT_MAX), MSG_NOSIGNAL);
  if (w < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<size_t>(w);
}

// Encodes "/" and "%" too, so the text stays one segment: "a/b c" becomes "a%2Fb%20c". Text
// already encoded is encoded again, "%20" to "%2520".
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give table indices of 0 to 15 below; C3 A9 becomes
  // "%C3%A9".
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace zuvo::http
