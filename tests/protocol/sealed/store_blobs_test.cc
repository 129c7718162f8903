// Kind wrappers of the chats catalog, agent personality, agent memory
// catalog and personal dictionary, and the search-delta stream.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/agent_memory_catalog_blob.h"
#include "protocol/agent_personality_blob.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/context_labels.h"
#include "protocol/personal_dictionary_blob.h"
#include "protocol/search_delta.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

// Exercises blob wrappers that seal a store's plaintext under a key and a vault id, and a stream
// of sealed records behind a fixed header. The blob tests seal, inspect the bytes by offset, open
// again and then damage the blob to pin down which error comes back. The stream tests build input
// with stream_with and drain it with read_all, which moves one cursor from the header check
// through the records until a quiet end or an error. The fixed key is shared by both halves.
const auto kKey = counting<32>(5);
const auto kVault = counting<16>(0x70);

TEST(SealedStoreBlobs, KindParameters) {
  Bytes pt = bytes_of("catalog");
  // One row per blob kind: the sealing and opening functions, the magic of each form, the AAD
  // label and the largest plaintext in bytes, which is itself still accepted.
  struct Kind {
    const char* name;
    Result<Bytes, BlobOpenError> (*seal)(bool, KeyView, Id16View, ByteView);
    Result<SecretBytes, BlobOpenError> (*open)(bool, KeyView, Id16View, ByteView);
    const char* magic1;
    const char* magic2;
    std::string_view label;
    uint64_t cap;
  };
  const Kind kinds[] = {
      {"chats", seal_chats_catalog, decode_chats_catalog_blob, "ZUM1", "ZUM5",
       labels::kAadChatsCatalog, 4194304},
      {"personality", seal_personality_blob, decode_personality_blob, "ZUZ1", "ZUZ5",
       labels::kAadPersonality, 262144},
      {"memory catalog", seal_agent_memory_catalog_blob, decode_agent_memory_catalog_blob, "ZUN1",
       "ZUN5", labels::kAadAgentMemoryCatalog, 1048576},
  };
  for (const auto& k : kinds) {
    for (bool v2 : {false, true}) {
      Bytes blob = *k.seal(v2, kKey, kVault, pt);
      EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), v2 ? k.magic2 : k.magic1) << k.name;
      EXPECT_EQ(blob[4], 1);
      EXPECT_EQ(blob[5], 1);
      // The AAD is the generic form with the kind's label.
      Nonce24 nonce{};
      // The nonce fills bytes 6 to 29 and the ciphertext starts at 34, so four bytes lie between
      // them. Opening by hand with the AEAD shows which AAD was used without relying on the kind's
      // own decoder.
      std::memcpy(nonce.data(), blob.data() + 6, 24);
      EXPECT_TRUE(aead_open(kKey, nonce, ByteView(blob).subspan(34),
                            blob_aad(v2 ? BlobForm::V2 : BlobForm::V1, k.label, kVault)))
          << k.name;
      EXPECT_EQ(k.open(v2, kKey, kVault, blob)->text(), "catalog");
      EXPECT_EQ(k.open(!v2, kKey, kVault, blob).error(), BlobOpenError::MagicMismatch);
      // Exact length: one extra byte opens generically but is refused here.
      blob.push_back(0);
      // The error is CiphertextTruncated although the blob is one byte too long; the name covers a
      // length mismatch in this direction too.
      EXPECT_EQ(k.open(v2, kKey, kVault, blob).error(), BlobOpenError::CiphertextTruncated)
          << k.name;
    }
    EXPECT_TRUE(k.seal(true, kKey, kVault, Bytes(k.cap)));
    EXPECT_EQ(k.seal(true, kKey, kVault, Bytes(k.cap + 1)).error(),
              BlobOpenError::PlaintextTooLarge);
  }
}

