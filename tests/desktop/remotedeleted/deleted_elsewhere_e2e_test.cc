// Two zuvo_headless devices against zuvo_test_server: a note A deleted is
// marked deleted on B, and B's search and indices answer nothing of it,
// right after the pull and after B restarts; an edit B makes to it later
// does not bring it back.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "desktop/remotedeleted/deleted_elsewhere.h"

namespace zuvo::synccycle_test {
namespace {

class DeletedElsewhereHost : public DeletedElsewhere {
 protected:
  std::set<std::string> search_hits(const std::string& query) {
    std::set<std::string> out;
    for (const auto& h : b_->ok("notes|note_search", {{"query", query}}))
      if (h.contains("note_id") && h["note_id"].is_string()) out.insert(h["note_id"].get<std::string>());
    return out;
  }
  // Every note id the index commands name, by command.
  std::map<std::string, std::set<std::string>> indexed_ids() {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& n : b_->ok("vault-indices|vault_indices_notes")) out["notes"].insert(n.value("noteId", ""));
    for (const auto& id : b_->ok("vault-indices|vault_indices_by_tag", {{"foldedTag", "gone-tag"}}))
      out["by_tag"].insert(id.get<std::string>());
    for (const auto& c : b_->ok("vault-indices|vault_indices_backlink_candidates", {{"titleKey", "mooring plan"}}))
      out["backlinks"].insert(c.value("source", ""));
    for (const auto& t : b_->ok("vault-indices|vault_indices_tasks")) out["tasks"].insert(t.value("noteId", ""));
    for (const auto& e : b_->ok("vault-indices|vault_indices_all_edges")) out["edges"].insert(e[0].get<std::string>());
    for (const auto& h : b_->ok("vault-indices|vault_indices_headings")) out["headings"].insert(h.value("noteId", ""));
    return out;
  }
  std::set<std::string> tags() {
    std::set<std::string> out;
    for (const auto& n : b_->ok("vault-indices|vault_indices_tag_tree")) out.insert(n.value("key", ""));
    return out;
  }
  void expect_gone_nowhere(const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(search_hits("driftwood"), std::set<std::string>{}) << "a word only the deleted note held";
    EXPECT_EQ(search_hits("berth"), std::set<std::string>{target_});
    EXPECT_EQ(tags(), std::set<std::string>{"kept-tag"});
    for (const auto& [command, ids] : indexed_ids()) EXPECT_FALSE(ids.contains(gone_)) << command;
  }
};

TEST_F(DeletedElsewhereHost, ANoteDeletedOnTheOtherDeviceIsInNoSearchOrIndexAfterThePullAndAfterARestart) {
  delete_on_a_and_pull_on_b();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(search_hits("driftwood"), std::set<std::string>{}) << "right after the pull";
  for (const auto& [command, ids] : indexed_ids()) EXPECT_FALSE(ids.contains(gone_)) << command << " after the pull";

  restart_b();
  b_->ok("vault-indices|vault_indices_hydrate");
  expect_gone_nowhere("after a restart");
  EXPECT_EQ(indexed_ids()["notes"], (std::set<std::string>{target_, linker_}));

  // The window indexing the deleted note's text again leaves it out too.
  const json entries = indexer_entries({{gone_, b_->read(gone_)}});
  ASSERT_TRUE(entries.is_array());
  b_->ok("vault-indices|vault_indices_apply", entries[0]);
  b_->ok("vault-indices|vault_indices_persist");
  restart_b();
  b_->ok("vault-indices|vault_indices_hydrate");
  expect_gone_nowhere("after applying its text and another restart");
}

// The note command's listing and the notes an AI client is told of leave
// the deleted note out on both devices alike: on A, which removed its file,
// and on B, which keeps its file marked deleted, also after B edits it or
// restarts.
TEST_F(DeletedElsewhereHost, BothDevicesListTheSameNotesWithoutTheDeletedOne) {
  delete_on_a_and_pull_on_b();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(fs::exists(b_->vault(id_b_) / "notes" / (gone_ + ".zuv")));
  const std::set<std::string> live = {target_, linker_};
  auto live_notes_told = [](Device& d) { return d.ok("mcp|mcp_external_access").value("noteCount", -1); };
  auto expect_alike = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(a_->ids(), live);
    EXPECT_EQ(b_->ids(), live);
    EXPECT_EQ(live_notes_told(*b_), 2);
  };
  expect_alike("after the pull");
  const std::string marked = b_->read(gone_);
  b_->update(gone_, marked + "\nedited on B, still marked\n");
  expect_alike("after B edited its marked copy");
  restart_b();
  b_->ok("vault-indices|vault_indices_hydrate");
  expect_alike("after B restarted");
  // A's window indexes what A holds: the same notes.
  a_->ok("vault-indices|vault_indices_hydrate");
  const json entries = indexer_entries({{target_, kTargetText}, {linker_, kLinkerText}});
  ASSERT_TRUE(entries.is_array());
  for (const auto& e : entries) a_->ok("vault-indices|vault_indices_apply", e);
  EXPECT_EQ(live_notes_told(*a_), live_notes_told(*b_));
}

// The deletion stays whatever B then does to its copy: an edit that keeps
// the mark, or one that takes it out.
TEST_F(DeletedElsewhereHost, AnEditOfTheDeletedNoteOnTheOtherDeviceKeepsItDeleted) {
  delete_on_a_and_pull_on_b();
  ASSERT_FALSE(HasFatalFailure());
  const std::string marked = b_->read(gone_);
  const auto line_end = marked.find('\n', marked.find("deleted: "));
  const std::string mark = marked.substr(0, line_end + 1);
  for (const auto& [text, edit] : {std::pair{mark + "---\n\nedited on B\n", "edited on B"},
                                   std::pair{std::string("# Pier notes\n\nrestored on B\n"), "restored on B"}}) {
    SCOPED_TRACE(text);
    b_->call("notes|note_update", {{"noteId", gone_}, {"plaintext", text}, {"expectedBaseHashHex", nullptr}});
    EXPECT_EQ(b_->sync()["state"], "idle");
    EXPECT_EQ(a_->sync()["state"], "idle");
    EXPECT_EQ(a_->ids().count(gone_), 0u) << a_->read(gone_);
    EXPECT_EQ(b_->sync()["state"], "idle");
    // The edit stays in B's copy, under the deletion mark it had.
    const std::string now = b_->read(gone_);
    EXPECT_EQ(now.substr(0, mark.size()), mark) << now;
    EXPECT_NE(now.find(edit), std::string::npos) << now;
  }
  restart_b();
  b_->ok("vault-indices|vault_indices_hydrate");
  EXPECT_EQ(search_hits("restored"), std::set<std::string>{});
  EXPECT_EQ(search_hits("driftwood"), std::set<std::string>{});
}

}  // namespace
}  // namespace zuvo::synccycle_test
