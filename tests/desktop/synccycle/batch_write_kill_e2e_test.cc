// One person's two devices, A and B, hold a vault of 2,000 notes. B adds a
// line to 200 of them and syncs. A, which has not pulled those lines, writes
// a line into every note in one transactional batch (as a folder's rename
// or a link update does) and is killed while the batch promotes its staged
// records. A then starts again as a person starts it: on its own clock, its
// loop pulling B's lines as soon as the vault opens, while the unlock
// finishes the batch; in one case the person also edits, as soon as the
// vault answers, notes whose records were still staged. Every line, B's,
// the batch's and the person's, ends on both devices.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/scratch_root.h"
#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

size_t note_count() {
#if defined(__SANITIZE_ADDRESS__)
  // Every step runs several times slower under the sanitizers, the unlock's
  // promotion of the staged records too.
  return 600;
#else
  return 2000;
#endif
}

const std::string kFromB = "a line written on the second device\n";
const std::string kFromBatch = "a line the batch wrote into every note\n";
const std::string kTyped = "a line typed as soon as the vault opened\n";


class BatchWriteKilled : public TwoDevices {
 protected:
  fs::path notes_of_a() const { return dir_ / "a" / "data" / "quvant.desktop" / "vaults" / id_a_ / "notes"; }
  // The notes whose batch record is still staged beside them.
  std::set<std::string> staged() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(notes_of_a(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() == 36 + 8 && name.ends_with(".zuv.tmp")) out.insert(name.substr(0, 36));
    }
    return out;
  }

  // Both devices hold every note; B has added its line to every tenth and
  // pushed it while A was closed; every folder is saved.
  void prepare() {
    enrol_both();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < note_count(); ++i) {
      const std::string text = "# Note " + std::to_string(i) + "\n\nthe first line of note " + std::to_string(i) + "\n";
      const std::string id = a_->create(text);
      ASSERT_FALSE(id.empty());
      ids_.push_back(id);
      first_[id] = text;
    }
    ASSERT_EQ(a_->sync()["state"], "idle");
    ASSERT_EQ(b_->sync()["state"], "idle");
    ASSERT_EQ(b_->read(ids_.back()), first_[ids_.back()]);
    a_.reset();
    for (size_t i = 0; i < ids_.size(); i += 10) {
      b_->update(ids_[i], first_[ids_[i]] + kFromB);
      from_b_.insert(ids_[i]);
    }
    ASSERT_EQ(b_->sync()["state"], "idle");
    b_.reset();
    server_.reset();
    for (const char* part : {"a", "b", "server-data"}) test_scratch::copy_tree(dir_ / part, dir_ / "saved" / part);
  }
  void restore() {
    a_.reset();
    b_.reset();
    server_.reset();
    for (const char* part : {"a", "b", "server-data"}) {
      test_scratch::remove_root(dir_ / part);
      test_scratch::copy_tree(dir_ / "saved" / part, dir_ / part);
    }
    start_server();
  }

  // A, on a clock standing still so that it pulls nothing, writes the batch
  // and is killed as soon as the batch's journal is there; answers the
  // notes whose records were still staged.
  std::set<std::string> cut_batch() {
    a_ = std::make_unique<Device>(dir_ / "a", std::vector<std::string>{"ZUVO_TEST_CLOCK=manual"});
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    a_->ok("vault-unlock|unlock", {{"vaultId", id_a_}, {"password", kPassword}});
    EXPECT_EQ(a_->read(*from_b_.begin()), first_[*from_b_.begin()]) << "A pulled B's line before its batch";
    json notes = json::array();
    for (const auto& id : ids_) notes.push_back({{"noteId", id}, {"plaintext", first_[id] + kFromBatch}});
    a_->post("notes|note_write_batch_transactional", {{"notes", notes}});
    const fs::path journal = notes_of_a() / ".rename-journal";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    bool answered = false;
    while (!fs::exists(journal) && std::chrono::steady_clock::now() < deadline)
      if (a_->answer_waiting(1)) {
        answered = true;
        break;
      }
    EXPECT_FALSE(answered) << "the batch answered before its journal was seen: " << a_->receive().dump();
    EXPECT_TRUE(a_->kill9());
    a_.reset();
    EXPECT_TRUE(fs::exists(journal)) << "the batch was not cut in its promotion";
    return staged();
  }

  // A started again on its own clock and unlocked, as a window does, on a
  // thread of its own; meanwhile, for each of `typed` in turn, the person
  // reads the note as soon as the vault lets them and adds a line to what
  // they read. Answers the notes whose edit answered ok.
  std::set<std::string> start_a_and_type(const std::vector<std::string>& typed) {
    a_ = std::make_unique<Device>(dir_ / "a");
    a_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    a_->post_line(json{{"cmd", "plugin:vault-unlock|unlock"},
                       {"args", {{"vaultId", id_a_}, {"password", kPassword}}},
                       {"window", "main"},
                       {"async", "unlock"}});
    json unlocked;
    // A command's answer; the unlock's, should it come first, is kept.
    auto answer = [&](json line) {
      while (line.is_object() && line.contains("async")) {
        unlocked = line;
        line = a_->receive();
      }
      return line;
    };
    std::set<std::string> edited;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (const std::string& id : typed) {
      while (std::chrono::steady_clock::now() < deadline) {
        const json read = answer(a_->call("notes|note_read", {{"noteId", id}}));
        if (!read.contains("ok") || !read["ok"].is_string()) {
          // Not open yet: the person tries again.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        const json update = answer(a_->call("notes|note_update", {{"noteId", id},
                                                                   {"plaintext", read["ok"].get<std::string>() + kTyped},
                                                                   {"expectedBaseHashHex", nullptr}}));
        if (update.contains("ok")) {
          edited.insert(id);
          break;
        }
      }
    }
    EXPECT_EQ(edited.size(), typed.size()) << "the person's edits were refused until the time was up";
    if (unlocked.is_null()) unlocked = a_->receive();
    EXPECT_EQ(unlocked, json({{"async", "unlock"}, {"ok", nullptr}})) << unlocked.dump();
    return edited;
  }

  // After both devices synced until quiet: each note reads the same on both
  // and holds its first line, the batch's line, B's line and the person's
  // where they were written.
  void expect_every_line(const std::set<std::string>& typed) {
    b_ = std::make_unique<Device>(dir_ / "b");
    b_->ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
    b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(a_->sync()["state"], "idle") << round;
      EXPECT_EQ(b_->sync()["state"], "idle") << round;
    }
    a_->settled_status();
    b_->settled_status();
    size_t lost_b = 0, lost_batch = 0, lost_typed = 0, unlike = 0;
    for (const auto& id : ids_) {
      const std::string on_a = a_->read(id), on_b = b_->read(id);
      auto holds = [&](const std::string& line) {
        return on_a.find(line) != std::string::npos && on_b.find(line) != std::string::npos;
      };
      const bool whole = holds(first_[id].substr(first_[id].find("\n\n") + 2)) && holds(kFromBatch) &&
                         (!from_b_.count(id) || holds(kFromB)) && (!typed.count(id) || holds(kTyped));
      lost_b += from_b_.count(id) && !holds(kFromB);
      lost_batch += !holds(kFromBatch);
      lost_typed += typed.count(id) && !holds(kTyped);
      unlike += on_a != on_b;
      if (!whole && lost_b + lost_batch + lost_typed + unlike <= 5) {
        ADD_FAILURE() << id << (from_b_.count(id) ? " (B's line)" : "") << (typed.count(id) ? " (typed)" : "")
                      << "\non A: " << on_a << "\non B: " << on_b;
      }
    }
    EXPECT_EQ(lost_b, 0u) << "of " << from_b_.size() << " lines written on B";
    EXPECT_EQ(lost_batch, 0u) << "of " << ids_.size() << " lines the batch wrote";
    EXPECT_EQ(lost_typed, 0u) << "of " << typed.size() << " lines the person typed";
    EXPECT_EQ(unlike, 0u) << "notes that read otherwise on A and B";
    EXPECT_TRUE(staged().empty());
    EXPECT_FALSE(fs::exists(notes_of_a() / ".rename-journal"));
  }

  std::vector<std::string> ids_;
  std::map<std::string, std::string> first_;
  std::set<std::string> from_b_;
};

