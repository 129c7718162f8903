// The attachment blob sealed in pieces straight into its file: the pieces
// make exactly the blob of the whole-buffer construction, a failed piece
// leaves nothing behind, and an import by path of a file of several pieces
// reads back whole. A file read with a follower hands it every byte in
// order, and the content id worked out as an imported file is read is the id
// of the whole content.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/plugins/attachments/blob.h"
#include "core/vault_io.h"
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
  auto r = v.call("attachment_import", {{"source", {{"kind", "path"}, {"path", src.string()}}}});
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

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads with a follower that collects what it is handed.
struct FollowedRead {
  Result<Bytes, IoError> bytes;
  Bytes followed;
  int calls = 0;
};
FollowedRead read_followed(const fs::path& p, size_t max_count) {
  FollowedRead r{Bytes{}, {}, 0};
  r.bytes = fs_sync::read_prefix_followed(p, max_count, [&r](ByteView chunk) {
    r.followed.insert(r.followed.end(), chunk.begin(), chunk.end());
    ++r.calls;
  });
  return r;
}

TEST(AttachmentReadFollowed, TheFollowerSeesEveryByteReadInOrder) {
  const fs::path dir = fs::temp_directory_path() / ("read-followed-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "f";
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    size_t size, max_count;
  };
  // Empty, small, both sides of the size from which the follower gets a
  // thread, several chunks with a ragged end, and a limit inside the file.
  for (const Case c : {Case{0, 100}, Case{1, 100}, Case{4 * kMiB - 2, 64 * kMiB}, Case{4 * kMiB - 1, 64 * kMiB},
                       Case{9 * kMiB + 5, 64 * kMiB}, Case{9 * kMiB + 5, 6 * kMiB + 3}}) {
    const Bytes content = pattern(c.size, static_cast<uint32_t>(c.size));
    write_bytes(file, content);
    const FollowedRead r = read_followed(file, c.max_count);
    ASSERT_TRUE(r.bytes) << c.size;
    const Bytes want(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(std::min(c.size, c.max_count)));
    EXPECT_EQ(*r.bytes, want) << c.size;
    EXPECT_EQ(r.followed, want) << c.size;
  }
  // A pipe has no size: read to its end in short reads.
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Bytes piped = pattern(6 * kMiB + 11, 3);
  std::atomic<int> followed_calls{0};
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (size_t at = 0; at < piped.size();) {
      // The rest waits until the first part was followed, however slowly
      // the follower's thread is scheduled: what is checked is that it
      // follows while the read goes on, not once at its end.
      for (int i = 0; at >= kMiB && i < 6000 && followed_calls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const ssize_t n = ::write(fd, piped.data() + at, std::min<size_t>(piped.size() - at, 100'000));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  FollowedRead p{Bytes{}, {}, 0};
  p.bytes = fs_sync::read_prefix_followed(fifo, 64 * kMiB, [&](ByteView chunk) {
    p.followed.insert(p.followed.end(), chunk.begin(), chunk.end());
    ++p.calls;
    ++followed_calls;
  });
  writer.join();
  ASSERT_TRUE(p.bytes);
  EXPECT_EQ(*p.bytes, piped);
  EXPECT_EQ(p.followed, piped);
  EXPECT_GT(p.calls, 1);  // followed as it came, not once at the end
  EXPECT_EQ(read_followed(dir / "missing", 10).bytes.error().kind, IoErrorKind::NotFound);
  fs::remove_all(dir);
}

TEST(AttachmentReadFollowed, AFileThatGrowsWhileReadIsFollowedWhole) {
  const fs::path dir = fs::temp_directory_path() / ("read-growing-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "f";
  // The file grows past the size it had when the read began, so the buffer
  // moves while the read goes on; however the two meet, what the follower
  // saw is what the read gives, and it starts with the file as it was. The
  // appender is already writing when the read begins; a loaded machine may
  // still leave it unscheduled for a whole read, so rounds go on until one
  // read saw the file grow.
  int grown = 0;
  for (int round = 0; round < 4 || (grown == 0 && round < 400); ++round) {
    const Bytes start = pattern(5 * 1024 * 1024, static_cast<uint32_t>(round));
    write_bytes(file, start);
    std::atomic<bool> reading{true};
    std::atomic<bool> writing{false};
    std::thread appender([&] {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const Bytes more = pattern(64 * 1024, 99);
      for (int i = 0; i < 400 && reading.load(); ++i) {
        if (::write(fd, more.data(), more.size()) < 0) break;
        writing = true;
      }
      writing = true;
      ::close(fd);
    });
    while (!writing.load()) std::this_thread::yield();
    const uintmax_t before = fs::file_size(file);
    const FollowedRead r = read_followed(file, 60 * 1024 * 1024);
    reading = false;
    appender.join();
    ASSERT_TRUE(r.bytes);
    EXPECT_EQ(r.followed, *r.bytes) << round;
    ASSERT_GE(r.bytes->size(), start.size());
    EXPECT_TRUE(std::equal(start.begin(), start.end(), r.bytes->begin())) << round;
    grown += r.bytes->size() > before + 1;
  }
  EXPECT_GT(grown, 0);
  fs::remove_all(dir);
}

TEST(AttachmentBlobStream, ContentIdOfChunksIsTheIdOfTheWhole) {
  Key32 owner(filled<32>(4));
  const Bytes content = pattern(200'003, 5);
  const AttachmentId whole = attachment_content_id(owner.span(), content);
  for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{
           {}, {0, 0}, {1}, {63, 64, 65}, {64 * 1024, 128 * 1024}, {199'999, 200'002, 200'003}}) {
    AttachmentContentIdHasher h(owner.span());
    size_t at = 0;
    for (size_t cut : cuts) {
      h.update(ByteView(content.data() + at, cut - at));
      at = cut;
    }
    h.update(ByteView(content.data() + at, content.size() - at));
    EXPECT_EQ(h.finish(), whole) << cuts.size();
  }
  AttachmentContentIdHasher spent(owner.span());
  EXPECT_TRUE(spent.finish());
  EXPECT_FALSE(spent.finish());
}

TEST(AttachmentBlobStream, ImportByPathOfAFileFollowedOnAThreadHasTheContentsId) {
  test::AttachmentVault v;
  const Bytes content = pattern(9 * 1024 * 1024 + 5, 21);
  const fs::path src = v.base / "large.bin";
  write_bytes(src, content);
  auto r = v.call("attachment_import", {{"source", {{"kind", "path"}, {"path", src.string()}}}});
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ((*r)["id"], attachment_id_hex(attachment_content_id(v.written.root_key.span(), content)));
  EXPECT_EQ((*r)["size"], content.size());
  // The same bytes handed over whole are the same attachment.
  auto again = v.import_bytes(content);
  ASSERT_TRUE(again) << again.error().dump();
  EXPECT_EQ((*again)["id"], (*r)["id"]);
  EXPECT_EQ((*again)["deduplicated"], true);
}

}  // namespace
}  // namespace zuvo::attachments
