// The check an owner device makes of an attachment blob the server serves
// before it takes a newer group-key epoch: the blob's content key opens
// under the items key the device still holds, for the blob's own attachment
// id and items key id, and nothing the server could have altered passes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/sync/membership/retired_key_blobs.h"

namespace zuvo::sync {
namespace {

Key32 key_of(uint8_t b) {
  std::array<uint8_t, 32> k;
  k.fill(b);
  return Key32(std::span<const uint8_t, 32>(k));
}
notes::NoteKeys keys_of(uint8_t key, uint8_t id) {
  notes::NoteKeys k{key_of(key), {}};
  k.items_key_id.fill(id);
  return k;
}
AttachmentId attachment_of(uint8_t b) {
  AttachmentId id;
  id.fill(b);
  return id;
}

TEST(RetiredKeyWrap, OnlyABlobSealedUnderTheHeldItemsKeyForItsOwnIdOpens) {
  const notes::NoteKeys held = keys_of(0x31, 0x41);
  const AttachmentId id = attachment_of(0x51);
  const Bytes content(5000, 0x7a);
  struct Case {
    std::string name;
    std::function<void(Bytes&)> alter;
    bool other_key = false, other_key_id = false, other_id = false;
  };
  const Case cases[] = {
      {"as sealed", [](Bytes&) {}},
      {"under another items key", [](Bytes&) {}, true},
      {"under another items key id", [](Bytes&) {}, false, true},
      {"for another attachment", [](Bytes&) {}, false, false, true},
      {"with the wrap nonce altered", [](Bytes& b) { b[30] ^= 1; }},
      {"with the wrapped key altered", [](Bytes& b) { b[80] ^= 1; }},
      {"with its key id altered", [](Bytes& b) { b[10] ^= 1; }},
      {"with another magic", [](Bytes& b) { b[3] = 'X'; }},
      {"cut inside its head", [](Bytes& b) { b.resize(100); }},
  };
  for (bool v5 : {false, true})
    for (const auto& c : cases) {
      const notes::NoteKeys sealer = keys_of(c.other_key ? 0x32 : 0x31, c.other_key_id ? 0x42 : 0x41);
      auto blob = attachments::encode_attachment_blob(v5, sealer.items_key.span(), sealer.items_key_id,
                                                      c.other_id ? attachment_of(0x52) : id,
                                                      attachments::text_bytes("image/gif"), content);
      ASSERT_TRUE(blob.has_value());
      c.alter(*blob);
      const bool intact = c.name == "as sealed";
      EXPECT_EQ(attachment_key_wrap_opens(*blob, id, held), intact) << c.name << (v5 ? " (ZUA5)" : " (ZUA1)");
    }
}

}  // namespace
}  // namespace zuvo::sync