TEST(SealedStoreBlobs, ChatsCatalogChoosesTheFormFromTheMagic) {
  Bytes v1 = *seal_chats_catalog(false, kKey, kVault, bytes_of("one"));
  Bytes v2 = *seal_chats_catalog(true, kKey, kVault, bytes_of("two"));
  EXPECT_EQ(open_chats_catalog_blob(kKey, kVault, v1)->text(), "one");
  EXPECT_EQ(open_chats_catalog_blob(kKey, kVault, v2)->text(), "two");
  EXPECT_EQ(open_chats_catalog_blob(kKey, kVault, Bytes{'Z', 'U', 'M'}).error(),
            BlobOpenError::HeaderTooShort);
  // Forty bytes are enough for the 34-byte header, so the foreign magic is what gets reported. Cut
  // to 20 bytes the same blob is HeaderTooShort, which shows that the length is tested before the
  // magic.
  Bytes prefs = bytes_of("ZUP5");
  prefs.resize(40);
  EXPECT_EQ(open_chats_catalog_blob(kKey, kVault, prefs).error(), BlobOpenError::MagicMismatch);
  prefs.resize(20);
  EXPECT_EQ(open_chats_catalog_blob(kKey, kVault, prefs).error(), BlobOpenError::HeaderTooShort);
  v2.push_back(1);
  EXPECT_EQ(open_chats_catalog_blob(kKey, kVault, v2).error(), BlobOpenError::CiphertextTruncated);
  EXPECT_EQ(open_chats_catalog_blob(counting<32>(9), kVault, v1).error(), BlobOpenError::AeadFail);
}

TEST(SealedStoreBlobs, PersonalDictionary) {
  Bytes blob = *seal_dictionary_blob(true, kKey, kVault, bytes_of("zuvo"));
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ZUD5");
  EXPECT_EQ(blob[5], 2);
  EXPECT_EQ(open_personal_dictionary_blob(true, kKey, kVault, blob)->text(), "zuvo");
  blob.push_back(0);  // trailing bytes are ignored
  EXPECT_TRUE(open_personal_dictionary_blob(true, kKey, kVault, blob));
  // Byte 5 is changed without sealing again and the blob still opens, so its stored value is not
  // part of what the AEAD authenticates.
  blob[5] = 1;
  EXPECT_TRUE(open_personal_dictionary_blob(true, kKey, kVault, blob));
  blob[5] = 3;
  EXPECT_EQ(open_personal_dictionary_blob(true, kKey, kVault, blob).error(),
            BlobOpenError::KindMismatch);
  // The last argument sets byte 5, so a blob that carries 1 can be written back with 1, where
  // seal_dictionary_blob writes 2.
  Bytes kept = *reseal_dictionary_blob(false, kKey, kVault, bytes_of("w"), 1);
  EXPECT_EQ(std::string(kept.begin(), kept.begin() + 4), "ZUD1");
  EXPECT_EQ(kept[5], 1);
  EXPECT_EQ(open_personal_dictionary_blob(false, kKey, kVault, kept)->text(), "w");
  EXPECT_EQ(open_personal_dictionary_blob(true, kKey, kVault, kept).error(),
            BlobOpenError::MagicMismatch);
}

// ---- Search-delta stream ---------------------------------------------------------

const auto kContext = counting<16>(0x10);
const auto kStream = counting<16>(0x20);
constexpr uint64_t kSeq = 42;

// Builds a header and then the sealed records, each filled with its own index so a reader can tell
// their order. With the default plaintext size a record takes 71 bytes, so three records make 30 +
// 3 * 71 = 243.
Bytes stream_with(size_t records, size_t plaintext_size = 3) {
  auto header = *encode_search_delta_header(kStream, kSeq);
  Bytes s(header.begin(), header.end());
  for (size_t i = 0; i < records; ++i) {
    Bytes pt(plaintext_size, static_cast<uint8_t>(i));
    Bytes rec = *seal_search_delta_record(kKey, kContext, kStream, kSeq, pt);
    s.insert(s.end(), rec.begin(), rec.end());
  }
  return s;
}

// Counts the records that open and reports through `end` how reading stopped. A bad header gives a
// count of 0. After that a failed result is an error, while a successful result that holds no
// record is the quiet end of the stream.
size_t read_all(ByteView stream, Result<void, SearchDeltaError>* end = nullptr) {
  auto cursor = check_search_delta_header(kKey, kContext, kStream, stream);
  if (!cursor) {
    if (end) *end = std::unexpected(cursor.error());
    return 0;
  }
  size_t n = 0;
  while (true) {
    auto r = read_search_delta_record(*cursor);
    if (!r) {
      if (end) *end = std::unexpected(r.error());
      return n;
    }
    if (!*r) break;
    EXPECT_EQ((*r)->sequence, kSeq);
    EXPECT_EQ((*r)->next_offset, cursor->offset);
    ++n;
  }
  if (end) *end = {};
  return n;
}

