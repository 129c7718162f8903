// The cycle body against zuvo_test_server when the server no longer knows
// the cycle's cursor: the pull starts again once from 0 to reconcile, and a
// second refusal in the same cycle ends it with that refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/syncplanes/plane_cycle.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;

class CursorReset : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(acc_.open("cursor-reset"));
    root_ = acc_.dir / "a";
    fs::create_directories(root_ / "notes");
    std::ofstream(root_ / "vault.meta", std::ios::binary)
        .write(reinterpret_cast<const char*>(acc_.written.meta.data()),
               static_cast<std::streamsize>(acc_.written.meta.size()));
    keys_.items_key = acc_.written.items_key.copy();
    keys_.items_key_id = acc_.written.items_key_id.bytes;
    tier_ = KeyTier{KeyTier::Kind::Owner, acc_.written.root_key.copy()};
  }
  Result<BodyOutcome, SyncError> cycle() { return plane_test::run_cycle(acc_, root_, keys_, tier_, state_, {}); }
  // The pulls the server answered, with their queries.
  std::vector<std::string> pulls() {
    std::vector<std::string> out;
    for (const auto& r : acc_.server->requests())
      if (r.value("method", "") == "GET" && r.value("path", "") == "/sync/pull") out.push_back(r.value("target", ""));
    return out;
  }

  plane_test::ServedAccount acc_;
  fs::path root_;
  notes::NoteKeys keys_;
  KeyTier tier_;
  SyncState state_;
};

TEST_F(CursorReset, OneExpiredCursorIsPulledAgainFromTheStartAndASecondEndsTheCycle) {
  // A first cycle publishes the empty vault, so the server holds a head.
  ASSERT_TRUE(cycle());
  struct Case {
    const char* what;
    int refusals;
  };
  for (const Case c : {Case{"one refusal", 1}, Case{"two refusals", 2}}) {
    acc_.server->control(HttpMethod::Post, "/faults", {{"method", "GET"}, {"path", "/sync/pull"}, {"status", 410},
                                                   {"error_code", "cursor_expired"}, {"count", c.refusals}});
    state_.cursor = 9;
    const size_t before = pulls().size();
    auto r = cycle();
    if (c.refusals == 1) {
      ASSERT_TRUE(r) << c.what << ": " << sync_error_name(r.error());
      EXPECT_TRUE(r->reconcile) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), SyncError::pull(FetchError::CursorExpired)) << c.what;
    }
    // The server logs a request once it has answered it.
    for (int i = 0; i < 500 && pulls().size() < before + 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto asked = pulls();
    ASSERT_EQ(asked.size(), before + 2) << c.what;
    EXPECT_NE(asked[before].find("cursor=9"), std::string::npos) << c.what << ": " << asked[before];
    EXPECT_NE(asked[before + 1].find("cursor=0"), std::string::npos) << c.what << ": " << asked[before + 1];
    EXPECT_NE(asked[before + 1].find("reconcile=1"), std::string::npos) << c.what << ": " << asked[before + 1];
    acc_.server->control(HttpMethod::Delete, "/faults");
  }
}

}  // namespace
}  // namespace zuvo::sync
