// The owner's device A1 killed (SIGKILL) while sync_start_b2b_migration
// runs, then started again as a person starts it: on its own clock, its
// loop cycling once the vault opens, a note written at once. Before the
// move, A2 (the owner's other device) pushed edits A1 has not pulled, and
// A1 holds saved edits it has not sent.
//
// The cut lands at each named point of the move (a store moved into place,
// the journal written, the new vault.meta written, the re-base recorded,
// the journal removed), at moments read off A1's folder (staging files
// there, the journal there) and after random delays within the time the
// uncut move took. A move cut before its journal was never made: A1 starts
// it again. Afterwards A1 and A2 (which takes the move at its next password
// unlock) sync idle and hold every line, and A1 has no journal or staging
// file left.
//
// The cuts of the journal window are also made in a vault of 2,000 notes.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "desktop/scratch_root.h"
#include "desktop/sharemigrate/owner_devices.h"
#include "protocol/vault_meta_generation.h"

namespace zuvo::sharemigrate_test {
namespace {

// Before the cut no loop runs: A1's clock stands still.
const std::vector<std::string> kStill = {"ZUVO_TEST_PERSON_KDF=cheap", "ZUVO_TEST_CLOCK=manual"};

// ZUVO_MOVE_CUT_NOTES, when set, asks for another count of notes.
size_t note_count(size_t usual, size_t sanitized) {
  if (const char* n = std::getenv("ZUVO_MOVE_CUT_NOTES")) return std::max<size_t>(20, std::strtoul(n, nullptr, 10));
#if defined(__SANITIZE_ADDRESS__)
  // Every step runs several times slower under the sanitizers.
  (void)usual;
  return sanitized;
#else
  (void)sanitized;
  return usual;
#endif
}

bool staged_in(const fs::path& vault) {
  std::error_code ec;
  for (fs::directory_iterator it(vault, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".b2btmp")) return true;
  return false;
}
std::vector<std::string> leftovers(const fs::path& vault) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(vault)) {
    const std::string name = e.path().filename().string();
    if (name == ".b2b-migration-journal" || name.ends_with(".b2btmp")) out.push_back(name);
  }
  return out;
}
VaultMetaGeneration generation_of(const fs::path& vault) {
  return read_vault_meta_generation(file_bytes(vault / "vault.meta")).value_or(VaultMetaGeneration::Zuv1);
}

// Where a cut lands: a named point of the move (the program stops itself
// there), a state of A1's folder, or a share of the uncut move's time.
struct Moment {
  std::string name;
  std::string point;  // "<point>" or "<point>:<hit>"
  std::function<bool(const fs::path& vault)> reached;
  double fraction = -1;
};