TEST(SealedSearchDelta, HeaderAndRecordLayout) {
  auto header = encode_search_delta_header(kStream, kSeq);
  ASSERT_TRUE(header);
  // Four magic bytes, two one-byte fields, the sequence 42 as big-endian 0x2a and the 16-byte
  // stream id give 30 bytes.
  EXPECT_EQ(hex(*header), "5a555332" "01" "01" "000000000000002a" + hex(kStream));
  EXPECT_FALSE(encode_search_delta_header(kStream, 0));
  auto nonce = counting<24>(0x99);
  Bytes rec = *seal_search_delta_record_with_nonce(kKey, kContext, kStream, kSeq, bytes_of("abc"), nonce);
  ASSERT_EQ(rec.size(), 3u + 68u);
  // The length field does not count itself: 8 of sequence + 24 of nonce + 3 of plaintext + 32 of
  // AEAD overhead = 67, which is 0x43.
  EXPECT_EQ(hex(ByteView(rec).first(12)), "00000043" "000000000000002a");
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), rec.begin() + 12));
  // The record AAD: form-1 prefix, 1, u16 25, label, context, sequence, stream.
  Bytes aad = bytes_of(labels::kAadPrefixV1);
  aad.push_back(1);
  aad.push_back(0);
  aad.push_back(25);
  detail::append(aad, labels::kAadSearchDeltaRecord);
  detail::append(aad, ByteView(kContext));
  detail::append_u64be(aad, kSeq);
  detail::append(aad, ByteView(kStream));
  ASSERT_EQ(aad.size(), 78u);
  EXPECT_EQ(aead_open(kKey, nonce, ByteView(rec).subspan(36), aad)->text(), "abc");
}

TEST(SealedSearchDelta, ReadsRecordsInOrder) {
  Bytes s = stream_with(3);
  auto cursor = *check_search_delta_header(kKey, kContext, kStream, s);
  for (uint8_t i = 0; i < 3; ++i) {
    auto r = read_search_delta_record(cursor);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(hex((*r)->plaintext.view()), hex(Bytes(3, i)));
  }
  EXPECT_FALSE(*read_search_delta_record(cursor));
  Result<void, SearchDeltaError> end;
  EXPECT_EQ(read_all(stream_with(0), &end), 0u);
  EXPECT_TRUE(end);
}

TEST(SealedSearchDelta, HeaderErrorsInOrder) {
  Bytes good = stream_with(0);
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  struct Row {
    const char* what;
    Bytes stream;
    SearchDeltaError want;
  };
  // Several rows also break the field that is tested next, so they fix the order of the checks.
  // The magic row sets a wrong version as well and must still report MagicMismatch. The oversized
  // stream is all zeros, so its size is tested before its magic.
  const Row rows[] = {
      {"29 bytes", with([](Bytes& b) { b.pop_back(); }), SearchDeltaError::HeaderTooShort},
      {"32 MiB + 1", with([](Bytes& b) { b.assign(kSearchDeltaMaxStreamBytes + 1, 0); }),
       SearchDeltaError::StreamTooLarge},
      {"magic", with([](Bytes& b) { b[3] = '1'; b[4] = 2; }), SearchDeltaError::MagicMismatch},
      {"version", with([](Bytes& b) { b[4] = 2; b[5] = 2; }), SearchDeltaError::VersionMismatch},
      {"kind", with([](Bytes& b) { b[5] = 2; std::fill(b.begin() + 6, b.begin() + 14, 0); }),
       SearchDeltaError::KindMismatch},
      {"sequence 0", with([](Bytes& b) { std::fill(b.begin() + 6, b.begin() + 14, 0); b[14] ^= 1; }),
       SearchDeltaError::ZeroSequence},
      {"stream id", with([](Bytes& b) { b[29] ^= 1; }), SearchDeltaError::StreamIdMismatch},
  };
  for (const auto& r : rows) {
    auto c = check_search_delta_header(kKey, kContext, kStream, r.stream);
    ASSERT_FALSE(c) << r.what;
    EXPECT_EQ(c.error(), r.want) << r.what;
  }
}

