// The native-messaging frame, also the frame of the clipper socket:
//
//   +----------------------+---------------------------+
//   | length: u32 LE (4 B) | payload: `length` bytes    |
//   +----------------------+---------------------------+
//
// The payload is UTF-8 JSON by agreement of the ends; nothing here looks
// inside it. A length of 0 is a frame with an empty payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/result.h"

namespace zuvo::ipc {

inline constexpr uint32_t MAX_FRAME_BYTES = 67'108'864;         // any frame read
inline constexpr uint32_t MAX_BROWSER_FRAME_BYTES = 1'048'576;  // a frame written to the browser

enum class FrameError : uint8_t { Truncated, Oversized, ReplyOversized, Io };
// "truncated", "oversized", "reply_oversized", "io".
const char* frame_error_text(FrameError e);

// A payload, or none when the source ended cleanly before a header.
using FrameRead = Result<std::optional<std::string>, FrameError>;

// Reads one frame from `fd`; a length above `limit` is Oversized and no
// payload byte is read.
FrameRead read_frame(int fd, uint32_t limit);

// The same in two steps, for a reader that drops what is over its own cap:
// the length (none at a clean end), then the payload or its skipping.
Result<std::optional<uint32_t>, FrameError> read_frame_length(int fd);
Result<std::string, FrameError> read_frame_payload(int fd, uint32_t length);
Result<void, FrameError> skip_frame_payload(int fd, uint32_t length);
// Writes the header, then the payload, as two writes.
Result<void, FrameError> write_frame(int fd, std::string_view payload);

}  // namespace zuvo::ipc
