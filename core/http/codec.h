// The HTTP/1.1 client codec: stateless operations over a stream the caller
// owns. It opens, pools and closes no connection, knows no TLS, routing or
// URL, never retries and writes no header it was not asked for.
//
// Request:  METHOD SP path SP "HTTP/1.1" CRLF
//           "Host: " host CRLF
//           ["Authorization: Bearer " token CRLF]
//           (name ": " value CRLF)*
//           ["Content-Type: application/json" CRLF]   body non-empty, no caller content-type
//           "Content-Length: " n CRLF
//           CRLF body
// Response head: status line and header lines share one 65,536-byte budget;
// chunk-size and trailer lines get 1,024 bytes each. percent_encode_segment
// is the one encoder of a path segment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/stream.h"
#include "protocol/result.h"

namespace zuvo::http {

enum class HttpMethod : uint8_t { Get = 0, Post = 1, Put = 2, Head = 3, Delete = 4 };
std::string_view method_word(HttpMethod method);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class CodecError : uint8_t { Closed = 0, TooLarge = 1, Failed = 2 };
std::string_view codec_error_name(CodecError e);

inline constexpr size_t kHeadBudget = 65536;
inline constexpr size_t kChunkLineBudget = 1024;

struct ResponseHead {
  std::optional<uint64_t> content_length;
  HeaderList headers;
  uint16_t status = 0;
  bool chunked = false;
  bool connection_close = false;
  bool http11 = false;
};

std::vector<uint8_t> encode_request(HttpMethod method, std::string_view path, std::string_view host,
                                    const HeaderList& headers, std::span<const uint8_t> body,
                                    const std::optional<std::string_view>& bearer);
std::string strip_control_chars(std::string_view text);

// A line without its line end; nullopt when the stream is already at its
// end. Lowers `budget` by the bytes read.
Result<std::optional<std::string>, CodecError> read_head_line(BufReader& reader, size_t& budget);
Result<ResponseHead, CodecError> read_response_head(BufReader& reader);

enum class BodyFraming : uint8_t { None, Chunked, ContentLength, Eof };
std::string_view framing_log_name(BodyFraming f);

struct HttpResponse {
  uint16_t status = 0;
  HeaderList headers;
  std::vector<uint8_t> body;
  bool reusable = false;
};

// Reads the head, then the body by its framing, under `max_body` (inclusive).
// Interim 1xx heads before the final one are read past (all heads within one
// head budget); HEAD answers and 101, 204 and 304 answers carry no body.
Result<HttpResponse, CodecError> read_response(BufReader& reader, bool is_head, uint64_t max_body);

// Strict unsigned parsers of the codec: optional "+", then digits.
// RFC 3986 path segment: unreserved characters, sub-delims, ':' and '@'
// stay; every other byte becomes %XX.
std::string percent_encode_segment(std::string_view text);

std::optional<uint64_t> parse_decimal_u64(std::string_view text);
std::optional<uint64_t> parse_hex_u64(std::string_view text);

// The outcome word of a non-200 answer of an AI provider.
std::string_view provider_status_class(uint16_t status);

// A TCP stream that gives up after `idle_limit` without received data and
// stops at once once `cancelled` answers true. The socket must carry a short
// read time-out (the polling interval). Owns and closes the socket.
class DeadlineStream final : public ByteStream {
 public:
  DeadlineStream(int socket_fd, std::shared_ptr<std::function<bool()>> cancelled,
                 std::chrono::nanoseconds idle_limit);
  ~DeadlineStream() override;
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;
  Result<size_t, std::error_code> read(uint8_t* out, size_t n) override;
  Result<size_t, std::error_code> write(const uint8_t* data, size_t n) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::shared_ptr<std::function<bool()>> cancelled_;
  std::chrono::nanoseconds idle_limit_;
  std::chrono::steady_clock::time_point last_data_;
};

// The deadline stream's own errors: "cancelled" (kind other) and
// "idle deadline" (kind timed-out).
std::error_code cancelled_error();
std::error_code idle_deadline_error();
bool is_cancelled_error(const std::error_code& e);

}  // namespace zuvo::http
