// Attachment ids, the sealed blob in both layouts, content sniffing and the
// extracted-text cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/sniff.h"
#include "core/plugins/attachments/text_cache.h"
#include "core/unlock/vault_writer.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"
#include "tests/freed_memory_watch.h"

namespace zuvo::attachments {
namespace {

// A key of 32 equal bytes, so different arguments give different keys and a test can tell right
// from wrong key by one number.
Key32 key_of(uint8_t b) {
  std::array<uint8_t, 32> k;
  k.fill(b);
  return Key32(std::span<const uint8_t, 32>(k));
}
std::array<uint8_t, 16> id16(uint8_t b) {
  std::array<uint8_t, 16> id;
  id.fill(b);
  return id;
}
// A literal passed here ends at its first zero byte, because the view is built from a C string.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The id depends on both key and content: the same pair repeats the id, while another owner key
// changes it for the same content.
TEST(AttachmentsBlob, ContentIdIsKeyedHmac) {
  Key32 owner = key_of(1), other = key_of(2);
  const Bytes content = bytes_of("hello attachment");
  const AttachmentId a = attachment_content_id(owner.span(), content);
  EXPECT_EQ(a, attachment_content_id(owner.span(), content));
  EXPECT_NE(a, attachment_content_id(other.span(), content));
  // HMAC-SHA256 under the content-id subkey of the version-1 family.
  Key32 sub = derive_subkey_v1(owner.span(), SubkeyLabel::AttachmentIdHmac);
  // The extract step of HKDF is by definition one HMAC with the salt as its key, so calling it
  // with the subkey as salt yields the expected HMAC independently of the function under test.
  EXPECT_EQ(a, hkdf_sha256_extract(sub.view(), content));
}

// Only 64 lowercase hex digits parse. An uppercase F is refused rather than folded, so one id has
// exactly one text form, and the round trip at the end gives back the same string.
TEST(AttachmentsBlob, IdTextForm) {
  const std::string good = std::string(63, '0') + "f";
  EXPECT_TRUE(parse_attachment_id_hex(good));
  EXPECT_FALSE(parse_attachment_id_hex(std::string(63, '0') + "F"));
  EXPECT_FALSE(parse_attachment_id_hex(std::string(63, '0')));
  EXPECT_FALSE(parse_attachment_id_hex(std::string(65, '0')));
  EXPECT_FALSE(parse_attachment_id_hex(std::string(63, '0') + "g"));
  EXPECT_EQ(attachment_id_hex(*parse_attachment_id_hex(good)), good);
}

// The parameter picks the layout: false seals "ZUA1", true seals "ZUA5".
class AttachmentsBlobLayout : public ::testing::TestWithParam<bool> {};

// Seals one blob, then changes one thing at a time and checks the stage at which decoding stops.
// The stage matters because it tells a damaged file, a foreign items key id and a failed
// authentication apart.
TEST_P(AttachmentsBlobLayout, SealOpenAndEveryRefusal) {
  const bool v5 = GetParam();
  Key32 items = key_of(9);
  const auto kid = id16(4);
  AttachmentId id{};
  id.fill(0x5a);
  const Bytes ct = bytes_of("image/png");
  const Bytes content = bytes_of("\x89PNG pretend");
  auto blob = encode_attachment_blob(v5, items.span(), kid, id, ct, content);
  ASSERT_TRUE(blob);
  // The content is 12 bytes long, so the blob has 140 + 12 + 32 = 184 bytes in either layout.
  EXPECT_EQ(blob->size(), 140 + content.size() + 32);
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), v5 ? "ZUA5" : "ZUA1");
  EXPECT_EQ((*blob)[4], v5 ? 2 : 1);
  auto plain = decode_attachment_blob(*blob, id, ct, items.span(), kid);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->view().begin(), plain->view().end()), content);

  // Fresh randomness every time: same id, different bytes.
  auto again = encode_attachment_blob(v5, items.span(), kid, id, ct, content);
  EXPECT_NE(*again, *blob);

  using S = AttachmentBlobDecodeStage;
  Bytes longer = *blob;
  longer.push_back(0);
  // The length must match exactly: one byte more is refused just like one byte less. The catalog
  // record and the text cache differ here, as they accept a trailing byte.
  EXPECT_EQ(decode_attachment_blob(longer, id, ct, items.span(), kid).error(), S::Parse);
  Bytes shorter(blob->begin(), blob->end() - 1);
  EXPECT_EQ(decode_attachment_blob(shorter, id, ct, items.span(), kid).error(), S::Parse);
  Bytes wrap_len = *blob;
  // A wrong length byte inside the header is reported as Parse, not as a failed decryption.
  wrap_len[47] = 0x41;
  EXPECT_EQ(decode_attachment_blob(wrap_len, id, ct, items.span(), kid).error(), S::Parse);
  // The key itself is right here; the differing id alone is enough to refuse, with an error of its
  // own.
  EXPECT_EQ(decode_attachment_blob(*blob, id, ct, items.span(), id16(5)).error(), S::ItemsKeyIdMismatch);
  Key32 wrong = key_of(10);
  EXPECT_EQ(decode_attachment_blob(*blob, id, ct, wrong.span(), kid).error(), S::OuterAead);
  AttachmentId other_id = id;
  // One flipped bit in the attachment id already fails the outer layer, so a blob cannot be read
  // under another id.
  other_id[0] ^= 1;
  EXPECT_EQ(decode_attachment_blob(*blob, other_id, ct, items.span(), kid).error(), S::OuterAead);
  // The content type is checked by the inner layer: the outer one still opens, since key and id
  // are right, and the error names the second stage.
  EXPECT_EQ(decode_attachment_blob(*blob, id, bytes_of("image/pnh"), items.span(), kid).error(), S::InnerAead);
  // Two bytes are too few for a header; this must end in an error, not in a read past the end.
  EXPECT_EQ(decode_attachment_blob(Bytes{'Z', 'U'}, id, ct, items.span(), kid).error(), S::Parse);
}

