// An edit made from the text a note showed before a pull landed names that
// text, so the pulled lines are not taken out by it: the update is refused,
// and the same edit made on the note's new text keeps both sides on every
// device. The note's document was loaded by an earlier update, so the guard
// must read the file the pull wrote, not the document kept from before.
#include <gtest/gtest.h>

#include "desktop/synccycle/two_devices.h"
#include "protocol/hex.h"

namespace zuvo::synccycle_test {
namespace {

std::string digest_of(const std::string& text) {
  return sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

struct PullCase {
  const char* name;
  bool edited_here;  // A holds an edit of its own the pull merges with
};

class EditBesidePull : public TwoDevices, public ::testing::WithParamInterface<PullCase> {
 protected:
  json guarded_update(Device& d, const std::string& id, const std::string& base, const std::string& text) {
    return d.call("notes|note_update", {{"noteId", id}, {"plaintext", text}, {"expectedBaseHashHex", digest_of(base)}});
  }
};

TEST_P(EditBesidePull, AnEditFromTheTextBeforeThePullIsRefusedAndMadeAgainKeepsThePulledLine) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  // Only the test's cycles run on A: its pull lands where the test puts it.
  restart_on_manual_clock(a_, "a", id_a_);
  const std::string first = "# Shared\n\n<first by a>\n";
  const std::string id = a_->create(first);
  ASSERT_TRUE(guarded_update(*a_, id, first, first + "<second by a>\n").contains("ok"));
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  ASSERT_TRUE(has(b_->read(id), "<second by a>"));

  if (GetParam().edited_here) a_->update(id, a_->read(id) + "<unsynced by a>\n");
  const std::string shown = a_->read(id);  // what A's editor shows
  b_->update(id, "# Shared\n\n<pulled by b>\n" + b_->read(id).substr(std::string("# Shared\n\n").size()));
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  const std::string pulled = a_->read(id);
  ASSERT_TRUE(has(pulled, "<pulled by b>")) << pulled;

  json stale = guarded_update(*a_, id, shown, shown + "<third by a>\n");
  ASSERT_TRUE(stale.contains("error")) << stale.dump();
  EXPECT_EQ(stale["error"].value("kind", ""), "BaseMismatch");
  EXPECT_EQ(a_->read(id), pulled);

  json again = guarded_update(*a_, id, pulled, pulled + "<third by a>\n");
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  for (Device* d : {a_.get(), b_.get()}) {
    const std::string text = d->read(id);
    for (const char* line : {"<first by a>", "<second by a>", "<pulled by b>", "<third by a>"})
      EXPECT_TRUE(has(text, line)) << line << " in " << text;
    if (GetParam().edited_here) {
      EXPECT_TRUE(has(text, "<unsynced by a>")) << text;
    }
  }
  expect_same_notes();
}

INSTANTIATE_TEST_SUITE_P(Pulls, EditBesidePull,
                         ::testing::Values(PullCase{"TakenWhole", false}, PullCase{"MergedWithAnEditMadeHere", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::synccycle_test
