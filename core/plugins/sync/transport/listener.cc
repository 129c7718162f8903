// Listener identity, wanted connection, thread handles, back-off and the
// chunked event-stream decoder.
#include "core/plugins/sync/transport/listener.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cstring>

#include "core/http/codec.h"
#include "core/log.h"
#include "core/net/endpoint_url.h"
#include "core/net/tor_gate.h"
#include "core/plugins/device_binding/device_id.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/singleton.h"
#include "core/task.h"
#include "protocol/hex.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {

using net::TorRoute;
using net::TorSidecarState;
using net::gate_route;
using net::route_for_host;

namespace {

// Keeps a listener's event stream open on its own thread and lets another thread end it promptly.
// The starter creates the cells and the thread; the body can run hold_event_stream, which
// connects, places a second socket handle in the cells, passes lines on and waits between
// attempts. Stopping sets the flag, shuts that socket down and leaves the join to the blocking
// pool. The identity's hash and the proxy route form the wanted value, which can be compared with
// that of a running thread.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round over four words. The additions rely on unsigned wrap-around, and the order of
// the steps is part of the hash.
struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};


// Owns a stopped listener's thread until it has ended, so the caller of stop_listener_thread need
// not wait for it.
class JoinJob final : public PoolJob {
 public:
  JoinJob(std::thread t, std::shared_ptr<ListenerCells> cells) : thread_(std::move(t)), cells_(std::move(cells)) {}
  void run() noexcept override {
    // The join comes before the panicked check because the thread may set that flag as its last
    // act.
    if (thread_.joinable()) thread_.join();
    if (cells_ && cells_->panicked)
      log_event(LogLevel::Warn, "zuvo_core::plugins::sync::stream_supervisor",
                {{"message", "the live-collab stream worker ended by panic; sync falls back to the poll"},
                 {"event", "sync_stream_worker_panicked"},
                 {"stage", "teardown"},
                 {"fallback", "poll"}});
  }
  void cancel() noexcept override {
    // Destroying a joinable std::thread terminates the process, so a job that will not run lets
    // the thread go. The thread holds its own reference to the cells and can still use them.
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
  std::shared_ptr<ListenerCells> cells_;
};

class FramingCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zuvo.sse"; }
  std::string message(int) const override { return "sse chunk framing"; }
  // Lets callers compare the error with std::errc::invalid_argument without knowing this category.
  std::error_condition default_error_condition(int) const noexcept override { return std::errc::invalid_argument; }
};

}  // namespace

// SipHash with one round for each 8-byte word and three rounds at the end.
uint64_t siphash13(uint64_t k0, uint64_t k1, ByteView data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  size_t n = data.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    std::memcpy(&m, data.data() + i, 8);  // little-endian host
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it. With 10 bytes, the loop takes 8, the other two fill bits 0 to 15, and 10 goes into bits 56
  // to 63.
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t j = 0; i + j < n; ++j) b |= static_cast<uint64_t>(data[i + j]) << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t identity_fingerprint(const ListenerIdentity& id) {
  Bytes data(id.endpoint_url.begin(), id.endpoint_url.end());
  // The 0xFF after each text marks where it ends, so "ab" with "c" and "a" with "bc" hash
  // differently. Valid UTF-8 never contains that byte.
  data.push_back(0xFF);
  data.insert(data.end(), id.bearer_token.begin(), id.bearer_token.end());
  data.push_back(0xFF);
  return siphash13(0, 0, data);
}

std::optional<WantedConnection> wanted_connection(const ListenerIdentity& identity, uint64_t extra) {
  auto url = net::parse_endpoint_url(identity.endpoint_url);
  if (!url) return std::nullopt;
  TorRoute r = gate_route(*route_for_host(url->host));
  WantedConnection w{identity_fingerprint(identity), extra, ConnectionRoute::Direct, 0};
  if (r.enabled) {
    if (r.state != TorSidecarState::Ready) return std::nullopt;
    w.route = ConnectionRoute::ViaProxy;
    // The port takes part in comparing proxied connections, so a proxy that comes back on another
    // port yields a different wanted value.
    w.socks_port = r.port;
  }
  return w;
}

