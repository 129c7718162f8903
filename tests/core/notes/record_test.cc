// Tests of the sealed note record in both forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/record.h"
#include "crdt/document.h"

namespace zuvo::notes {
namespace {

// Counts up from start, one per byte: filled<24>(0xA0) is A0 to B7. A swapped, shifted or reversed
// field therefore shows in a byte comparison.
template <size_t N>
std::array<uint8_t, N> filled(uint8_t start) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(start + i);
  return a;
}

// The five ranges do not overlap (10-2F, 40-5F, 70-87, A0-B7, C0-CF), so a byte in a failing dump
// tells which field it came from.
const auto kItems = filled<32>(0x10);
const auto kContent = filled<32>(0x40);
const auto kWrapNonce = filled<24>(0x70);
const auto kContentNonce = filled<24>(0xA0);
const ItemsKeyIdBytes kKid = filled<16>(0xC0);
const NoteId kNote = {0x01, 0x8f, 0x00, 0x00, 0x00, 0x01, 0x70, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0x42};

// Borrows the characters without copying; the string must outlive the view.
ByteView bv(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Spells out the associated data by hand, so that wrap_aad and content_aad are checked against
// something other than themselves. With the 10-character prefix, the wrap form is 10 + 1 + 16 + 16
// = 43 bytes; the content form adds a two-byte big-endian length and the 13-byte media type, 58 in
// all.
Bytes literal_aad(std::string_view prefix, uint8_t version, bool content) {
  Bytes a(prefix.begin(), prefix.end());
  a.push_back(version);
  a.insert(a.end(), kKid.begin(), kKid.end());
  a.insert(a.end(), kNote.begin(), kNote.end());
  if (content) {
    a.push_back(0);
    a.push_back(13);
    const std::string_view l = "text/markdown";
    a.insert(a.end(), l.begin(), l.end());
  }
  return a;
}

// Widens each byte before shifting to keep the arithmetic unsigned. There is no bounds check: b
// must hold at least at + 4 bytes.
uint32_t be32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// What sets the two record forms apart; the field layout is the same for both.
struct Form {
  std::string_view magic;
  uint8_t version;
  std::string_view prefix;
};

class NotesRecordLayout : public ::testing::TestWithParam<Form> {};

// Builds the record field by field and compares all of it. Offsets: magic 0, version 4, reserved
// 5, items-key id 6, key-wrap nonce 22, wrapped-key length 46, wrapped key 48, content nonce 112,
// ciphertext length 136, ciphertext 140. The other tests in this file damage records at these
// offsets.
TEST_P(NotesRecordLayout, GoldenBytesFromTheTable) {
  const Form f = GetParam();
  const std::string_view text = "# Hello\nbody";
  auto rec = f.version == 1 ? encode_note_blob_v1(kItems, kKid, kNote, kContent, kWrapNonce, kContentNonce, bv(text))
                            : encode_crdt_note_blob(kItems, kKid, kNote, kContent, kWrapNonce, kContentNonce, bv(text));
  ASSERT_TRUE(rec);
  const Bytes waad = literal_aad(f.prefix, f.version, false);
  const Bytes caad = literal_aad(f.prefix, f.version, true);
  ASSERT_EQ(waad.size(), 43u);
  ASSERT_EQ(caad.size(), 58u);
  EXPECT_EQ(wrap_aad(f.version, kKid, kNote), waad);
  EXPECT_EQ(content_aad(f.version, kKid, kNote), caad);

  Bytes expected(f.magic.begin(), f.magic.end());
  expected.push_back(f.version);
  expected.push_back(0);
  expected.insert(expected.end(), kKid.begin(), kKid.end());
  expected.insert(expected.end(), kWrapNonce.begin(), kWrapNonce.end());
  // Big-endian 0x0040 = 64: the 32-byte content key plus the 32 bytes that sealing adds.
  expected.push_back(0x00);
  expected.push_back(0x40);
  auto wrapped = aead_seal(kItems, kWrapNonce, ByteView(kContent), waad);
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->size(), 64u);
  expected.insert(expected.end(), wrapped->begin(), wrapped->end());
  expected.insert(expected.end(), kContentNonce.begin(), kContentNonce.end());
  auto sealed = aead_seal(kContent, kContentNonce, bv(text), caad);
  ASSERT_TRUE(sealed);
  const uint32_t n = static_cast<uint32_t>(sealed->size());
  // Big-endian again: the 12-byte text seals to 44 bytes, written as 00 00 00 2C, and the whole
  // record is 184 bytes.
  for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<uint8_t>(n >> s));
  expected.insert(expected.end(), sealed->begin(), sealed->end());
  EXPECT_EQ(*rec, expected);
  EXPECT_EQ(rec->size(), 140 + text.size() + 32);
  EXPECT_EQ(be32(*rec, 136), text.size() + 32);
  // The buffer is sized exactly once; an encoder that let the vector grow step by step could leave
  // spare capacity and fail here.
  EXPECT_EQ(rec->capacity(), rec->size());
  EXPECT_TRUE(check_note_record(*rec, f.magic, f.version, kNote, kItems, kKid));
}

