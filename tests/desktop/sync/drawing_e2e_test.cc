// A drawing note edited on one device and pulled by the other is searched
// there by the text it draws, as a local write would index it, not by its
// raw scene.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

using SyncEndsDrawing = TwoDevices;

std::string drawing(const std::string& words) {
  return "---\nkind: drawing\n---\n# Sketch\n\n```excalidraw\n"
         "{\"elements\":[{\"type\":\"text\",\"text\":\"" + words + "\"},"
         "{\"type\":\"rectangle\",\"strokeColor\":\"#1e1e1e\"}]}\n```\n";
}

TEST_F(SyncEndsDrawing, APulledDrawingIsSearchedByTheTextItDraws) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create(drawing("lighthouse beacon"));
  a_->sync();
  b_->sync();
  a_->update(note, drawing("ferry ramp"));
  a_->sync();
  b_->sync();
  ASSERT_EQ(b_->read(note), drawing("ferry ramp"));
  const json found = b_->ok("notes|note_search", {{"query", "ferry"}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["note_id"], note);
  for (const char* raw : {"elements", "strokeColor", "rectangle", "lighthouse"})
    EXPECT_EQ(b_->ok("notes|note_search", {{"query", raw}}), json::array()) << raw;
}

}  // namespace
}  // namespace zuvo::synccycle_test