TEST(SealedSearchDelta, TornTailEndsQuietly) {
  Bytes s = stream_with(3);
  size_t full = s.size();
  size_t last = full - (3 + 68);
  // With three records full is 243 and last is 172, so the cuts run from 173 to 242. Some leave
  // part of the length field and others lack only the end of the ciphertext; both end quietly
  // after two records. A cut at 172 would fall between records and tear nothing.
  for (size_t cut = last + 1; cut < full; ++cut) {
    Result<void, SearchDeltaError> end;
    EXPECT_EQ(read_all(ByteView(s).first(cut), &end), 2u) << cut;
    EXPECT_TRUE(end) << cut;
  }
}

TEST(SealedSearchDelta, RecordErrors) {
  auto nonce = counting<24>(1);
  Bytes s = stream_with(1);
  Result<void, SearchDeltaError> end;

  // L = 64 (an empty plaintext) is out of range.
  Bytes empty = s;
  Bytes rec = *seal_search_delta_record_with_nonce(kKey, kContext, kStream, kSeq, bytes_of("x"), nonce);
  // A one-byte plaintext gives a length of 65. Writing 64 and dropping one byte keeps the length
  // in step with the bytes present, so the range check answers and not the torn-tail rule.
  rec[3] = 64;
  rec.pop_back();
  empty.insert(empty.end(), rec.begin(), rec.end());
  EXPECT_EQ(read_all(empty, &end), 1u);
  EXPECT_EQ(end.error(), SearchDeltaError::RecordLengthOutOfRange);

  // A record of another sequence is refused even though it would decrypt.
  Bytes other = s;
  Bytes rec7 = *seal_search_delta_record_with_nonce(kKey, kContext, kStream, 7, bytes_of("x"), nonce);
  other.insert(other.end(), rec7.begin(), rec7.end());
  EXPECT_EQ(read_all(other, &end), 1u);
  EXPECT_EQ(end.error(), SearchDeltaError::SequenceMismatch);

  Bytes flipped = s;
  flipped.back() ^= 1;
  EXPECT_EQ(read_all(flipped, &end), 0u);
  EXPECT_EQ(end.error(), SearchDeltaError::AeadFail);

  // The header does not carry the context, so a wrong one passes the header check and shows up
  // when the first record is opened.
  auto cursor = *check_search_delta_header(kKey, counting<16>(0), kStream, s);
  EXPECT_EQ(read_search_delta_record(cursor).error(), SearchDeltaError::AeadFail);

  EXPECT_EQ(seal_search_delta_record(kKey, kContext, kStream, kSeq, {}).error(),
            SearchDeltaError::EmptyRecord);
  EXPECT_EQ(seal_search_delta_record(kKey, kContext, kStream, kSeq, Bytes(kSearchDeltaMaxPlaintext + 1))
                .error(),
            SearchDeltaError::RecordTooLarge);
  Bytes biggest = *seal_search_delta_record_with_nonce(kKey, kContext, kStream, kSeq,
                                                       Bytes(kSearchDeltaMaxPlaintext), nonce);
  // The limit on the length field has to equal the largest plaintext plus 64, or the writer could
  // produce records that the reader refuses.
  EXPECT_EQ(detail::read_u32be(biggest.data()), kSearchDeltaMaxRecordLen);
  FailingRandom fail;
  EXPECT_EQ(seal_search_delta_record(kKey, kContext, kStream, kSeq, bytes_of("x")).error(),
            SearchDeltaError::RandomnessUnavailable);
}

TEST(SealedSearchDelta, RecordCountLimit) {
  // One sealed record repeated: 1 + 8 + 24 + 32 = 65-byte records.
  auto header = *encode_search_delta_header(kStream, kSeq);
  Bytes rec = *seal_search_delta_record_with_nonce(kKey, kContext, kStream, kSeq, bytes_of("r"),
                                                   counting<24>(3));
  Bytes s(header.begin(), header.end());
  // The reader accepts copies of one record. Each takes 69 bytes with its length field, so 8192 of
  // them stay far below the stream size cap and the count is the limit that is reached.
  for (size_t i = 0; i < kSearchDeltaMaxRecords; ++i) s.insert(s.end(), rec.begin(), rec.end());
  Result<void, SearchDeltaError> end;
  EXPECT_EQ(read_all(s, &end), 8192u);
  EXPECT_TRUE(end);
  s.insert(s.end(), rec.begin(), rec.end());
  EXPECT_EQ(read_all(s, &end), 8192u);
  EXPECT_EQ(end.error(), SearchDeltaError::TooManyRecords);
}

}  // namespace
}  // namespace zuvo
