// A pull fetches each page while the one before it is written. What the
// server answers to the second page's request takes effect where it would
// if that page were asked for only after the first had landed: a failure
// ends the cycle with the first page written and on record, a rate limit is
// waited out, and a missing batch endpoint leaves the rest to single fetches.
#include <gtest/gtest.h>

#include <map>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

class PageFetchedAhead : public TwoDevices {};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(PageFetchedAhead, TheSecondPagesAnswerActsAfterTheFirstPageLanded) {
  struct Case {
    const char* name;
    json rule;
    bool cycle_ends_idle;
  };
  const std::vector<Case> cases = {
      {"server error", {{"status", 500}, {"error_code", "internal"}}, false},
      {"rate limited once", {{"status", 429}, {"error_code", "rate_limited"}}, true},
      {"no batch endpoint", {{"status", 404}, {"error_code", "not_found"}}, true},
  };
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  constexpr size_t kPage = 256;
  constexpr int kNotes = 300;  // a full page and part of a second
  // Each case starts from B's vault as it was before A made its notes: B is
  // ended first, so its own loop pulls none of them on A's push.
  const fs::path vault = b_->vault(id_b_), fresh = dir_ / "b-vault";
  b_.reset();
  fs::copy(vault, fresh, fs::copy_options::recursive);
  std::map<std::string, std::string> made;
  for (int i = 0; i < kNotes; ++i) {
    const std::string text = "# Ahead note " + std::to_string(i) + "\n\n" + std::string(100 + i, 'a') + "\n";
    made[a_->create(text)] = text;
  }
  EXPECT_EQ(a_->sync()["state"], "idle");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b_.reset();
    fs::remove_all(vault);
    fs::copy(fresh, vault, fs::copy_options::recursive);
    b_ = std::make_unique<Device>(dir_ / "b", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
    b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
    json rule = c.rule;
    rule["method"] = "POST";
    rule["path"] = "/sync/blobs";
    rule["skip"] = 1;
    rule["count"] = 1;
    server_->fault(rule);
    json cycle = b_->call("sync|sync_now");
    server_->clear_faults();
    if (c.cycle_ends_idle) {
      ASSERT_TRUE(cycle.contains("ok")) << cycle.dump();
      EXPECT_EQ(cycle["ok"]["state"], "idle");
      EXPECT_EQ(b_->ids().size(), made.size());
    } else {
      EXPECT_FALSE(cycle.contains("ok") && cycle["ok"].value("state", "") == "idle") << cycle.dump();
      const auto landed = b_->ids();
      EXPECT_EQ(landed.size(), kPage) << "the first page lands before the second page's failure ends the cycle";
      const json state = json::parse(sync_test::read_text(b_->vault(id_b_) / "sync-state.json"));
      for (const auto& id : landed) {
        ASSERT_TRUE(made.count(id)) << id;
        EXPECT_EQ(b_->read(id), made[id]) << id;
        EXPECT_TRUE(state["blobs"].contains(lower(bare_hex(id)))) << "the first page is on record: " << id;
      }
      EXPECT_EQ(b_->sync()["state"], "idle");
    }
    for (const auto& [id, text] : made) EXPECT_EQ(b_->read(id), text) << id;
    EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
  }
}

}  // namespace
}  // namespace zuvo::synccycle_test
