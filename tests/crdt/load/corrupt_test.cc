// Tests that damaged documents are refused on load.
#include <gtest/gtest.h>
#include <zlib.h>

#include "crdt/document.h"

namespace zuvo::crdt {
namespace {

// Damages a saved document by cutting it, by flipping bytes under its old checksum, and by
// altering its contents under a new, fitting one. Further chunks are built by hand to claim
// lengths, run counts or inflated sizes far beyond the bytes they hold. All of these must be
// refused, except that altered contents with a fitting checksum may load, provided the result can
// be saved.
ActorId actor_of(uint8_t fill) {
  ActorId a;
  a.fill(fill);
  return a;
}

Bytes sample_document() {
  Document a = Document::create(actor_of(0x11));
  a.put_text_object().value();
  std::string text;
  for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
  a.splice_text(0, 0, text).value();
  a.commit(1);
  // The copy is made before a's second edit, so the last two commits are concurrent and the merged
  // history has two heads.
  Document b = Document::load(a.save()).value();
  b.set_actor(actor_of(0x22));
  b.splice_text(3, 10, "\xc3\xa9\xf0\x9f\x91\x8d").value();
  b.commit(2);
  a.splice_text(100, 5, "zz").value();
  a.commit(3);
  a.merge(b).value();
  return a.save();
}

// Re-frames the chunk so that the checksum fits the corrupted contents.
Bytes reframe(const Bytes& chunk, size_t flip_at, uint8_t mask) {
  Reader r(chunk);
  RawChunk raw = read_chunk(r).value();
  if (flip_at < raw.contents.size()) raw.contents[flip_at] ^= mask;
  return frame_chunk(raw.type, raw.contents);
}

TEST(CrdtLoad, EveryTruncationIsAnError) {
  Bytes doc = sample_document();
  for (size_t n = 0; n < doc.size(); ++n) {
    Bytes cut(doc.begin(), doc.begin() + static_cast<long>(n));
    EXPECT_FALSE(Document::load(cut).has_value()) << n;
  }
  // Shows that the refusals above come from the cut and not from the sample itself.
  EXPECT_TRUE(Document::load(doc).has_value());
}

TEST(CrdtLoad, FlippedBytesFailTheChecksum) {
  Bytes doc = sample_document();
  // Bytes 0 to 7 are the magic and the stored checksum. From byte 8 on, a flip hits the type, the
  // length or the contents.
  for (size_t i = 8; i < doc.size(); i += 7) {
    Bytes bad = doc;
    bad[i] ^= 0x01;
    auto r = Document::load(bad);
    EXPECT_FALSE(r.has_value()) << i;
  }
  Bytes magic = doc;
  magic[0] = 0;
  EXPECT_EQ(Document::load(magic).error(), CrdtError::BadMagic);
}

TEST(CrdtLoad, CorruptContentsNeverCrash) {
  Bytes doc = sample_document();
  Reader r(doc);
  size_t contents = read_chunk(r).value().contents.size();
  // Of the three masks, 0x80 toggles the continuation bit of a LEB128 number, so a count or length
  // may swallow the next byte or end too early.
  for (size_t i = 0; i < contents; ++i)
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      auto d = Document::load(reframe(doc, i, mask));
      if (d) (void)d->save();  // a surviving document must still save
    }
}

TEST(CrdtLoad, OversizedLengthsAreRefused) {
  // A chunk claiming far more bytes than present.
  Bytes big = {0x85, 0x6f, 0x4a, 0x83, 0, 0, 0, 0, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00};
  // The length decodes to 2^32 - 1 while a single byte follows it.
  EXPECT_EQ(Document::load(big).error(), CrdtError::Truncated);
  // Actor and head counts beyond the contents.
  for (Bytes contents : {Bytes{0xff, 0xff, 0x03}, Bytes{0x00, 0xff, 0x7f}, Bytes{0x00, 0x00, 0xff, 0x7f}}) {
    auto d = Document::load(frame_chunk(kDocumentChunk, contents));
    EXPECT_FALSE(d.has_value());
  }
  // A run of 2^40 ops in a tiny change chunk.
  Bytes change = {0x00, 0x01, 0xaa, 0x01, 0x01, 0x00, 0x00, 0x00};
  Bytes keys, acts;
  // A positive count means one value repeated that many times, so a few bytes stand for 2^40 rows.
  // A limit on the encoded size would not stop this; the decoded count has to be limited.
  put_leb(keys, int64_t(1) << 40);
  keys.insert(keys.end(), {0x01, 0x61});
  put_leb(acts, int64_t(1) << 40);
  acts.push_back(kSet);
  change.push_back(2);
  put_uleb(change, col::kKeyStr);
  put_uleb(change, keys.size());
  put_uleb(change, col::kAction);
  put_uleb(change, acts.size());
  change.insert(change.end(), keys.begin(), keys.end());
  change.insert(change.end(), acts.begin(), acts.end());
  EXPECT_EQ(Document::load(frame_chunk(kChangeChunk, change)).error(), CrdtError::TooLarge);
}

// Raw DEFLATE data that inflates to `blocks` MiB of zeros, built without
// compressing all of it.
Bytes zero_bomb(size_t blocks) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes mib(1 << 20, 0), block(1 << 20);
  zs.next_in = mib.data();
  zs.avail_in = static_cast<uInt>(mib.size());
  zs.next_out = block.data();
  zs.avail_out = static_cast<uInt>(block.size());
  // A full flush ends on a byte boundary and resets the compressor's history, so the block refers
  // to nothing before it and can be repeated any number of times.
  deflate(&zs, Z_FULL_FLUSH);
  block.resize(block.size() - zs.avail_out);
  Bytes tail(64);
  zs.next_out = tail.data();
  zs.avail_out = static_cast<uInt>(tail.size());
  deflate(&zs, Z_FINISH);
  tail.resize(tail.size() - zs.avail_out);
  deflateEnd(&zs);
  Bytes out;
  for (size_t i = 0; i < blocks; ++i) out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(CrdtLoad, InflateBombIsRefused) {
  // A document whose deflated op column inflates past the limit.
  Bytes z = zero_bomb((kMaxInflated >> 20) + 1);
  // Confirms that the repeated blocks are valid DEFLATE data, so the refusal below is due to size.
  EXPECT_EQ(inflate_raw(zero_bomb(3), 4 << 20).value(), Bytes(3 << 20, 0));
  Bytes contents = {0x00, 0x00, 0x00, 0x01};
  put_uleb(contents, col::kVal | col::kDeflateBit);
  put_uleb(contents, z.size());
  contents.insert(contents.end(), z.begin(), z.end());
  EXPECT_EQ(Document::load(frame_chunk(kDocumentChunk, contents)).error(), CrdtError::TooLarge);
}

}  // namespace
}  // namespace zuvo::crdt
