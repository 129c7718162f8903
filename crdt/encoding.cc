// LEB128, run-length, delta and boolean columns and raw DEFLATE.
#include "crdt/encoding.h"

#include <malloc.h>
#include <zlib.h>

#include <cstdlib>

#include <limits>

namespace zuvo::crdt {

// Turns LEB128 integers, run-length, delta and boolean columns and raw DEFLATE streams into bytes
// and back. Reader is the cursor under the column decoders: next() reads a run header through it
// when the current run is used up, then hands out one entry per call. DeltaDecoder adds a running
// sum on top of the signed run-length decoder. Failures travel up as CrdtError values through TRY,
// and a reader that failed midway keeps the position it had reached.
std::string_view error_message(CrdtError e) {
  switch (e) {
    case CrdtError::Truncated: return "truncated data";
    case CrdtError::BadMagic: return "not a CRDT chunk (bad magic bytes)";
    case CrdtError::BadChecksum: return "chunk checksum mismatch";
    case CrdtError::BadLeb: return "malformed LEB128 value";
    case CrdtError::BadColumn: return "malformed column data";
    case CrdtError::BadChunk: return "malformed chunk";
    case CrdtError::BadCompression: return "malformed compressed data";
    case CrdtError::TooLarge: return "size beyond limits";
    case CrdtError::BadChange: return "change cannot be applied";
    case CrdtError::MissingDeps: return "change dependencies are missing";
    case CrdtError::BadHeads: return "document heads do not match its changes";
    case CrdtError::UnknownHeads: return "heads not in the document";
    case CrdtError::NoTextObject: return "document has no text object";
    case CrdtError::BadRange: return "range outside the text";
    case CrdtError::BadUtf8: return "text is not valid UTF-8";
    case CrdtError::Segmentation: return "grapheme segmentation failed";
    case CrdtError::PendingChange: return "uncommitted local change";
    case CrdtError::NonCanonical: return "change chunk is not in canonical form";
  }
  return "unknown error";
}

Result<uint8_t, CrdtError> Reader::byte() {
  if (pos_ >= data_.size()) return std::unexpected(CrdtError::Truncated);
  return data_[pos_++];
}

// Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
Result<uint64_t, CrdtError> Reader::uleb() {
  uint64_t v = 0;
  for (int i = 0;; ++i) {
    uint8_t b = TRY(byte());
    // The tenth byte has room for bit 63 alone, so it must be 0 or 1. This also refuses a
    // continuation bit there, which bounds the loop and the shift.
    if (i == 9 && b > 1) return std::unexpected(CrdtError::BadLeb);
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A final zero byte adds no bits: 80 00 would be a second spelling of 0.
      if (i > 0 && b == 0) return std::unexpected(CrdtError::BadLeb);
      return v;
    }
  }
}

Result<int64_t, CrdtError> Reader::leb() {
  uint64_t v = 0;
  uint8_t prev = 0;
  for (int i = 0;; ++i) {
    uint8_t b = TRY(byte());
    // Bit 63 and six copies of the sign are what the tenth byte holds, hence all zeros or all
    // ones.
    if (i == 9 && b != 0x00 && b != 0x7f) return std::unexpected(CrdtError::BadLeb);
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // Refuses a last byte that only repeats the sign bit before it. FF 7F is rejected because 7F
      // alone is -1, while C0 00 stays valid: without the 00, bit 6 would make 64 negative.
      if (i > 0 && ((b == 0 && !(prev & 0x40)) || (b == 0x7f && (prev & 0x40))))
        return std::unexpected(CrdtError::BadLeb);
      int shift = 7 * (i + 1);
      // Extends the sign: 7E has bit 6 set and becomes -2. After ten bytes the shift would be 70,
      // which is undefined, and bit 63 is already in place.
      if (shift < 64 && (b & 0x40)) v |= ~uint64_t(0) << shift;
      return static_cast<int64_t>(v);
    }
    prev = b;
  }
}

