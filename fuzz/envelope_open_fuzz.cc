// fuzz-deps: zuvo_core
// Opens arbitrary bytes as sealed blobs of several kinds and as a
// search-delta stream. Nothing may crash, and whatever opens must stay within
// the kind's cap. The bytes are also sealed as each kind's plaintext under the
// fixed key (the delta stream: records of up to 255 bytes, each length first)
// and opened again: what comes back must be the plaintext, and the delta
// records then go through the search's delta decoder.
#include <cstdint>
#include <cstdlib>

#include "protocol/aead.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/personal_dictionary_blob.h"
#include "protocol/search_delta.h"
#include "core/search/persist/search_snapshot.h"
#include <cstring>

namespace {
constexpr std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<uint8_t, 16> kVault = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                            0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr std::array<uint8_t, 16> kStream = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                             0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
constexpr uint64_t kCap = 256;
// The chats-catalog envelope with the small cap above.
constexpr zuvo::BlobRecordKind kChatsKind{"ZUM1", "ZUM5", 1, "chats-catalog", kCap};

bool same_bytes(const zuvo::SecretBytes& got, zuvo::ByteView want) {
  return got.size() == want.size() && (want.empty() || std::memcmp(got.view().data(), want.data(), want.size()) == 0);
}
bool same(const zuvo::Result<zuvo::SecretBytes, zuvo::BlobOpenError>& r, zuvo::ByteView want) {
  return r && same_bytes(*r, want);
}

// Seals `in` as each kind's plaintext and opens it again.
void round_trip(zuvo::ByteView in) {
  for (bool v2 : {false, true}) {
    auto blob = zuvo::seal_blob(zuvo::blob_form(v2), kChatsKind, kKey, kVault, in);
    if (blob && !same(zuvo::open_blob(zuvo::blob_form(v2), kChatsKind, kKey, kVault, *blob), in))
      std::abort();
    if (!blob && in.size() <= kCap) std::abort();
    auto catalog = zuvo::seal_chats_catalog(v2, kKey, kVault, in);
    if (catalog && !same(zuvo::open_chats_catalog_blob(kKey, kVault, *catalog), in)) std::abort();
    auto dictionary = zuvo::seal_dictionary_blob(v2, kKey, kVault, in);
    if (dictionary && !same(zuvo::open_personal_dictionary_blob(v2, kKey, kVault, *dictionary), in)) std::abort();
  }
  constexpr uint64_t kSeq = 7;
  auto header = zuvo::encode_search_delta_header(kStream, kSeq);
  zuvo::Bytes stream(header->begin(), header->end());
  std::vector<zuvo::ByteView> sent;
  for (zuvo::ByteView rest = in; !rest.empty();) {
    const size_t n = std::min<size_t>(rest[0], rest.size() - 1);
    zuvo::ByteView pt = rest.subspan(1, n);
    rest = rest.subspan(1 + n);
    auto rec = zuvo::seal_search_delta_record(kKey, kVault, kStream, kSeq, pt);
    if (!rec) break;
    stream.insert(stream.end(), rec->begin(), rec->end());
    sent.push_back(pt);
  }
  auto cursor = zuvo::check_search_delta_header(kKey, kVault, kStream, stream);
  if (!cursor) std::abort();
  for (zuvo::ByteView want : sent) {
    auto r = zuvo::read_search_delta_record(*cursor);
    if (!r || !*r || !same_bytes((*r)->plaintext, want)) std::abort();
    if (auto ops = zuvo::search::decode_search_delta_ops((*r)->plaintext.view())) {
      auto again = zuvo::search::encode_search_delta_ops(*ops);
      if (zuvo::search::decode_search_delta_ops(again.view()) != ops) std::abort();
    }
  }
}

void check_cap(const zuvo::Result<zuvo::SecretBytes, zuvo::BlobOpenError>& r, uint64_t cap) {
  if (r && r->size() > cap) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuvo::ByteView in(data, size);
  round_trip(in);
  for (bool v2 : {false, true})
    check_cap(zuvo::open_blob(zuvo::blob_form(v2), kChatsKind, kKey, kVault, in), kCap);
  check_cap(zuvo::open_chats_catalog_blob(kKey, kVault, in), zuvo::kChatsCatalogCap);
  check_cap(zuvo::open_personal_dictionary_blob(true, kKey, kVault, in), zuvo::kDictionaryCap);
  const uint8_t kinds[] = {1, 2};
  check_cap(zuvo::open_blob_inline_aad(kKey, "ZUM5", kinds, zuvo::blob_aad_v2("chats-catalog", kVault),
                                       kCap, in),
            kCap);
  (void)zuvo::blob_form_from_magic(in, "ZUM1", "ZUM5");

  auto cursor = zuvo::check_search_delta_header(kKey, kVault, kStream, in);
  if (cursor) {
    for (size_t i = 0; i <= zuvo::kSearchDeltaMaxRecords; ++i) {
      auto r = zuvo::read_search_delta_record(*cursor);
      if (!r || !*r) break;
      if ((*r)->plaintext.size() > zuvo::kSearchDeltaMaxPlaintext) std::abort();
    }
  }
  return 0;
}
