// The sync-token file: its exact text, the copies it refuses, owner-only mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/plugins/sync/transport/sync_token.h"
#include "core/support/test_support.h"
#include "core/synctransport/process_peer.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;

using test_support::run;

// The view borrows the characters and copies nothing, so the text must outlive the call that reads
// it.
ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(EnrolSyncToken, ParseRules) {
  // The text must be pairs of hex digits, at least one pair, closed by exactly one newline:
  // "0ff\n" fails on its odd digit count, "00ff" on the missing newline and "00ff\n\n" on the
  // second one.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"00ff\n", true}, {"ABcd\n", true}, {"\n", false},    {"", false},        {"00ff", false},
               {"00ff\r\n", false}, {"00ff\n\n", false}, {"0 ff\n", false}, {"0ff\n", false}, {"zz\n", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_sync_token(bytes_of(c.text)).has_value(), c.ok) << c.text;
  EXPECT_EQ(*parse_sync_token(bytes_of("ABcd\n")), (Bytes{0xAB, 0xCD}));
}

TEST(EnrolSyncToken, SaveLoadClearOwnerOnly) {
  fs::path root = sync_test::make_temp_dir("enroltoken");
  LocalVaultIo io;
  // A missing file is a successful load with an empty optional inside, not an error.
  EXPECT_FALSE(run(load_sync_token(io, root)).value());
  Bytes token = {0x01, 0xAB, 0xFF};
  ASSERT_TRUE(run(save_sync_token(io, root, token)));
  EXPECT_EQ(sync_test::read_text(root / "sync-token"), "01abff\n");
  struct stat st{};
  ASSERT_EQ(::stat((root / "sync-token").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*run(load_sync_token(io, root)).value(), token);

  // A wider mode is narrowed when the file is read.
  ::chmod((root / "sync-token").c_str(), 0644);
  EXPECT_TRUE(run(load_sync_token(io, root)).value());
  ASSERT_EQ(::stat((root / "sync-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A damaged file reads like a missing one.
  std::ofstream(root / "sync-token", std::ios::trunc) << "01abff";
  // The hex digits are whole here; the missing final newline alone makes the file count as
  // damaged.
  EXPECT_FALSE(run(load_sync_token(io, root)).value());

  ASSERT_TRUE(run(clear_sync_token(io, root)));
  EXPECT_FALSE(fs::exists(root / "sync-token"));
  // Clearing succeeds again when the file is already gone.
  EXPECT_TRUE(run(clear_sync_token(io, root)));
  fs::remove_all(root);
}

}  // namespace
}  // namespace zuvo::sync
