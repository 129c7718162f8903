// The sealed append-only search-delta stream.
#include "protocol/search_delta.h"

#include <cstring>

#include "protocol/context_labels.h"

namespace zuvo {
namespace {

using detail::append;
using detail::append_u32be;
using detail::append_u64be;
using detail::read_u32be;
using detail::read_u64be;

// Writes and reads a stream of separately sealed records behind a clear header. A stream is the
// encoded header followed by outputs of the seal functions; a reader passes
// check_search_delta_header first, then calls read_search_delta_record with the returned cursor
// until it gives none or an error. One sequence number and one stream id hold for the whole
// stream. Both go into the associated data of each record together with the context id, so a
// record sealed for another context, sequence or stream does not open.
Bytes record_aad(Id16View context_id, uint64_t sequence, Id16View stream_id) {
  Bytes aad;
  aad.reserve(78);
  append(aad, labels::kAadPrefixV1);
  aad.push_back(1);
  detail::append_u16_prefixed(aad, labels::kAadSearchDeltaRecord);
  append(aad, ByteView(context_id));
  append_u64be(aad, sequence);
  append(aad, ByteView(stream_id));
  return aad;
}

}  // namespace

std::optional<std::array<uint8_t, kSearchDeltaHeaderBytes>> encode_search_delta_header(
    Id16View stream_id, uint64_t sequence) {
  if (sequence == 0) return std::nullopt;
  std::array<uint8_t, kSearchDeltaHeaderBytes> h{};
  std::memcpy(h.data(), "ZUS2", 4);
  h[4] = 1;
  h[5] = 1;
  // Big-endian, highest byte first: sequence 258 puts 1 in h[12] and 2 in h[13].
  for (int i = 0; i < 8; ++i) h[6 + i] = static_cast<uint8_t>(sequence >> (56 - 8 * i));
  std::memcpy(h.data() + 14, stream_id.data(), 16);
  return h;
}

Result<Bytes, SearchDeltaError> seal_search_delta_record_with_nonce(
    KeyView key, Id16View context_id, Id16View stream_id, uint64_t sequence, ByteView plaintext,
    NonceView nonce) {
  if (plaintext.empty()) return std::unexpected(SearchDeltaError::EmptyRecord);
  // At this limit L is 4,194,236 + 64 = 4,194,300, the largest length the reader takes, so the
  // cast to 32 bits below loses nothing.
  if (plaintext.size() > kSearchDeltaMaxPlaintext)
    return std::unexpected(SearchDeltaError::RecordTooLarge);
  auto sealed = aead_seal(key, nonce, plaintext, record_aad(context_id, sequence, stream_id));
  if (!sealed) return std::unexpected(SearchDeltaError::AeadFail);
  Bytes out;
  out.reserve(plaintext.size() + 68);
  // L leaves out its own 4 bytes and counts the sequence (8), the nonce (24) and the sealed bytes,
  // which are 32 longer than the plaintext. One byte of plaintext gives L = 65 and a record of 69
  // bytes.
  append_u32be(out, static_cast<uint32_t>(plaintext.size() + 64));
  append_u64be(out, sequence);
  append(out, ByteView(nonce));
  append(out, *sealed);
  return out;
}

Result<Bytes, SearchDeltaError> seal_search_delta_record(KeyView key, Id16View context_id,
                                                         Id16View stream_id, uint64_t sequence,
                                                         ByteView plaintext) {
  Nonce24 nonce{};
  if (!secure_random(nonce)) return std::unexpected(SearchDeltaError::RandomnessUnavailable);
  auto out = seal_search_delta_record_with_nonce(key, context_id, stream_id, sequence, plaintext,
                                                 nonce);
  secure_wipe(nonce.data(), nonce.size());
  return out;
}

Result<SearchDeltaCursor, SearchDeltaError> check_search_delta_header(KeyView key,
                                                                      Id16View context_id,
                                                                      Id16View expected_stream_id,
                                                                      ByteView stream) {
  if (stream.size() > kSearchDeltaMaxStreamBytes)
    return std::unexpected(SearchDeltaError::StreamTooLarge);
  if (stream.size() < kSearchDeltaHeaderBytes)
    return std::unexpected(SearchDeltaError::HeaderTooShort);
  if (std::memcmp(stream.data(), "ZUS2", 4) != 0)
    return std::unexpected(SearchDeltaError::MagicMismatch);
  if (stream[4] != 1) return std::unexpected(SearchDeltaError::VersionMismatch);
  if (stream[5] != 1) return std::unexpected(SearchDeltaError::KindMismatch);
  uint64_t sequence = read_u64be(stream.data() + 6);
  if (sequence == 0) return std::unexpected(SearchDeltaError::ZeroSequence);
  if (std::memcmp(stream.data() + 14, expected_stream_id.data(), 16) != 0)
    return std::unexpected(SearchDeltaError::StreamIdMismatch);
  // The offset keeps its default of 30, where the first record starts. The context id comes from
  // the caller because the header does not hold it.
  SearchDeltaCursor c{key, {}, stream, {}, sequence};
  std::memcpy(c.context_id.data(), context_id.data(), 16);
  std::memcpy(c.stream_id.data(), stream.data() + 14, 16);
  return c;
}

namespace {
Result<SecretBytes, SearchDeltaError> open_record(const SearchDeltaCursor& c, uint32_t& len_out) {
  ByteView rest = c.stream.subspan(c.offset);
  if (rest.size() < 4) return std::unexpected(SearchDeltaError::RecordTruncated);
  uint32_t len = read_u32be(rest.data());
  // The range is tested before the truncation: a nonsense length is an error even at the tail and
  // is not taken for a torn record.
  if (len < kSearchDeltaMinRecordLen || len > kSearchDeltaMaxRecordLen)
    return std::unexpected(SearchDeltaError::RecordLengthOutOfRange);
  if (rest.size() - 4 < len) return std::unexpected(SearchDeltaError::RecordTruncated);
  if (read_u64be(rest.data() + 4) != c.sequence)
    return std::unexpected(SearchDeltaError::SequenceMismatch);
  Nonce24 nonce{};
  std::memcpy(nonce.data(), rest.data() + 12, nonce.size());
  // The sealed part starts after length, sequence and nonce (4 + 8 + 24 = 36) and ends with the
  // record at 4 + L: for L = 65 it is 33 bytes.
  auto plain = aead_open(c.key, nonce, rest.subspan(36, len - 32),
                         record_aad(c.context_id, c.sequence, c.stream_id));
  secure_wipe(nonce.data(), nonce.size());
  if (!plain) return std::unexpected(SearchDeltaError::AeadFail);
  len_out = len;
  return std::move(*plain);
}
}  // namespace

Result<std::optional<SearchDeltaRecord>, SearchDeltaError> read_search_delta_record(
    SearchDeltaCursor& c) {
  // Tested before the record limit, so a stream of exactly 8,192 records still ends with none and
  // not with TooManyRecords.
  if (c.offset >= c.stream.size()) return std::optional<SearchDeltaRecord>();
  if (c.records_read >= kSearchDeltaMaxRecords)
    return std::unexpected(SearchDeltaError::TooManyRecords);
  uint32_t len = 0;
  auto plain = open_record(c, len);
  if (!plain) {
    if (plain.error() == SearchDeltaError::RecordTruncated) {
      c.offset = c.stream.size();  // a torn tail ends the stream
      return std::optional<SearchDeltaRecord>();
    }
    return std::unexpected(plain.error());
  }
  // A first record with L = 65 moves the offset from 30 to 99, which next_offset then reports.
  c.offset += 4 + size_t{len};
  ++c.records_read;
  SearchDeltaRecord r{std::move(*plain), c.sequence, c.offset};
  return std::optional<SearchDeltaRecord>(std::move(r));
}

}  // namespace zuvo