class MoveUnderKill : public OwnerDevices {
 protected:
  // `count` notes written on A1 and synced to A2; A2 then edits every tenth
  // and pushes, A1 edits others without sending them, and the person is set
  // up on both. Every folder is saved.
  void prepare(size_t count) {
    enrol_a(kStill);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < count; ++i) {
      const std::string text = "# Ledger " + std::to_string(i) + "\n\nentry " + std::to_string(i) + " from A1\n";
      const std::string id = a_->create(text);
      ASSERT_FALSE(id.empty());
      seeded_.push_back(id);
      want_[id] = text;
    }
    a_->ok("prefs|set_date_format", {{"value", "dd.MM.yyyy"}});
    EXPECT_EQ(a_->sync()["state"], "idle");
    join_b_cheap(kStill);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(b_->sync()["state"], "idle");
    ASSERT_EQ(b_->read(seeded_.back()), want_[seeded_.back()]);
    person_on_a();
    person_on_b();
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < count; i += 10) {
      want_[seeded_[i]] += "a line A2 wrote before the move\n";
      b_->update(seeded_[i], want_[seeded_[i]]);
    }
    EXPECT_EQ(b_->sync()["state"], "idle");
    for (size_t i = 5; i < count; i += 10) {
      want_[seeded_[i]] += "a line A1 saved and had not sent\n";
      a_->update(seeded_[i], want_[seeded_[i]]);
    }
    a_.reset();
    b_.reset();
    server_.reset();
    for (const char* part : {"a", "b", "server-data"}) test_scratch::copy_tree(dir_ / part, dir_ / "saved" / part);
  }
  void restore() {
    a_.reset();
    b_.reset();
    server_.reset();
    for (const char* part : {"a", "b", "server-data"}) {
      std::error_code ec;
      fs::remove_all(dir_ / part, ec);
      ASSERT_FALSE(ec) << part << ": " << ec.message();
      test_scratch::copy_tree(dir_ / "saved" / part, dir_ / part);
    }
    start_server();
  }

  // One move on A1, cut at `m` (uncut: answered); answers how long it ran.
  std::chrono::milliseconds cut(const Moment& m, bool uncut = false) {
    std::vector<std::string> env = kStill;
    if (!m.point.empty()) env.push_back("ZUVO_TEST_REMOVAL_STOP=kill:" + m.point);
    Device& a1 = start(a_, "a", id_a_, env);
    const json args = {{"ownerDisplayName", "Olive"}};
    const auto began = std::chrono::steady_clock::now();
    if (uncut || !m.point.empty()) {
      json answer = a1.call("sync|sync_start_b2b_migration", args);
      if (uncut) EXPECT_EQ(answer.value("ok", json()).value("group_key_epoch", 0), 1) << answer.dump();
      else EXPECT_FALSE(answer.contains("ok")) << "the move ran to its end: " << answer.dump();
    } else {
      a1.post("sync|sync_start_b2b_migration", args);
      const auto deadline = began + std::chrono::seconds(120);
      const auto due = began + std::chrono::milliseconds(static_cast<int64_t>(
                                   std::max(0.0, m.fraction) * static_cast<double>(uncut_.count())));
      bool answered = false;
      // Polled: the cut is meant to land wherever the move stands then.
      while (std::chrono::steady_clock::now() < deadline) {
        if (m.reached && m.reached(a_vault())) break;
        if (m.fraction >= 0 && std::chrono::steady_clock::now() >= due) break;
        if (a1.answer_waiting(1)) {
          answered = true;
          break;
        }
      }
      // The folder's states last only moments: one the poll did not see
      // leaves an uncut move, which must end whole as well.
      if (m.reached && answered) std::cerr << m.name << ": the move ended before the cut\n";
      EXPECT_TRUE(a1.kill9());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    a_.reset();
    return took;
  }

  static void expect_synced(Device& d, const std::string& who) {
    const json answer = d.call("sync|sync_now");
    const bool idle = answer.contains("ok") && answer["ok"].is_object() && answer["ok"].value("state", "") == "idle";
    EXPECT_TRUE(idle) << who << ": " << answer.dump();
  }
  // How many notes of `want` read otherwise on `d` (the first few are
  // reported).
  size_t unread(Device& d, const std::map<std::string, std::string>& want, const char* who) {
    size_t n = 0;
    for (const auto& [id, text] : want) {
      const std::string got = d.read(id);
      if (got != text && ++n <= 5) ADD_FAILURE() << who << ": " << id << " reads \"" << got << "\"";
    }
    return n;
  }

  // After the cut: A1 started on its own clock (a move never made is made
  // now), a note written at once; A1 syncs alone, then A2 takes the move;
  // both sync idle and hold every line.
  void expect_whole_after_restart() {
    std::map<std::string, std::string> want = want_;
    Device& a1 = start(a_, "a", id_a_, kCheap);
    EXPECT_TRUE(leftovers(a_vault()).empty());
    if (generation_of(a_vault()) == VaultMetaGeneration::Zuv5) {
      json again = a1.call("sync|sync_start_b2b_migration", {{"ownerDisplayName", "Olive"}});
      EXPECT_EQ(again.value("ok", json()).value("group_key_epoch", 0), 1) << again.dump();
    }
    const std::string text = "# At the start\n\nwritten as soon as the vault opened again\n";
    json made = a1.call("notes|note_create", {{"plaintext", text}});
    ASSERT_TRUE(made.contains("ok") && made["ok"].is_string()) << made.dump();
    want[made["ok"]] = text;
    for (int round = 0; round < 2; ++round) expect_synced(a1, "A1 alone, round " + std::to_string(round));

    Device& a2 = start(b_, "b", id_b_, kStill);
    ASSERT_TRUE(b_takes_the_move());
    for (int round = 0; round < 3; ++round) {
      expect_synced(a2, "A2, round " + std::to_string(round));
      expect_synced(a1, "A1, round " + std::to_string(round));
    }
    EXPECT_EQ(generation_of(a_vault()), VaultMetaGeneration::Zuv6);
    EXPECT_EQ(generation_of(b_vault()), VaultMetaGeneration::Zuv6);
    EXPECT_TRUE(leftovers(a_vault()).empty());
    EXPECT_EQ(sync_state()["rekey_rebase_pending"], false) << "the re-based head landed";
    EXPECT_EQ(unread(a1, want, "A1"), 0u);
    EXPECT_EQ(unread(a2, want, "A2"), 0u);

    // Both write on: a line from each reaches the other.
    const std::string from_a2 = a2.create("# From A2\n\nafter the cut move\n");
    expect_synced(a2, "A2 after its write");
    const std::string from_a1 = a1.create("# From A1\n\nafter the cut move\n");
    expect_synced(a1, "A1 after its write");
    expect_synced(a2, "A2 last");
    EXPECT_EQ(a1.read(from_a2), "# From A2\n\nafter the cut move\n");
    EXPECT_EQ(a2.read(from_a1), "# From A1\n\nafter the cut move\n");
  }

  void run_cuts(const std::vector<Moment>& moments) {
    for (const Moment& m : moments) {
      SCOPED_TRACE(m.name);
      restore();
      ASSERT_FALSE(HasFatalFailure());
      cut(m);
      expect_whole_after_restart();
      if (HasFatalFailure()) return;
    }
  }

  std::vector<std::string> seeded_;
  std::map<std::string, std::string> want_;
  std::chrono::milliseconds uncut_{0};
};

