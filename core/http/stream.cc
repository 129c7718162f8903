// Buffered reads over a blocking byte stream.
#include "core/http/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zuvo::http {

std::error_code unexpected_eof() { return std::make_error_code(std::errc::no_message_available); }

Result<void, std::error_code> write_all(ByteStream& stream, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto w = stream.write(data + done, n - done);
    if (!w) {
      // An interrupted write leaves done unchanged, so the same remaining bytes are offered again.
      if (w.error() == std::errc::interrupted) continue;
      return std::unexpected(w.error());
    }
    // Without this exit a stream that accepts nothing would keep the loop running forever.
    if (*w == 0) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    done += *w;
  }
  return {};
}

BufReader::BufReader(ByteStream& stream, size_t capacity) : stream_(stream), buf_(capacity) {}

Result<size_t, std::error_code> BufReader::fill() {
  // Unread bytes must be used up first, because a new read starts at the front of the buffer and
  // would overwrite them.
  if (pos_ < end_) return end_ - pos_;
  for (;;) {
    auto r = stream_.read(buf_.data(), buf_.size());
    if (!r) {
      if (r.error() == std::errc::interrupted) continue;
      return std::unexpected(r.error());
    }
    pos_ = 0;
    end_ = *r;
    return end_;
  }
}

Result<size_t, std::error_code> BufReader::read_until(uint8_t delim, size_t limit, std::string& out) {
  size_t taken = 0;
  while (taken < limit) {
    size_t have = TRY(fill());
    if (have == 0) break;
    // The search stops at the remaining limit, so a delimiter beyond it is not seen. With "ab;cd"
    // buffered, ';' as delimiter and a limit of 5, the hit at index 2 gives n = 3: "ab;" is taken
    // and "cd" stays buffered. With a limit of 2 there is no hit and "ab" is taken.
    size_t span = std::min(have, limit - taken);
    const uint8_t* start = buf_.data() + pos_;
    const void* hit = std::memchr(start, delim, span);
    size_t n = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - start) + 1 : span;
    out.append(reinterpret_cast<const char*>(start), n);
    pos_ += n;
    taken += n;
    if (hit) break;
  }
  return taken;
}

Result<void, std::error_code> BufReader::read_exact(uint8_t* out, size_t n) {
  while (n > 0) {
    size_t got = TRY(read(out, n));
    // A short read is normal and just loops; only 0 means the end. Bytes stored before a failure
    // stay in the caller's memory.
    if (got == 0) return std::unexpected(unexpected_eof());
    out += got;
    n -= got;
  }
  return {};
}

Result<size_t, std::error_code> BufReader::read_to_end(std::vector<uint8_t>& out, size_t limit) {
  size_t taken = 0;
  while (taken < limit) {
    size_t have = TRY(fill());
    if (have == 0) break;
    // Bytes past the limit stay buffered for the next call.
    size_t n = std::min(have, limit - taken);
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
               buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    taken += n;
  }
  return taken;
}

Result<size_t, std::error_code> BufReader::read(uint8_t* out, size_t n) {
  if (n == 0) return 0;
  // The buffer must be empty here, or newer bytes from the stream would reach the caller ahead of
  // the buffered ones.
  if (pos_ == end_ && n >= buf_.size()) {
    // Large reads bypass the buffer.
    for (;;) {
      auto r = stream_.read(out, n);
      if (!r && r.error() == std::errc::interrupted) continue;
      return r;
    }
  }
  size_t have = TRY(fill());
  size_t k = std::min(have, n);
  std::memcpy(out, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace zuvo::http
