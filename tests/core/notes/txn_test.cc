// Tests of the multi-note transaction commit and its recovery.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/note_txn.h"
#include "core/plugins/notes/ids.h"
#include "format/vault_io.h"
#include "tests/core/notes/notes_fixture.h"

// Checks that a batch of notes is written as a whole or not at all, through failed writes and
// through kill -9. A batch stages its notes under .zuv.tmp names; the marker file
// kRenameJournalName then decides what recover_rename_journal does with them, promoting when it is
// there and discarding when it is not. Two tests set up such states by hand or by injected write
// failures and replay them. The crash test runs this same binary again as a writer, passes it the
// vault and note ids through the environment, kills it, replays, and compares the notes'
// generations.
extern char** environ;

namespace zuvo::notes::test {
namespace {

std::string read_text(NotesVault& v, const std::string& id) {
  auto r = v.call("note_read", {{"noteId", id}});
  return r && r->is_string() ? r->get<std::string>() : "<" + (r ? r->dump() : r.error().dump()) + ">";
}

void write_raw(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(NotesTxn, StagedNamesNeverLookLikeAtomicTemporaries) {
  const Path final_path = Path("/v/notes") / (note_id_text(new_note_id()) + ".zuv");
  const std::string staged = staged_note_path(final_path).filename().string();
  EXPECT_EQ(staged, final_path.filename().string() + ".tmp");
  // A staged name that counted as an atomic temporary would make a committed record look like the
  // debris of an interrupted write.
  EXPECT_FALSE(is_atomic_tmp_name(staged));
  EXPECT_FALSE(is_atomic_tmp_name(final_path.filename().string()));
  EXPECT_TRUE(is_atomic_tmp_name(final_path.filename().string() + ".tmp.0123456789abcdef"));
  EXPECT_TRUE(is_atomic_tmp_name(staged + ".tmp.0123456789abcdef"));
}

// Under the marker, recovery promotes only complete staged records, and
// removes the atomic-write temporaries a crash left, never promoting one.
TEST(NotesTxn, RecoveryPromotesOnlyCompleteStagedRecords) {
  NotesVault v(false);
  const std::string a = v.call("note_create", {{"plaintext", "a0"}})->get<std::string>();
  const std::string b = v.call("note_create", {{"plaintext", "b0"}})->get<std::string>();
  const std::string c = v.call("note_create", {{"plaintext", "c0"}})->get<std::string>();
  ASSERT_TRUE(v.call("note_write_batch_transactional", {{"notes", {{{"noteId", a}, {"plaintext", "a1"}}}}}));
  // Keeps the record as it was at a1, before the update below moves the live file on to a2.
  // Reading a1 after the replay can then only come from the staged copy.
  const Bytes good = v.file(a);
  ASSERT_TRUE(v.call("note_update", {{"noteId", a}, {"plaintext", "a2"}}));
  const std::string good_bytes(good.begin(), good.end());

  write_raw(v.notes() / (a + ".zuv.tmp"), good_bytes);                                   // complete: promoted
  write_raw(v.notes() / (b + ".zuv.tmp"), good_bytes.substr(0, good_bytes.size() - 3));  // truncated: dropped
  write_raw(v.notes() / (c + ".zuv.tmp.0123456789abcdef"), good_bytes);                  // temporary: removed
  // The marker is empty: its presence is enough, and the replay finds the staged files by name.
  write_raw(v.notes() / std::string(kRenameJournalName), "");
  ASSERT_TRUE(run(recover_rename_journal(v.io, v.notes())));

  EXPECT_EQ(read_text(v, a), "a1");
  EXPECT_EQ(read_text(v, b), "b0");
  EXPECT_EQ(read_text(v, c), "c0");
  const std::vector<std::string> want = {a + ".zuv", b + ".zuv", c + ".zuv"};
  std::vector<std::string> sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(v.files(), sorted_want);

  // Without the marker, staged files of an uncommitted batch are discarded.
  write_raw(v.notes() / (b + ".zuv.tmp"), good_bytes);
  // Nothing here deletes the marker, so this step relies on the first replay having consumed it.
  // The staged bytes are complete this time, so truncation cannot be why they are dropped.
  ASSERT_TRUE(run(recover_rename_journal(v.io, v.notes())));
  EXPECT_EQ(read_text(v, b), "b0");
  EXPECT_FALSE(fs::exists(v.notes() / (b + ".zuv.tmp")));
}

// A batch whose promotion failed keeps its new text until it is finished,
// and a later write of one of its notes is not undone by that finish: an
// update or a removal supersedes the batch's text, a field edit is made on
// it. Each row: what happens to note A (its promotion failed) and B
// (promoted) after the failure, before the vault's next unlock.
TEST(NotesTxn, CommittedBatchSurvivesLaterWritesUntilUnlock) {
  // Both texts hold status: open, so the field edit's expected value matches either one; the body,
  // a0 or a1, shows which text was edited.
  const std::string a0 = "---\nstatus: open\n---\na0", a1 = "---\nstatus: open\n---\na1";
  struct Case {
    const char* name;
    std::function<void(NotesVault&, const std::string& a, const std::string& c)> after;
    std::string want_a;  // empty: A's file is gone
  };
  const std::vector<Case> cases = {
      {"nothing", [](NotesVault&, const std::string&, const std::string&) {}, a1},
      {"a later batch of another note",
       [](NotesVault& v, const std::string&, const std::string& c) {
         ASSERT_TRUE(v.call("note_write_batch_transactional", {{"notes", {{{"noteId", c}, {"plaintext", "c1"}}}}}));
       },
       a1},
      {"a later batch failing while it stages",
       [](NotesVault& v, const std::string&, const std::string& c) {
         v.io.fail_write = test_support::fail_file_names({c + ".zuv.tmp"}, IoFailureKind::NoSpace);
         auto r = v.call("note_write_batch_transactional", {{"notes", {{{"noteId", c}, {"plaintext", "c1"}}}}});
         // Cleared before the check, because a failing ASSERT inside a lambda returns from the
         // lambda alone and the caller would go on to the replay with the failure still injected.
         v.io.fail_write = nullptr;
         ASSERT_FALSE(r);
       },
       a1},
      {"an update of the note",
       [](NotesVault& v, const std::string& a, const std::string&) {
         ASSERT_TRUE(v.call("note_update", {{"noteId", a}, {"plaintext", "a2"}}));
       },
       "a2"},
      {"a field edit of the note",
       [](NotesVault& v, const std::string& a, const std::string&) {
         auto r = v.call("note_set_field", {{"noteId", a}, {"viewId", "board"}, {"field", "status"}, {"expectedValue", "open"}, {"newValue", "done"}});
         ASSERT_TRUE(r) << r.error().dump();
       },
       "---\nstatus: done\n---\na1"},
      {"a removal of the note",
       [](NotesVault& v, const std::string& a, const std::string&) {
         ASSERT_TRUE(v.call("note_delete", {{"noteId", a}}));
       },
       ""},
  };
  // The field edit names view board and field status, so the prefs must hold that view with that
  // field writable.
  Prefs prefs;
  SavedView view;
  view.id = "board";
  view.write_fields = {"status"};
  prefs.saved_views.views = {view};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotesVault v(false);
    v.ctx.read_prefs = [&prefs](const Path&) { return std::optional<Prefs>(prefs); };
    const std::string a = v.call("note_create", {{"plaintext", a0}})->get<std::string>();
    const std::string b = v.call("note_create", {{"plaintext", "b0"}})->get<std::string>();
    const std::string other = v.call("note_create", {{"plaintext", "c0"}})->get<std::string>();
    // Names A's final file, not its .zuv.tmp, so staging succeeds and the write fails only at
    // promotion, when the batch is already committed.
    v.io.fail_write = test_support::fail_file_names({a + ".zuv"}, IoFailureKind::NoSpace);
    auto r = v.call("note_write_batch_transactional",
                    {{"notes", {{{"noteId", a}, {"plaintext", a1}}, {{"noteId", b}, {"plaintext", "b1"}}}}});
    v.io.fail_write = nullptr;
    ASSERT_FALSE(r);
    // An error here does not mean rolled back: the batch stands and A's text waits to be
    // published, while B already reads b1.
    EXPECT_EQ(r.error(), nlohmann::ordered_json::parse(R"({"kind":"CommittedPendingPublish","detail":{"io_error_kind":"NoSpace"}})"));
    EXPECT_EQ(read_text(v, b), "b1");
    c.after(v, a, other);
    // The next unlock's replay.
    ASSERT_TRUE(run(recover_rename_journal(v.io, v.notes())));
    if (!c.want_a.empty())
      EXPECT_EQ(read_text(v, a), c.want_a);
    else
      EXPECT_FALSE(fs::exists(v.notes() / (a + ".zuv")));
    EXPECT_EQ(read_text(v, b), "b1");
    // A staged copy left behind could be promoted by a later replay, undoing the update or removal
    // made since.
    EXPECT_FALSE(fs::exists(v.notes() / (a + ".zuv.tmp")));
    EXPECT_FALSE(fs::exists(v.notes() / std::string(kRenameJournalName)));
  }
}

// These two variables hand the child its vault and notes, and also switch the child test on:
// without them it skips, as in a plain run of the suite.
constexpr const char* kCrashBaseEnv = "ZUVO_NOTES_CRASH_BASE";
constexpr const char* kCrashIdsEnv = "ZUVO_NOTES_CRASH_IDS";

std::vector<std::string> split_ids(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string id; std::getline(ss, id, ',');) out.push_back(id);
  return out;
}

// The long filler makes a torn text or a mix of two generations visible. Its letter repeats every
// 26 generations (1 and 27 both give b), so the number in the first line is what tells them apart.
std::string generation_text(int gen, const std::string& id) {
  return "gen " + std::to_string(gen) + " " + id + "\n" + std::string(2'000, static_cast<char>('a' + gen % 26));
}

// Child side of the crash test: writes batches until it is killed.
TEST(NotesTxnCrash, ChildWritesBatches) {
  const char* base = std::getenv(kCrashBaseEnv);
  const char* ids_env = std::getenv(kCrashIdsEnv);
  if (!base || !ids_env) GTEST_SKIP() << "runs only as the child of NotesTxnCrash.KillDuringBatches";
  NotesVault v{fs::path(base)};
  const auto ids = split_ids(ids_env);
  for (int gen = 1; gen < 100000; ++gen) {
    nlohmann::json notes = nlohmann::json::array();
    // All notes of a batch get the same generation, so unequal generations after a replay mean a
    // batch applied in part.
    for (const auto& id : ids) notes.push_back({{"noteId", id}, {"plaintext", generation_text(gen, id)}});
    auto r = v.call("note_write_batch_transactional", {{"notes", notes}});
    ASSERT_TRUE(r) << r.error().dump();
    // Written after the batch has returned, so the file's existence tells the parent that at least
    // one batch is complete.
    std::ofstream(fs::path(base) / "progress") << gen;
  }
}

// Returns -1 for anything but an exact text of this note. atoi stops at the space, taking 12 from
// "gen 12 ...", and the whole text is rebuilt from that number and compared; a torn text, another
// note's text or an error string from read_text all fail. Generation 0 is the starting text, which
// has no filler.
int generation_of(const std::string& text, const std::string& id) {
  if (text == "gen 0 " + id) return 0;
  if (text.rfind("gen ", 0) != 0) return -1;
  const int g = std::atoi(text.c_str() + 4);
  return g > 0 && text == generation_text(g, id) ? g : -1;
}

// kill -9 at random moments of a stream of batches: after recovery every note
// opens, and all notes of a batch are at the same generation.
TEST(NotesTxnCrash, KillDuringBatches) {
  for (bool nc05 : {false, true}) {
    NotesVault v(nc05, "notes-crash");
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      auto c = v.call("note_create", {{"plaintext", "x"}});
      ASSERT_TRUE(c);
      ids.push_back(c->get<std::string>());
      ASSERT_TRUE(v.call("note_update", {{"noteId", ids.back()}, {"plaintext", "gen 0 " + ids.back()}}));
    }
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    std::mt19937 rng(nc05 ? 7 : 3);
    // The rounds share one vault and each child starts again at generation 1, so numbers can fall
    // between rounds; the checks ask for equal generations, not growing ones.
    for (int round = 0; round < 8; ++round) {
      // A file left from the previous round would end the wait below before this child had written
      // anything.
      fs::remove(v.base / "progress");
      const std::string self = fs::read_symlink("/proc/self/exe").string();
      std::string filter = "--gtest_filter=NotesTxnCrash.ChildWritesBatches";
      // envp and argv hold bare pointers into these strings, so they must outlive the posix_spawn
      // call.
      std::string base_kv = std::string(kCrashBaseEnv) + "=" + v.base.string();
      std::string ids_kv = std::string(kCrashIdsEnv) + "=" + joined;
      std::vector<char*> envp;
      for (char** e = environ; *e; ++e) envp.push_back(*e);
      envp.push_back(base_kv.data());
      envp.push_back(ids_kv.data());
      envp.push_back(nullptr);
      std::vector<char*> argv = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!fs::exists(v.base / "progress") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Waits up to 40 ms, or 400 ms with nc05, so that the kill lands at an arbitrary point of
      // the batches after the first.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (nc05 ? 400000 : 40000)));
      ::kill(pid, SIGKILL);
      int status = 0;
      // The child must be gone before the replay, or two processes would be changing the same
      // notes.
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;

      ASSERT_TRUE(run(recover_rename_journal(v.io, v.notes())));
      std::vector<int> gens;
      for (const auto& id : ids) {
        const std::string text = read_text(v, id);
        gens.push_back(generation_of(text, id));
        EXPECT_GE(gens.back(), 0) << "note " << id << " after round " << round << ": " << text.substr(0, 60);
      }
      // Three bad texts would be equal at -1; the check on each note above catches that.
      EXPECT_EQ(gens[0], gens[1]) << "round " << round;
      EXPECT_EQ(gens[1], gens[2]) << "round " << round;
      // Only a staged name fails: x.zuv.tmp gives 1 and npos, while x.zuv gives npos twice and
      // x.zuv.tmp.0123 gives 1 twice.
      for (const auto& f : v.files()) EXPECT_EQ(f.find(".zuv.tmp"), f.find(".zuv.tmp.")) << f;
      EXPECT_FALSE(fs::exists(v.notes() / std::string(kRenameJournalName)));
    }
  }
}

}  // namespace
}  // namespace zuvo::notes::test