void stop_listener_thread(ListenerThreadHandle handle) {
  if (handle.cells) {
    // The flag is set before the lock is taken. A socket stored earlier is shut down here, and one
    // that arrives later meets the flag in hold_stream_socket, so neither order leaves a reader
    // blocked on an open stream.
    handle.cells->stop = true;
    std::lock_guard lock(handle.cells->socket_mutex);
    handle.cells->socket.shutdown_and_close();
  }
  if (handle.thread)
    blocking_pool().submit(std::make_unique<JoinJob>(std::move(*handle.thread), std::move(handle.cells)));
}

bool hold_stream_socket(ListenerCells& cells, OwnedFd handle) {
  std::lock_guard lock(cells.socket_mutex);
  cells.socket.reset();
  if (cells.stop) {
    handle.shutdown_and_close();
    return false;
  }
  cells.socket = std::move(handle);
  return true;
}

void release_stream_socket(ListenerCells& cells) {
  std::lock_guard lock(cells.socket_mutex);
  cells.socket.shutdown_and_close();
}

Backoff::Backoff() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Setting the low bit keeps the seed from being zero, a state xorshift can never leave.
  x_ = ns.count() < 0 ? 1 : (static_cast<uint64_t>(ns.count() % 1000000000) | 1);
}

std::chrono::milliseconds Backoff::next(bool delivered) {
  // The reset comes before d is taken, so it already shortens this wait. From d = 1000 the wait is
  // 750 plus 0 to 500, thus 750 to 1250 ms, and the next d is 2000; at the 60000 cap it is 45000
  // to 75000 ms.
  if (delivered) d_ = 1000;
  uint64_t d = d_;
  d_ = std::min<uint64_t>(2 * d_, 60000);
  x_ ^= x_ << 13;
  x_ ^= x_ >> 7;
  x_ ^= x_ << 17;
  uint64_t jitter = d / 2 == 0 ? 0 : x_ % (d / 2 + 1);
  return std::chrono::milliseconds(d - d / 4 + jitter);
}

bool sleep_unless_stopped(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
  auto end = std::chrono::steady_clock::now() + total;
  while (!stop) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // The last slice is only what remains: 600 ms is slept as 250, 250 and 100.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(250)));
  }
  return false;
}

std::error_code chunk_framing_error() {
  // Static because an error_code keeps a pointer to its category and compares categories by
  // address.
  static const FramingCategory c;
  return {1, c};
}

Result<size_t, std::error_code> ChunkedStreamDecoder::read(uint8_t* out, size_t n) {
  if (n == 0 || done_) return size_t{0};
  // Runs only between chunks, when a size line is due. A chunk's data is followed by a line end of
  // its own, which shows up here as a blank line and is skipped.
  while (remaining_ == 0) {
    std::string line;
    auto got = inner_.read_until('\n', http::kChunkLineBudget + 1, line);
    if (!got) return std::unexpected(got.error());
    // A stream that ends where a size line is due counts as finished, even without the closing
    // zero chunk.
    if (*got == 0) {
      done_ = true;
      return size_t{0};
    }
    if (line.back() != '\n' && line.size() > http::kChunkLineBudget) return std::unexpected(chunk_framing_error());
    if (!is_valid_utf8(line)) return std::unexpected(chunk_framing_error());
    std::string_view t = line;
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    if (t.empty()) continue;
    // Anything after a semicolon is a chunk extension and is ignored: "1a;x=1" gives 26 bytes.
    auto size = http::parse_hex_u64(t.substr(0, t.find(';')));
    if (!size) return std::unexpected(chunk_framing_error());
    if (*size == 0) {
      done_ = true;
      return size_t{0};
    }
    remaining_ = *size;
  }
  // Never asks for more than the current chunk holds, or the next size line would be handed out as
  // data. A short read is fine, since only the bytes received are subtracted.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  auto got = inner_.read(out, want);
  if (!got) return std::unexpected(got.error());
  remaining_ -= *got;
  return *got;
}