// Empty content is valid. The blob is then 140 + 0 + 32 = 172 bytes, and decoding succeeds with an
// empty plaintext, which is not the same as an error.
TEST_P(AttachmentsBlobLayout, EmptyContent) {
  Key32 items = key_of(3);
  AttachmentId id{};
  auto blob = encode_attachment_blob(GetParam(), items.span(), id16(1), id, {}, {});
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 172u);
  auto plain = decode_attachment_blob(*blob, id, {}, items.span(), id16(1));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

// Runs each parameterised test above once per layout.
INSTANTIATE_TEST_SUITE_P(Layouts, AttachmentsBlobLayout, ::testing::Values(false, true));

// The cap is inclusive: one byte above it is refused, and after one byte is removed the same
// buffer is accepted. The builder takes its nonces from the caller, unlike the encoder used above,
// which is given none.
TEST(AttachmentsBlob, SizeCap) {
  Key32 items = key_of(3), ck = key_of(4);
  AttachmentId id{};
  Nonce24 n{};
  Bytes big(kMaxAttachmentBytes + 1, 0);
  EXPECT_EQ(build_attachment_blob(true, items.span(), id16(1), id, {}, big, ck.span(), n, n).error(),
            AttachmentBlobSealError::PlaintextTooLarge);
  big.pop_back();
  EXPECT_TRUE(build_attachment_blob(true, items.span(), id16(1), id, {}, big, ck.span(), n, n));
}

