// The unlock pipeline's recovery of an unfinished note transaction, the one
// implementation (recover_rename_journal): it rolls staged records forward
// under the marker, discards them without it, keeps what it could not
// promote for the next unlock, and removes the temporaries that interrupted
// note writes left in the notes folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/note_txn.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::notes::test {
namespace {

void put(const fs::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string text_of(NotesVault& v, const std::string& id) {
  auto r = v.call("note_read", {{"noteId", id}});
  return r && r->is_string() ? r->get<std::string>() : std::string("<unreadable>");
}

class RenameRecovery : public ::testing::Test {
 protected:
  // Two notes, and the records of their next versions, staged by hand.
  void SetUp() override {
    a_ = v_.call("note_create", {{"plaintext", "a0"}})->get<std::string>();
    b_ = v_.call("note_create", {{"plaintext", "b0"}})->get<std::string>();
    ASSERT_TRUE(v_.call("note_update", {{"noteId", a_}, {"plaintext", "a1"}}));
    ASSERT_TRUE(v_.call("note_update", {{"noteId", b_}, {"plaintext", "b1"}}));
    next_a_ = v_.file(a_);
    next_b_ = v_.file(b_);
    ASSERT_TRUE(v_.call("note_update", {{"noteId", a_}, {"plaintext", "a0"}}));
    ASSERT_TRUE(v_.call("note_update", {{"noteId", b_}, {"plaintext", "b0"}}));
  }
  void stage() {
    put(v_.notes() / (a_ + ".zuv.tmp"), next_a_);
    put(v_.notes() / (b_ + ".zuv.tmp"), next_b_);
  }
  void mark() { put(v_.notes() / std::string(kRenameJournalName), {}); }
  Result<void, IoFailureKind> recover() { return run(recover_rename_journal(v_.io, v_.notes())); }

  NotesVault v_{false, "rename-recovery"};
  std::string a_, b_;
  Bytes next_a_, next_b_;
};

TEST_F(RenameRecovery, MarkerRollsStagedRecordsForward) {
  stage();
  mark();
  ASSERT_TRUE(recover());
  EXPECT_EQ(text_of(v_, a_), "a1");
  EXPECT_EQ(text_of(v_, b_), "b1");
  EXPECT_EQ(v_.files(), (std::vector<std::string>{std::min(a_, b_) + ".zuv", std::max(a_, b_) + ".zuv"}));
}

TEST_F(RenameRecovery, WithoutTheMarkerStagedRecordsAreDiscarded) {
  stage();
  ASSERT_TRUE(recover());
  EXPECT_EQ(text_of(v_, a_), "a0");
  EXPECT_EQ(text_of(v_, b_), "b0");
  EXPECT_EQ(v_.files().size(), 2u);
  EXPECT_TRUE(run(recover_rename_journal(v_.io, v_.root / "no-such-notes"))) << "no notes folder: nothing to do";
}

TEST_F(RenameRecovery, AFailedPromotionKeepsTheMarkerForTheNextUnlock) {
  stage();
  mark();
  const fs::path target_a = v_.notes() / (a_ + ".zuv");
  v_.io.fail_write = [&](const Path& p) -> std::optional<IoFailureKind> {
    if (p == target_a) return IoFailureKind::NoSpace;
    return std::nullopt;
  };
  auto r = recover();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoFailureKind::NoSpace);
  EXPECT_TRUE(fs::exists(v_.notes() / (a_ + ".zuv.tmp")));
  EXPECT_TRUE(fs::exists(v_.notes() / std::string(kRenameJournalName)));
  EXPECT_EQ(text_of(v_, b_), "b1");
  // The next unlock, with room on the disk again, finishes the job.
  v_.io.fail_write = nullptr;
  ASSERT_TRUE(recover());
  EXPECT_EQ(text_of(v_, a_), "a1");
  EXPECT_FALSE(fs::exists(v_.notes() / std::string(kRenameJournalName)));
}

TEST_F(RenameRecovery, TemporariesOfNoteWritesAreRemovedAndNothingElse) {
  const std::string hex = "0123456789abcdef";
  put(v_.notes() / (a_ + ".zuv.tmp." + hex), next_a_);      // a note write cut short
  put(v_.notes() / (b_ + ".zuv.tmp.tmp." + hex), next_b_);  // a staging write cut short
  put(v_.notes() / ("readme.txt.tmp." + hex), {});          // not a note's
  put(v_.notes() / (a_ + ".zuv.tmp.0123"), {});             // not a temporary's name
  ASSERT_TRUE(recover());
  EXPECT_EQ(text_of(v_, a_), "a0") << "a temporary is never promoted";
  EXPECT_FALSE(fs::exists(v_.notes() / (a_ + ".zuv.tmp." + hex)));
  EXPECT_FALSE(fs::exists(v_.notes() / (b_ + ".zuv.tmp.tmp." + hex)));
  EXPECT_TRUE(fs::exists(v_.notes() / ("readme.txt.tmp." + hex)));
  EXPECT_TRUE(fs::exists(v_.notes() / (a_ + ".zuv.tmp.0123")));
}

}  // namespace
}  // namespace zuvo::notes::test