TEST_F(BatchWriteKilled, EveryLineEndsOnBothDevicesOnceTheCutDeviceStartsAgainOnItsOwnClock) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  struct Case {
    const char* name;
    bool person_types;
  };
  for (const Case c : {Case{"its loop pulling B's lines", false}, Case{"the person editing staged notes", true}}) {
    SCOPED_TRACE(c.name);
    restore();
    ASSERT_FALSE(HasFatalFailure());
    const std::set<std::string> staged_at_cut = cut_batch();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(staged_at_cut.size(), ids_.size() / 4) << "the batch's promotion had gone too far";
    SCOPED_TRACE(std::to_string(staged_at_cut.size()) + " records staged at the cut");
    // A dozen notes still staged, spread over the vault. Each is one B left
    // alone: the person writes back what they read, and a line of B's
    // pulled in between would be theirs to keep or drop.
    std::vector<std::string> typed;
    if (c.person_types) {
      std::vector<std::string> candidates;
      for (const auto& id : staged_at_cut)
        if (!from_b_.count(id)) candidates.push_back(id);
      for (size_t i = 0; i < 12; ++i) typed.push_back(candidates[i * candidates.size() / 12]);
    }
    const std::set<std::string> edited = start_a_and_type(typed);
    expect_every_line(edited);
    a_.reset();
    b_.reset();
  }
}

}  // namespace
}  // namespace zuvo::synccycle_test
