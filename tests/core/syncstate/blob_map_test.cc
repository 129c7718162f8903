// The per-blob records of the sync state: copies share one map until a side
// changes it, without any side seeing another's change, and a file written
// again with a shared map holds the text a fresh encoding gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include "core/plugins/sync/state/sync_state.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"

namespace zuvo::sync {
namespace {

using test_support::run;

BlobMap three() {
  return BlobMap{{"0a", {"n1", {}, 1}}, {"0b", {"n2", {"h1"}, 2}}, {"0c", {"n3", {}, 3}}};
}

TEST(BlobMap, ACopySeesNoChangeOfTheOtherSide) {
  struct Case {
    const char* what;
    std::function<void(BlobMap&)> change;
  };
  const Case cases[] = {
      {"a record set by key", [](BlobMap& m) { m["0a"].version = 9; }},
      {"a record added", [](BlobMap& m) { m.insert_or_assign("0d", BlobSyncState{"n4", {}, 4}); }},
      {"a record erased", [](BlobMap& m) { m.erase("0b"); }},
      {"all cleared", [](BlobMap& m) { m.clear(); }},
      {"a record changed through an iterator", [](BlobMap& m) { m.find("0c")->second.content_nonce_hex = "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BlobMap before = three();
    BlobMap source = before;
    BlobMap copy = source;
    EXPECT_TRUE(copy.shares_with(source));
    c.change(copy);
    EXPECT_FALSE(copy.shares_with(source));
    EXPECT_EQ(source, before);
    EXPECT_NE(copy, before);
    BlobMap again = source;
    c.change(source);
    EXPECT_EQ(again, before);
    EXPECT_EQ(source, copy);
  }
}

// A frozen handle keeps the records it was taken on, whatever the holder
// does next, even when the holder was the map's only one; a holder that has
// changed its map hands out no handle, and a copy of it hands out its own.
TEST(BlobMap, AFrozenHandleKeepsItsRecordsThroughEveryChange) {
  const std::function<void(BlobMap&)> changes[] = {
      [](BlobMap& m) { m["0a"].version = 9; },
      [](BlobMap& m) { m.insert_or_assign("0d", BlobSyncState{"n4", {}, 4}); },
      [](BlobMap& m) { m.erase("0b"); },
      [](BlobMap& m) { m.clear(); },
      [](BlobMap& m) { m.find("0c")->second.content_nonce_hex = "x"; },
  };
  const BlobMap::Map want{{"0a", {"n1", {}, 1}}, {"0b", {"n2", {"h1"}, 2}}, {"0c", {"n3", {}, 3}}};
  for (const auto& change : changes) {
    BlobMap alone = three();
    const std::shared_ptr<const void> handle = alone.frozen();
    ASSERT_TRUE(handle);
    EXPECT_EQ(alone.frozen(), handle);
    change(alone);
    EXPECT_EQ(*static_cast<const BlobMap::Map*>(handle.get()), want);
    EXPECT_FALSE(alone.frozen());
    const BlobMap copy = alone;
    EXPECT_TRUE(copy.frozen());
    EXPECT_NE(copy.frozen(), handle);
  }
}

// A reference handed out by a map stays good for as long as the map does,
// whatever happens to the copies it shared with: as in a map of its own.
TEST(BlobMap, ReferencesOutliveTheSharingTheyWereTakenIn) {
  auto other = std::make_unique<BlobMap>(three());
  BlobMap mine = *other;
  const BlobSyncState& read = std::as_const(mine).at("0b");
  mine["0d"] = BlobSyncState{"n4", {}, 4};  // no longer shared
  other.reset();
  EXPECT_EQ(read.content_nonce_hex, "n2");
  EXPECT_EQ(read.doc_heads_hex, std::vector<std::string>{"h1"});

  // Changed through a reference kept from before a copy: the copy keeps the
  // value it was made with.
  BlobMap held = three();
  BlobSyncState& record = held["0a"];
  BlobMap copy = held;
  record.version = 7;
  EXPECT_EQ(held.at("0a").version, 7u);
  EXPECT_EQ(copy.at("0a").version, 1u);
  BlobMap& moved_to = copy = std::move(held);
  record.version = 8;
  EXPECT_EQ(moved_to.at("0a").version, 8u);
  EXPECT_TRUE(held.empty());
}

class BlobMapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("blobmap-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string file_text() const {
    std::ifstream in(root_ / kSyncStateFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Path root_;
  test_support::FaultyIo io_;
};

// The second and later writes of a map shared with the last write take its
// records' text from that write; the file must read as a fresh encoding.
TEST_F(BlobMapFile, EveryWriteHoldsTheFreshEncodingOfItsRecord) {
  SyncState s;
  s.blobs = three();
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(run(write_sync_state(io_, root_, s)));
    EXPECT_EQ(file_text(), encode_sync_state(s));
    auto loaded = run(load_sync_state(io_, root_));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, s);
  };
  check("first write");
  s.corpus_complete = true;
  s.vv_log = {VvObservation{"head", {{"dev", 12345}}}};
  check("members before and after the records changed, the map shared");
  s.last_success_at_ms = 1;
  s.owner_member_person_id_hex = "person";
  check("members after the records grow");
  s.blobs["0b"].version = 20;
  check("a record changed");
  s.blobs.clear();
  check("no records");
  s.blobs = three();
  check("records again");
  s.cursor = 1'000'000;
  check("the cursor longer");
}

// The cycle's update: a working copy whose map was never touched carries
// none of the baseline's records onto the file, so a command's record
// written meanwhile survives, and one that was touched carries its change.
TEST_F(BlobMapFile, AnUpdateCarriesOnlyTheRecordsTheCycleChanged) {
  SyncState base;
  base.blobs = three();
  ASSERT_TRUE(run(write_sync_state(io_, root_, base)));
  ASSERT_TRUE(run(update_sync_state(io_, root_, [](SyncState& s) {
    s.blobs["0e"] = BlobSyncState{"cmd", {}, 5};
    return true;
  })));
  SyncState working = base;
  working.corpus_complete = true;
  ASSERT_TRUE(run(apply_sync_state_update(io_, root_, base, working)));
  auto now = run(load_sync_state(io_, root_));
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->corpus_complete);
  EXPECT_EQ(now->blobs.size(), 4u);
  EXPECT_EQ(base, working);

  working.blobs.erase("0a");
  working.blobs["0c"].version = 30;
  ASSERT_TRUE(run(apply_sync_state_update(io_, root_, base, working)));
  now = run(load_sync_state(io_, root_));
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->blobs.contains("0a"));
  EXPECT_EQ(now->blobs.at("0c").version, 30u);
  EXPECT_EQ(now->blobs.at("0e").content_nonce_hex, "cmd");
  EXPECT_EQ(file_text(), encode_sync_state(*now));
}

}  // namespace
}  // namespace zuvo::sync
