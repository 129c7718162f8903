// Blocking byte streams under the HTTP/1.1 codec and the 8,192-byte
// buffered reader every caller reads them through.
//
// A stream reports errors as std::error_code (errno values in the generic
// category); a read of 0 bytes is the end of the stream. The reader never
// owns its stream: the stream must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "protocol/result.h"

namespace zuvo::http {

inline constexpr size_t kReaderBufferBytes = 8192;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t, std::error_code> read(uint8_t* out, size_t n) = 0;
  virtual Result<size_t, std::error_code> write(const uint8_t* data, size_t n) = 0;
  virtual Result<void, std::error_code> flush() { return {}; }
};

// Writes every byte (interrupted writes repeated); a write of 0 bytes is an
// error (broken pipe).
Result<void, std::error_code> write_all(ByteStream& stream, const uint8_t* data, size_t n);

class BufReader {
 public:
  explicit BufReader(ByteStream& stream, size_t capacity = kReaderBufferBytes);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  ByteStream& stream() { return stream_; }
  size_t buffered() const { return end_ - pos_; }

  // Fills the buffer once from the stream when it holds nothing; answers the
  // number of bytes now buffered (0 at the end of the stream).
  Result<size_t, std::error_code> fill();
  // Appends bytes up to and including `delim` to `out`, at most `limit`
  // bytes; answers the count appended (0 at the end of the stream).
  Result<size_t, std::error_code> read_until(uint8_t delim, size_t limit, std::string& out);
  // Exactly n bytes; an early end gives unexpected_eof().
  Result<void, std::error_code> read_exact(uint8_t* out, size_t n);
  // Appends until the end of the stream, at most `limit` bytes.
  Result<size_t, std::error_code> read_to_end(std::vector<uint8_t>& out, size_t limit);
  // One read through the buffer: up to n bytes, 0 at the end.
  Result<size_t, std::error_code> read(uint8_t* out, size_t n);

 private:
  ByteStream& stream_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The error an early end of the stream gives inside read_exact.
std::error_code unexpected_eof();

}  // namespace zuvo::http
