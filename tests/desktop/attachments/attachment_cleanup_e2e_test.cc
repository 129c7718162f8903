// Unused-attachment cleanup on a device that has not yet pulled every note:
// two zuvo_headless devices of one account through zuvo_test_server. A's
// note embeds an attachment; B holds the attachment but not the note, and
// judges nothing unused until it does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class CleanupCorpusGate : public TwoDevices {
 protected:
  static std::string error_kind(const json& answer) {
    return answer.contains("error") && answer["error"].is_object() ? answer["error"].value("kind", "") : "";
  }
  static bool listed(const json& rows, const std::string& id) {
    if (!rows.is_array()) return false;
    for (const auto& r : rows)
      if (r.is_object() && r.value("id", "") == id) return true;
    return false;
  }
  // A vault of the first generation, whose chats the cleanup can check
  // (the later personal generations keep it from judging at all).
  void enrol_checkable() {
    const AccountNumber number = format_account_number(0x2468, 0x0123456789abcdefULL);
    enrol_written(unlock_test::write_vault(unlock_test::Gen::ZUV1, kPassword, unlock_test::smallest_kdf(), 1,
                                           number.hash.bytes),
                  number);
  }
  // A's picture, imported on A; its id.
  std::string import_picture() {
    const fs::path picture = dir_ / "pier.gif";
    write_text(picture, "GIF89a the pier at low tide, drawn by hand");
    json imported = a_->ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", picture.string()}}}});
    return imported.is_object() ? imported.value("id", std::string()) : std::string();
  }
};

TEST_F(CleanupCorpusGate, ADeviceMissingTheNoteThatEmbedsAnAttachmentRefusesToCleanItUp) {
  enrol_checkable();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(b_->sync()["state"], "idle");
  // B's loop stands still: only the test's cycles run on B.
  restart_on_manual_clock(b_, "b", id_b_);

  // The server serves no note to B until the fault goes: B's cycles take
  // the attachments catalog and the picture, and fail at the notes.
  server_->fault({{"method", "POST"}, {"path", "/sync/blobs"}, {"status", 500}, {"count", -1}});
  const std::string picture = import_picture();
  ASSERT_EQ(picture.size(), 64u);
  const std::string text = "# Pier\n\n![[att:" + picture + "|the pier]]\n";
  const std::string note = a_->create(text);
  ASSERT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "error");
  ASSERT_TRUE(listed(b_->ok("attachments|catalog_list"), picture)) << "B holds the picture's catalog entry";
  ASSERT_EQ(b_->read(note), "") << "B has not pulled the note";

  EXPECT_EQ(error_kind(b_->call("attachments|attachment_unused_list")), "CorpusIncomplete");
  EXPECT_EQ(error_kind(b_->call("attachments|attachment_clean_unused", {{"ids", {picture}}})), "CorpusIncomplete");

  // Once B holds every note the server lists, the picture is in use.
  server_->clear_faults();
  ASSERT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->read(note), text);
  json unused = b_->call("attachments|attachment_unused_list");
  ASSERT_TRUE(unused.contains("ok")) << unused.dump();
  EXPECT_FALSE(listed(unused["ok"], picture));
  json cleaned = b_->call("attachments|attachment_clean_unused", {{"ids", {picture}}});
  ASSERT_TRUE(cleaned.contains("ok")) << cleaned.dump();
  EXPECT_EQ(cleaned["ok"].value("deleted", -1), 0);
  EXPECT_EQ(cleaned["ok"].value("skipped", -1), 1);

  // A keeps its picture.
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_TRUE(listed(a_->ok("attachments|catalog_list"), picture));
  EXPECT_TRUE(fs::exists(a_->vault(id_a_) / "attachments" / picture));
}

// A note deleted on A stays on B marked deleted, so A's head no longer
// lists what B holds; B still holds every note the server lists, and both
// go on judging attachments.
TEST_F(CleanupCorpusGate, ANoteDeletedElsewhereLeavesTheCorpusComplete) {
  enrol_checkable();
  ASSERT_FALSE(HasFatalFailure());
  const std::string picture = import_picture();
  ASSERT_EQ(picture.size(), 64u);
  const std::string kept = a_->create("# Kept\n\n![[att:" + picture + "]]\n");
  const std::string gone = a_->create("# Gone\n\nthe old tide table\n");
  ASSERT_EQ(a_->sync()["state"], "idle");
  restart_on_manual_clock(b_, "b", id_b_);
  ASSERT_EQ(b_->sync()["state"], "idle");
  ASSERT_EQ(b_->read(gone), "# Gone\n\nthe old tide table\n");
  for (Device* d : {a_.get(), b_.get()})
  {
    json unused = d->call("attachments|attachment_unused_list");
    EXPECT_TRUE(unused.contains("ok")) << unused.dump();
  }

  a_->ok("notes|note_delete", {{"noteId", gone}});
  a_->ok("sync|sync_mark_tombstone", {{"noteIdHex", bare_hex(gone)}});
  ASSERT_EQ(a_->sync()["state"], "idle");
  // Two cycles: the one that takes the deletion, and one that finds
  // nothing new.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(b_->sync()["state"], "idle");
    ASSERT_NE(b_->read(gone).find("deleted: "), std::string::npos);
    json unused = b_->call("attachments|attachment_unused_list");
    EXPECT_TRUE(unused.contains("ok")) << i << ": " << unused.dump();
    json cleaned = b_->call("attachments|attachment_clean_unused", {{"ids", {picture}}});
    ASSERT_TRUE(cleaned.contains("ok")) << i << ": " << cleaned.dump();
    EXPECT_EQ(cleaned["ok"].value("skipped", -1), 1);
  }
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_TRUE(a_->call("attachments|attachment_unused_list").contains("ok"));
  EXPECT_EQ(b_->read(kept), "# Kept\n\n![[att:" + picture + "]]\n");
}

}  // namespace
}  // namespace zuvo::synccycle_test