INSTANTIATE_TEST_SUITE_P(Forms, NotesRecordLayout,
                         ::testing::Values(Form{"ZU01", 1, "zuvo:aad:1"}, Form{"NC05", 2, "zuvo:aad:2"}));

// Fixed keys and nonces make the result repeatable, so tests can alter single bytes of a known
// record.
Bytes zu01(std::string_view text) {
  auto r = encode_note_blob_v1(kItems, kKid, kNote, kContent, kWrapNonce, kContentNonce, bv(text));
  EXPECT_TRUE(r);
  return *r;
}

// The defaults fit zu01() records, so a test overrides just the id it wants to be wrong.
Result<void, NoteDecodeError> check_zu01(const Bytes& r, const NoteId& note = kNote, const ItemsKeyIdBytes& kid = kKid) {
  return check_note_record(r, "ZU01", 1, note, kItems, kid);
}

// Each row damages one stage, and the error shows which check stopped it: header shape, then
// items-key id, then the wrapped key, then the content.
TEST(NotesRecordOpen, ChecksInOrder) {
  const Bytes good = zu01("hello");
  // The undamaged record has to pass first, or the failures below would prove nothing about the
  // damage.
  ASSERT_TRUE(check_zu01(good));
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    NoteDecodeError want;
  };
  // "hello" gives a 177-byte record with length 37. The "length 31" row cuts the file to 171 bytes
  // to agree with its field, so what fails is a ciphertext shorter than the 32 bytes sealing adds.
  // The "wrapped length" row turns 64 into 65.
  const std::vector<Case> cases = {
      {"139 bytes", [&] { return Bytes(good.begin(), good.begin() + 139); }, NoteDecodeError::Parse},
      {"trailing byte", [&] { Bytes b = good; b.push_back(0); return b; }, NoteDecodeError::Parse},
      {"length 31", [&] { Bytes b(good.begin(), good.begin() + 140 + 31); b[139] = 31; return b; }, NoteDecodeError::Parse},
      {"reserved byte", [&] { Bytes b = good; b[5] = 1; return b; }, NoteDecodeError::Parse},
      {"version byte", [&] { Bytes b = good; b[4] = 2; return b; }, NoteDecodeError::Parse},
      {"magic", [&] { Bytes b = good; std::memcpy(b.data(), "NC05", 4); return b; }, NoteDecodeError::Parse},
      {"wrapped length", [&] { Bytes b = good; b[47] = 0x41; return b; }, NoteDecodeError::Parse},
      // A bad id in the header is caught before the (also bad) wrap is opened.
      {"items-key id", [&] { Bytes b = good; b[6] ^= 1; b[50] ^= 1; return b; }, NoteDecodeError::ItemsKeyIdMismatch},
      {"wrapped key", [&] { Bytes b = good; b[60] ^= 1; return b; }, NoteDecodeError::OuterAead},
      {"key-wrap nonce", [&] { Bytes b = good; b[22] ^= 1; return b; }, NoteDecodeError::OuterAead},
      {"content nonce", [&] { Bytes b = good; b[112] ^= 1; return b; }, NoteDecodeError::InnerAead},
      {"ciphertext", [&] { Bytes b = good; b[141] ^= 1; return b; }, NoteDecodeError::InnerAead},
  };
  for (const auto& c : cases) {
    auto r = check_zu01(c.make());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
    // The full decoder must refuse whatever the check refuses; make() builds a new damaged copy
    // for it.
    EXPECT_FALSE(decode_note(c.make(), kNote, kItems, kKid)) << c.what;
  }
  // The record has no field for the note id. It enters through the associated data, so a record
  // read under another note's id fails when the key is unwrapped.
  NoteId other = kNote;
  other[15] ^= 1;
  EXPECT_EQ(check_zu01(good, other).error(), NoteDecodeError::OuterAead);
  // The items-key id does stand in the header, so a differing one is found by comparison, before
  // any key is used.
  ItemsKeyIdBytes kid = kKid;
  kid[0] ^= 1;
  EXPECT_EQ(check_zu01(good, kNote, kid).error(), NoteDecodeError::ItemsKeyIdMismatch);
  // The forms do not open each other.
  EXPECT_EQ(check_note_record(good, "NC05", 2, kNote, kItems, kKid).error(), NoteDecodeError::Parse);
  EXPECT_FALSE(decode_crdt_note_blob(good, kNote, kItems, kKid));
}

