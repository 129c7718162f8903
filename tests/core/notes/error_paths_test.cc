// Refusals that leave every note as it was: a view this device has not
// approved, a note owned by a live session, and a notes folder that is not
// a folder (when resolved, and when it goes away during the write).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/plugins/notes/ids.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::notes::test {
namespace {

std::string kind_of(const NotesReply& r) { return r ? std::string("ok") : r.error().value("kind", std::string()); }
std::string read_text(NotesVault& v, const std::string& id) {
  auto r = v.call("note_read", {{"noteId", id}});
  return r && r->is_string() ? r->get<std::string>() : "<" + kind_of(r) + ">";
}
nlohmann::json set_args(const std::string& id, const std::string& view, const std::string& value,
                        std::optional<std::string> expected = "open") {
  nlohmann::json a = {{"noteId", id}, {"viewId", view}, {"field", "status"}, {"newValue", value}};
  if (expected) a["expectedValue"] = *expected;
  return a;
}

class NotesErrorPaths : public ::testing::TestWithParam<bool> {};

TEST_P(NotesErrorPaths, SetFieldNeedsAnApprovedView) {
  NotesVault v(GetParam());
  Prefs prefs;
  SavedView versioned;
  versioned.id = "board";
  versioned.version = 3;
  versioned.write_fields = {"status"};
  SavedView unversioned = versioned;
  unversioned.id = "table";
  unversioned.version.reset();
  prefs.saved_views.views = {versioned, unversioned};
  v.ctx.read_prefs = [&prefs](const Path&) { return std::optional<Prefs>(prefs); };
  const std::string text = "---\nstatus: open\n---\nbody";
  const std::string id = v.call("note_create", {{"plaintext", text}})->get<std::string>();
  const Bytes before = v.file(id);

  EXPECT_EQ(kind_of(v.call("note_set_field", set_args(id, "no-such-view", "done"))), "NotApproved");
  EXPECT_EQ(kind_of(v.call("note_set_field", set_args(id, "Board", "done"))), "NotApproved");  // exact id
  EXPECT_EQ(kind_of(v.call("note_set_field", set_args(id, "board", "done"))), "NotApproved");  // no approval
  prefs.view_approvals["board"] = 2;  // an older version
  EXPECT_EQ(kind_of(v.call("note_set_field", set_args(id, "board", "done"))), "NotApproved");
  prefs.view_approvals["table"] = 3;  // another view's approval counts for nothing
  EXPECT_EQ(kind_of(v.call("note_set_field", set_args(id, "board", "done"))), "NotApproved");
  EXPECT_EQ(v.file(id), before);  // refusals never rewrite the record
  EXPECT_EQ(v.hooks->snapshots, 0);

  prefs.view_approvals["board"] = 3;
  auto ok = v.call("note_set_field", set_args(id, "board", "done"));
  ASSERT_TRUE(ok) << ok.error().dump();
  EXPECT_EQ(read_text(v, id), "---\nstatus: done\n---\nbody");
  // A view without a version needs no approval entry.
  prefs.view_approvals.clear();
  ASSERT_TRUE(v.call("note_set_field", set_args(id, "table", "later", "done")));
  EXPECT_EQ(read_text(v, id), "---\nstatus: later\n---\nbody");
}

TEST_P(NotesErrorPaths, LiveSessionOwnsItsNote) {
  NotesVault v(GetParam());
  Prefs prefs;
  SavedView view;
  view.id = "board";
  view.write_fields = {"status"};
  prefs.saved_views.views = {view};
  v.ctx.read_prefs = [&prefs](const Path&) { return std::optional<Prefs>(prefs); };
  const std::string live = v.call("note_create", {{"plaintext", "---\nstatus: open\n---\nlive"}})->get<std::string>();
  const std::string other = v.call("note_create", {{"plaintext", "---\nstatus: open\n---\nother"}})->get<std::string>();
  std::set<std::string> asked;
  v.ctx.is_note_live = [&](std::string_view id) {
    asked.emplace(id);
    return id == live;
  };
  const Bytes live_before = v.file(live), other_before = v.file(other);

  EXPECT_EQ(kind_of(v.call("note_update", {{"noteId", live}, {"plaintext", "lost"}})), "LiveSessionOpen");
  EXPECT_EQ(kind_of(v.call("note_set_field", set_args(live, "board", "done"))), "LiveSessionOpen");
  // One live note stops the whole batch, also the notes that are not live.
  EXPECT_EQ(kind_of(v.call("note_write_batch_transactional",
                           {{"notes", {{{"noteId", other}, {"plaintext", "b"}}, {{"noteId", live}, {"plaintext", "a"}}}}})),
            "LiveSessionOpen");
  EXPECT_EQ(v.file(live), live_before);
  EXPECT_EQ(v.file(other), other_before);
  EXPECT_TRUE(asked.contains(live));
  // An upper-case id reaches the registry in its canonical form, or not at all.
  std::string upper = live;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(kind_of(v.call("note_set_field", set_args(upper, "board", "done"))), "InvalidNoteId");

  // Reading the live note and writing the others still work.
  EXPECT_EQ(read_text(v, live), "---\nstatus: open\n---\nlive");
  ASSERT_TRUE(v.call("note_update", {{"noteId", other}, {"plaintext", "---\nstatus: open\n---\nother 2"}}));
  ASSERT_TRUE(v.call("note_set_field", set_args(other, "board", "done")));
  EXPECT_EQ(read_text(v, other), "---\nstatus: done\n---\nother 2");
  EXPECT_EQ(v.files().size(), 2u);
}

// A file where the notes folder belongs: every command refuses and the file
// is left alone. Resolution reports it as an I/O failure of kind Other.
TEST_P(NotesErrorPaths, NotesFolderIsAFile) {
  NotesVault v(GetParam());
  { std::ofstream(v.notes()) << "not a folder"; }
  const std::string id = note_id_text(new_note_id());
  const std::vector<std::pair<std::string, nlohmann::json>> calls = {
      {"note_create", {{"plaintext", "x"}}},
      {"note_read", {{"noteId", id}}},
      {"note_update", {{"noteId", id}, {"plaintext", "x"}}},
      {"note_list", nlohmann::json::object()},
      {"note_delete", {{"noteId", id}}},
      {"note_titles_batch", {{"ids", {id}}}},
      {"note_write_batch_transactional", {{"notes", {{{"noteId", id}, {"plaintext", "x"}}}}}},
      {"note_set_field", set_args(id, "board", "done")},
  };
  for (const auto& [cmd, args] : calls) {
    auto r = v.call(cmd, args);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error()["kind"], "Io") << cmd << " " << r.error().dump();
    EXPECT_EQ(r.error()["detail"]["io_error_kind"], "Other") << cmd;
  }
  ASSERT_TRUE(fs::is_regular_file(v.notes()));
  std::ifstream f(v.notes());
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "not a folder");
}

