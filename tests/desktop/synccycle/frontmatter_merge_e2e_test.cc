// Two zuvo_headless devices move or rename the same CRDT notes while the
// server is away, writing the frontmatter the way the folder tree and the
// note list do (one transactional batch): once both have synced, each field
// both changed holds one device's whole value, the same on both, and a move
// on one device still merges with a body edit on the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class FrontmatterMerge : public TwoDevices {
 protected:
  static std::string note(const std::string& title, const std::string& folder, const std::string& body) {
    return "---\ntitle: " + title + "\nfolder: " + folder + "\n---\n" + body;
  }
  static void write_batch(Device& d, const std::vector<std::pair<std::string, std::string>>& notes) {
    json batch = json::array();
    for (const auto& [id, text] : notes) batch.push_back({{"noteId", id}, {"plaintext", text}});
    d.ok("notes|note_write_batch_transactional", {{"notes", batch}});
  }
  std::string magic(Device& d, const std::string& vault_id, const std::string& id) {
    const std::string bytes = sync_test::read_text(d.vault(vault_id) / "notes" / (id + ".zuv"));
    return bytes.substr(0, 4);
  }
};

TEST_F(FrontmatterMerge, MovesAndRenamesOfOneNoteOnTwoDevicesKeepOneWholeValue) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string body = "Tide tables for the week.\n";
  std::vector<std::string> ids;
  for (const char* title : {"Harbour", "Moorings", "Ferries", "Slipway"})
    ids.push_back(a_->create(note(title, "Alpha", body)));
  const std::string moved = ids[0], renamed = ids[1], moved_and_edited = ids[2], moved_on_one = ids[3];
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  for (const auto& id : ids) {
    ASSERT_EQ(b_->read(id), a_->read(id));
    ASSERT_EQ(magic(*b_, id_b_, id), "NC05");
  }

  // The server goes away; A writes first, then B.
  server_.reset();
  write_batch(*a_, {{moved, note("Harbour", "Beta", body)},
                    {renamed, note("Title A", "Alpha", body)},
                    {moved_and_edited, note("Ferries", "Beta", "Summer timetable.\n" + body)},
                    {moved_on_one, note("Slipway", "Beta", body)}});
  write_batch(*b_, {{moved, note("Harbour", "Gamma", body)},
                    {renamed, note("Title B", "Alpha", body)},
                    {moved_and_edited, note("Ferries", "Gamma", body + "Winter timetable.\n")},
                    {moved_on_one, note("Slipway", "Alpha", body + "Hauled out in May.\n")}});

  start_server();
  ASSERT_FALSE(HasFatalFailure());
  point_both_at_server();
  a_->sync();
  b_->sync();
  a_->sync();
  b_->settled_status();
  a_->settled_status();
  expect_same_notes();
  // The later write, which is also the greater value, stands whole.
  EXPECT_EQ(a_->read(moved), note("Harbour", "Gamma", body));
  EXPECT_EQ(a_->read(renamed), note("Title B", "Alpha", body));
  // Both body edits stay, under one folder.
  EXPECT_EQ(a_->read(moved_and_edited), note("Ferries", "Gamma", "Summer timetable.\n" + body + "Winter timetable.\n"));
  // A move here and an edit there: both.
  EXPECT_EQ(a_->read(moved_on_one), note("Slipway", "Beta", body + "Hauled out in May.\n"));

  // Settled, later cycles leave the notes as they are.
  b_->sync();
  a_->sync();
  expect_same_notes();
  EXPECT_EQ(b_->read(moved), note("Harbour", "Gamma", body));
}

// Each device renames a note, and the one that renamed first edits its body
// afterwards: the later rename stands on both, and the body edit with it.
// The devices' clocks move only as the test says, so the order of the
// writes holds however slowly the machine runs.
TEST_F(FrontmatterMerge, TheLaterRenameStandsThoughTheEarlierRenamerEditsTheBodyLast) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string body = "Tide tables for the week.\n";
  const std::string first = a_->create(note("Harbour", "Alpha", body));
  const std::string second = a_->create(note("Moorings", "Alpha", body));
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->read(first), a_->read(first));
  // A first, then B: B's clock starts later than A's.
  restart_on_manual_clock(a_, "a", id_a_);
  restart_on_manual_clock(b_, "b", id_b_);

  // The server goes away while both write.
  server_.reset();
  a_->update(first, note("Title A early", "Alpha", body));
  EXPECT_TRUE(b_->advance(1500).contains("ok"));
  b_->update(first, note("Title B later", "Alpha", body));
  b_->update(second, note("Title B early", "Alpha", body));
  // Past B's writes while B's clock began less than two minutes after A's;
  // each clock moves less than the idle lock's five minutes.
  EXPECT_TRUE(a_->advance(120000).contains("ok"));
  a_->update(second, note("Title A later", "Alpha", body));
  a_->update(first, note("Title A early", "Alpha", body + "Added by A.\n"));
  EXPECT_TRUE(b_->advance(240000).contains("ok"));
  b_->update(second, note("Title B early", "Alpha", body + "Added by B.\n"));

  start_server();
  ASSERT_FALSE(HasFatalFailure());
  point_both_at_server();
  a_->sync();
  b_->sync();
  a_->sync();
  expect_same_notes();
  EXPECT_EQ(a_->read(first), note("Title B later", "Alpha", body + "Added by A.\n"));
  EXPECT_EQ(a_->read(second), note("Title A later", "Alpha", body + "Added by B.\n"));
}

}  // namespace
}  // namespace zuvo::synccycle_test
