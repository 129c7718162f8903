// Notes a cycle writes from the server's side stay written when the cycle
// then fails, or when it runs again after the server moved on during its
// push. Either way the search index and the interface learn of them in that
// cycle, not only at the next unlock.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class WrittenNotes : public TwoDevices {
 protected:
  // B again, its own loop standing still: only the test's cycles run.
  void restart_b() { restart_on_manual_clock(b_, "b", id_b_); }
  bool found(const std::string& word, const std::string& id) {
    return b_->ok("notes|note_search", {{"query", word}}).dump().find(id) != std::string::npos;
  }
  struct Announced {
    std::set<std::string> merged;   // "sync://remote-merged"
    std::set<std::string> changed;  // ids of "sync://changed"
  };
  Announced announced() {
    Announced out;
    for (const auto& e : b_->all_events()) {
      const std::string name = e.value("event", "");
      if (name == "sync://remote-merged" && e["payload"].is_string()) out.merged.insert(e["payload"].get<std::string>());
      if (name == "sync://changed" && e["payload"].is_array())
        for (const auto& id : e["payload"]) out.changed.insert(id.get<std::string>());
    }
    return out;
  }
};

// A word of letters only for each number, that no other note holds.
std::string word_for(int i) {
  std::string w = "qz";
  do {
    w += char('a' + i % 26);
    i /= 26;
  } while (i > 0);
  return w + "wort";
}

TEST_F(WrittenNotes, ThoseOfACycleThatFailedAreSearchedAndAnnounced) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  // B's loop stands still before A pushes: a poke would otherwise have it
  // pull some of A's notes on its own.
  restart_b();
  constexpr int kNotes = 300;  // a full page and part of a second
  std::map<std::string, int> made;
  for (int i = 0; i < kNotes; ++i) made[a_->create("# Written " + std::to_string(i) + "\n\n" + word_for(i) + "\n")] = i;
  EXPECT_EQ(a_->sync()["state"], "idle");
  server_->fault({{"method", "POST"}, {"path", "/sync/blobs"}, {"skip", 1}, {"count", 1}, {"status", 500},
                  {"error_code", "internal"}});
  json cycle = b_->call("sync|sync_now");
  server_->clear_faults();
  EXPECT_FALSE(cycle.contains("ok") && cycle["ok"].value("state", "") == "idle") << cycle.dump();

  const std::set<std::string> landed = b_->ids();
  ASSERT_FALSE(landed.empty());
  ASSERT_LT(landed.size(), made.size()) << "the second page's failure ends the cycle";
  const Announced told = announced();
  EXPECT_EQ(told.merged, landed);
  EXPECT_EQ(told.changed, landed);
  int looked = 0;
  for (const auto& id : landed) {
    if (looked++ == 4) break;
    EXPECT_TRUE(found(word_for(made.at(id)), id)) << id;
  }
  std::string waiting;
  for (const auto& [id, i] : made)
    if (!landed.count(id)) waiting = id;
  ASSERT_FALSE(waiting.empty());
  EXPECT_FALSE(found(word_for(made.at(waiting)), waiting));

  // The next cycle brings the rest.
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(b_->ids().size(), made.size());
  EXPECT_TRUE(found(word_for(made.at(waiting)), waiting));
}

TEST_F(WrittenNotes, ThoseOfARunThatWasRunAgainAreSearchedAndAnnounced) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  restart_b();
  const std::string from_a = a_->create("# From A\n\n" + word_for(7) + "\n");
  EXPECT_EQ(a_->sync()["state"], "idle");
  // B has something of its own to push: its first run pulls A's note, its
  // push is refused as stale, and the second run finds the note in place.
  const std::string own = b_->create("# From B\n");
  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"status", 409}, {"error_code", "head_stale"},
                  {"count", 1}});
  server_->clear_log();
  EXPECT_EQ(b_->sync()["state"], "idle");
  int pushes = 0;
  for (const auto& p : server_->logged_paths()) pushes += p == "/sync/push";
  EXPECT_EQ(pushes, 2) << "the cycle ran twice";
  EXPECT_EQ(b_->read(from_a), "# From A\n\n" + word_for(7) + "\n");
  EXPECT_TRUE(found(word_for(7), from_a));
  const Announced told = announced();
  EXPECT_EQ(told.merged, std::set<std::string>{from_a});
  EXPECT_EQ(told.changed, std::set<std::string>{from_a});
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(own), "# From B\n");
}

}  // namespace
}  // namespace zuvo::synccycle_test
