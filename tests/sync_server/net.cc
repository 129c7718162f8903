// Byte codecs, the socket layer (plain or TLS, non-blocking with deadlines)
// and the HTTP/1.1 request reader of the test server.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "server.h"

namespace zts {

namespace {
// A letter's position here is its six-bit value. b64_value() is the inverse mapping, so the two
// have to change together.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character outside the alphabet, '=' included, so b64_decode() has to deal with
// padding before it calls this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Packs three bytes into a 24-bit word and cuts it into four six-bit indexes; a tail of one or two
// bytes is filled with zero bits and marked with '='. For "f" (0x66) the word is 0x660000, the
// indexes are 25 and 32, and the result is "Zg==".
std::string b64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The test adds to i instead of subtracting from size(), which is unsigned and would wrap for
  // inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the uint8_t casts a char above 0x7f could be sign-extended and set the bits of its
    // neighbours.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoder: the length must be a multiple of four, padding may stand only at the very end,
// and the unused bits must be zero. Empty input decodes to an empty string, not to nullopt.
std::optional<std::string> b64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts only in the third or fourth place of the last group. An '=' elsewhere goes
      // on to b64_value(), gets -1 and is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A letter after padding, as in "Zg=A", ends here.
      if (pad) return std::nullopt;
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 1 && in[i + 2] == '=') return std::nullopt;
    uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    // Each byte string gets one accepted spelling. "Zh==" gives the word 0x661000, whose low 16
    // bits are not zero, so it is refused although its first byte equals that of "Zg==".
    if (pad == 2 && (w & 0xffff)) return std::nullopt;
    if (pad == 1 && (w & 0xff)) return std::nullopt;
    out += char(w >> 16);
    if (pad < 2) out += char((w >> 8) & 0xff);
    if (pad < 1) out += char(w & 0xff);
  }
  return out;
}

std::string hex_encode(std::string_view in) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  // The loop variable is unsigned so that c >> 4 stays within 0 to 15; a negative char would index
  // before the table.
  for (unsigned char c : in) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Takes both letter cases, while hex_encode() writes lower case, so decoding and encoding again
