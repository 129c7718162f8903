// Primitive encodings of the columnar change format: unsigned and signed
// LEB128, run-length encoded columns (unsigned, delta, string), boolean
// columns and raw DEFLATE. Decoders never read past their input and reject
// over-long or out-of-range values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/error.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo::crdt {

// Appended to any byte vector (plain, or wiping for plaintext).
template <typename Out>
inline void put_uleb(Out& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

template <typename Out>
inline void put_leb(Out& out, int64_t v) {
  for (;;) {
    uint8_t b = v & 0x7f;
    v >>= 7;  // arithmetic shift
    bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    if (!done) b |= 0x80;
    out.push_back(b);
    if (done) return;
  }
}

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


// Encoder members live here so that the hot append paths inline.
template <>
void RleEncoder<uint64_t>::put_value(const uint64_t& v);
template <>
void RleEncoder<int64_t>::put_value(const int64_t& v);
template <>
void RleEncoder<std::string>::put_value(const std::string& v);

template <typename T>
inline void RleEncoder<T>::flush_literal() {
  put_leb(out_, -static_cast<int64_t>(literal_.size()));
  for (const T& v : literal_) put_value(v);
  literal_.clear();
}

template <typename T>
inline void RleEncoder<T>::flush_run() {
  put_leb(out_, static_cast<int64_t>(count_));
  put_value(last_);
}

template <typename T>
inline void RleEncoder<T>::append(const T& v) {
  any_value_ = true;
  switch (state_) {
    case State::Empty:
      break;
    case State::Nulls:
      out_.push_back(0);
      put_uleb(out_, count_);
      break;
    case State::Lone:
      if (last_ == v) {
        state_ = State::Run;
        count_ = 2;
        return;
      }
      literal_.push_back(std::move(last_));
      last_ = v;
      state_ = State::Literal;
      return;
    case State::Run:
      if (last_ == v) {
        ++count_;
        return;
      }
      flush_run();
      break;
    case State::Literal:
      if (last_ == v) {
        flush_literal();
        state_ = State::Run;
        count_ = 2;
        return;
      }
      literal_.push_back(std::move(last_));
      last_ = v;
      return;
  }
  last_ = v;
  state_ = State::Lone;
}

template <typename T>
inline void RleEncoder<T>::append_null() {
  switch (state_) {
    case State::Empty:
      count_ = 0;
      break;
    case State::Nulls:
      ++count_;
      return;
    case State::Lone:
      literal_.push_back(std::move(last_));
      flush_literal();
      break;
    case State::Run:
      flush_run();
      break;
    case State::Literal:
      literal_.push_back(std::move(last_));
      flush_literal();
      break;
  }
  state_ = State::Nulls;
  count_ = 1;
}

template <typename T>
inline Bytes RleEncoder<T>::finish() {
  switch (state_) {
    case State::Empty:
      break;
    case State::Nulls:
      if (any_value_) {
        out_.push_back(0);
        put_uleb(out_, count_);
      }
      break;
    case State::Lone:
    case State::Literal:
      literal_.push_back(std::move(last_));
      flush_literal();
      break;
    case State::Run:
      flush_run();
      break;
  }
  state_ = State::Empty;
  if (!any_value_) out_.clear();
  any_value_ = false;
  return std::move(out_);
}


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

// The next entry of a decoder, or a null entry past the end of its column
// (a column left out reads as nulls).
template <typename D>
auto next_or_null(D& d) -> decltype(d.next()) {
  if (d.done()) return typename decltype(d.next())::value_type();
  return d.next();
}

// Raw DEFLATE (RFC 1951) without zlib framing, into plain Bytes or
// WipedBytes; zlib's own state is wiped when it is freed.
template <typename Out = Bytes>
Out deflate_raw(ByteView data);
// Fails when the data is not valid DEFLATE or inflates beyond max_size.
template <typename Out = Bytes>
Result<Out, CrdtError> inflate_raw(ByteView data, size_t max_size);

}  // namespace zuvo::crdt