// A stop before the journal leaves the single-owner vault; from the journal
// on, the move is the shared vault's, and A1 must re-base onto A2's head.
TEST_F(MoveUnderKill, TheOwnerKilledAnywhereInTheMoveEndsWholeOnceStartedAgain) {
  prepare(note_count(300, 100));
  ASSERT_FALSE(HasFatalFailure());
  {
    SCOPED_TRACE("uncut");
    restore();
    ASSERT_FALSE(HasFatalFailure());
    uncut_ = cut(Moment{"uncut", "", nullptr}, true);
    RecordProperty("uncut_move_ms", std::to_string(uncut_.count()));
    expect_whole_after_restart();
  }
  std::vector<Moment> moments = {
      {"once the staging files are there", "", staged_in},
      {"at the journal", "b2b_journal", nullptr},
      {"with one store moved into place", "b2b_promotion:2", nullptr},
      {"once the journal is there", "",
       [](const fs::path& v) { return fs::exists(v / ".b2b-migration-journal"); }},
      {"once vault.meta is written", "b2b_meta", nullptr},
      {"once the re-base is recorded", "b2b_meta_recorded", nullptr},
      {"once the journal is removed", "b2b_journal_removed", nullptr},
  };
  const char* seed_text = std::getenv("ZUVO_MOVE_CUT_SEED");
  const uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> within(0.05, 1.0);
  for (int i = 0; i < 3; ++i) {
    const double f = within(rng);
    moments.push_back(Moment{"after " + std::to_string(static_cast<int>(f * 100)) + "% of the uncut time (seed " +
                                 std::to_string(seed) + ")",
                             "", nullptr, f});
  }
  run_cuts(moments);
}

TEST_F(MoveUnderKill, TheOwnerKilledInTheJournalWindowOfALargeVaultEndsWholeOnceStartedAgain) {
  prepare(note_count(2000, 500));
  ASSERT_FALSE(HasFatalFailure());
  run_cuts({
      {"at the journal", "b2b_journal", nullptr},
      {"once the journal is there", "",
       [](const fs::path& v) { return fs::exists(v / ".b2b-migration-journal"); }},
      {"once vault.meta is written", "b2b_meta", nullptr},
  });
}

}  // namespace
}  // namespace zuvo::sharemigrate_test
