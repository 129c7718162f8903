// Re-keying an older "ZU01" note record for a group-key rotation: the record
// is built here byte by byte from its layout, so the re-key is checked
// against the layout and not against its own opener.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/context_labels.h"
#include "protocol/note_record_format.h"
#include "protocol/person_rekey.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {
using namespace sealed_test;

const auto kOld = counting<32>(1);
const auto kNew = counting<32>(2);
const auto kThird = counting<32>(3);
const auto kItemsKeyId = counting<16>(0x40);  // at offset 6, first in the AAD
const auto kNoteId = counting<16>(0x50);      // second in the AAD
const auto kNewNonce = counting<24>(0xb0);
const Key32 kContent(counting<32>(0x60));
const std::string kText = "# Harbour\n\nthe first line, written in the older form\n";

Bytes wrap_aad_v1(Id16View first, Id16View second) {
  Bytes aad = bytes_of(labels::kAadPrefixV1);
  aad.push_back(1);
  aad.insert(aad.end(), first.begin(), first.end());
  aad.insert(aad.end(), second.begin(), second.end());
  return aad;
}

// A "ZU01" record of `text`, its content key wrapped under `items_key` with
// `wrap_aad`.
Bytes zu01(KeyView items_key, const Bytes& wrap_aad, const std::string& text = kText) {
  const auto wrap_nonce = counting<24>(0x20);
  const auto content_nonce = counting<24>(0x80);
  Bytes content_aad = wrap_aad_v1(kItemsKeyId, kNoteId);
  content_aad.push_back(0);
  content_aad.push_back(13);
  for (char c : std::string_view("text/markdown")) content_aad.push_back(uint8_t(c));
  Bytes wrapped = *aead_seal(items_key, wrap_nonce, kContent.view(), wrap_aad);
  Bytes sealed = *aead_seal(kContent.span(), content_nonce, bytes_of(text), content_aad);
  Bytes r = bytes_of("ZU01");
  r.push_back(1);
  r.push_back(0);
  r.insert(r.end(), kItemsKeyId.begin(), kItemsKeyId.end());
  r.insert(r.end(), wrap_nonce.begin(), wrap_nonce.end());
  r.push_back(0);
  r.push_back(64);
  r.insert(r.end(), wrapped.begin(), wrapped.end());
  r.insert(r.end(), content_nonce.begin(), content_nonce.end());
  for (int s = 24; s >= 0; s -= 8) r.push_back(uint8_t(sealed.size() >> s));
  r.insert(r.end(), sealed.begin(), sealed.end());
  return r;
}

Result<NoteRekeyResult, RekeyFailure> rekey(ByteView note, KeyView from, KeyView to) {
  return rekey_note_blob(note, kNoteId, kItemsKeyId, from, to, kNewNonce);
}

TEST(Zu01Rekey, TheWrapMovesToTheNewKeyAndTheTextStaysAsItWas) {
  const Bytes note = zu01(kOld, wrap_aad_v1(kItemsKeyId, kNoteId));
  auto r = rekey(note, kOld, kNew);
  ASSERT_TRUE(r);
  // Only the key-wrap nonce and the wrapped key change.
  ASSERT_EQ(r->bytes.size(), note.size());
  for (size_t i = 0; i < note.size(); ++i) {
    if (!((i >= 22 && i < 46) || (i >= 48 && i < 112))) {
      ASSERT_EQ(r->bytes[i], note[i]) << i;
    }
  }
  EXPECT_TRUE(std::equal(kNewNonce.begin(), kNewNonce.end(), r->bytes.begin() + 22));
  EXPECT_EQ(hex(r->content_key.view()), hex(kContent.view()));
  EXPECT_EQ(r->second_id, kNoteId);
  EXPECT_EQ(r->nonce, kNewNonce);
  // Sealed with the form-1 AAD under the new key ...
  auto key = aead_open(kNew, kNewNonce, ByteView(r->bytes).subspan(48, 64), wrap_aad_v1(kItemsKeyId, kNoteId));
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(key->view()), hex(kContent.view()));
  // ... so the whole record opens under it with its text.
  auto opened = open_note_record(r->bytes, NoteRecordForm::Zu01, kNew, kItemsKeyId, kNoteId);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->plaintext.view().begin(), opened->plaintext.view().end()), kText);
  // A second rotation goes on from the new key; the old one opens nothing.
  EXPECT_TRUE(rekey(r->bytes, kNew, kThird));
  EXPECT_EQ(rekey(r->bytes, kOld, kThird).error(), RekeyFailure::CannotOpen);
}

TEST(Zu01Rekey, OnlyAWholeRecordThatOpensIsRekeyed) {
  const Bytes good = zu01(kOld, wrap_aad_v1(kItemsKeyId, kNoteId));
  struct Case {
    const char* name;
    Bytes note;
    std::array<uint8_t, 32> old_key;
    bool rekeyed;
  };
  const std::vector<Case> cases = {
      {"the whole record under its key", good, kOld, true},
      {"an empty text", zu01(kOld, wrap_aad_v1(kItemsKeyId, kNoteId), ""), kOld, true},
      {"the wrong old key", good, kThird, false},
      {"the first 112 bytes only", Bytes(good.begin(), good.begin() + 112), kOld, false},
      {"one byte short", Bytes(good.begin(), good.end() - 1), kOld, false},
      {"a payload byte altered", [&] { Bytes b = good; b.back() ^= 1; return b; }(), kOld, false},
      {"wrapped-key length 63", [&] { Bytes b = good; b[47] = 63; return b; }(), kOld, false},
      {"version byte 2", [&] { Bytes b = good; b[4] = 2; return b; }(), kOld, false},
      {"another items-key id", [&] { Bytes b = good; b[6] ^= 1; return b; }(), kOld, false},
      {"wrapped with the form-2 AAD", zu01(kOld, note_blob_aad(kItemsKeyId, kNoteId)), kOld, false},
      {"wrapped for another note", zu01(kOld, wrap_aad_v1(kItemsKeyId, kItemsKeyId)), kOld, false},
      {"another magic", [&] { Bytes b = good; b[3] = '2'; return b; }(), kOld, false},
  };
  for (const auto& c : cases) {
    const Bytes before = c.note;
    auto r = rekey_note_blob(c.note, kNoteId, kItemsKeyId, c.old_key, kNew, kNewNonce);
    EXPECT_EQ(r.has_value(), c.rekeyed) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), RekeyFailure::CannotOpen) << c.name;
    }
    EXPECT_EQ(c.note, before) << c.name;
  }
}

}  // namespace
}  // namespace zuvo
