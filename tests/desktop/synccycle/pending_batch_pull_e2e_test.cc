// A batch committed here whose promotion could not finish (a full disk, say)
// still holds its notes' new text beside the files, under the commit marker.
// A pull of one of those notes finishes the batch first: the pull merges
// with the batch's text instead of writing over the file, and the unlock's
// replay after a restart puts nothing back over what was pulled.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/note_txn.h"
#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

bool has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

class PendingBatchPull : public TwoDevices {
 protected:
  // `own_loop`: A is started again as a person starts it, and the two
  // devices' own loops, with no sync_now, carry the merge both ways.
  void run(bool own_loop);
};

void PendingBatchPull::run(bool own_loop) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  restart_on_manual_clock(a_, "a", id_a_);
  const std::string id = a_->create("# Shared\n\n<first by a>\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");

  // A's batch: its record staged beside the file, the file still the synced one.
  const fs::path notes = a_->vault(id_a_) / "notes";
  const fs::path file = notes / (id + ".zuv");
  const std::string synced = sync_test::read_text(file);
  a_->update(id, a_->read(id) + "<batch by a>\n");
  write_text(fs::path(file.string() + ".tmp"), sync_test::read_text(file));
  write_text(file, synced);
  write_text(notes / std::string(kRenameJournalName), "");

  b_->update(id, b_->read(id) + "<pulled from b>\n");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  // The pull found the batch's text, a change made here: it wrote nothing
  // over it, and the next cycle merges the two.
  EXPECT_TRUE(has(a_->read(id), "<batch by a>")) << a_->read(id);
  EXPECT_FALSE(fs::exists(notes / std::string(kRenameJournalName)));

  // Started again (the unlock replays what is left of the batch), both
  // devices end with both lines.
  auto whole = [&](Device& d) {
    const std::string text = d.read(id);
    return has(text, "<first by a>") && has(text, "<batch by a>") && has(text, "<pulled from b>");
  };
  if (own_loop) {
    a_.reset();
    a_ = std::make_unique<Device>(dir_ / "a");
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    // A loaded machine runs the loops' cycles slowly: up to two minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(whole(*a_) && whole(*b_) && a_->read(id) == b_->read(id)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a_->settled_status()["state"], "idle");
    EXPECT_EQ(b_->settled_status()["state"], "idle");
  } else {
    restart_on_manual_clock(a_, "a", id_a_);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(a_->sync()["state"], "idle");
      EXPECT_EQ(b_->sync()["state"], "idle");
    }
  }
  for (Device* d : {a_.get(), b_.get()}) EXPECT_TRUE(whole(*d)) << d->read(id);
  expect_same_notes();
}

TEST_F(PendingBatchPull, APullOfANoteWhoseBatchIsStillToFinishKeepsTheBatchsTextAndThePulledOne) { run(false); }

TEST_F(PendingBatchPull, TheDevicesOwnLoopsCarryThatMergeOnceTheDeviceIsStartedAgain) { run(true); }

}  // namespace
}  // namespace zuvo::synccycle_test
