// The attachment deletion queue: its lenient read, its sorted written form,
// one line an attachment, concurrent enqueues kept, and a file that does
// not read left alone.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "core/plugins/attachments/tombstone_queue.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"
#include "protocol/hex.h"

namespace zuvo::attachments {
namespace {

using test_support::run;
namespace fs = std::filesystem;

// Builds an id of 31 bytes of head followed by tail. The blob id in a queue line is the first 16
// bytes of the attachment id, so two ids with the same head share a blob id and differ in their
// last byte alone.
AttachmentId id_of(uint8_t head, uint8_t tail) {
  AttachmentId id{};
  id.fill(head);
  id[31] = tail;
  return id;
}
// Binary mode keeps every '\r' visible to the tests. A file that cannot be opened reads as an
// empty string.
std::string text_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class AttachmentTombstoneQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs out of each other's directory. What an
    // earlier run left under the same name is removed before use.
    root_ = fs::temp_directory_path() / ("att-queue-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path file() const { return root_ / "pending-attachment-tombstones"; }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
  // are on file before the next call reads them.
  void put(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }

  fs::path root_;
  test_support::FaultyIo io_;
};

TEST_F(AttachmentTombstoneQueue, FirstEnqueueWritesOneLineAndASecondChangesNothing) {
  const AttachmentId id = id_of(0xab, 1);
  ASSERT_TRUE(run(record_attachment_tombstones(io_, root_, id)));
  const std::string once = text_of(file());
  // A line is the blob id in 32 hex digits, the attachment id in 64 and a nonce in 48, parted by
  // single spaces: 146 characters, with no newline after the last line.
  ASSERT_EQ(once.size(), 32u + 1 + 64 + 1 + 48);
  EXPECT_EQ(once.substr(0, 32), hex_lower(ByteView(id.data(), 16)));
  EXPECT_EQ(once.substr(33, 64), attachment_id_hex(id));
  EXPECT_EQ(once.find('\n'), std::string::npos);
  const int writes = io_.writes;
  ASSERT_TRUE(run(record_attachment_tombstones(io_, root_, id)));
  EXPECT_EQ(io_.writes, writes) << "already queued: no write";
  EXPECT_EQ(text_of(file()), once);
  auto q = run(read_attachment_tombstone_queue(io_, root_));
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].attachment_id, id);
}

TEST_F(AttachmentTombstoneQueue, LenientReadAndTheRewriteThatFollows) {
  const std::string b16(32, 'b'), a32(64, 'a'), n24(48, 'c');
  const std::string good = b16 + " " + a32 + " " + n24;
  // The separators here are a tab and a space with U+2003, then U+00A0, each written as its UTF-8
  // bytes.
  const std::string spaced = std::string(32, 'd') + "\t \xe2\x80\x83" + std::string(64, 'd') + "\xc2\xa0" + n24 +
                             " extra fields";
  const std::string upper_case = std::string(32, 'E') + " " + std::string(64, 'e') + " " + n24;
  put(good + "\r\n" + upper_case + "\n" + b16 + " " + a32 + "\n" + spaced + "\r\n");
  auto q = run(read_attachment_tombstone_queue(io_, root_));
  ASSERT_EQ(q.size(), 2u) << "CRLF, Unicode spaces and extra fields read; upper case and two fields skipped";
  EXPECT_EQ(q[1].attachment_id, id_of(0xdd, 0xdd));
  // Enqueuing a third id makes the queue write itself out again, which shows what survives of the
  // lines it read.
  ASSERT_TRUE(run(record_attachment_tombstones(io_, root_, id_of(0x01, 0))));
  const std::string after = text_of(file());
  EXPECT_EQ(after.find('\r'), std::string::npos);
  EXPECT_EQ(after.find("extra"), std::string::npos);
  std::vector<std::string> lines;
  // The bound is <= so that a newline at the very end would give one more, empty line. The count
  // of 3 below therefore also proves that the file ends without one.
  for (size_t at = 0; at <= after.size();) {
    size_t nl = after.find('\n', at);
    lines.push_back(after.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << after;
  std::string ones;
  for (int i = 0; i < 16; ++i) ones += "01";
  EXPECT_EQ(lines[0].substr(0, 32), ones);
  EXPECT_EQ(lines[1], good);
  // The tab, the Unicode spaces and the extra fields are gone, while the nonce that was read is
  // kept.
  EXPECT_EQ(lines[2], std::string(32, 'd') + " " + std::string(64, 'd') + " " + n24);
}

TEST_F(AttachmentTombstoneQueue, IdsSharingTheirBlobIdAreOrderedByAttachmentId) {
  const AttachmentId high = id_of(0x42, 0xff), low = id_of(0x42, 0x00);
  // The higher id goes in first, so the order checked below comes from sorting and not from the
  // order of arrival.
  ASSERT_TRUE(run(record_attachment_tombstones(io_, root_, high)));
  ASSERT_TRUE(run(record_attachment_tombstones(io_, root_, low)));
  auto q = parse_tombstone_queue(text_of(file()));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].blob_id, q[1].blob_id);
  EXPECT_EQ(q[0].attachment_id, low);
  EXPECT_EQ(q[1].attachment_id, high);
  // Each enqueue gives its line a nonce of its own, even where the blob id is the same.
  EXPECT_NE(q[0].content_nonce, q[1].content_nonce);
}

