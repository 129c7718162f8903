// The attachment blob sealed in pieces straight into its file: the pieces
// make exactly the blob of the whole-buffer construction, a failed piece
// leaves nothing behind, and an import by path of a file of several pieces
// reads back whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/plugins/attachments/blob.h"
#include "format/vault_io.h"
#include "tests/core/attachments/attachments_fixture.h"

namespace zuvo::attachments {
namespace {

namespace fs = std::filesystem;

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& v : b) {
    seed = seed * 1664525 + 1013904223;
    v = static_cast<uint8_t>(seed >> 24);
  }
  return b;
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

TEST(AttachmentBlobStream, PiecesAreTheWholeBlob) {
  const auto items = filled<32>(0x11), content_key = filled<32>(0x22);
  const auto kid = filled<16>(0x33);
  const auto wrap_nonce = filled<24>(0x44), content_nonce = filled<24>(0x55);
  AttachmentId id = filled<32>(0x66);
  const Bytes ct = {'a', '/', 'b'};
  for (const bool v5 : {false, true}) {
    for (const size_t n : {size_t{0}, size_t{1}, kBlobStreamChunk - 1, kBlobStreamChunk, kBlobStreamChunk + 1,
                           2 * kBlobStreamChunk + 100}) {
      const Bytes content = pattern(n, static_cast<uint32_t>(n));
      std::vector<size_t> sizes;
      Bytes joined;
      ASSERT_TRUE(stream_attachment_blob(v5, items, kid, id, ct, content, content_key, wrap_nonce, content_nonce,
                                         [&](ByteView piece) {
                                           sizes.push_back(piece.size());
                                           joined.insert(joined.end(), piece.begin(), piece.end());
                                           return true;
                                         }));
      // The layout written out by hand from the whole-buffer seals.
      Bytes expected = {'Z', 'U', 'A', static_cast<uint8_t>(v5 ? '5' : '1'), static_cast<uint8_t>(v5 ? 2 : 1), 0};
      expected.insert(expected.end(), kid.begin(), kid.end());
      expected.insert(expected.end(), wrap_nonce.begin(), wrap_nonce.end());
      expected.push_back(0x00);
      expected.push_back(0x40);
      const Bytes wrap_aad = v5 ? attachment_key_wrap_aad_v2(kid, id) : attachment_key_wrap_aad_v1(kid, id);
      const auto wrapped = aead_seal(items, wrap_nonce, content_key, wrap_aad);
      expected.insert(expected.end(), wrapped->begin(), wrapped->end());
      expected.insert(expected.end(), content_nonce.begin(), content_nonce.end());
      const uint32_t len = static_cast<uint32_t>(n + 32);
      for (int s = 24; s >= 0; s -= 8) expected.push_back(static_cast<uint8_t>(len >> s));
      const Bytes aad = v5 ? attachment_blob_aad_v2(kid, id, ct) : attachment_blob_aad_v1(kid, id, ct);
      const auto sealed = aead_seal(content_key, content_nonce, content, aad);
      expected.insert(expected.end(), sealed->begin(), sealed->end());
      EXPECT_EQ(joined, expected) << "v5 " << v5 << " length " << n;
      EXPECT_EQ(*build_attachment_blob(v5, items, kid, id, ct, content, content_key, wrap_nonce, content_nonce),
                expected);
      // Header, content pieces no larger than one chunk, commitment.
      EXPECT_EQ(sizes.front(), kBlobHeaderSize);
      EXPECT_EQ(sizes.back(), 32u);
      for (size_t i = 1; i + 1 < sizes.size(); ++i) EXPECT_LE(sizes[i], kBlobStreamChunk);
      auto opened = decode_attachment_blob(joined, id, ct, items, kid);
      ASSERT_TRUE(opened.has_value());
      EXPECT_TRUE(std::equal(opened->view().begin(), opened->view().end(), content.begin(), content.end()));
    }
  }
  // A refused piece stops the stream at once.
  int calls = 0;
  EXPECT_EQ(stream_attachment_blob(true, items, kid, id, ct, pattern(10, 1), content_key, wrap_nonce, content_nonce,
                                   [&](ByteView) { return ++calls, false; })
                .error(),
            AttachmentBlobSealError::SinkFailed);
  EXPECT_EQ(calls, 1);
}

TEST(AttachmentBlobStream, StreamedWriteIsAtomic) {
  const fs::path dir = fs::temp_directory_path() / ("att-stream-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "blob";
  auto pieces = [](int fail_after) -> ContentFill {
    return [fail_after](const ChunkWriter& write) -> Result<void, IoError> {
      for (int i = 0; i < 3; ++i) {
        if (i == fail_after) return std::unexpected(io_error(IoErrorKind::StorageFull, "full"));
        const Bytes piece(1000, static_cast<uint8_t>('a' + i));
        TRY_VOID(write(piece));
      }
      return {};
    };
  };
  // A failure after the first piece: neither the target nor a temporary.
  auto failed = write_file_atomic_streamed(target, pieces(1), false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, IoErrorKind::StorageFull);
  EXPECT_TRUE(fs::is_empty(dir));
  // Whole: the pieces in order.
  ASSERT_TRUE(write_file_atomic_streamed(target, pieces(-1), false));
  EXPECT_EQ(fs::file_size(target), 3000u);
  EXPECT_EQ(test::read_all(target)[2999], 'c');
  // Never over an existing file unless asked; the content is not even made.
  bool made = false;
  auto refused = write_file_atomic_streamed(
      target, [&](const ChunkWriter&) -> Result<void, IoError> { return made = true, Result<void, IoError>{}; },
      false);
  EXPECT_EQ(refused.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_FALSE(made);
  // A failed replace keeps the old content.
  EXPECT_FALSE(write_file_atomic_streamed(target, pieces(2), true).has_value());
  EXPECT_EQ(fs::file_size(target), 3000u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(AttachmentBlobStream, ImportByPathOfSeveralPiecesReadsBackWhole) {
  test::AttachmentVault v;
  const Bytes content = pattern(3 * kBlobStreamChunk + 7, 9);
  const fs::path src = v.base / "big.bin";
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                             static_cast<std::streamsize>(content.size()));
  auto r = v.call("attachment_import", {{"source", {{"kind", "Path"}, {"path", src.string()}}}});
  ASSERT_TRUE(r) << r.error().dump();
  const std::string id = (*r)["id"];
  EXPECT_EQ(id, attachment_id_hex(attachment_content_id(v.written.root_key.span(), content)));
  EXPECT_EQ(fs::file_size(v.blob(id)), kBlobHeaderSize + content.size() + 32);
  const fs::path dest = fs::temp_directory_path() / ("att-stream-out-" + std::to_string(::getpid()));
  auto exported = v.call("attachment_export", {{"id", id}, {"destination", dest.string()}, {"overwrite", true}});
  ASSERT_TRUE(exported) << exported.error().dump();
  EXPECT_EQ(test::read_all(dest), content);
  fs::remove(dest);
  // No temporary left beside the blob.
  EXPECT_EQ(std::distance(fs::directory_iterator(v.root / "attachments"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zuvo::attachments
