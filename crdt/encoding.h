// Primitive encodings of the columnar change format: unsigned and signed
// LEB128, run-length encoded columns (unsigned, delta, string), boolean
// columns and raw DEFLATE. Decoders never read past their input and reject
// over-long or out-of-range values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/error.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::crdt {

void put_uleb(Bytes& out, uint64_t v);
void put_leb(Bytes& out, int64_t v);

// Sequential reader over a byte span.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }
  Result<uint8_t, CrdtError> byte();
  Result<uint64_t, CrdtError> uleb();
  Result<int64_t, CrdtError> leb();
  Result<ByteView, CrdtError> bytes(size_t n);
  // uLEB length prefix followed by that many bytes.
  Result<ByteView, CrdtError> prefixed();
  ByteView rest() const { return data_.subspan(pos_); }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Run-length encoder shared by the integer and string columns. Single values
// are written as literal runs; a column that only ever saw nulls encodes to
// nothing, so callers omit it.
template <typename T>
class RleEncoder {
 public:
  void append(const T& v);
  void append_null();
  void append_opt(const std::optional<T>& v) { v ? append(*v) : append_null(); }
  Bytes finish();

 private:
  enum class State { Empty, Nulls, Lone, Run, Literal };
  void put_value(const T& v);
  void flush_literal();
  void flush_run();
  Bytes out_;
  State state_ = State::Empty;
  T last_{};
  uint64_t count_ = 0;       // length of a null run or value run
  std::vector<T> literal_;   // values of a literal run before last_
  bool any_value_ = false;
};

using UintEncoder = RleEncoder<uint64_t>;
using IntEncoder = RleEncoder<int64_t>;
using StringEncoder = RleEncoder<std::string>;

// Delta column: RLE of signed differences from the previous value (start 0).
class DeltaEncoder {
 public:
  void append(uint64_t v) {
    rle_.append(static_cast<int64_t>(v - prev_));
    prev_ = v;
  }
  void append_null() { rle_.append_null(); }
  Bytes finish() { return rle_.finish(); }

 private:
  IntEncoder rle_;
  uint64_t prev_ = 0;
};

// Boolean column: alternating run lengths, starting with false.
class BoolEncoder {
 public:
  void append(bool v);
  Bytes finish();

 private:
  Bytes out_;
  bool current_ = false;
  uint64_t count_ = 0;
  bool any_ = false;
};

// Decoders yield std::nullopt for a null entry; reading past the end of the
// column is an error (callers check done() when the column may be absent).
template <typename T>
class RleDecoder {
 public:
  explicit RleDecoder(ByteView data) : r_(data) {}
  bool done() const { return left_ == 0 && r_.done(); }
  Result<std::optional<T>, CrdtError> next();

 private:
  Result<T, CrdtError> read_value();
  Reader r_;
  enum class Kind { None, Run, Literal, Nulls } kind_ = Kind::None;
  uint64_t left_ = 0;
  T value_{};
};

using UintDecoder = RleDecoder<uint64_t>;
using IntDecoder = RleDecoder<int64_t>;
using StringDecoder = RleDecoder<std::string>;

class DeltaDecoder {
 public:
  explicit DeltaDecoder(ByteView data) : rle_(data) {}
  bool done() const { return rle_.done(); }
  Result<std::optional<uint64_t>, CrdtError> next();

 private:
  IntDecoder rle_;
  uint64_t prev_ = 0;
};

class BoolDecoder {
 public:
  explicit BoolDecoder(ByteView data) : r_(data) {}
  bool done() const { return left_ == 0 && r_.done(); }
  Result<bool, CrdtError> next();

 private:
  Reader r_;
  bool current_ = true;  // flipped before the first run
  uint64_t left_ = 0;
};

// Raw DEFLATE (RFC 1951) without zlib framing.
Bytes deflate_raw(ByteView data);
// Fails when the data is not valid DEFLATE or inflates beyond max_size.
Result<Bytes, CrdtError> inflate_raw(ByteView data, size_t max_size);

}  // namespace zuvo::crdt