// normalises the text. An odd length or a foreign character gives nullopt; empty input gives an
// empty string.
std::optional<std::string> hex_decode(std::string_view in) {
  if (in.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 2) {
    int hi = hex_value(in[i]), lo = hex_value(in[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
  }
  return out;
}

// The length is in hex characters, not bytes: a 16-byte id is checked with 32. Upper case passes
// too, so text used as a map key has to go through lower() as well.
bool is_hex(std::string_view text, size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is defined only for EOF and values that fit unsigned char, so a negative char has
  // to be converted first.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns the 32 raw digest bytes; a caller that wants text passes them to hex_encode().
std::string sha256(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hmac_sha256(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // A failed generator stops the process, since returning would hand out the zero-filled string as
  // if it were random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) std::abort();
  return out;
}

// Monotonic time for deadlines and log times, unaffected by changes to the wall clock. Its values
// mean something only relative to each other, so they can't be compared with server_time_ms().
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- Conn ----

Conn::Conn(int fd, SSL* ssl, uint64_t id, std::string peer)
    : fd_(fd), ssl_(ssl), id_(id), peer_(std::move(peer)) {
  // The existing flags are read and kept. Non-blocking mode is what lets the read and write loops
  // bound their waiting with poll(); a blocking recv() or SSL_accept() would ignore the deadline.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (ssl_) SSL_set_fd(ssl_, fd_);
}

Conn::~Conn() { close_now(false); }

// Safe to repeat: closed_ makes later calls return at once, so the destructor can follow an
// explicit close without closing a descriptor number that may have been reused by then.
void Conn::close_now(bool reset) {
  if (closed_) return;
  closed_ = true;
  if (reset) {
    // Linger switched on with a time of zero makes close() send a reset and discard unsent data.
    // The TLS goodbye is skipped on this path, so the peer sees an abrupt end.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (ssl_) {
    // Called once, so it sends the closing alert without waiting for the peer's. It has to come
    // before SSL_free() and before the descriptor is closed.
    SSL_shutdown(ssl_);
  }
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  ::close(fd_);
}

// True means that the socket has something to report, which includes an error or hang-up; the read
// or write that follows finds out which. A time-out and a failed poll() both give false.
bool Conn::wait(short events, int timeout_ms) {
  pollfd p{fd_, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// Returns true at once for a plain connection, so callers need no separate path. The time-out
// covers the whole handshake, however many rounds it takes, because what is left is worked out
// again in each round.
bool Conn::handshake(int timeout_ms) {
  if (!ssl_) return true;
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    int rc = SSL_accept(ssl_);
    if (rc == 1) return true;
    // Has to follow the failed call directly, since it looks at the thread's OpenSSL error queue.
    int err = SSL_get_error(ssl_, rc);
    int left = int(deadline - now_ms());
    if (left <= 0) return false;
    if (err == SSL_ERROR_WANT_READ) {
      if (!wait(POLLIN, left)) return false;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!wait(POLLOUT, left)) return false;
    } else {
      // Entries left in the queue could make SSL_get_error() misjudge a later call on this thread.
      ERR_clear_error();
      return false;
    }
  }
}

// Returns the number of bytes read, 0 at the end of the stream, -1 when this side has already
// closed, and -2 when the deadline passes. read_head(), read_body() and stream() tell these apart,
// so the values have to stay distinct.
long Conn::read_some(char* buf, size_t n, int timeout_ms) {
  if (closed_) return -1;
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    if (ssl_) {
      size_t got = 0;
      int rc = SSL_read_ex(ssl_, buf, n, &got);
      if (rc == 1) return long(got);
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      int left = int(deadline - now_ms());
      if (left <= 0) return -2;
      if (err == SSL_ERROR_WANT_READ) {
        if (!wait(POLLIN, left)) return -2;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        // A TLS read can need the socket to become writable, for instance for a protocol reply, so
        // the direction to wait for comes from OpenSSL and not from the kind of call.
        if (!wait(POLLOUT, left)) return -2;
      } else {
        ERR_clear_error();
        return 0;  // an unclean close reads as the end
      }
    } else {
      ssize_t rc = ::recv(fd_, buf, n, 0);
      // Zero from recv() is the peer's orderly end and passes through as the "end" value.
      if (rc >= 0) return long(rc);
      if (errno == EINTR) continue;
      // Other socket errors, such as a reset, count as the end of the stream, like the unclean TLS
      // close above.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      int left = int(deadline - now_ms());
      if (left <= 0 || !wait(POLLIN, left)) return -2;
    }
  }
}

// True means that the whole of the data was handed to the socket, not that the peer has received
// it. After false an unknown part may be out, so the connection can't carry another message. The
// deadline covers the whole call.
bool Conn::write_all(std::string_view data, int timeout_ms) {
  if (closed_) return false;
  int64_t deadline = now_ms() + timeout_ms;
  while (!data.empty()) {
    if (ssl_) {
      size_t put = 0;
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (rc == 1) {
        data.remove_prefix(put);
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      int left = int(deadline - now_ms());
      if (left <= 0) return false;
      // Nothing is removed from the data before the retry, because OpenSSL expects a repeated
      // write to present the same bytes.
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!wait(POLLOUT, left)) return false;
      } else if (err == SSL_ERROR_WANT_READ) {
        if (!wait(POLLIN, left)) return false;
      } else {
        ERR_clear_error();
        return false;
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
      // end the process by default.
      ssize_t rc = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (rc > 0) {
        data.remove_prefix(size_t(rc));
        continue;
      }
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      int left = int(deadline - now_ms());
      if (left <= 0 || !wait(POLLOUT, left)) return false;
    }
  }
  return true;
}

// Doesn't say which of the two happened: the caller has to read to find out, as stream() does.
bool Conn::peer_closed_or_readable(int timeout_ms) {
  if (closed_) return true;
  // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll() alone would
  // miss them.
  if (ssl_ && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, timeout_ms);
  return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Derives 32 bytes from the TLS session that both ends can compute, using the standard channel
// binding label. A plain connection, or one that close_now() has ended, gives nullopt.
std::optional<std::string> Conn::exporter() {
  if (!ssl_) return std::nullopt;
  unsigned char out[32];
  static constexpr char kLabel[] = "EXPORTER-Channel-Binding";
  // The size less one leaves the string's closing NUL out of the label; with it the peer would
  // derive different bytes.
  if (SSL_export_keying_material(ssl_, out, sizeof out, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// ---- HTTP ----

std::optional<std::string> Request::header(std::string_view name) const {
  // For a repeated header the first one in order of arrival is returned. Names compare without
  // regard to case.
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

// A missing header, another scheme and an empty token all give an empty string, which serve_one()
// takes as "no bearer" when it matches rules.
std::string Request::bearer() const {
  auto h = header("authorization");
  if (!h || h->size() < 7 || lower(h->substr(0, 7)) != "bearer ") return {};
  return h->substr(7);
}

namespace {
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// An incomplete or invalid escape stays as it is: "%41" becomes "A", while "%4" and "%zz" are
// copied. A '+' is not turned into a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}
}  // namespace

// Reads until a blank line shows up in c.inbuf, removes the head from it and parses that into the
// request. Bytes behind the head stay in c.inbuf, where read_body() or the next read_head() picks
// them up. The length is set only once the headers have parsed, so callers start it at zero.
ReadStatus read_head(Conn& c, Request& r, int idle_timeout_ms, size_t& content_length) {
  size_t end = std::string::npos, sep = 0;
  char buf[16384];
  for (;;) {
    // Tolerate blank lines before a request (RFC 9112 §2.2).
    while (c.inbuf.starts_with("\r\n")) c.inbuf.erase(0, 2);
    while (c.inbuf.starts_with("\n")) c.inbuf.erase(0, 1);
    // Either line ending may close the head, and the earlier one wins, so a "\r\n\r\n" inside a
    // body is not taken for the end of a head that closed with "\n\n".
    size_t crlf = c.inbuf.find("\r\n\r\n"), lf = c.inbuf.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      end = crlf;
      sep = 4;
    } else if (lf != std::string::npos) {
      end = lf;
      sep = 2;
    }
    if (end != std::string::npos) break;
    if (c.inbuf.size() > kMaxHead) return ReadStatus::HeadTooLarge;
    long n = c.read_some(buf, sizeof buf, idle_timeout_ms);
    // Silence with nothing buffered is an idle connection and counts as closed; silence in the
    // middle of a head is a time-out.
    if (n == -2) return c.inbuf.empty() ? ReadStatus::Closed : ReadStatus::Timeout;
    if (n <= 0) return ReadStatus::Closed;
    c.inbuf.append(buf, size_t(n));
  }
  // The check in the loop runs only while no blank line has been found. The last read can bring
  // the blank line beyond the limit, which is caught here.
  if (end > kMaxHead) return ReadStatus::HeadTooLarge;
  std::string head = c.inbuf.substr(0, end);
  c.inbuf.erase(0, end + sep);

  std::vector<std::string> lines;
  size_t pos = 0;
  // The <= makes even an empty head yield one empty line, so lines[0] exists; that line then fails
  // as a request line.
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string::npos) nl = head.size();
    std::string line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  const std::string& rl = lines[0];
  // The first and last spaces delimit the target. In "GET /a HTTP/1.1" they are at 3 and 6, which
  // leaves "/a". Finding the same space twice means that a part is missing.
  size_t s1 = rl.find(' '), s2 = rl.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return ReadStatus::Bad;
  r.method = rl.substr(0, s1);
  r.target = rl.substr(s1 + 1, s2 - s1 - 1);
  if (rl.substr(s2 + 1) != "HTTP/1.1" && rl.substr(s2 + 1) != "HTTP/1.0") return ReadStatus::Bad;
  if (r.target.empty() || r.target[0] != '/') return ReadStatus::Bad;
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  for (size_t a = 0; a < r.query.size();) {
    size_t amp = r.query.find('&', a);
    if (amp == std::string::npos) amp = r.query.size();
    std::string kv = r.query.substr(a, amp - a);
    size_t eq = kv.find('=');
    // Pieces are split before they are decoded, so an escaped "%26" stays inside its value. Empty
    // pieces are skipped, a name without '=' gets an empty value, and a repeated name keeps its
    // last value.
    if (!kv.empty())
      r.params[percent_decode(kv.substr(0, eq))] =
          eq == std::string::npos ? "" : percent_decode(kv.substr(eq + 1));
    a = amp + 1;
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos || colon == 0) return ReadStatus::Bad;
    r.headers.emplace_back(lines[i].substr(0, colon), trim(lines[i].substr(colon + 1)));
  }
  // Request bodies are framed by Content-Length alone. This comes first, so a request that carries
  // both headers is unsupported and not measured by its length.
  if (r.header("transfer-encoding")) return ReadStatus::Unsupported;
  content_length = 0;
  int seen = 0;
  for (const auto& [k, v] : r.headers) {
    if (lower(k) != "content-length") continue;
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so stoull() can't
    // overflow. A second Content-Length is refused even if it repeats the first.
    if (++seen > 1 || v.empty() || v.size() > 19 ||
        !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return ReadStatus::Bad;
    content_length = std::stoull(v);
  }
  return ReadStatus::Ok;
}

// Takes buffered bytes first and then reads the remainder, never past the given length, so the
// next request stays intact. On failure r.body keeps what did arrive, which serve_one() logs. The
// time-out applies to each read, not to the whole body.
ReadStatus read_body(Conn& c, Request& r, size_t length, int timeout_ms) {
  char buf[65536];
  r.body = c.inbuf.substr(0, std::min(length, c.inbuf.size()));
  c.inbuf.erase(0, r.body.size());
  while (r.body.size() < length) {
    long n = c.read_some(buf, std::min(sizeof buf, length - r.body.size()), timeout_ms);
    if (n == -2) return ReadStatus::Timeout;
    if (n <= 0) return ReadStatus::Closed;
    r.body.append(buf, size_t(n));
  }
  return ReadStatus::Ok;
}

// Replaces each header of that name, whatever its case, and puts the new one last.
void Response::set(std::string_view name, std::string value) {
  remove(name);
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> Response::get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

void Response::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return lower(h.first) == lower(name); });
}

Response json_reply(int status, const json& body) {
  Response r;
  r.status = status;
  r.body = body.dump();
  r.set("Content-Type", "application/json");
  return r;
}

Response error_reply(int status, std::string_view code) {
  return json_reply(status, json{{"error_code", code}});
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    // Fault rules can set statuses outside this table, and the status line still gets a phrase.
    default: return "Status";
  }
}

// ---- faults and log ----

uint64_t Faults::add(const json& spec, std::string& error) {
  // The return value 0 stands for a refused rule, with the reason in error; control() relies on
  // this, so no stored rule may have the id 0.
  if (!spec.is_object()) {
    error = "a rule is a JSON object";
    return 0;
  }
  Rule r;
  // The whole object is kept, because serve_one(), send_reply() and stream() read their own keys
  // from it later. Just the matching fields are unpacked here.
  r.spec = spec;
  try {
    r.method = spec.value("method", std::string("*"));
    r.path = spec.value("path", std::string("*"));
    r.query_contains = spec.value("query_contains", std::string());
    std::string kind = spec.value("conn", std::string("any"));
    // 1 asks for a plain connection, 2 for TLS and 0 takes either; an unknown word also ends up as
    // 0.
    r.conn_kind = kind == "plain" ? 1 : kind == "tls" ? 2 : 0;
    if (spec.contains("bearer")) r.bearer_kind = spec.at("bearer").get<bool>() ? 2 : 1;
    r.skip = spec.value("skip", int64_t(0));
    r.count = spec.value("count", int64_t(1));
  } catch (const std::exception& e) {
    error = e.what();
    return 0;
  }
  std::lock_guard lock(mu_);
  r.id = next_++;
  rules_.push_back(r);
  return r.id;
}

bool Faults::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  return std::erase_if(rules_, [&](const Rule& r) { return r.id == id; }) > 0;
}

// send_reply() polls this to keep a held answer back until its rule is removed.
bool Faults::holds(uint64_t id) {
  std::lock_guard lock(mu_);
  return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.id == id; });
}

