// fuzz-deps: zuvo_protocol
// Opens arbitrary bytes as sealed blobs of several kinds and as a
// search-delta stream. Nothing may crash, and whatever opens must stay within
// the kind's cap.
#include <cstdint>
#include <cstdlib>

#include "protocol/aead.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/personal_dictionary_blob.h"
#include "protocol/search_delta.h"

namespace {
constexpr std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<uint8_t, 16> kVault = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                            0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr std::array<uint8_t, 16> kStream = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                             0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
constexpr uint64_t kCap = 256;

void check_cap(const zuvo::Result<zuvo::SecretBytes, zuvo::BlobOpenError>& r, uint64_t cap) {
  if (r && r->size() > cap) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuvo::ByteView in(data, size);
  for (bool v2 : {false, true})
    check_cap(zuvo::open_blob(zuvo::blob_form(v2), {"ZUM1", "ZUM5", 1, "chats-catalog", kCap}, kKey, kVault, in), kCap);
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
