// Writers other than the editor meet an open note through its live
// session: a snapshot restore goes into the document (and through the
// note update once the note is closed), and the agent's write batch
// patches open notes and writes closed ones in one transaction.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class LiveWriters : public TwoDevices {
 protected:
  std::string live_text(const std::string& note) {
    json r = a_->call("live|live_session_read", {{"noteId", note}});
    return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump();
  }
  // The history entry whose text is `text`.
  std::string version_of(const std::string& note, const std::string& text) {
    for (const auto& e : a_->ok("snapshots|snapshot_list", {{"noteId", note}})) {
      const std::string id = e["snapshot_uuid"];
      if (a_->ok("snapshots|snapshot_preview", {{"noteId", note}, {"snapshotUuid", id}}) == text) return id;
    }
    return "";
  }
};

TEST_F(LiveWriters, ARestoreOfAnOpenNoteGoesIntoItsDocument) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string v1 = "# Note\n\nversion one\n", v2 = "# Note\n\nversion two\n";
  const std::string note = a_->create(v1);
  a_->update(note, v2);
  const std::string old = version_of(note, v1);
  ASSERT_FALSE(old.empty());
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(a_->call("snapshots|snapshot_restore", {{"noteId", note}, {"snapshotUuid", old}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(live_text(note), v1);
  EXPECT_EQ(a_->read(note), v1) << "the restore was flushed to the note file";
  // Closed again, a restore goes through the note update.
  ASSERT_EQ(a_->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  const std::string two = version_of(note, v2);
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(a_->call("snapshots|snapshot_restore", {{"noteId", note}, {"snapshotUuid", two}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(a_->read(note), v2);
}

// The editor's saves of an open note go through the live document and its
// flush; the device's own loop then pushes the note as after any save.
TEST_F(LiveWriters, AFlushedEditIsPushedByTheLoop) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Together\n\nfirst\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  b_->sync();
  ASSERT_EQ(b_->read(note), "# Together\n\nfirst\n");
  restart_on_manual_clock(a_, "a", id_a_);
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  const std::string edited = "# Together\n\nfirst\nsecond, typed while open\n";
  ASSERT_TRUE(a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", edited}}).contains("ok"));
  EXPECT_EQ(a_->read(note), edited);
  run_a_loop_past_a_change();
  b_->sync();
  EXPECT_EQ(b_->read(note), edited);
}

TEST_F(LiveWriters, TheAgentBatchPatchesOpenNotesAndWritesClosedOnes) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string base = "---\ntags: a\n---\n# Open\n\nbody\n";
  const std::string open = a_->create(base), closed = a_->create("# Closed\n\nold\n");
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", open}}), (json{{"ok", nullptr}}));
  // A member's body edit reaches the document after the agent read it.
  const std::string edited = "---\ntags: a\n---\n# Open\n\nbody\nmember line\n";
  ASSERT_TRUE(a_->call("live|live_session_patch_frontmatter", {{"noteId", open}, {"markdown", edited}}).contains("ok"));
  const json batch{{"driver", "agent_write_batch"},
                   {"items", {{{"noteId", open}, {"markdown", "---\ntags: b\n---\n# Open\n\nbody\n"}, {"base", base}},
                              {{"noteId", closed}, {"markdown", "# Closed\n\nnew\n"}}}}};
  EXPECT_EQ(a_->driver(batch), (json{{"ok", nullptr}}));
  const std::string both = "---\ntags: b\n---\n# Open\n\nbody\nmember line\n";
  EXPECT_EQ(live_text(open), both);
  EXPECT_EQ(a_->read(open), both);
  EXPECT_EQ(a_->read(closed), "# Closed\n\nnew\n");

  // A refusal names what was already written: the closed note, then the
  // open note before the one whose rebase is refused (its changed region
  // is too large for the exact diff).
  const std::string other = a_->create("# Other\n");
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", other}}), (json{{"ok", nullptr}}));
  std::string far_base, far_text;
  for (int i = 0; i < 2100; ++i) far_base += "b" + std::to_string(i) + "\n", far_text += "m" + std::to_string(i) + "\n";
  const json refused = a_->driver({{"driver", "agent_write_batch"},
                                   {"items", {{{"noteId", closed}, {"markdown", "# Closed\n\nagain\n"}},
                                              {{"noteId", open}, {"markdown", "# Open\n\nshort\n"}},
                                              {{"noteId", other}, {"markdown", far_text}, {"base", far_base}}}}});
  EXPECT_EQ(refused, (json{{"error", {{"kind", "Write"}, {"written", {closed, open}}}}})) << refused.dump();
  EXPECT_EQ(a_->read(closed), "# Closed\n\nagain\n");
  EXPECT_EQ(live_text(open), "# Open\n\nshort\n");
  EXPECT_EQ(live_text(other), "# Other\n");
}

TEST_F(LiveWriters, APatchAnsweredSurvivesAKill) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Kept\n\nbefore\n");
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  const std::string patched = "# Kept\n\nbefore\nwritten live\n";
  ASSERT_EQ(a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", patched}}),
            (json{{"ok", patched}}));
  ASSERT_TRUE(a_->kill9());
  a_ = std::make_unique<Device>(dir_ / "a");
  a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
  EXPECT_EQ(a_->read(note), patched);
  EXPECT_EQ(a_->call("live|live_session_read", {{"noteId", note}})["error"], (json{{"kind", "NotOpen"}}));
}

// The restore's live route refuses as a whole when the flush after the
// patch cannot write: the note's file is made immutable for a moment, so
// the record cannot be replaced (it can still be read).
TEST_F(LiveWriters, ARestoreWhoseFlushFailsAnswersLiveSessionOpen) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string v1 = "# Note\n\nversion one\n", v2 = "# Note\n\nversion two\n";
  const std::string note = a_->create(v1);
  a_->update(note, v2);
  const std::string old = version_of(note, v1);
  ASSERT_FALSE(old.empty());
  ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
  const std::string file = (a_->vault(id_a_) / "notes" / (note + ".zuv")).string();
  if (std::system(("chattr +i '" + file + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "files cannot be made immutable here";
  struct Unpin {
    std::string file;
    ~Unpin() { (void)std::system(("chattr -i '" + file + "'").c_str()); }
  } unpin{file};
  EXPECT_EQ(a_->call("snapshots|snapshot_restore", {{"noteId", note}, {"snapshotUuid", old}}),
            (json{{"error", {{"kind", "LiveSessionOpen"}}}}));
  // The document holds the restored text; the next flush writes it.
  EXPECT_EQ(live_text(note), v1);
  EXPECT_EQ(a_->read(note), v2);
  (void)std::system(("chattr -i '" + file + "'").c_str());
  EXPECT_EQ(a_->call("live|live_session_close", {{"noteId", note}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(a_->read(note), v1);
}

// A kill at a flush's stop points: before the write the old record stays,
// after it the new one is there; the notes folder holds only whole records.
TEST_F(LiveWriters, AKillInAFlushLeavesTheOldOrTheNewRecord) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = "# Kept\n\nbefore\n", after = "# Kept\n\nbefore\npatched\n";
  const struct {
    const char* point;
    bool written;
  } cases[] = {{"live_flush.sealed", false}, {"live_flush.written", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string note = a_->create(before);
    a_.reset();
    a_ = std::make_unique<Device>(dir_ / "a", std::vector<std::string>{std::string("ZUVO_TEST_REMOVAL_STOP=kill:") + c.point});
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    ASSERT_EQ(a_->call("live|live_session_open", {{"noteId", note}}), (json{{"ok", nullptr}}));
    EXPECT_FALSE(a_->call("live|live_session_patch_frontmatter", {{"noteId", note}, {"markdown", after}}).contains("ok"))
        << "the flush ran past its stop point";
    a_.reset();
    a_ = std::make_unique<Device>(dir_ / "a");
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    EXPECT_EQ(a_->read(note), c.written ? after : before);
    for (const auto& e : fs::directory_iterator(a_->vault(id_a_) / "notes"))
      EXPECT_EQ(e.path().extension(), ".zuv") << e.path();
  }
}

}  // namespace
}  // namespace zuvo::synccycle_test
