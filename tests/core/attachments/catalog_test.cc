// The attachment catalog: canonical JSON, the strict parser and the sealed
// record in both forms.
#include <gtest/gtest.h>

#include <string>

#include "core/plugins/attachments/catalog.h"
#include "protocol/aead.h"

namespace zuvo::attachments {
namespace {

// Equal bytes throughout, so two keys differ exactly when their arguments do.
Key32 key_of(uint8_t b) {
  std::array<uint8_t, 32> k;
  k.fill(b);
  return Key32(std::span<const uint8_t, 32>(k));
}
std::array<uint8_t, 16> vault_id_of(uint8_t b) {
  std::array<uint8_t, 16> id;
  id.fill(b);
  return id;
}
const std::string kIdA(64, 'a');
// Also 64 characters, and it sorts before kIdA because '0' comes before 'a'. The ordering test
// depends on that.
const std::string kIdB = "0f" + std::string(62, '1');

// Holds the required members and version 1, with no folder, chat scope, update or deletion time.
// Tests set only what they are about.
CatalogEntry live_entry() {
  CatalogEntry e;
  e.content_type = "image/png";
  e.created_at = 1700000000;
  e.filename = "photo.png";
  e.size = 1234;
  e.version = 1;
  return e;
}

// Equal catalogs must give equal bytes, so order and omissions are fixed. kIdA is inserted first
// but written second, since entries are sorted by id, and members follow alphabetically.
TEST(AttachmentsCatalog, CanonicalJsonOrderAndOptionalMembers) {
  AttachmentCatalog c;
  CatalogEntry full = live_entry();
  full.folder = "trips/";
  full.chat = true;
  full.updated_at = 1700000100;
  full.version = 4;
  c[kIdA] = full;
  CatalogEntry bare = live_entry();
  // Version 0 is left out of the text, like an empty folder, a false chat flag and an unset update
  // time. Parsing puts the same defaults back, so the round trip below still compares equal.
  bare.version = 0;
  c[kIdB] = bare;
  EXPECT_EQ(write_attachments_catalog_canonical_json(c),
            "{\"" + kIdB +
                "\":{\"content_type\":\"image/png\",\"created_at\":1700000000,\"filename\":\"photo.png\",\"size\":1234},"
                "\"" + kIdA +
                "\":{\"content_type\":\"image/png\",\"created_at\":1700000000,\"filename\":\"photo.png\","
                "\"folder\":\"trips/\",\"scope\":\"chat\",\"size\":1234,\"updated_at\":1700000100,\"version\":4}}");
  EXPECT_EQ(write_attachments_catalog_canonical_json({}), "{}");
  auto back = parse_attachments_catalog(write_attachments_catalog_canonical_json(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// A tombstone keeps the id's history and drops what described the content. The version rises from
// 4 to 5 and the creation time stays, while names, folder, size, scope and update time are
// cleared.
TEST(AttachmentsCatalog, TombstoneShape) {
  CatalogEntry e = live_entry();
  e.folder = "x/";
  e.chat = true;
  e.updated_at = 5;
  e.version = 4;
  CatalogEntry t = tombstone_entry(e, 1800000000);
  EXPECT_EQ(t.version, 5u);
  EXPECT_EQ(t.created_at, e.created_at);
  EXPECT_EQ(t.deleted_at, 1800000000u);
  EXPECT_FALSE(t.updated_at);
  EXPECT_TRUE(t.content_type.empty() && t.filename.empty() && t.folder.empty());
  EXPECT_EQ(t.size, 0u);
  EXPECT_FALSE(t.chat);
  EXPECT_FALSE(t.is_live());
  AttachmentCatalog c{{kIdA, t}};
  // Content type, filename and size are written even when empty, because the parser refuses an
  // entry that lacks them.
  EXPECT_EQ(write_attachments_catalog_canonical_json(c),
            "{\"" + kIdA +
                "\":{\"content_type\":\"\",\"created_at\":1700000000,\"deleted_at\":1800000000,\"filename\":\"\","
                "\"size\":0,\"version\":5}}");
}

TEST(AttachmentsCatalog, NamesAreStoredInComposedForm) {
  AttachmentCatalog c;
  CatalogEntry e = live_entry();
  // Eight characters of plain name plus a two-byte accent go in; the letter and its accent come
  // back as one two-byte character. Two spellings of one name thus end up equal after a write and
  // a parse.
  e.filename = "Cafe\xCC\x81.png";  // e + combining acute
  c[kIdA] = e;
  auto back = parse_attachments_catalog(write_attachments_catalog_canonical_json(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(kIdA).filename, "Caf\xC3\xA9.png");
}

TEST(AttachmentsCatalog, StrictParserTable) {
  // Stops right after the size key, so each case supplies the number and whatever follows it.
  const std::string head = "{\"k\":{\"content_type\":\"a\",\"created_at\":1,\"filename\":\"f\",\"size\":";
  struct Case {
    std::string text;
    bool ok;
  };
  // White space between tokens is refused, as canonical text has none. Sizes are plain unsigned
  // 64-bit integers: 18446744073709551615 is the largest, and one more is refused. Unknown members
  // are skipped, as are a null folder and a numeric scope, but their content must still be valid
  // JSON: a lone surrogate, a bad escape or invalid UTF-8 fails the whole catalog.
  const Case cases[] = {
      {"{}", true},
      {"{} ", false},
      {"{ }", false},
      {"{\"k\":{}}", false},
      {"", false},
      {head + "0}}", true},
      {head + "00}}", false},
      {head + "-1}}", false},
      {head + "1.0}}", false},
      {head + "1e3}}", false},
      {head + "18446744073709551615}}", true},
      {head + "18446744073709551616}}", false},
      {head + "1,\"extra\":[\"s\",{\"a\":[true,null]},3]}}", true},
      {head + "1,\"folder\":null}}", true},
      {head + "1,\"scope\":7}}", true},
      {head + "1} }", false},
      {head + "1}}x", false},
      {head + "1,\"x\":\"\\ud800\"}}", false},
      {head + "1,\"x\":\"\\q\"}}", false},
      {head + "1,\"x\":\"\xff\"}}", false},
      {head + "1,\"x\":\"unterminated}}", false},
      {"{\"k\":{\"content_type\":\"a\",\"created_at\":1,\"filename\":\"f\"}}", false},  // no size
      {"{\"k\":{\"content_type\":1,\"created_at\":1,\"filename\":\"f\",\"size\":1}}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_attachments_catalog(c.text).has_value(), c.ok) << c.text;
}

TEST(AttachmentsCatalog, ParserMemberRules) {
  // The key "k" occurs twice, and its first entry also repeats the size member, so both kinds of
  // repetition are covered by one text.
  const std::string text =
      "{\"k\":{\"content_type\":\"a\\u00e9\\n\",\"created_at\":1,\"filename\":\"f\",\"size\":2,\"size\":3,"
      "\"scope\":\"Chat\",\"folder\":\"d/\"},\"j\":{\"content_type\":\"b\",\"created_at\":9,\"filename\":\"g\","
      "\"size\":0,\"scope\":\"chat\",\"folder\":null},\"k\":{\"content_type\":\"c\",\"created_at\":4,\"filename\":\"h\","
      "\"size\":5}}";
  auto c = parse_attachments_catalog(text);
  ASSERT_TRUE(c) << text;
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ(c->at("k").content_type, "c");  // a repeated key replaces the entry
  EXPECT_TRUE(c->at("j").chat);
  // A null folder reads as no folder.
  EXPECT_TRUE(c->at("j").folder.empty());
  // The first "k" entry on its own, since in the text above the later one hides it.
  auto d = parse_attachments_catalog(
      "{\"k\":{\"content_type\":\"a\\u00e9\\n\",\"created_at\":1,\"filename\":\"f\",\"size\":2,\"size\":3,"
      "\"scope\":\"Chat\",\"folder\":\"d/\"}}");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->at("k").content_type, "a\xC3\xA9\n");
  EXPECT_EQ(d->at("k").size, 3u);  // a repeated member keeps its last value
  // "Chat" with a capital is not the chat scope; the comparison is exact and an unknown scope is
  // not an error.
  EXPECT_FALSE(d->at("k").chat);
  EXPECT_EQ(d->at("k").folder, "d/");
}

// The nesting sits in an unknown member, which the parser must still walk through. Without a depth
// limit, a parser that recurses per bracket could run out of stack on 100,000 of them.
TEST(AttachmentsCatalog, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = "{\"k\":{\"content_type\":\"a\",\"created_at\":1,\"filename\":\"f\",\"size\":1,\"x\":";
  deep += std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_FALSE(parse_attachments_catalog(deep));
}

// The parameter picks the record form: false writes "ZUC1", true writes "ZUC5".
class AttachmentsCatalogRecord : public ::testing::TestWithParam<bool> {};

TEST_P(AttachmentsCatalogRecord, SealOpenAndRefusals) {
  const bool v5 = GetParam();
  Key32 key = key_of(7);
  auto vid = vault_id_of(3);
  AttachmentCatalog c{{kIdA, live_entry()}};
  auto rec = seal_attachments_catalog(v5, key.span(), vid, c);
  ASSERT_TRUE(rec);
  EXPECT_EQ(std::string(rec->begin(), rec->begin() + 4), v5 ? "ZUC5" : "ZUC1");
  EXPECT_EQ((*rec)[4], 1);
  EXPECT_EQ((*rec)[5], 0);
  const size_t json_len = write_attachments_catalog_canonical_json(c).size();
  // A 34-byte header, the JSON, and 32 bytes added by sealing.
  EXPECT_EQ(rec->size(), 34 + json_len + 32);
  // This call finds the form from the record itself; the next one is told the form and refuses the
  // other with a magic mismatch.
  EXPECT_EQ(*decode_attachments_catalog(key.span(), vid, *rec), c);
  EXPECT_EQ(*open_attachments_catalog_blob(v5, key.span(), vid, *rec), c);
  EXPECT_EQ(open_attachments_catalog_blob(!v5, key.span(), vid, *rec).error(), CatalogBlobError::MagicMismatch);

  Bytes trailing = *rec;
  trailing.push_back(0);
  // The header's length field decides where the ciphertext ends, so an extra byte is ignored while
  // a missing one is an error.
  EXPECT_TRUE(decode_attachments_catalog(key.span(), vid, trailing));
  Bytes truncated(rec->begin(), rec->end() - 1);
  EXPECT_EQ(decode_attachments_catalog(key.span(), vid, truncated).error(), CatalogBlobError::CiphertextTruncated);
  Bytes reserved = *rec;
  reserved[5] = 1;
  EXPECT_EQ(decode_attachments_catalog(key.span(), vid, reserved).error(), CatalogBlobError::ReservedByteNonZero);
  Bytes version = *rec;
  version[4] = 2;
  EXPECT_EQ(decode_attachments_catalog(key.span(), vid, version).error(),
            CatalogBlobError::ProtocolVersionMismatch);
  Bytes overflow = *rec;
  // 16,777,249 = 16 MiB + 33: refused before any decryption.
  overflow[30] = 0x01, overflow[31] = 0x00, overflow[32] = 0x00, overflow[33] = 0x21;
  EXPECT_EQ(decode_attachments_catalog(key.span(), vid, overflow).error(), CatalogBlobError::CiphertextLenOverflow);
  Key32 other = key_of(8);
  EXPECT_EQ(decode_attachments_catalog(other.span(), vid, *rec).error(), CatalogBlobError::AeadFail);
  // The vault id is authenticated too: a record moved to another vault fails even with the right
  // key.
  EXPECT_EQ(decode_attachments_catalog(key.span(), vault_id_of(4), *rec).error(), CatalogBlobError::AeadFail);
  // The lenient variants turn any of these failures into an empty catalog. A caller cannot tell an
  // unreadable record from an empty one and needs the strict functions for that.
  EXPECT_TRUE(try_decode_attachments_catalog(other.span(), vid, ByteView(*rec)).empty());
  EXPECT_EQ(try_decode_attachments_catalog(key.span(), vid, ByteView(*rec)), c);
  EXPECT_TRUE(decode_attachments_catalog_with(!v5, key.span(), vid, ByteView(*rec)).empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, AttachmentsCatalogRecord, ::testing::Values(false, true));

TEST(AttachmentsCatalog, DispatchOnShortAndForeignInput) {
  Key32 key = key_of(1);
  auto vid = vault_id_of(1);
  const Bytes three = {'Z', 'U', 'C'};
  EXPECT_EQ(decode_attachments_catalog(key.span(), vid, three).error(), CatalogBlobError::HeaderTooShort);
  Bytes foreign(10, 'x');
  // Ten bytes with a foreign magic are reported as too short; only from a full header on, as with
  // the 40 bytes below, is the magic judged.
  EXPECT_EQ(decode_attachments_catalog(key.span(), vid, foreign).error(), CatalogBlobError::HeaderTooShort);
  Bytes foreign_long(40, 'x');
  EXPECT_EQ(decode_attachments_catalog(key.span(), vid, foreign_long).error(), CatalogBlobError::MagicMismatch);
  // No record at all also counts as an empty catalog.
  EXPECT_TRUE(try_decode_attachments_catalog(key.span(), vid, std::nullopt).empty());
}

TEST(AttachmentsCatalog, EmptyCatalogRecordIsTheInitialOne) {
  Key32 key = key_of(2);
  auto vid = vault_id_of(2);
  auto rec = seal_attachments_catalog(true, key.span(), vid, {});
  ASSERT_TRUE(rec);
  // The empty catalog is the two bytes "{}", so the record has 34 + 2 + 32 = 68 bytes.
  EXPECT_EQ(rec->size(), 34u + 2 + 32);
  auto back = decode_attachments_catalog(key.span(), vid, *rec);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// Rows for the listing start with the id and, unlike the stored JSON, write an empty folder as
// well. The entry has version 1, but the row does not show it.
TEST(AttachmentsCatalog, ListingRowsInFixedKeyOrder) {
  CatalogEntry e = live_entry();
  e.filename = "";
  std::string out = serialize_listing({listing_row(kIdA, e)});
  EXPECT_EQ(out, "[{\"id\":\"" + kIdA +
                     "\",\"content_type\":\"image/png\",\"created_at\":1700000000,\"filename\":\"\",\"folder\":\"\","
                     "\"size\":1234}]");
  EXPECT_EQ(serialize_listing({}), "[]");
}

}  // namespace
}  // namespace zuvo::attachments
