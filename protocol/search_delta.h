// The search-delta stream ("ZUS2"): an append-only file of individually
// sealed records.
//
// Header (30 bytes, clear): "ZUS2" ‖ version 1 ‖ kind 1 ‖ sequence u64be (never 0)
//                           ‖ stream id (16)
// Record: L u32be (65..4,194,300) ‖ sequence u64be ‖ nonce (24) ‖ aead_seal output (L - 32)
// Record AAD (78 bytes): form-1 prefix ‖ 1 ‖ u16be 25 ‖ label ‖ context id (16)
//                        ‖ sequence u64be ‖ stream id (16)
// A record cut off at the tail ends the reading without an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/aead.h"

namespace zuvo {

inline constexpr size_t kSearchDeltaHeaderBytes = 30;
inline constexpr uint64_t kSearchDeltaMaxStreamBytes = 33554432;
inline constexpr size_t kSearchDeltaMaxRecords = 8192;
inline constexpr uint32_t kSearchDeltaMinRecordLen = 65;
inline constexpr uint32_t kSearchDeltaMaxRecordLen = 4194300;
inline constexpr size_t kSearchDeltaMaxPlaintext = 4194236;

enum class SearchDeltaError : uint8_t {
  HeaderTooShort = 0,
  MagicMismatch = 1,
  VersionMismatch = 2,
  KindMismatch = 3,
  ZeroSequence = 4,
  // 5 is not produced here.
  StreamIdMismatch = 6,
  RecordLengthOutOfRange = 7,
  RecordTruncated = 8,
  SequenceMismatch = 9,
  EmptyRecord = 10,
  RecordTooLarge = 11,
  StreamTooLarge = 12,
  TooManyRecords = 13,
  AeadFail = 14,
  RandomnessUnavailable = 15,
};

// The 30 header bytes, or none for sequence 0.
std::optional<std::array<uint8_t, kSearchDeltaHeaderBytes>> encode_search_delta_header(
    Id16View stream_id, uint64_t sequence);

Result<Bytes, SearchDeltaError> seal_search_delta_record(KeyView key, Id16View context_id,
                                                         Id16View stream_id, uint64_t sequence,
                                                         ByteView plaintext);
Result<Bytes, SearchDeltaError> seal_search_delta_record_with_nonce(
    KeyView key, Id16View context_id, Id16View stream_id, uint64_t sequence, ByteView plaintext,
    NonceView nonce);

// Reader state for one pass. The key and the stream bytes are referenced,
// not copied: they must outlive the cursor.
struct SearchDeltaCursor {
  KeyView key;
  std::array<uint8_t, 16> context_id{};
  ByteView stream;
  std::array<uint8_t, 16> stream_id{};
  uint64_t sequence = 0;
  size_t offset = kSearchDeltaHeaderBytes;
  size_t records_read = 0;
};

Result<SearchDeltaCursor, SearchDeltaError> check_search_delta_header(KeyView key,
                                                                      Id16View context_id,
                                                                      Id16View expected_stream_id,
                                                                      ByteView stream);

struct SearchDeltaRecord {
  SecretBytes plaintext;
  uint64_t sequence = 0;
  size_t next_offset = 0;
};
// The next record, none at the end of the stream (a torn tail included), or
// an error. Advances the cursor.
Result<std::optional<SearchDeltaRecord>, SearchDeltaError> read_search_delta_record(
    SearchDeltaCursor& cursor);

}  // namespace zuvo