// The notes folder is replaced by a file while a note is written.
TEST_P(NotesErrorPaths, NotesFolderVanishesDuringTheWrite) {
  NotesVault v(GetParam());
  Prefs prefs;
  SavedView view;
  view.id = "board";
  view.write_fields = {"status"};
  prefs.saved_views.views = {view};
  v.ctx.read_prefs = [&prefs](const Path&) { return std::optional<Prefs>(prefs); };
  const std::string id = v.call("note_create", {{"plaintext", "---\nstatus: open\n---\nkept"}})->get<std::string>();
  const fs::path aside = v.root / "notes.aside";
  v.io.fail_write = [&](const Path& p) -> std::optional<IoFailureKind> {
    if (p.parent_path() != v.notes()) return std::nullopt;
    fs::rename(v.notes(), aside);
    std::ofstream(v.notes()) << "file";
    return IoFailureKind::NotFound;
  };
  auto put_back = [&] {
    fs::remove(v.notes());
    fs::rename(aside, v.notes());
  };
  EXPECT_EQ(kind_of(v.call("note_create", {{"plaintext", "new"}})), "NotesDirNotADirectory");
  put_back();
  EXPECT_EQ(kind_of(v.call("note_update", {{"noteId", id}, {"plaintext", "lost"}})), "NotesDirNotADirectory");
  put_back();
  // The field edit reports it as an I/O failure of kind Other.
  auto s = v.call("note_set_field", set_args(id, "board", "done"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error()["kind"], "Io");
  EXPECT_EQ(s.error()["detail"]["io_error_kind"], "Other");
  put_back();
  v.io.fail_write = nullptr;
  EXPECT_EQ(read_text(v, id), "---\nstatus: open\n---\nkept");
  EXPECT_EQ(v.files(), std::vector<std::string>{id + ".zuv"});
}

INSTANTIATE_TEST_SUITE_P(Forms, NotesErrorPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Nc05") : std::string("Zu01"); });

}  // namespace
}  // namespace zuvo::notes::test
