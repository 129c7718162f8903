// The order of a note's deletion: its snapshots are purged once the note
// file is gone, and only then; a note whose file stays keeps its history.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/plugins/notes/ids.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::notes::test {
namespace {

// Records whether the note file was still in place when its snapshots went.
class PurgeWitness final : public NoopHooks {
 public:
  explicit PurgeWitness(fs::path notes) : notes_(std::move(notes)) {}
  // The counter and the file check are set before the failure branch, so a purge told to fail
  // still counts as one purge and still reports what it saw.
  Result<size_t, IoError> purge_snapshots(const Path& vault_dir, std::string_view note_id) override {
    ++purges;
    // Looks at the disk during the call itself; by the time the command has answered, the order of
    // the two deletions could no longer be seen.
    file_present_at_purge = fs::exists(notes_ / (std::string(note_id) + ".zuv"));
    EXPECT_EQ(vault_dir, notes_.parent_path());
    if (purge_fails) return std::unexpected(IoError{IoErrorKind::PermissionDenied, 13, "locked snapshot"});
    return size_t{1};
  }
  int purges = 0;
  bool file_present_at_purge = false;
  bool purge_fails = false;

 private:
  fs::path notes_;
};

// Folds a reply into one word for the table: "ok" for success, otherwise the error's "kind". An
// error without that key gives an empty string, which matches no row.
std::string kind_of(const NotesReply& r) { return r ? std::string("ok") : r.error().value("kind", std::string()); }

TEST(NoteDeleteOrder, SnapshotsArePurgedOnceTheNoteFileIsGone) {
  struct Case {
    const char* name;
    bool make_note;
    std::optional<IoFailureKind> remove_fails;
    bool purge_fails;
    std::string answer;
    bool file_after;
    int purges;
  } cases[] = {
      {"deleted", true, std::nullopt, false, "ok", false, 1},
      {"a purge that fails for some files still deletes", true, std::nullopt, true, "ok", false, 1},
      {"the removal fails: the note stays with its history", true, IoFailureKind::PermissionDenied, false, "Io", true,
       0},
      {"the note file is already gone: its history still goes", false, std::nullopt, false, "NoteNotFound", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotesVault v(true);
    auto witness = std::make_shared<PurgeWitness>(v.notes());
    witness->purge_fails = c.purge_fails;
    v.ctx.hooks = witness;
    // A fresh id with no file behind it serves the row that makes no note; the other rows replace
    // it with the id note_create returns.
    std::string id = note_id_text(new_note_id());
    if (c.make_note) {
      auto made = v.call("note_create", {{"plaintext", "# Kept history"}});
      ASSERT_TRUE(made) << made.error().dump();
      id = made->get<std::string>();
    }
    // Set after note_create, so only the deletion meets the failing removal. The kind is copied
    // into the closure.
    if (c.remove_fails) v.io.fail_remove = [k = *c.remove_fails](const Path&) { return std::optional(k); };
    auto r = v.call("note_delete", {{"noteId", id}});
    EXPECT_EQ(kind_of(r), c.answer) << (r ? r->dump() : r.error().dump());
    EXPECT_EQ(witness->purges, c.purges);
    // Also false when no purge ran, so the count above is what tells "purged late" from "not
    // purged".
    EXPECT_FALSE(witness->file_present_at_purge);
    EXPECT_EQ(fs::exists(v.notes() / (id + ".zuv")), c.file_after);
    if (c.remove_fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error()["detail"]["io_error_kind"], "PermissionDenied") << r.error().dump();
    }
  }
}

}  // namespace
}  // namespace zuvo::notes::test