Result<std::optional<std::string>, std::error_code> read_event_line(http::BufReader& reader) {
  std::string line;
  auto got = reader.read_until('\n', kEventLineCap, line);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::optional<std::string>();
  // Only a line that fills the cap without a line end is refused; a shorter one without it is the
  // last text before the stream ended and is still returned.
  if (line.back() != '\n' && line.size() >= kEventLineCap) return std::unexpected(std::make_error_code(std::errc::message_size));
  return std::optional<std::string>(std::move(line));
}

EventLines::EventLines(EventStream& stream) {
  if (stream.chunked) {
    // The buffered reader borrows the decoder, and the decoder borrows the connection's reader, so
    // the stream must outlive this object.
    decoder_ = std::make_unique<ChunkedStreamDecoder>(stream.connection->reader());
    decoded_ = std::make_unique<http::BufReader>(*decoder_);
    lines_ = decoded_.get();
  } else {
    lines_ = &stream.connection->reader();
  }
}

void hold_event_stream(const ListenerIdentity& identity, ListenerCells& cells, const StreamReader& reader) {
  Backoff backoff;
  while (!cells.stop) {
    bool delivered = false;
    if (auto transport = build_sync_transport(identity.endpoint_url)) {
      auto stream = (*transport)->open_event_stream(reader.path(), identity.bearer_token, kEventStreamReadTimeout);
      if (!stream && stream.error() == FetchError::Unauthenticated) {
        cells.refused = true;
        return;
      }
      if (stream) {
        // False means a stop came in while the stream was being opened; the handle is already shut
        // down by then.
        if (!hold_stream_socket(cells, std::move(stream->socket_handle))) return;
        reader.opened();
        {
          // The inner scope ends the borrowed readers before the connection they read from is
          // reset below.
          EventLines lines(*stream);
          while (!cells.stop) {
            auto line = lines.next();
            // A read error, an overlong line and a normal end are treated alike: leave the stream
            // and reconnect after the back-off.
            if (!line || !*line) break;
            delivered = true;
            reader.line(**line);
          }
        }
        stream->connection.reset();
        release_stream_socket(cells);
        if (cells.stop) return;
      }
    }
    if (!sleep_unless_stopped(backoff.next(delivered), cells.stop)) return;
  }
}

ListenerThreadHandle start_listener_thread(const char* name, const WantedConnection& wanted,
                                           std::function<void(std::shared_ptr<ListenerCells>)> body) {
  ListenerThreadHandle h;
  h.cells = std::make_shared<ListenerCells>();
  h.wanted = wanted;
  try {
    // The name is captured as a bare pointer and read on the new thread, so it must still be valid
    // then; a string literal is.
    h.thread.emplace([name, cells = h.cells, body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      try {
        // An exception leaving a thread's function would terminate the process, hence the catch
        // around the body.
        body(cells);
      } catch (...) {
        cells->panicked = true;
      }
    });
  } catch (const std::system_error&) {
    // No thread: nothing is received until the wanted value changes.
  }
  return h;
}


asio::awaitable<std::optional<ListenerIdentity>> resolve_listener_identity(const VaultPathProvider& provider,
                                                                           VaultIo& io,
                                                                           std::optional<Path> folder) {
  auto path = co_await sync_config_path(provider, io);
  if (!path) co_return std::nullopt;
  auto config = co_await load_sync_config(io, *path);
  if (!config || !config->endpoint_url) co_return std::nullopt;
  if (!folder) folder = default_vault_root_for(provider);
  if (!folder) co_return std::nullopt;
  auto token = co_await load_sync_token(io, *folder);
  // The vault's own sync token comes first. A missing token and a failed load both fall through to
  // the person token, which is tried only when vault.meta passes the v7 or v8 check.
  if (token && *token) co_return ListenerIdentity{*config->endpoint_url, hex_lower(**token)};
  auto meta = co_await io.read(*folder / "vault.meta");
  if (!meta || !is_meta_v7_or_v8(*meta)) co_return std::nullopt;
  auto auth_path = device_binding::person_auth_path(provider);
  if (!auth_path) co_return std::nullopt;
  auto auth = co_await device_binding::load_person_auth(io, *auth_path);
  if (!auth || !*auth || (*auth)->token_hex.empty()) co_return std::nullopt;
  co_return ListenerIdentity{*config->endpoint_url, std::move((*auth)->token_hex)};
}

}  // namespace zuvo::sync