TEST(NotesRecordOpen, LengthFieldBounds) {
  // A header declaring one byte over the cap is refused by the header check,
  // even when the file is exactly that long.
  Bytes b = zu01("x");
  // One byte of text over the limit plus the 32 bytes of sealing. The file is resized to match,
  // which leaves the cap as the only reason to refuse it.
  const uint32_t over = static_cast<uint32_t>(MAX_PLAINTEXT_LEN + 33);
  b.resize(140 + over);
  // Writes the length big-endian, with shifts of 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) b[136 + i] = static_cast<uint8_t>(over >> (24 - 8 * i));
  EXPECT_EQ(check_zu01(b).error(), NoteDecodeError::Parse);
  // At the cap the header passes and the seal is what fails.
  const uint32_t cap = static_cast<uint32_t>(MAX_PLAINTEXT_LEN + 32);
  // Header and wrapped key are still intact, so the check gets as far as the content, where the
  // zero padding cannot authenticate.
  b.resize(140 + cap);
  for (int i = 0; i < 4; ++i) b[136 + i] = static_cast<uint8_t>(cap >> (24 - 8 * i));
  EXPECT_EQ(check_zu01(b).error(), NoteDecodeError::InnerAead);
}

// The limit counts plaintext bytes: exactly MAX_PLAINTEXT_LEN round-trips, and one more is refused
// by both encoders and by the update.
TEST(NotesRecordWrite, CapIsExactlySixteenMiB) {
  const std::string at(MAX_PLAINTEXT_LEN, 'a');
  auto rec = encode_new_note(kItems, kKid, kNote, bv(at));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size(), 140 + MAX_PLAINTEXT_LEN + 32);
  auto d = decode_note(*rec, kNote, kItems, kKid);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->plaintext.size(), MAX_PLAINTEXT_LEN);
  const std::string over(MAX_PLAINTEXT_LEN + 1, 'a');
  EXPECT_EQ(encode_new_note(kItems, kKid, kNote, bv(over)).error(), ProtocolError::PlaintextTooLarge);
  EXPECT_EQ(seal_note_blob(kItems, kKid, kNote, bv(over)).error(), ProtocolError::PlaintextTooLarge);
  // The decoded note is moved into the update, so d must not be read after this line.
  auto upd = encode_update(std::move(*d), bv(over));
  EXPECT_EQ(upd.error(), ProtocolError::PlaintextTooLarge);
}

// An empty note is still a full record: 140 header bytes and 32 bytes of sealing, 172. Encoding it
// twice shows which fields repeat and which are drawn anew.
TEST(NotesRecordWrite, EmptyNoteAndFreshDraws) {
  auto a = encode_new_note(kItems, kKid, kNote, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 172u);
  auto text = read_note_payload(*a, kNote, kItems, kKid);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  auto b = encode_new_note(kItems, kKid, kNote, {});
  ASSERT_TRUE(b);
  auto range = [](const Bytes& r, size_t from, size_t to) { return Bytes(r.begin() + from, r.begin() + to); };
  EXPECT_EQ(range(*a, 0, 22), range(*b, 0, 22));        // magic, version, reserved, items-key id
  EXPECT_EQ(range(*a, 46, 48), range(*b, 46, 48));      // wrapped-key length
  EXPECT_EQ(range(*a, 136, 140), range(*b, 136, 140));  // ciphertext length
  // From here on the ranges must differ: key-wrap nonce, wrapped key, content nonce and
  // ciphertext. Equal bytes would mean a nonce or key was used again.
  EXPECT_NE(range(*a, 22, 46), range(*b, 22, 46));
  EXPECT_NE(range(*a, 48, 112), range(*b, 48, 112));
  EXPECT_NE(range(*a, 112, 136), range(*b, 112, 136));
  EXPECT_NE(range(*a, 140, 172), range(*b, 140, 172));
}

// An update keeps the first 112 bytes, up to and including the wrapped key, and seals the new text
// under the same content key. The content nonce must then change, since one key and nonce pair
// must not seal two texts.
TEST(NotesRecordWrite, UpdateKeepsTheKeySection) {
  const Bytes old = zu01("first");
  auto d = decode_note(old, kNote, kItems, kKid);
  ASSERT_TRUE(d);
  auto upd = encode_update(std::move(*d), bv("second text"));
  ASSERT_TRUE(upd);
  EXPECT_TRUE(std::equal(old.begin(), old.begin() + 112, upd->begin()));
  EXPECT_FALSE(std::equal(old.begin() + 112, old.begin() + 136, upd->begin() + 112));
  EXPECT_EQ(*read_note_payload(*upd, kNote, kItems, kKid), "second text");
  EXPECT_EQ(read_note_nonce_header(*upd), read_note_nonce_header(*upd));
  EXPECT_NE(read_note_nonce_header(old), read_note_nonce_header(*upd));
}