TEST(AttachmentsSniff, RecogniserTable) {
  struct Case {
    Bytes content;
    std::optional<std::string_view> type;
  };
  auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // The recogniser looks for the WebM document type only near the start. The seven marker bytes at
  // 1017 end at 1017 + 7 = 1024 and are found; at 1018 they end at 1025 and are not.
  Bytes webm_at_1017(1024, 0);
  webm_at_1017[0] = 0x1A, webm_at_1017[1] = 0x45, webm_at_1017[2] = 0xDF, webm_at_1017[3] = 0xA3;
  const uint8_t doc[7] = {0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'};
  // Copied before the marker goes in, so this buffer carries it only at 1018.
  Bytes webm_at_1018 = webm_at_1017;
  std::copy(doc, doc + 7, webm_at_1017.begin() + 1017);
  // Grown so that the whole marker fits. The refusal then comes from its position and not from
  // missing bytes.
  webm_at_1018.resize(1100);
  std::copy(doc, doc + 7, webm_at_1018.begin() + 1018);
  // Signatures must be complete: seven of the eight PNG bytes give nothing. MP4 brands are
  // case-sensitive, so "ISOM" fails, while the svg tag matches in any case. A byte order mark and
  // spaces may precede the markup, but other text or a vertical tab may not.
  const Case cases[] = {
      {{}, std::nullopt},
      {b("ab"), std::nullopt},
      {{0xFF, 0xD8, 0xFF}, "image/jpeg"},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, std::nullopt},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, "image/png"},
      {b("GIF89a"), "image/gif"},
      {b("GIF88a"), std::nullopt},
      {b("RIFF1234WEBP"), "image/webp"},
      {b("RIFF1234WAVE"), "audio/wav"},
      {b("RIFF1234AVI "), std::nullopt},
      {b("%PDF"), std::nullopt},
      {b("%PDF-"), "application/pdf"},
      {b("0000ftypisom"), "video/mp4"},
      {b("0000ftypM4V "), "video/mp4"},
      {b("0000ftypqt  "), std::nullopt},
      {b("0000ftypheic"), std::nullopt},
      {b("0000ftypISOM"), std::nullopt},
      {webm_at_1017, "video/webm"},
      {webm_at_1018, std::nullopt},
      {b("\xEF\xBB\xBF  <SVG xmlns='x'>"), "image/svg+xml"},
      {b("x<svg>"), std::nullopt},
      {b("\x0B<svg>"), std::nullopt},
      {b("<html><body><svg></svg></body></html>"), "image/svg+xml"},
      {b("<?xml version='1.0'?><!-- c --><svg/>"), "image/svg+xml"},
  };
  for (const auto& c : cases) {
    auto got = sniff_content_type(c.content);
    // Prints at most the first 12 bytes; the minimum keeps the range inside shorter inputs such as
    // the empty one.
    EXPECT_EQ(got, c.type) << std::string(c.content.begin(), c.content.begin() + std::min<size_t>(12, c.content.size()));
  }
}

TEST(AttachmentsSniff, NamesAndExtensions) {
  // The lookup is case-sensitive, and a type it does not know falls back to "bin".
  EXPECT_EQ(extension_for_content_type("image/JPEG"), "bin");
  EXPECT_EQ(extension_for_content_type("image/jpeg"), "jpg");
  EXPECT_EQ(default_attachment_filename("application/pdf"), "attachment.pdf");
  EXPECT_EQ(default_attachment_filename("application/octet-stream"), "attachment.bin");
  EXPECT_EQ(replace_extension_for_content_type("photo.png", "image/webp"), "photo.webp");
  EXPECT_EQ(replace_extension_for_content_type("photo", "image/webp"), "photo.webp");
  // Only the part after the last dot is replaced.
  EXPECT_EQ(replace_extension_for_content_type("archive.tar.png", "image/webp"), "archive.tar.webp");
  // A leading dot does not start an extension, so the new one is appended to the whole name.
  EXPECT_EQ(replace_extension_for_content_type(".png", "image/webp"), ".png.webp");
  // A trailing dot is reused, which avoids "name..webp".
  EXPECT_EQ(replace_extension_for_content_type("name.", "image/webp"), "name.webp");
  EXPECT_TRUE(is_raster_image_type("image/webp"));
  // GIF is an image type but not counted as raster here, so callers of this check must not read it
  // as "any bitmap format".
  EXPECT_FALSE(is_raster_image_type("image/gif"));
  EXPECT_FALSE(is_raster_image_type("image/svg+xml"));
}

// Each test gets its own empty folder and the same key, vault id and attachment id, so a file
// written by one test is never seen by another.
class AttachmentsTextCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zuvo-att-text-XXXXXX";
    root_ = mkdtemp(tmpl);
    id_.fill(0x11);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
  Key32 key_ = key_of(6);
  std::array<uint8_t, 16> vid_ = id16(2);
  AttachmentId id_{};
};

