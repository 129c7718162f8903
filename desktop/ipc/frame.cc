// Reading and writing native-messaging frames.
#include "desktop/ipc/frame.h"

#include <algorithm>

#include "desktop/ipc/local_socket.h"

namespace zuvo::ipc {

// Turns a byte stream into length-prefixed frames and back. read_frame chains read_frame_length
// and read_frame_payload, and both rest on read_full, which gathers short reads. The descriptor's
// position is the only state between calls: once a length is read, its payload must be read or
// skipped before the next length, or payload bytes would be taken for a header.
const char* frame_error_text(FrameError e) {
  switch (e) {
    case FrameError::Truncated: return "truncated";
    case FrameError::Oversized: return "oversized";
    case FrameError::ReplyOversized: return "reply_oversized";
    case FrameError::Io: return "io";
  }
  return "io";
}

namespace {

// Fills `buf` whole: answers the bytes read (short only at the end).
Result<size_t, FrameError> read_full(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = read_some(fd, buf + got, len - got);
    if (!n) return std::unexpected(FrameError::Io);
    // The end of the stream is no error here: the count stays short, and callers compare it with
    // what they asked for.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace

Result<std::optional<uint32_t>, FrameError> read_frame_length(int fd) {
  unsigned char header[4];
  auto h = read_full(fd, reinterpret_cast<char*>(header), 4);
  if (!h) return std::unexpected(h.error());
  // No byte at all is an end between frames; one to three bytes mean the source stopped inside a
  // header.
  if (*h == 0) return std::nullopt;
  if (*h < 4) return std::unexpected(FrameError::Truncated);
  // Shifts make the result independent of the host's byte order: 05 01 00 00 gives 5 + 256 = 261.
  return uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24;
}

Result<std::string, FrameError> read_frame_payload(int fd, uint32_t length) {
  // The whole length is allocated before a payload byte arrives and no cap applies here, so the
  // caller checks the length first, as read_frame does.
  std::string payload(length, '\0');
  auto p = read_full(fd, payload.data(), length);
  if (!p) return std::unexpected(p.error());
  if (*p < length) return std::unexpected(FrameError::Truncated);
  return payload;
}

Result<void, FrameError> skip_frame_payload(int fd, uint32_t length) {
  char buf[65536];
  while (length > 0) {
    // A length of 100000 is skipped as 65536 and then 34464 bytes.
    const size_t want = std::min<size_t>(length, sizeof buf);
    auto p = read_full(fd, buf, want);
    if (!p) return std::unexpected(p.error());
    if (*p < want) return std::unexpected(FrameError::Truncated);
    length -= static_cast<uint32_t>(want);
  }
  return {};
}

FrameRead read_frame(int fd, uint32_t limit) {
  auto length = read_frame_length(fd);
  if (!length) return std::unexpected(length.error());
  if (!*length) return std::nullopt;
  // A length equal to `limit` passes.
  if (**length > limit) return std::unexpected(FrameError::Oversized);
  auto payload = read_frame_payload(fd, **length);
  if (!payload) return std::unexpected(payload.error());
  return std::optional<std::string>(std::move(*payload));
}

Result<void, FrameError> write_frame(int fd, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  const unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  if (!write_all(fd, header, 4)) return std::unexpected(FrameError::Io);
  if (!payload.empty() && !write_all(fd, payload.data(), payload.size())) return std::unexpected(FrameError::Io);
  return {};
}

}  // namespace zuvo::ipc