void Faults::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

json Faults::list() {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& r : rules_) {
    json j = r.spec;
    j["id"] = r.id;
    j["hits"] = r.hits;
    j["remaining"] = r.count;
    out.push_back(j);
  }
  return out;
}

std::optional<Rule> Faults::match(const std::string& method, const std::string& path,
                                  const std::string& query, bool tls, bool bearer) {
  // The lock covers the search and the countdown together, so two connections can't both use up a
  // rule's last count. The first fitting rule in order of insertion wins.
  std::lock_guard lock(mu_);
  for (auto& r : rules_) {
    if (r.count == 0) continue;
    if (r.method != "*" && r.method != method) continue;
    if (r.path.ends_with('*')) {
      if (!path.starts_with(std::string_view(r.path).substr(0, r.path.size() - 1))) continue;
    } else if (r.path != path) {
      continue;
    }
    if (!r.query_contains.empty() && query.find(r.query_contains) == std::string::npos) continue;
    if ((r.conn_kind == 1 && tls) || (r.conn_kind == 2 && !tls)) continue;
    if ((r.bearer_kind == 1 && bearer) || (r.bearer_kind == 2 && !bearer)) continue;
    // A skipped match uses up one skip, and the request still goes on to the later rules. With
    // skip 2 and count 1, the first two matches pass and the third fires.
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    // A negative count is never lowered, so such a rule keeps firing. A spent rule stays in the
    // list at zero, where list() still shows its hits and holds() still finds it.
    if (r.count > 0) --r.count;
    ++r.hits;
    // The caller gets a copy, which stays valid without the lock and after the rule has been
    // removed.
    return r;
  }
  return std::nullopt;
}