// Returns a view into the reader's data, not a copy. Comparing with remaining() avoids a sum of
// pos_ and n that could overflow.
Result<ByteView, CrdtError> Reader::bytes(size_t n) {
  if (n > remaining()) return std::unexpected(CrdtError::Truncated);
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

Result<ByteView, CrdtError> Reader::prefixed() {
  uint64_t n = TRY(uleb());
  // Checked while still 64 bits wide, so the cast to size_t cannot shorten an oversized length.
  if (n > remaining()) return std::unexpected(CrdtError::Truncated);
  return bytes(static_cast<size_t>(n));
}

// --- RLE encoder -----------------------------------------------------------

template <>
void RleEncoder<uint64_t>::put_value(const uint64_t& v) { put_uleb(out_, v); }
template <>
void RleEncoder<int64_t>::put_value(const int64_t& v) { put_leb(out_, v); }
template <>
void RleEncoder<std::string>::put_value(const std::string& v) {
  put_uleb(out_, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

template class RleEncoder<uint64_t>;
template class RleEncoder<int64_t>;
template class RleEncoder<std::string>;

// --- RLE decoder -----------------------------------------------------------

template <>
Result<uint64_t, CrdtError> RleDecoder<uint64_t>::read_value() { return r_.uleb(); }
template <>
Result<int64_t, CrdtError> RleDecoder<int64_t>::read_value() { return r_.leb(); }
template <>
Result<std::string, CrdtError> RleDecoder<std::string>::read_value() {
  ByteView b = TRY(r_.prefixed());
  return std::string(b.begin(), b.end());
}

template <typename T>
Result<std::optional<T>, CrdtError> RleDecoder<T>::next() {
  // The header's sign picks the run: 03 07 yields 7, 7, 7; 7E 01 02 yields 1, 2; 00 02 yields two
  // nulls. It loops because a null run may have length zero.
  while (left_ == 0) {
    if (r_.done()) return std::unexpected(CrdtError::BadColumn);
    int64_t n = TRY(r_.leb());
    if (n > 0) {
      kind_ = Kind::Run;
      left_ = static_cast<uint64_t>(n);
      value_ = TRY(read_value());
    } else if (n < 0) {
      kind_ = Kind::Literal;
      // Negating the smallest int64_t overflows, so its magnitude is written out as unsigned.
      left_ = n == std::numeric_limits<int64_t>::min() ? (uint64_t(1) << 63)
                                                       : static_cast<uint64_t>(-n);
    } else {
      kind_ = Kind::Nulls;
      left_ = TRY(r_.uleb());
    }
  }
  --left_;
  switch (kind_) {
    case Kind::Run: return std::optional<T>(value_);
    case Kind::Literal: return std::optional<T>(TRY(read_value()));
    default: return std::optional<T>();
  }
}

template class RleDecoder<uint64_t>;
template class RleDecoder<int64_t>;
template class RleDecoder<std::string>;

Result<std::optional<uint64_t>, CrdtError> DeltaDecoder::next() {
  auto d = TRY(rle_.next());
  if (!d) return std::optional<uint64_t>();
  // Unsigned wraparound makes negative differences work: 5 plus -2 gives 3. A null leaves prev_
  // alone, so the next difference counts from the last real value.
  prev_ += static_cast<uint64_t>(*d);
  return std::optional<uint64_t>(prev_);
}

// --- booleans --------------------------------------------------------------

void BoolEncoder::append(bool v) {
  any_ = true;
  if (v == current_) {
    ++count_;
    return;
  }
  // Runs alternate from false, so a column starting with true first writes a zero: true, true,
  // false becomes 00 02 01.
  put_uleb(out_, count_);
  current_ = v;
  count_ = 1;
}

Bytes BoolEncoder::finish() {
  if (any_) put_uleb(out_, count_);
  any_ = false;
  current_ = false;
  count_ = 0;
  return std::move(out_);
}

Result<bool, CrdtError> BoolDecoder::next() {
  // Each header flips the value, even for an empty run, which is how a leading 00 leads to true.
  while (left_ == 0) {
    if (r_.done()) return std::unexpected(CrdtError::BadColumn);
    left_ = TRY(r_.uleb());
    current_ = !current_;
  }
  --left_;
  return current_;
}

// --- DEFLATE ---------------------------------------------------------------

namespace {

// zlib keeps a window of the data it works on: wiped before it is freed.
voidpf wiping_zalloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void wiping_zfree(voidpf, voidpf address) {
  // Wipes the block's whole usable size, since zlib passes no length when freeing.
  secure_wipe(address, malloc_usable_size(address));
  std::free(address);
}

z_stream wiping_stream() {
  z_stream zs{};
  zs.zalloc = wiping_zalloc;
  zs.zfree = wiping_zfree;
  return zs;
}

}  // namespace

template <typename Out>
Out deflate_raw(ByteView data) {
  z_stream zs = wiping_stream();
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is taken after initialisation. Output of
  // that size lets one Z_FINISH call complete.
  Out out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

template <typename Out>
Result<Out, CrdtError> inflate_raw(ByteView data, size_t max_size) {
  z_stream zs = wiping_stream();
  if (inflateInit2(&zs, -15) != Z_OK) return std::unexpected(CrdtError::BadCompression);
  Out out;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Reached only while the stream has not ended, so output of exactly max_size can pass. A
    // max_size of 0 always fails.
    if (out.size() >= max_size) {
      inflateEnd(&zs);
      return std::unexpected(CrdtError::TooLarge);
    }
    size_t old = out.size();
    // Doubles from 4096 up to the limit: with max_size 10000 the buffer grows to 4096, 8192, then
    // 10000.
    size_t grow = std::min<size_t>(std::max<size_t>(old, 4096), max_size - old);
    out.resize(old + grow);
    zs.next_out = out.data() + old;
    zs.avail_out = static_cast<uInt>(grow);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + grow - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // Input used up with output space left means a truncated stream. With a full buffer, zlib may
    // still hold output, so another round follows.
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return std::unexpected(CrdtError::BadCompression);
    }
  }
  // The input must be exactly one stream; bytes after its end are an error.
  bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) return std::unexpected(CrdtError::BadCompression);
  return out;
}

// The bodies live here, so another output type needs its own instantiation.
template Bytes deflate_raw<Bytes>(ByteView);
template WipedBytes deflate_raw<WipedBytes>(ByteView);
template Result<Bytes, CrdtError> inflate_raw<Bytes>(ByteView, size_t);
template Result<WipedBytes, CrdtError> inflate_raw<WipedBytes>(ByteView, size_t);

}  // namespace zuvo::crdt
