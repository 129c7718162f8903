// What a lock leaves in the program's memory. A device of a person's vault
// creates, edits and searches notes, merges edits made on a second device,
// imports a text attachment and finds its text, holds a chat, writes a
// memory and a personality directive and exports the vault; every version of
// every text carries marker words of its own. Its process memory (heap,
// anonymous mappings, stacks) holds the markers while the vault is open, and
// none of them once the lock has answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/synccycle/two_devices.h"
#include "process_memory_scan.h"

namespace zuvo::synccycle_test {
namespace {

class LockedProcessMemory : public TwoDevices {};

TEST_F(LockedProcessMemory, ALockLeavesNoneOfTheVaultsWordsInTheProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed blocks unzeroed in its quarantine";
#endif
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  test::Markers markers;
  // The words of what the vault holds at the end, which an open vault keeps
  // in its search index.
  std::vector<std::string> current;

  a_->ok("prefs|set_ai_enabled", {{"enabled", true}});
  std::vector<std::string> notes;
  std::vector<std::vector<std::string>> note_words;
  for (int i = 0; i < 12; ++i) {
    std::vector<std::string> words{markers.next(), markers.next()};
    notes.push_back(a_->create("# " + words[0] + "\n\nThe first draft of " + words[1] + ".\n"));
    note_words.push_back(words);
  }
  for (int version = 0; version < 3; ++version)
    for (int i = 0; i < 12; ++i) {
      std::vector<std::string> words{markers.next(), markers.next()};
      a_->update(notes[i], "# " + words[0] + "\n\nVersion " + std::to_string(version) + " of " + words[1] + ".\n");
      note_words[i] = words;
    }
  for (int i = 0; i < 12; i += 3) {
    const json hits = a_->ok("notes|note_search", {{"query", note_words[i][1]}});
    EXPECT_FALSE(hits.empty()) << note_words[i][1];
  }

  // Six notes edited on both devices before either sees the other's edit.
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(b_->sync()["state"], "idle");
  for (int i = 0; i < 6; ++i) {
    const std::string on_a = markers.next(), on_b = markers.next();
    a_->update(notes[i], a_->read(notes[i]) + "\nAdded on this device: " + on_a + ".\n");
    b_->update(notes[i], "Added on the other device: " + on_b + ".\n\n" + b_->read(notes[i]));
    note_words[i].push_back(on_a);
    note_words[i].push_back(on_b);
  }
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  for (int i = 0; i < 6; ++i) {
    const std::string merged = a_->read(notes[i]);
    for (const auto& w : note_words[i]) EXPECT_NE(merged.find(w), std::string::npos) << w << " in " << merged;
  }
  for (const auto& words : note_words) current.insert(current.end(), words.begin(), words.end());

  // A text attachment: its text is extracted, and a note that embeds it is
  // found by a word of it.
  const std::string attached = markers.next();
  const json imported = a_->ok("attachments|attachment_import",
                               {{"source", {{"kind", "bytes"},
                                            {"bytes", headless_test::byte_array("Inventory of " + attached + "\n")},
                                            {"filename", "inventory.txt"}}}});
  ASSERT_TRUE(imported.contains("id")) << imported.dump();
  const std::string attachment = imported["id"];
  EXPECT_NE(a_->ok("attachments|attachment_read_text", {{"id", attachment}}).dump().find(attached), std::string::npos);
  const std::string embedding = markers.next();
  a_->create("# " + embedding + "\n\n![[att:" + attachment + "]]\n");
  EXPECT_FALSE(a_->ok("notes|note_search", {{"query", attached}}).empty());
  current.push_back(embedding);

  // A chat of two turns, a memory and a personality directive.
  const std::string asked = markers.next(), answered = markers.next();
  const json first = {{"turns", {{{"id", "t1"}, {"role", "user"}, {"text", "Tell me about " + asked}}}}};
  const std::string chat = a_->ok("chats|chats_create", {{"firstTurnPayload", first.dump()}});
  json grown = first;
  grown["turns"].push_back({{"id", "t2"}, {"role", "assistant"}, {"text", "It is " + answered}});
  a_->ok("chats|chats_append_turn", {{"conversationIdHex", chat}, {"turnsPayload", grown.dump()}});
  EXPECT_NE(a_->ok("chats|chats_read", {{"conversationIdHex", chat}}).dump().find(answered), std::string::npos);
  const std::string remembered = markers.next(), directed = markers.next();
  a_->ok("memory|memory_write", {{"text", "Remember " + remembered}});
  a_->ok("memory|personality_write", {{"directives", json::array({{{"text", "Mention " + directed}, {"updated_at", 7}}})}});

  // An export of the whole vault.
  EXPECT_EQ(a_->call("export|vault_export_markdown", {{"destination", (dir_ / "exported").string()}}).count("ok"), 1u);

  const pid_t program = a_->program_pid();
  ASSERT_GT(program, 0);
  const test::MemoryScan open = test::scan_process_memory(program, markers.all());
  ASSERT_EQ(open.error, "");
  const auto found_open = open.found();
  for (const auto& w : current) EXPECT_TRUE(found_open.contains(w)) << w << " is not in the open vault's memory";

  EXPECT_EQ(a_->call("vault-unlock|lock"), (json{{"ok", nullptr}}));
  const test::MemoryScan locked = test::scan_process_memory(program, markers.all());
  ASSERT_EQ(locked.error, "");
  EXPECT_GT(locked.bytes_read, 0u);
  EXPECT_EQ(locked.total_copies(), 0) << locked.found().size() << " of " << markers.all().size()
                                      << " markers after the lock:\n" << locked.describe();
}

}  // namespace
}  // namespace zuvo::synccycle_test