uint64_t Log::open_conn(const std::string& peer, bool tls, const std::string& listener) {
  std::lock_guard lock(mu_);
  uint64_t id = next_conn_++;
  // At this size the rows of closed connections go; open ones stay, because add() and close_conn()
  // still look them up by id.
  if (conns_.size() >= 100000) std::erase_if(conns_, [](const ConnRow& c) { return c.closed != 0; });
  conns_.push_back({id, peer, listener, tls, now_ms(), 0, 0});
  return id;
}

void Log::close_conn(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto& c : conns_)
    if (c.id == id) c.closed = now_ms();
}

void Log::add(LogEntry e) {
  std::lock_guard lock(mu_);
  // Numbers are given out under the lock, so the order in entries_ is the order of seq.
  e.seq = next_seq_++;
  e.at_ms = now_ms();
  for (auto& c : conns_)
    if (c.id == e.conn) ++c.requests;
  entries_.push_back(std::move(e));
  // Bounded: the oldest entries go first.
  if (entries_.size() > 200000) entries_.erase(entries_.begin(), entries_.begin() + 100000);
}

json Log::dump(uint64_t since) {
  std::lock_guard lock(mu_);
  json req = json::array(), conns = json::array();
  for (const auto& e : entries_) {
    // The bound is exclusive, so a caller can pass the last_seq of one dump as the next call's
    // since and get only newer entries.
    if (e.seq <= since) continue;
    req.push_back({{"seq", e.seq}, {"conn", e.conn}, {"method", e.method}, {"target", e.target},
                   {"path", e.target.substr(0, e.target.find('?'))}, {"status", e.status},
                   {"req_bytes", e.req_bytes}, {"resp_bytes", e.resp_bytes}, {"rule", e.rule},
                   {"outcome", e.outcome}, {"tls", e.tls}, {"at_ms", e.at_ms},
                   {"token_role", e.token_role}, {"token_device", e.token_device}});
  }
  for (const auto& c : conns_) {
    conns.push_back({{"conn", c.id}, {"peer", c.peer}, {"listener", c.listener}, {"tls", c.tls},
                     {"opened_ms", c.opened}, {"open", c.closed == 0}, {"requests", c.requests}});
  }
  // Taken from the counter and not from the last entry, so it is also right when no entries are
  // left; clear() doesn't reset the counter.
  return {{"requests", req}, {"connections", conns}, {"last_seq", next_seq_ - 1}};
}

void Log::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  std::erase_if(conns_, [](const ConnRow& c) { return c.closed != 0; });
}

}  // namespace zts