TEST_F(AttachmentsTextCache, RoundTripAndUnreadableFilesReadAsNone) {
  // The text has 10 bytes but 9 characters, because the accented letter takes two bytes; the count
  // in the record is in characters.
  ExtractedTextRecord r{ExtractedTextStatus::Ok, SourceFormat::Pdf, "caf\xC3\xA9 text", 9, false, std::nullopt};
  ASSERT_TRUE(write_text_cache(root_, key_.span(), vid_, id_, r));
  EXPECT_EQ(read_text_cache(root_, key_.span(), vid_, id_), r);
  const auto path = text_cache_path(root_, id_);
  // One byte appended after the ciphertext still reads.
  { std::ofstream(path, std::ios::app | std::ios::binary) << 'x'; }
  // The header states the ciphertext length, and bytes beyond it are ignored.
  EXPECT_EQ(read_text_cache(root_, key_.span(), vid_, id_), r);
  EXPECT_FALSE(read_text_cache(root_, key_.span(), id16(3), id_));  // another vault
  AttachmentId other = id_;
  other[0] = 0;
  // The file itself is intact and only its name is wrong. The refusal shows that the attachment id
  // is bound into the seal and not merely used to find the file.
  std::filesystem::copy_file(path, text_cache_path(root_, other));
  EXPECT_FALSE(read_text_cache(root_, key_.span(), vid_, other));  // sealed for another attachment
  // Cuts the file to 33 bytes, which is too short for a header. This and the removal below destroy
  // the file, so they have to come after the checks that need it whole.
  std::filesystem::resize_file(path, 33);
  EXPECT_FALSE(read_text_cache(root_, key_.span(), vid_, id_));
  std::filesystem::remove(path);
  EXPECT_FALSE(read_text_cache(root_, key_.span(), vid_, id_));
}

// Each case starts again from the sealed blob and spoils one property, so the error can be traced
// to that change alone. A caller sees these errors only from the open function; the cache reader
// above turns a bad file into no result.
TEST_F(AttachmentsTextCache, OpenChecksInOrder) {
  ExtractedTextRecord r{ExtractedTextStatus::Ok, SourceFormat::Text, "t", 1, false, std::nullopt};
  auto plain = encode_extracted_text_record(r);
  auto f = seal_attachment_text(key_.span(), vid_, id_, plain.view());
  ASSERT_TRUE(f);
  using E = AttachmentTextBlobError;
  Bytes v = *f;
  v[5] = 2;
  EXPECT_EQ(open_attachment_text_blob(key_.span(), vid_, id_, v).error(), E::ExtractorVersionUnsupported);
  v = *f;
  v[4] = 2;
  EXPECT_EQ(open_attachment_text_blob(key_.span(), vid_, id_, v).error(), E::VersionMismatch);
  v = *f;
  v[0] = 'X';
  EXPECT_EQ(open_attachment_text_blob(key_.span(), vid_, id_, v).error(), E::MagicMismatch);
  v = *f;
  v.pop_back();
  EXPECT_EQ(open_attachment_text_blob(key_.span(), vid_, id_, v).error(), E::LengthMismatch);
  v = *f;
  // The length now claims far more bytes than are present, yet the error is the cap and not the
  // mismatch: the cap is tested first, before the stated length is compared with the input.
  v[30] = 0x7f;
  EXPECT_EQ(open_attachment_text_blob(key_.span(), vid_, id_, v).error(), E::LengthOverCap);
  // The 33 zero bytes also have a wrong magic, but the size is checked before anything is read
  // from them.
  EXPECT_EQ(open_attachment_text_blob(key_.span(), vid_, id_, Bytes(33, 0)).error(), E::TooShort);
  EXPECT_EQ(attachment_text_aad(vid_, id_, 3).size(), 82u);
}