// Separates the two failures: CannotDecrypt when the record does not open,
// InvalidPlaintextEncoding when it opens but holds no readable text.
TEST(NotesRecordRead, PayloadOutcomes) {
  // These two bytes are not valid UTF-8, yet the record around them is sound, so the seal opens
  // and only the text is refused.
  EXPECT_EQ(read_note_payload(zu01("\xff\xfe"), kNote, kItems, kKid).error(), PayloadError::InvalidPlaintextEncoding);
  EXPECT_EQ(read_note_payload(Bytes(10, 0), kNote, kItems, kKid).error(), PayloadError::CannotDecrypt);

  crdt::ActorId actor = filled<16>(1);
  auto seeded = live::seed_crdt_doc("# Doc\ntext", actor, 1000);
  ASSERT_TRUE(seeded);
  auto nc = seal_note_blob(kItems, kKid, kNote, *seeded);
  ASSERT_TRUE(nc);
  EXPECT_TRUE(has_nc05_magic(*nc));
  EXPECT_EQ(*read_note_payload(*nc, kNote, kItems, kKid), "# Doc\ntext");
  EXPECT_EQ(std::string(decode_note_text(*nc, kNote, kItems, kKid)->text()), "# Doc\ntext");

  // A document without the text object reads as an encoding failure, not a key failure.
  crdt::Document empty = crdt::Document::create(actor);
  empty.commit(1);
  auto no_text = seal_note_blob(kItems, kKid, kNote, empty.save());
  ASSERT_TRUE(no_text);
  EXPECT_EQ(read_note_payload(*no_text, kNote, kItems, kKid).error(), PayloadError::InvalidPlaintextEncoding);
  // Bytes that are not a document at all.
  auto junk = seal_note_blob(kItems, kKid, kNote, bv("not a document"));
  EXPECT_EQ(read_note_payload(*junk, kNote, kItems, kKid).error(), PayloadError::InvalidPlaintextEncoding);
  // The last byte belongs to the ciphertext, so this fails at the content seal.
  Bytes tampered = *nc;
  tampered.back() ^= 1;
  EXPECT_EQ(read_note_payload(tampered, kNote, kItems, kKid).error(), PayloadError::CannotDecrypt);
}

// Unlike encode_update, this path also replaces the key-wrap nonce and the wrapped key, bytes 22
// to 111.
TEST(NotesRecordRead, Nc05TextUpdateSealsAFreshRecord) {
  auto seeded = live::seed_crdt_doc("one", filled<16>(1), 1000);
  auto nc = seal_note_blob(kItems, kKid, kNote, *seeded);
  NoteKeys keys{Key32(std::span<const uint8_t, 32>(kItems)), kKid};
  auto next = update_nc05_text(*nc, kNote, keys, "one two", filled<16>(2), 2000);
  ASSERT_TRUE(next);
  EXPECT_TRUE(has_nc05_magic(*next));
  EXPECT_NE(Bytes(nc->begin() + 22, nc->begin() + 112), Bytes(next->begin() + 22, next->begin() + 112));
  EXPECT_EQ(*read_note_payload(*next, kNote, kItems, kKid), "one two");
  // A record that does not open and a text the document does not take are
  // both a document that cannot take the edit.
  EXPECT_EQ(update_nc05_text(zu01("x"), kNote, keys, "y", filled<16>(2), 1).error(), Nc05UpdateError::CannotDecrypt);
  // The record opens here; the lone 0xFF byte, which is not UTF-8, is what gets refused.
  EXPECT_EQ(update_nc05_text(*nc, kNote, keys, "one \xff", filled<16>(2), 2000).error(), Nc05UpdateError::CannotDecrypt);
}

// The nonce is read from the header alone, without keys. It ends at byte 135, so a 136-byte prefix
// is enough and 135 bytes are not.
TEST(NotesNonces, HeaderReader) {
  const Bytes r = zu01("n");
  EXPECT_EQ(*read_note_nonce_header(r), kContentNonce);
  EXPECT_EQ(*read_note_nonce_header(Bytes(r.begin(), r.begin() + 136)), kContentNonce);
  EXPECT_FALSE(read_note_nonce_header(Bytes(r.begin(), r.begin() + 135)));
  Bytes other = r;
  std::memcpy(other.data(), "ZU02", 4);
  EXPECT_FALSE(read_note_nonce_header(other));
  Bytes damaged = r;
  // Cuts the 173-byte record inside its ciphertext, so its length field no longer fits, and the
  // version byte stays 1 under the other magic. The reader still returns the nonce.
  damaged.resize(150);
  std::memcpy(damaged.data(), "NC05", 4);
  EXPECT_EQ(*read_note_nonce_header(damaged), kContentNonce);
}

}  // namespace
}  // namespace zuvo::notes
