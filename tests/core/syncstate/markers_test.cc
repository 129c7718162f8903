// The vault's sync marker files: content epoch, vault.meta-dirty, head state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/plugins/sync/state/markers.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"

namespace zuvo::sync {
namespace {

using test_support::run;

// Two forms are read: an object whose keys may come in any order, and an array of version and
// epoch, so [1,5] is epoch 5. Version 1 is required in both.
TEST(ContentEpoch, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<uint64_t> epoch;
  };
  // Unknown keys such as "note" are skipped and a final newline is allowed. A repeated key is
  // refused even when both values agree, as are a negative epoch, text after the end, and an array
  // with one or three items.
  for (auto c : std::vector<Case>{{R"({"epoch":5,"version":1})", 5},
                                  {"[1,5]", 5},
                                  {R"({"version":2,"epoch":5})", std::nullopt},
                                  {R"({"version":1,"epoch":5,"note":{"x":[1]}})", 5},
                                  {R"({"version":1})", std::nullopt},
                                  {"{\"version\":1,\"epoch\":5}\n", 5},
                                  {R"({"version":1,"epoch":5}x)", std::nullopt},
                                  {R"({"version":1,"epoch":5,"epoch":5})", std::nullopt},
                                  {R"({"version":1,"epoch":-5})", std::nullopt},
                                  {"[1]", std::nullopt},
                                  {"[1,5,6]", std::nullopt}})
    EXPECT_EQ(decode_content_epoch(c.text), c.epoch) << c.text;
  // Writing always uses the object form. Epoch 0 is a real value and is written out, distinct from
  // having no epoch.
  EXPECT_EQ(encode_content_epoch(0), R"({"version":1,"epoch":0})");
}

class MarkerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("markers-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  Path root_;
  test_support::FaultyIo io_;
};

TEST_F(MarkerFiles, EpochDirtyMarkerAndHeadState) {
  // A missing file means no epoch and is a success; only content that cannot be read or decoded is
  // an error.
  EXPECT_EQ(*run(read_content_epoch(io_, root_)), std::nullopt);
  ASSERT_TRUE(run(write_content_epoch(io_, root_, 7)));
  EXPECT_EQ(*run(read_content_epoch(io_, root_)), 7u);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read.
  std::ofstream(root_ / kContentEpochFile) << R"({"version":2,"epoch":5})";
  EXPECT_EQ(run(read_content_epoch(io_, root_)).error(), SyncStateError::json());
  io_.fail_read = [](const Path&) -> std::optional<IoFailureKind> { return IoFailureKind::PermissionDenied; };
  // A read failure keeps its kind. Reporting it as "no epoch" would make an unreadable vault look
  // like a new one.
  EXPECT_EQ(run(read_content_epoch(io_, root_)).error(), SyncStateError::io_error(IoFailureKind::PermissionDenied));
  // The hook applies to every read through io_, so it must go before the dirty marker is tested.
  io_.fail_read = nullptr;

  EXPECT_FALSE(*run(meta_dirty(io_, root_)));
  ASSERT_TRUE(run(mark_meta_dirty(io_, root_)));
  // Marking twice and clearing twice both succeed. The mark is the presence of an empty file, so
  // repeating a step after an interruption does no harm.
  ASSERT_TRUE(run(mark_meta_dirty(io_, root_)));
  EXPECT_TRUE(*run(meta_dirty(io_, root_)));
  EXPECT_EQ(std::filesystem::file_size(root_ / kMetaDirtyFile), 0u);
  EXPECT_TRUE(run(clear_meta_dirty(io_, root_)));
  EXPECT_TRUE(run(clear_meta_dirty(io_, root_)));
  EXPECT_FALSE(*run(meta_dirty(io_, root_)));

  Bytes body{9, 8, 7};
  ASSERT_TRUE(run(write_head_state(io_, root_, body, 1)));
  // Four magic bytes, one version byte, one kind byte and the three body bytes make 9. An empty
  // body leaves the six-byte header alone.
  EXPECT_EQ(std::filesystem::file_size(root_ / kHeadStateFile), 9u);
  EXPECT_EQ(encode_vault_head_state(body, 1), (Bytes{'Z', 'U', 'H', '1', 1, 1, 9, 8, 7}));
  EXPECT_EQ(encode_vault_head_state({}, 2), (Bytes{'Z', 'U', 'H', '1', 1, 2}));
  io_.fail_write = [](const Path&) -> std::optional<IoFailureKind> { return IoFailureKind::NoSpace; };
  EXPECT_EQ(run(write_content_epoch(io_, root_, 1)).error(), SyncStateError::io_error(IoFailureKind::NoSpace));
}

}  // namespace
}  // namespace zuvo::sync