TEST_F(AttachmentTombstoneQueue, ConcurrentEnqueuesAndADropKeepEveryOtherLine) {
  asio::io_context ctx;
  // The six coroutines share one context and can interleave wherever they suspend. An enqueue that
  // wrote back a list read before another's write would lose that line, and the count of 6 would
  // fall short. Their results are detached, so a failure shows in the file alone.
  for (uint8_t i = 1; i <= 6; ++i) asio::co_spawn(ctx, record_attachment_tombstones(io_, root_, id_of(i, i)), asio::detached);
  ctx.run();
  EXPECT_EQ(run(read_attachment_tombstone_queue(io_, root_)).size(), 6u);
  std::set<AttachmentId> gone = {id_of(2, 2), id_of(5, 5)};
  ASSERT_TRUE(run(drop_attachment_tombstones(io_, root_, gone)));
  auto q = run(read_attachment_tombstone_queue(io_, root_));
  ASSERT_EQ(q.size(), 4u);
  for (const auto& t : q) EXPECT_FALSE(gone.count(t.attachment_id));
  const int writes = io_.writes;
  // An empty set leaves nothing to drop, so the file is not written again.
  ASSERT_TRUE(run(drop_attachment_tombstones(io_, root_, {})));
  EXPECT_EQ(io_.writes, writes);
}

TEST_F(AttachmentTombstoneQueue, AQueueThatDoesNotReadIsNeverRewritten) {
  // The byte 0xff cannot occur in UTF-8. The line before it is well formed, so a rewrite from a
  // partial read would show as a changed file.
  const std::string broken = std::string(32, 'b') + " " + std::string(64, 'a') + " " + std::string(48, 'c') + "\xff\n";
  put(broken);
  EXPECT_FALSE(run(record_attachment_tombstones(io_, root_, id_of(9, 9))));
  // This id is the one in the broken file's line, so the drop is refused because of the read and
  // not for want of a match.
  EXPECT_FALSE(run(drop_attachment_tombstones(io_, root_, {id_of(0xaa, 0xaa)})));
  EXPECT_TRUE(run(read_attachment_tombstone_queue(io_, root_)).empty());
  EXPECT_EQ(text_of(file()), broken);
  put(std::string(32, 'b') + " " + std::string(64, 'a') + " " + std::string(48, 'c'));
  // The file is now good but cannot be read. Taking that for an empty queue would replace the
  // waiting entry with the new one; the last check finds one entry still there.
  io_.fail_read = test_support::fail_file_names({"pending-attachment-tombstones"}, IoFailureKind::PermissionDenied);
  EXPECT_FALSE(run(record_attachment_tombstones(io_, root_, id_of(9, 9))));
  io_.fail_read = nullptr;
  EXPECT_EQ(run(read_attachment_tombstone_queue(io_, root_)).size(), 1u);
}

}  // namespace
}  // namespace zuvo::attachments
