// A "ZU01" note as the notes plug-in writes it, re-keyed for a group-key
// rotation, reads back through the plug-in's reader under the new items key
// and takes later edits there.
#include <gtest/gtest.h>

#include "core/plugins/notes/record.h"
#include "protocol/person_rekey.h"

namespace zuvo::notes {
namespace {

std::string text_of(const SecretBytes& b) { return std::string(b.view().begin(), b.view().end()); }

TEST(Zu01RekeyReader, ARekeyedNoteReadsAndUpdatesUnderTheNewKey) {
  Key32 old_key, new_key;
  ASSERT_TRUE(secure_random(old_key.span()) && secure_random(new_key.span()));
  const ItemsKeyIdBytes kid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const NoteId note = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0x4a, 0xa7, 0x88, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
  const std::string text = "# Plans\n\nwritten before the vault was shared\n";
  auto record = encode_new_note(old_key.span(), kid, note, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(record);
  ASSERT_EQ(read_note_record_form(*record), NoteRecordForm::Zu01);

  Nonce24 nonce{};
  ASSERT_TRUE(secure_random(nonce));
  auto rekeyed = rekey_note_blob(*record, note, kid, old_key.span(), new_key.span(), nonce);
  ASSERT_TRUE(rekeyed);
  EXPECT_FALSE(decode_note(rekeyed->bytes, note, old_key.span(), kid));
  auto opened = decode_note(rekeyed->bytes, note, new_key.span(), kid);
  ASSERT_TRUE(opened);
  EXPECT_EQ(text_of(opened->plaintext), text);
  EXPECT_EQ(opened->content_key, rekeyed->content_key);

  // The in-place update keeps the new wrap.
  const std::string later = "# Plans\n\nedited after the rotation\n";
  auto updated = encode_update(std::move(*opened), ByteView(reinterpret_cast<const uint8_t*>(later.data()), later.size()));
  ASSERT_TRUE(updated);
  auto again = decode_note_text(*updated, note, new_key.span(), kid);
  ASSERT_TRUE(again);
  EXPECT_EQ(text_of(*again), later);
}

}  // namespace
}  // namespace zuvo::notes
