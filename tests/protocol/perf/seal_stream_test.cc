// Sealing in pieces and sealing in place give exactly the bytes of the
// whole-buffer construction: C ‖ H of aead_seal, and the blob header
// followed by it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/aead.h"
#include "tests/protocol/sealed/sealed_test_util.h"

namespace zuvo {
namespace {

// Bytes run from 0x80 to 0x9f, all different, so a key read in the wrong order or from a wrong
// offset would change the output.
const std::array<uint8_t, 32> kKey = [] {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x80 + i);
  return k;
}();
const std::array<uint8_t, 24> kNonce = [] {
  std::array<uint8_t, 24> n{};
  for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(3 * i + 1);
  return n;
}();

using sealed_test::pattern;

// Cuts plain into runs of piece bytes, the last one shorter when the length does not divide
// evenly. piece must be non-zero, or the loop never advances, and a multiple of 64, since update
// dies when called again after an odd length. Empty plain skips update altogether and leaves only
// what finish returns.
Bytes seal_in_pieces(ByteView plain, ByteView aad, size_t piece) {
  auto s = AeadSealStream::start(kKey, kNonce, aad);
  EXPECT_TRUE(s.has_value());
  Bytes out(plain.size());
  for (size_t at = 0; at < plain.size(); at += piece) {
    const size_t n = std::min(piece, plain.size() - at);
    s->update(plain.subspan(at, n), out.data() + at);
  }
  const auto h = s->finish();
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

TEST(SealStream, PiecesGiveTheWholeSeal) {
  // Lengths around the 64-byte block and the 16-byte tag padding; pieces of
  // one block, several blocks and more than the content.
  const std::vector<size_t> lengths = {0, 1, 15, 16, 63, 64, 65, 127, 128, 1000, 4096, 70'001};
  // With 70'001 bytes, pieces of 4096 give 17 full updates and a last one of 369; 1 << 20 exceeds
  // every length, so it gives a single update.
  const std::vector<size_t> pieces = {64, 192, 4096, 1 << 20};
  for (const size_t aad_len : {size_t{0}, size_t{13}, size_t{61}}) {
    const Bytes aad = pattern(aad_len);
    for (const size_t n : lengths) {
      const Bytes plain = pattern(n);
      const auto whole = aead_seal(kKey, kNonce, plain, aad);
      ASSERT_TRUE(whole.has_value());
      for (const size_t piece : pieces)
        EXPECT_EQ(seal_in_pieces(plain, aad, piece), *whole) << "length " << n << " piece " << piece << " aad " << aad_len;
      // Encrypting over the plaintext itself.
      Bytes in_place = plain;
      auto s = AeadSealStream::start(kKey, kNonce, aad);
      // Unlike seal_in_pieces, this calls update even when n is 0, so an empty piece is covered
      // too.
      s->update(in_place, in_place.data());
      const auto h = s->finish();
      in_place.insert(in_place.end(), h.begin(), h.end());
      EXPECT_EQ(in_place, *whole) << n;
      EXPECT_TRUE(aead_open(kKey, kNonce, in_place, aad).has_value());
    }
  }
}

// Ten bytes are accepted once, because a short piece may be the last; only the second update dies.
TEST(SealStream, PieceAfterAnOddPieceStops) {
  auto s = AeadSealStream::start(kKey, kNonce, {});
  Bytes a(10), out(10);
  s->update(a, out.data());
  EXPECT_DEATH(s->update(a, out.data()), "odd length");
}

TEST(SealInPlace, BlobIsTheHeaderThenTheWholeSeal) {
  const Bytes aad = pattern(45);
  for (const size_t n : {size_t{0}, size_t{1}, size_t{64}, size_t{100'000}}) {
    const Bytes plain = pattern(n);
    const auto blob = write_sealed_blob(kKey, "ZUM5", 7, aad, 1 << 20, plain, kNonce);
    ASSERT_TRUE(blob.has_value());
    Bytes expected = {'Z', 'U', 'M', '5', kBlobVersion, 7};
    expected.insert(expected.end(), kNonce.begin(), kNonce.end());
    const uint32_t len = static_cast<uint32_t>(n + kAeadCommitmentBytes);
    // Most significant byte first: 100'000 alone would be written 00 01 86 a0.
    for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<uint8_t>(len >> s));
    // Takes aad as given, so a writer that mixed header bytes into it would fail the comparison.
    const auto sealed = aead_seal(kKey, kNonce, plain, aad);
    expected.insert(expected.end(), sealed->begin(), sealed->end());
    EXPECT_EQ(*blob, expected) << n;
    const uint8_t kinds[] = {7};
    auto opened = open_blob_inline_aad(kKey, "ZUM5", kinds, aad, 1 << 20, *blob);
    ASSERT_TRUE(opened.has_value());
    // The four-iterator form also compares lengths, so a truncated plaintext fails.
    EXPECT_TRUE(std::equal(opened->view().begin(), opened->view().end(), plain.begin(), plain.end()));
  }
}

}  // namespace
}  // namespace zuvo
