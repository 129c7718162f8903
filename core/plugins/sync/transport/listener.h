// What the poke and awareness listeners share: the identity they connect
// with, the connection they want, the handle of their reader thread, the
// back-off between attempts and the decoder of a chunked event stream.
//
// Back-off: d starts at 1,000 ms; each wait is d - d/4 plus a jitter of up
// to d/2 (xorshift), slept in slices of at most 250 ms so a stop is seen
// promptly; d then doubles up to 60,000 ms, and returns to 1,000 ms after a
// stream that delivered at least one line.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/http/stream.h"
#include "core/paths.h"
#include "core/plugins/sync/transport/transport.h"
#include "core/vault_io.h"

namespace zuvo::sync {

struct ListenerIdentity {
  std::string endpoint_url;
  std::string bearer_token;
  bool operator==(const ListenerIdentity&) const = default;
};

uint64_t siphash13(uint64_t k0, uint64_t k1, ByteView data);
uint64_t identity_fingerprint(const ListenerIdentity& identity);

enum class ConnectionRoute : uint8_t { Direct, ViaProxy };
struct WantedConnection {
  uint64_t identity_fingerprint = 0;
  uint64_t extra = 0;
  ConnectionRoute route = ConnectionRoute::Direct;
  uint16_t socks_port = 0;  // ViaProxy only
  bool operator==(const WantedConnection& o) const {
    return route == o.route && identity_fingerprint == o.identity_fingerprint && extra == o.extra &&
           (route == ConnectionRoute::Direct || socks_port == o.socks_port);
  }
};
// None when the URL does not parse, or routing is on and the proxy not Ready.
std::optional<WantedConnection> wanted_connection(const ListenerIdentity& identity, uint64_t extra);

// The cells a listener thread shares with its handle.
struct ListenerCells {
  std::atomic<bool> stop{false};
  std::atomic<bool> refused{false};
  // Set when the thread's body ended by an exception; the join reports it.
  std::atomic<bool> panicked{false};
  std::mutex socket_mutex;
  OwnedFd socket;  // the second handle of the open stream
};

struct ListenerThreadHandle {
  std::optional<std::thread> thread;
  std::shared_ptr<ListenerCells> cells;
  WantedConnection wanted;
};

// Sets the stop flag and shuts the open stream down (a blocked read returns
// at once); the thread is joined later on the blocking-task runner, which
// logs "sync_stream_worker_panicked" when its body ended by an exception.
void stop_listener_thread(ListenerThreadHandle handle);
// Puts the stream's handle in the cell; answers false (and shuts it down)
// when the stop flag is already set.
bool hold_stream_socket(ListenerCells& cells, OwnedFd handle);
void release_stream_socket(ListenerCells& cells);

// Event-stream lines longer than this end the stream: a server that never
// sends a line end cannot make the reader grow without bound. It admits the
// line of every frame this program sends: the awareness listener sends only
// frames that fit_event_line, and a change of a note of the largest size does.
inline constexpr size_t kEventLineCap = 32 * 1024 * 1024;
// "data: ", the room and the JSON around a frame's Base64 text.
inline constexpr size_t kEventLineOverhead = 1024;
constexpr bool fits_event_line(size_t frame_bytes) {
  return (frame_bytes + 2) / 3 * 4 + kEventLineOverhead <= kEventLineCap;
}
inline constexpr std::chrono::milliseconds kEventStreamReadTimeout{65000};

class Backoff {
 public:
  Backoff();  // jitter seed from the clock
  explicit Backoff(uint64_t seed) : x_(seed | 1) {}
  // The next wait; `delivered` says the last stream delivered a line.
  std::chrono::milliseconds next(bool delivered);

 private:
  uint64_t d_ = 1000;
  uint64_t x_;
};
// Sleeps in slices of at most 250 ms; false when the stop flag ended it.
bool sleep_unless_stopped(std::chrono::milliseconds total, const std::atomic<bool>& stop);

// Undoes chunked transfer coding over a stream's body reader. Its error is
// invalid data, "sse chunk framing"; a stream that ends inside a chunk ends.
class ChunkedStreamDecoder final : public http::ByteStream {
 public:
  explicit ChunkedStreamDecoder(http::BufReader& inner) : inner_(inner) {}
  Result<size_t, std::error_code> read(uint8_t* out, size_t n) override;
  Result<size_t, std::error_code> write(const uint8_t*, size_t) override {
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }

 private:
  http::BufReader& inner_;
  uint64_t remaining_ = 0;
  bool done_ = false;
};
std::error_code chunk_framing_error();

// Reads one line up to LF (kept) under the line cap. nullopt at the end of
// the stream; an error for a read error or a line over the cap.
Result<std::optional<std::string>, std::error_code> read_event_line(http::BufReader& reader);

// The body reader of an open stream, through the chunked decoder when the
// stream is chunked.
class EventLines {
 public:
  explicit EventLines(EventStream& stream);
  Result<std::optional<std::string>, std::error_code> next() { return read_event_line(*lines_); }

 private:
  std::unique_ptr<ChunkedStreamDecoder> decoder_;
  std::unique_ptr<http::BufReader> decoded_;
  http::BufReader* lines_;
};

// What a reader thread does with its stream.
struct StreamReader {
  std::function<std::string()> path;                  // asked before each connection
  std::function<void()> opened;                       // once per opened stream
  std::function<void(const std::string&)> line;       // every line read
};
// Keeps the stream open, reconnecting after the back-off, until the stop
// flag is set or the server refuses the token (401: the refused flag is set
// and the thread ends without sleeping).
void hold_event_stream(const ListenerIdentity& identity, ListenerCells& cells, const StreamReader& reader);
// Starts `body` on a thread of that name; a thread that cannot be started
// leaves the handle without one. An exception out of `body` ends the thread
// only (the background loop goes on polling) and is reported at the join.
ListenerThreadHandle start_listener_thread(const char* name, const WantedConnection& wanted,
                                           std::function<void(std::shared_ptr<ListenerCells>)> body);


// Endpoint from "sync-config.json" and the bearer token of the active vault
// (its sync token, or the person token for a person's vault); none when any
// step fails. `active_vault_folder` is the active vault's folder, none when
// no vault is active.
asio::awaitable<std::optional<ListenerIdentity>> resolve_listener_identity(const VaultPathProvider& provider,
                                                                           VaultIo& io,
                                                                           std::optional<Path> active_vault_folder);

}  // namespace zuvo::sync