TEST(AttachmentTextBlobErrors, EachVariantDisplaysItsText) {
  using E = AttachmentTextBlobError;
  const std::vector<std::pair<E, std::string>> texts = {
      {E::TooShort, "attachment-text blob too short to parse a header"},
      {E::MagicMismatch, "attachment-text blob magic mismatch (expected ZUE1)"},
      {E::VersionMismatch, "attachment-text blob protocol_version mismatch (expected 0x01)"},
      {E::ExtractorVersionUnsupported, "attachment-text blob extractor_version unsupported"},
      {E::LengthOverCap, "attachment-text ciphertext_len exceeds the plaintext cap"},
      {E::LengthMismatch, "attachment-text blob truncated relative to advertised ciphertext_len"},
      {E::AeadFailed, "attachment-text AEAD verification failed"},
      {E::PlaintextOverCap, "attachment-text plaintext exceeds the cap"},
      {E::RandomUnavailable, "OS CSPRNG unavailable for attachment-text nonce generation"},
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    // The table index doubles as the expected enum value, so rows must follow the declaration
    // order, and a variant inserted in the middle shifts every later row.
    EXPECT_EQ(static_cast<size_t>(texts[i].first), i) << "variant order";
    EXPECT_EQ(attachment_text_blob_error_message(texts[i].first), texts[i].second);
  }
}

