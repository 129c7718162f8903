// Through zuvo_headless: note updates that reuse the loaded document still
// build on whatever the file holds, and the reference rebuild of the unlock
// (notes read on several threads) finds every embed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/plugins/live/crdt_doc.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "crdt/document.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

Bytes read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The test holds the vault's keys itself, so it can open and seal note records on its own while a
// host works on the same files.
class PerfNotesHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("perf-notes");
    id_ = vault_id_to_string(*new_uuid_v7());
    dir_ = headless_test::add_vault(root_, id_, vault_);
    fs::create_directories(dir_ / "notes");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Only builds the request; the vault opens once a host is sent it.
  json unlock() const { return call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}}); }
  // Hands out a fresh copy each time. Callers keep it in a local, because the spans they pass on
  // point into it.
  notes::NoteKeys keys() const { return notes::NoteKeys{vault_.items_key.copy(), vault_.items_key_id.bytes}; }
  // The saved document of a note's record on disk.
  crdt::Document document(const std::string& note) const {
    const auto id = *notes::strict_parse_note_id(note);
    auto k = keys();
    auto saved = notes::decode_crdt_note_blob(read_bytes(dir_ / "notes" / (note + ".zuv")), id, k.items_key.span(),
                                              k.items_key_id);
    // EXPECT and not ASSERT, which needs a function returning void; the empty view below keeps a
    // missing value from being dereferenced.
    EXPECT_TRUE(saved);
    return crdt::Document::load(saved ? saved->view() : ByteView()).value();
  }
  // A note record written as another device would.
  std::string put_note(const std::string& text, bool nc05 = true) const {
    // Writes the record directly, without a host, in one of two forms: a sealed document seeded
    // with the text, or, with nc05 false, the text's bytes handed to encode_new_note. The returned
    // name is both the file's stem and the id the host answers with.
    const notes::NoteId id = notes::new_note_id();
    auto k = keys();
    Bytes record;
    if (nc05) {
      auto doc = live::seed_crdt_doc(text, crdt::ActorId{9}, 1'700'000'000'000);
      record = *notes::seal_note_blob(k.items_key.span(), k.items_key_id, id, *doc);
    } else {
      record = *notes::encode_new_note(k.items_key.span(), k.items_key_id, id,
                                       ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    const std::string name = notes::note_id_text(id);
    write_bytes(dir_ / "notes" / (name + ".zuv"), record);
    return name;
  }

  WrittenVault vault_ = write_vault(Gen::ZUV5, "pw");
  fs::path root_, dir_;
  std::string id_;
};

TEST_F(PerfNotesHost, UpdatesBuildOnTheRecordAnotherWriterLeft) {
  headless_test::HeadlessProcess host(root_);
  ASSERT_FALSE(host.send(unlock()).contains("error")) << headless_test::read_log(root_);
  json created = host.call("notes|note_create", {{"plaintext", "# Tides\n\nfirst"}});
  ASSERT_TRUE(created["ok"].is_string()) << created.dump();
  const std::string note = created["ok"].get<std::string>();
  for (int i = 1; i <= 20; ++i) {
    json r = host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Tides\n\nedit " + std::to_string(i)}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
  }
  // The create is one change and each of the 20 updates one more.
  EXPECT_EQ(document(note).changes().size(), 21u);

  // Another device's change arrives in the file while the vault stays open.
  crdt::Document theirs = document(note);
  const crdt::ActorId them{7};
  // Set before the edit, so the new change is recorded under this actor and can be told from the
  // host's.
  theirs.set_actor(them);
  theirs.update_text("# Tides\n\nfrom the other device").value();
  theirs.commit(1'700'000'000'001);
  auto k = keys();
  write_bytes(dir_ / "notes" / (note + ".zuv"),
              *notes::seal_note_blob(k.items_key.span(), k.items_key_id, *notes::strict_parse_note_id(note),
                                     theirs.save()));

  json r = host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Tides\n\nmine again"}});
  ASSERT_FALSE(r.contains("error")) << r.dump();
  json read = host.call("notes|note_read", {{"noteId", note}});
  // An update replaces the whole text, so the other device's line is gone from it either way; it
  // takes the change list below to show whether that edit was kept.
  EXPECT_EQ(read["ok"], "# Tides\n\nmine again") << read.dump();
  const crdt::Document stored = document(note);
  // 21 from before, one from the other device and one for this update. Built on the host's older
  // copy, the file would hold 22 and none by actor 7.
  EXPECT_EQ(stored.changes().size(), 23u);
  bool has_theirs = false;
  for (const auto& c : stored.changes()) has_theirs |= c.actor == Bytes(them.begin(), them.end());
  EXPECT_TRUE(has_theirs) << "the update was made on a document without the other device's change";
}

TEST_F(PerfNotesHost, TheUnlockRebuildFindsEveryEmbed) {
  const std::string a(64, 'a'), b(64, 'b');
  std::vector<std::string> with_a;
  // The notes are on disk before a host process starts, so the references have to come from the
  // rebuild at unlock. Every seventh, from 0 to 294, names a: 43 notes.
  for (int i = 0; i < 300; ++i) {
    std::string text = "# Note " + std::to_string(i) + "\n\nbody\n";
    if (i % 7 == 0) text += "![[att:" + a + "]]\n";
    const std::string id = put_note(text);
    if (i % 7 == 0) with_a.push_back(id);
  }
  // The other record form, with two embeds on one line: this note has to turn up for both ids.
  const std::string plain = put_note("# Plain\n\n![[att:" + b + "]] and ![[att:" + a + "]]", false);
  with_a.push_back(plain);
  // The comparison below is exact, so the expected ids are put in the ascending order the answer
  // uses.
  std::sort(with_a.begin(), with_a.end());
  auto answers = headless_test::run_calls(root_, {unlock(), call("attachments|attachment_refs_referencing", {{"attachmentId", a}}),
                                                  call("attachments|attachment_refs_referencing", {{"attachmentId", b}})});
  ASSERT_EQ(answers.size(), 3u) << headless_test::read_log(root_);
  ASSERT_FALSE(answers[0].contains("error")) << answers[0].dump();
  EXPECT_EQ(answers[1]["ok"], json(with_a));
  EXPECT_EQ(answers[2]["ok"], json::array({plain}));
}

// Notes updated in place keep their changes appended to the saved
// document; the next unlock's rebuild reads them with those changes.
TEST_F(PerfNotesHost, TheUnlockRebuildReadsUpdatedNotes) {
  const std::string a(64, 'a'), b(64, 'b');
  // A body long beside its edits, so the six changes stay appended to the
  // saved document rather than outgrowing it and being saved whole again.
  std::string body;
  // 7919 and 10007 are different primes, so the 500 numbers are all distinct: 0, 7919, 5831 and so
  // on.
  for (int i = 0; i < 500; ++i) body += std::to_string(i * 7919 % 10007) + " ";
  const std::string intro = "# Gains\n\n" + body + "\n";
  const std::string intro_b = "# Loses\n\n" + body + "\n";
  std::string gains, loses;
  {
    // The block ends this process before the records are checked and a second process unlocks the
    // vault afresh.
    headless_test::HeadlessProcess host(root_);
    ASSERT_FALSE(host.send(unlock()).contains("error")) << headless_test::read_log(root_);
    gains = host.call("notes|note_create", {{"plaintext", intro + "nothing yet"}})["ok"].get<std::string>();
    loses = host.call("notes|note_create", {{"plaintext", intro_b + "![[att:" + b + "]]"}})["ok"].get<std::string>();
    for (int i = 1; i <= 6; ++i) {
      const std::string n = std::to_string(i);
      // gains names a from edit 4 on, while loses names b up to edit 3. As created, the notes say
      // the reverse: nothing for a, and loses for b. A rebuild has to apply the appended changes
      // to get both right.
      ASSERT_FALSE(host.call("notes|note_update", {{"noteId", gains}, {"plaintext", intro + "edit " + n +
                                                   (i >= 4 ? "\n![[att:" + a + "]]" : "")}})
                       .contains("error"));
      ASSERT_FALSE(host.call("notes|note_update", {{"noteId", loses}, {"plaintext", intro_b + "edit " + n +
                                                   (i < 4 ? "\n![[att:" + b + "]]" : "")}})
                       .contains("error"));
    }
  }
  for (const std::string& note : {gains, loses}) {
    const auto id = *notes::strict_parse_note_id(note);
    auto k = keys();
    auto saved = notes::decode_crdt_note_blob(read_bytes(dir_ / "notes" / (note + ".zuv")), id, k.items_key.span(),
                                              k.items_key_id);
    ASSERT_TRUE(saved);
    // A leading document shorter than the whole means changes follow it. Without this check the
    // answers could be right with nothing appended, and the case this test is for would go
    // untried.
    ASSERT_LT(crdt::leading_document_chunk_size(saved->view()), saved->view().size()) << "no changes appended";
  }
  auto answers = headless_test::run_calls(root_, {unlock(), call("attachments|attachment_refs_referencing", {{"attachmentId", a}}),
                                                  call("attachments|attachment_refs_referencing", {{"attachmentId", b}})});
  ASSERT_EQ(answers.size(), 3u) << headless_test::read_log(root_);
  ASSERT_FALSE(answers[0].contains("error")) << answers[0].dump();
  EXPECT_EQ(answers[1]["ok"], json::array({gains}));
  EXPECT_EQ(answers[2]["ok"], json::array());
}

TEST_F(PerfNotesHost, AnUnreadableNoteLeavesTheRebuildUndone) {
  const std::string a(64, 'a');
  for (int i = 0; i < 200; ++i) put_note("# Note\n\n![[att:" + a + "]]\n");
  const std::string broken = put_note("# Broken\n");
  Bytes bytes = read_bytes(dir_ / "notes" / (broken + ".zuv"));
  // One flipped bit in the last byte is enough to make the record unreadable.
  bytes.back() ^= 1;
  write_bytes(dir_ / "notes" / (broken + ".zuv"), bytes);
  auto answers = headless_test::run_calls(root_, {unlock(), call("attachments|attachment_refs_referencing", {{"attachmentId", a}})});
  ASSERT_EQ(answers.size(), 2u) << headless_test::read_log(root_);
  ASSERT_FALSE(answers[0].contains("error")) << answers[0].dump();
  // The unlock still succeeds, but the 200 readable notes that name a are not reported either: one
  // bad record and no partial list is given.
  EXPECT_EQ(answers[1]["ok"], json::array());
}

}  // namespace
}  // namespace zuvo::unlock_test
