// The notes commands through zuvo_headless on a vault unlocked with its
// password: batches and field edits, in vaults of both record forms, and the
// refusals that reach the caller as error records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// Drives the note commands end to end against a fresh vault for each test, written in the record
// form the test parameter picks. Each call to run() sends one list of calls, normally behind an
// unlock, so what passes from one run to the next is the vault's files plus the note ids the test
// kept. Tests create notes in a first run, then send a longer script and check its answers by
// position. Some also look at the files directly, for a record's leading bytes, for leaked
// plaintext or for a file that must stay as it was.
class HostNotes : public ::testing::TestWithParam<Gen> {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("host-notes");
    const VaultId id = *new_uuid_v7();
    id_text_ = vault_id_to_string(id);
    vault_ = headless_test::add_vault(root_, id_text_, write_vault(GetParam(), "pw"));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the calls after an unlock in one process; the unlock's answer is dropped.
  std::vector<json> run(const std::vector<json>& calls, bool unlock = true) {
    // The unlock goes first because the calls behind it need an open vault, and its answer is
    // taken off again below, so answers[i] belongs to calls[i]. Passing false for unlock sends the
    // calls to a locked vault.
    std::vector<json> lines;
    if (unlock) lines.push_back(call("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "pw"}}));
    lines.insert(lines.end(), calls.begin(), calls.end());
    std::vector<json> answers = headless_test::run_calls(root_, lines);
    if (unlock) {
      // A failed unlock is recorded here, with its own answer, since the calls after it would then
      // fail for a less telling reason.
      EXPECT_FALSE(answers.empty() || answers.front().contains("error")) << (answers.empty() ? "" : answers[0].dump());
      if (!answers.empty()) answers.erase(answers.begin());
    }
    EXPECT_EQ(answers.size(), calls.size());
    // Tests index the answers without checking bounds. If too few came back, the size check above
    // has already recorded the failure and this pads the list with nulls to keep the indexing
    // valid.
    answers.resize(calls.size());
    return answers;
  }
  // Boils an answer down to one word to compare: "ok" when there is no error, the error's kind
  // when it is an object, "?" when that object has no kind, and the raw JSON when the error is a
  // plain value.
  static std::string kind(const json& answer) {
    if (!answer.contains("error")) return "ok";
    const json& e = answer["error"];
    return e.is_object() ? e.value("kind", std::string("?")) : e.dump();
  }
  // Reads the first four bytes of a note's file. gcount() cuts the result to what was read, so a
  // missing or short file gives a shorter string and the comparison fails instead of matching
  // padding.
  std::string magic(const std::string& note_id) const {
    std::ifstream f(vault_ / "notes" / (note_id + ".zuv"), std::ios::binary);
    char m[4] = {};
    f.read(m, 4);
    return std::string(m, static_cast<size_t>(f.gcount()));
  }
  bool nc05() const { return GetParam() != Gen::ZUV1; }

  fs::path root_, vault_;
  std::string id_text_;
};

TEST_P(HostNotes, BatchesAndFieldEdits) {
  // The last loop of this test searches the vault's files for "lighthouse" and "tidal", words that
  // come from these two texts. Change them together.
  const std::string secret_a = "lighthouse keeper rota", secret_b = "tidal chart annex";
  auto made = run({
      call("notes|note_create", {{"plaintext", "---\nstatus: open\n---\n# A\n" + secret_a}}),
      call("notes|note_create", {{"plaintext", "# B\n" + secret_b}}),
  });
  ASSERT_EQ(kind(made[0]), "ok") << made[0].dump();
  ASSERT_EQ(kind(made[1]), "ok") << made[1].dump();
  const std::string a = made[0]["ok"], b = made[1]["ok"];
  // A new note takes the record form of its vault; the same check after the batch shows that a
  // rewrite keeps that form.
  EXPECT_EQ(magic(a), nc05() ? "NC05" : "ZU01");
  EXPECT_EQ(magic(b), nc05() ? "NC05" : "ZU01");

  // Well formed but belonging to no note, so it gets as far as the lookup and yields NoteNotFound;
  // "not-an-id" further down is refused for its shape.
  const std::string missing = "018f1c2a-3b4d-7e5f-8a9b-0c1d2e3f4a5b";
  auto r = run({
      // One unknown note: the whole batch is refused.
      call("notes|note_write_batch_transactional",
           {{"notes", {{{"noteId", a}, {"plaintext", "lost a"}}, {{"noteId", missing}, {"plaintext", "x"}}}}}),
      call("notes|note_read", {{"noteId", a}}),
      call("notes|note_write_batch_transactional",
           {{"notes", {{{"noteId", a}, {"plaintext", "---\nstatus: open\n---\n# A2\n" + secret_a}},
                       {{"noteId", b}, {"plaintext", "# B2\n" + secret_b}}}}}),
      call("notes|note_read", {{"noteId", a}}),
      call("notes|note_read", {{"noteId", b}}),
      call("notes|note_titles_batch", {{"ids", {a, b}}}),
      call("notes|note_write_batch_transactional", {{"notes", 5}}),
      // No preferences document yet: no view exists, so none is approved.
      call("notes|note_set_field",
           {{"noteId", a}, {"viewId", "board"}, {"field", "status"}, {"expectedValue", "open"}, {"newValue", "done"}}),
      call("notes|note_set_field",
           {{"noteId", "not-an-id"}, {"viewId", "board"}, {"field", "status"}, {"newValue", "done"}}),
      call("notes|note_set_field", {{"noteId", a}, {"viewId", "board"}, {"field", "status"}}),
      call("notes|note_read", {{"noteId", a}}),
  });
  // Answers follow the order of the calls above. Note a comes before the unknown note in the
  // refused batch, so r[1] still holding the old text shows that nothing is written before every
  // id is known.
  EXPECT_EQ(kind(r[0]), "NoteNotFound") << r[0].dump();
  EXPECT_EQ(r[1]["ok"], "---\nstatus: open\n---\n# A\n" + secret_a);
  EXPECT_EQ(kind(r[2]), "ok") << r[2].dump();
  EXPECT_EQ(r[3]["ok"], "---\nstatus: open\n---\n# A2\n" + secret_a);
  EXPECT_EQ(r[4]["ok"], "# B2\n" + secret_b);
  ASSERT_EQ(kind(r[5]), "ok") << r[5].dump();
  // The frontmatter comes back without its "---" fences but with the newline that ends its last
  // line. The entries of the answer follow the order of the ids asked for: a, then b.
  EXPECT_EQ(r[5]["ok"][0]["Ok"]["frontmatter_bytes"], "status: open\n");
  EXPECT_EQ(r[5]["ok"][1]["Ok"]["first_h1_line"], "# B2");
  // The number 5 stands where a list belongs, and the error's detail names the offending argument.
  EXPECT_EQ(r[6]["error"]["kind"], "InvalidArgs");
  EXPECT_EQ(r[6]["error"]["detail"]["key"], "notes");
  EXPECT_EQ(r[6]["error"]["detail"]["message"], "invalid type: expected a sequence");
  EXPECT_EQ(kind(r[7]), "NotApproved") << r[7].dump();
  // These two calls name the same unapproved view as r[7], yet get other errors: a malformed id
  // and a missing newValue are both reported ahead of the approval.
  EXPECT_EQ(kind(r[8]), "InvalidNoteId");
  EXPECT_EQ(kind(r[9]), "InvalidArgs");
  // The refused batch and the three refused field edits left the text of the accepted batch in
  // place.
  EXPECT_EQ(r[10]["ok"], "---\nstatus: open\n---\n# A2\n" + secret_a);
  EXPECT_EQ(magic(a), nc05() ? "NC05" : "ZU01");

  // A stored preferences document that does not open is unreadable.
  std::ofstream(vault_ / "vault.prefs") << "sealed";
  auto p = run({call("notes|note_set_field",
                     {{"noteId", a}, {"viewId", "board"}, {"field", "status"}, {"newValue", "done"}})});
  EXPECT_EQ(kind(p[0]), "PrefsUnreadable") << p[0].dump();
  fs::remove(vault_ / "vault.prefs");

  // Without an unlocked vault every write is refused.
  auto locked = run({call("notes|note_write_batch_transactional", {{"notes", {{{"noteId", a}, {"plaintext", "x"}}}}}),
                     call("notes|note_set_field",
                          {{"noteId", a}, {"viewId", "board"}, {"field", "status"}, {"newValue", "x"}})},
                    false);
  // The two commands report the same locked state under different kinds, so a caller has to know
  // both.
  EXPECT_EQ(kind(locked[0]), "VaultNotUnlocked");
  EXPECT_EQ(kind(locked[1]), "VaultLocked");

  // Runs last so that it covers whatever the creates, rewrites and refusals left anywhere in the
  // vault, not just the note files. Files are read as binary and searched whole.
  for (const auto& e : fs::recursive_directory_iterator(vault_)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("lighthouse"), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find("tidal"), std::string::npos) << e.path();
  }
}

// The guard is the hash of the text the caller believes is stored, so each accepted update makes
// the previous hash stale.
TEST_P(HostNotes, UpdateWithItsGuardThenDelete) {
  auto made = run({call("notes|note_create", {{"plaintext", "first"}})});
  ASSERT_EQ(kind(made[0]), "ok") << made[0].dump();
  const std::string id = made[0]["ok"];
  // SHA-256 of "first" and of "second".
  const std::string first = "a7937b64b8caa58f03721bb6bacf5c78cb235febe0e70b1b84cd99541461a08e";
  const std::string second = "16367aacb67a4a017c8da8ab95682ccb390863780f7114dda0a0e0c55644c7c4";
  // Traced: the hash of "first" lets "second" in; the same hash is then stale and gives
  // BaseMismatch; "abc" is no SHA-256 in hex and gives InvalidBaseHash; the hash of "second" lets
  // "third" in. Reading "third" back proves that neither "lost" was written.
  auto r = run({
      call("notes|note_update", {{"noteId", id}, {"plaintext", "second"}, {"expectedBaseHashHex", first}}),
      call("notes|note_update", {{"noteId", id}, {"plaintext", "lost"}, {"expectedBaseHashHex", first}}),
      call("notes|note_update", {{"noteId", id}, {"plaintext", "lost"}, {"expectedBaseHashHex", "abc"}}),
      call("notes|note_update", {{"noteId", id}, {"plaintext", "third"}, {"expectedBaseHashHex", second}}),
      call("notes|note_read", {{"noteId", id}}),
      call("notes|note_delete", {{"noteId", id}}),
      call("notes|note_list", json::object()),
      call("notes|note_delete", {{"noteId", id}}),
  });
  EXPECT_EQ(kind(r[0]), "ok") << r[0].dump();
  EXPECT_EQ(kind(r[1]), "BaseMismatch");
  EXPECT_EQ(kind(r[2]), "InvalidBaseHash");
  EXPECT_EQ(kind(r[3]), "ok") << r[3].dump();
  EXPECT_EQ(r[4]["ok"], "third");
  EXPECT_EQ(kind(r[5]), "ok") << r[5].dump();
  // With its only note deleted the vault lists an empty array, not null, and a second delete
  // reports NoteNotFound.
  EXPECT_EQ(r[6]["ok"], json::array());
  EXPECT_EQ(kind(r[7]), "NoteNotFound");
  EXPECT_FALSE(fs::exists(vault_ / "notes" / (id + ".zuv")));
}

// A plain file sits where the notes folder belongs. Creating and listing must both fail with an Io
// error, and neither may replace the file to make room for a folder.
TEST_P(HostNotes, NotesFolderThatIsAFileIsLeftAlone) {
  std::ofstream(vault_ / "notes") << "keep me";
  auto r = run({call("notes|note_create", {{"plaintext", "x"}}), call("notes|note_list", json::object())});
  for (const auto& a : r) {
    EXPECT_EQ(kind(a), "Io") << a.dump();
    EXPECT_EQ(a["error"]["detail"]["io_error_kind"], "Other") << a.dump();
  }
  std::ifstream f(vault_ / "notes");
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
}

INSTANTIATE_TEST_SUITE_P(Forms, HostNotes, ::testing::Values(Gen::ZUV1, Gen::ZUV5),
                         [](const auto& info) { return std::string(gen_name(info.param)); });

}  // namespace
}  // namespace zuvo::unlock_test