TEST_F(AttachmentsTextCache, RecordDecodingRefusals) {
  // An empty text with a digest gives the shortest layout with every field present: status,
  // format, text length, character count, truncated flag, digest tag, then 32 digest bytes. The
  // fixed offsets below rely on both lengths taking one byte.
  ExtractedTextRecord r{ExtractedTextStatus::Failed, SourceFormat::Image, "", 0, true, std::array<uint8_t, 32>{}};
  auto enc = encode_extracted_text_record(r);
  EXPECT_EQ(decode_extracted_text_record(enc.view()), r);
  Bytes b(enc.view().begin(), enc.view().end());
  Bytes bad_trunc = b;
  bad_trunc[4] = 2;  // status, format, len 0, chars 0, truncated
  EXPECT_FALSE(decode_extracted_text_record(bad_trunc));
  Bytes bad_status = b;
  bad_status[0] = 4;
  EXPECT_FALSE(decode_extracted_text_record(bad_status));
  Bytes bad_format = b;
  bad_format[1] = 6;
  EXPECT_FALSE(decode_extracted_text_record(bad_format));
  // Removes the last digest byte, so the tag promises more than the input holds.
  EXPECT_FALSE(decode_extracted_text_record(Bytes(b.begin(), b.end() - 1)));
  Bytes bad_digest_tag = b;
  // The tag before the digest says whether one follows; 2 is neither answer.
  bad_digest_tag[5] = 2;
  EXPECT_FALSE(decode_extracted_text_record(bad_digest_tag));
  // Read in order: status 0, format 2, text length 1, the text byte 0xff, one character, not
  // truncated, no digest. Everything but the text is well formed, so only the UTF-8 check can
  // refuse it.
  Bytes invalid_utf8 = {0, 2, 1, 0xff, 1, 0, 0};
  EXPECT_FALSE(decode_extracted_text_record(invalid_utf8));
  Bytes overlong = {0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_FALSE(decode_extracted_text_record(overlong));
}

// A record refused after its text is read, and a cached text the reader
// does not hand out, leave no copy of the text in freed memory.
TEST_F(AttachmentsTextCache, TextsNotHandedOutAreZeroedBeforeTheyAreFreed) {
  if (!zuvo::test::kFreesWatched) GTEST_SKIP() << "the sanitizers' allocator is in place";
  const std::string marker = "QX7-text-cache-wipe-marker-9Z";
  // Short strings may live inside the string object and would never show up as a freed block,
  // hence the length.
  const std::string text = "the page as read, " + marker + ", long enough to be on the heap";
  // The count of 60 is not the length of the 78-byte text. The audio record below keeps it and
  // still loads, so the count is stored and not verified on reading.
  ExtractedTextRecord plain{ExtractedTextStatus::Ok, SourceFormat::Pdf, text, 60, false, std::nullopt};
  ExtractedTextRecord digested = plain;
  digested.model_digest = std::array<uint8_t, 32>{};
  SecretBytes enc = encode_extracted_text_record(plain);
  SecretBytes enc_digest = encode_extracted_text_record(digested);
  SecretBytes bad_truncated = enc.copy();
  // Without a digest the encoding ends in the truncated flag and a digest tag, so the second byte
  // from the end is the flag. It comes after the text, which is therefore already read when the
  // value 2 is refused.
  bad_truncated.data()[bad_truncated.size() - 2] = 2;
  // The digest is the last field, so this cut also fails only after the text is read. The view
  // points into `enc_digest`, which must outlive it.
  const ByteView digest_cut = enc_digest.view().first(enc_digest.size() - 1);
  for (ByteView refused : {bad_truncated.view(), digest_cut}) {
    // Started after the inputs are built, so that only blocks freed from here on are counted.
    zuvo::test::FreedMemoryWatch watch(marker);
    EXPECT_FALSE(decode_extracted_text_record(refused));
    EXPECT_EQ(watch.stop(), 0) << "a freed block still held the text";
  }

  // A transcript is read only from an audio record; the text of another is
  // not handed out.
  const unlock_test::WrittenVault written = unlock_test::write_vault(unlock_test::Gen::ZUV1, "pw");
  std::ofstream(root_ / "vault.meta", std::ios::binary)
      .write(reinterpret_cast<const char*>(written.meta.data()), static_cast<std::streamsize>(written.meta.size()));
  const KeyTier tier{KeyTier::Kind::Owner, written.root_key.copy()};
  // Must be the same derivation as the loader's, or the record would fail to open and the format
  // check would never be reached.
  const Key32 key = singleton_subkey(tier, false, subkey_label::kAttachmentText);
  ASSERT_TRUE(write_text_cache(root_, key.span(), parse_vault_meta(written.meta)->vault_id.bytes, id_, plain));
  const std::string hex = attachment_id_hex(id_);
  {
    zuvo::test::FreedMemoryWatch watch(marker);
    // The record is stored under the right key and ids, as the audio case below shows by loading
    // with the same ones. Only the PDF source format makes the loader refuse it.
    EXPECT_FALSE(load_transcript_text(root_, tier, hex));
    EXPECT_EQ(watch.stop(), 0) << "a freed block still held the text";
  }
  ExtractedTextRecord audio = plain;
  audio.source_format = SourceFormat::Audio;
  ASSERT_TRUE(write_text_cache(root_, key.span(), parse_vault_meta(written.meta)->vault_id.bytes, id_, audio));
  EXPECT_EQ(load_transcript_text(root_, tier, hex), text);
}

// The clamp counts bytes, cuts at a character boundary and sets the flag only if something was
// removed.
TEST_F(AttachmentsTextCache, TranscriptClamp) {
  const std::string exact(kTranscriptClampBytes, 'a');
  auto r = cache_extracted_text(root_, key_.span(), vid_, id_, exact, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text.size(), kTranscriptClampBytes);
  EXPECT_FALSE(r->truncated);
  const std::string over(kTranscriptClampBytes + 1, 'a');
  r = cache_extracted_text(root_, key_.span(), vid_, id_, over, std::nullopt);
  EXPECT_EQ(r->text.size(), kTranscriptClampBytes);
  EXPECT_TRUE(r->truncated);
  // The count describes the full text before the cut, so it can exceed the length of the stored
  // text.
  EXPECT_EQ(r->char_count, kTranscriptClampBytes + 1);
  // The total is one byte over the clamp. A cut exactly at the clamp would split the two-byte
  // character, so the whole character goes and one byte less than the clamp remains.
  std::string cut(kTranscriptClampBytes - 1, 'a');
  cut += "\xC3\xA9";  // byte 1,048,576 falls inside this character
  r = cache_extracted_text(root_, key_.span(), vid_, id_, cut, std::nullopt);
  EXPECT_EQ(r->text.size(), kTranscriptClampBytes - 1);
  EXPECT_TRUE(r->truncated);
  r = cache_extracted_text(root_, key_.span(), vid_, id_, "  \n\t ", std::nullopt);
  // Text of nothing but white space is stored as Empty with no text, which is a recorded result
  // and differs from having no cache file.
  EXPECT_EQ(r->status, ExtractedTextStatus::Empty);
  EXPECT_TRUE(r->text.empty());
  // The returned record equals the one on disk, and the last call has replaced the files of the
  // earlier calls for the same id.
  EXPECT_EQ(read_text_cache(root_, key_.span(), vid_, id_), *r);
}

}  // namespace
}  // namespace zuvo::attachments
