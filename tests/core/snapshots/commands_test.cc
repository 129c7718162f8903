// The four snapshot commands over a vault on disk (sealed Markdown and CRDT
// notes), with hooks that capture into the real store as the desktop does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/plugins/snapshots/commands.h"
#include "core/snapshot_store.h"
#include "tests/core/notes/notes_fixture.h"

namespace zuvo::snapshots {
namespace {

namespace fs = std::filesystem;
using notes::test::NotesVault;
using Json = nlohmann::ordered_json;

// Drives snapshot list, preview, restore and prune through invoke_snapshots, and the notes
// commands through the shared fixture, both over one temporary vault. These hooks send captures
// and purges into the real store, so a note update leaves a snapshot file that the snapshot
// commands can then read. Sealed Markdown notes are tested through those files, CRDT notes through
// their own change history. Errors are compared as dumped JSON text, so the order of the keys in a
// record counts too.
class StoreHooks final : public NoopHooks {
 public:
  bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs& a) override {
    // The last argument is a clock; handing back the capture time keeps the wall clock out of the
    // result.
    return capture_snapshot_failed(a.vault_root, a.note_id, a.record, a.captured_at_ms, a.force,
                                   [t = a.captured_at_ms] { return t; });
  }
  SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs& a) override {
    return capture_pre_overwrite_snapshot(a.vault_root, a.note_id, a.record, a.captured_at_ms, a.force);
  }
  Result<size_t, IoError> purge_snapshots(const Path& root, std::string_view id) override {
    return purge_snapshots_in(root, id);
  }
};

// The flag picks the note format: false gives sealed Markdown notes, true gives CRDT notes. The
// hooks go in once the base has built its context and before a test touches a note, so the first
// overwrite is already captured.
struct Vault : NotesVault {
  explicit Vault(bool nc05) : NotesVault(nc05, "snapshot-commands") { ctx.hooks = std::make_shared<StoreHooks>(); }
  SnapshotsReply snap(std::string_view command, Json args) {
    return test_support::run(invoke_snapshots(ctx, command, args));
  }
  std::string create(const std::string& text) { return call("note_create", {{"plaintext", text}})->get<std::string>(); }
  // ASSERT_TRUE needs a void function and returns from this helper alone, so after a failed update
  // the test body still runs on.
  void update(const std::string& id, const std::string& text) {
    auto r = call("note_update", {{"noteId", id}, {"plaintext", text}});
    ASSERT_TRUE(r) << r.error().dump();
  }
  // A failed read returns its error record as text, so a comparison with the expected note shows
  // the reason.
  std::string read(const std::string& id) {
    auto r = call("note_read", {{"noteId", id}});
    return r ? r->get<std::string>() : r.error().dump();
  }
  Json list(const std::string& id) {
    auto r = snap("snapshot_list", {{"noteId", id}});
    return r ? *r : Json{{"error", r.error()}};
  }
  // Success gives "ok", which equals no error record, so a command that unexpectedly works fails
  // the comparison.
  std::string error(std::string_view command, Json args) {
    auto r = snap(command, args);
    return r ? "ok" : r.error().dump();
  }
};

TEST(SnapshotCommands, SealedMarkdownNotesListPreviewRestoreAndPrune) {
  Vault v(false);
  const std::string id = v.create("# One\nfirst");
  v.update(id, "# One\nsecond");
  Json listed = v.list(id);
  // Creating the note had nothing to overwrite; only the update captured, and what it kept is the
  // text from before it.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  const std::string first = listed[0]["snapshot_uuid"];
  EXPECT_EQ(listed[0]["captured_at_ms"], 1'700'000'000'000u);
  EXPECT_EQ(listed[0]["resolved_author"], (Json{{"kind", "Unknown"}}));
  // The size reported is that of the sealed file on disk, not the length of the plaintext.
  EXPECT_EQ(listed[0]["size_bytes"], fs::file_size(v.root / "snapshots" / snapshot_file_name(id, first)));
  // ordered_json keeps insertion order, so collecting the keys one by one checks their order as
  // well as their names.
  EXPECT_EQ(std::vector<std::string>({"snapshot_uuid", "captured_at_ms", "size_bytes", "resolved_author"}),
            [&] {
              std::vector<std::string> keys;
              for (auto& [k, _] : listed[0].items()) keys.push_back(k);
              return keys;
            }());
  EXPECT_EQ(*v.snap("snapshot_preview", {{"noteId", id}, {"snapshotUuid", first}}), "# One\nfirst");
  EXPECT_EQ(v.read(id), "# One\nsecond");  // the preview changes nothing

  // The restore keeps the replaced version first, inside the window too.
  ASSERT_EQ(*v.snap("snapshot_restore", {{"noteId", id}, {"snapshotUuid", first}}), Json(nullptr));
  EXPECT_EQ(v.read(id), "# One\nfirst");
  listed = v.list(id);
  // One entry is from the update and holds "first"; the other was taken by the restore and holds
  // "second".
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& e : listed)
    texts.push_back(*v.snap("snapshot_preview", {{"noteId", id}, {"snapshotUuid", e["snapshot_uuid"]}}));
  // Both captures bear the same clock reading, so their listing order says nothing about age.
  // Sorting the texts leaves that order out of the check.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"# One\nfirst", "# One\nsecond"}));
  // Prune answers with the number removed. Zero also shows that it measures age by the vault's
  // fixed clock: by the wall clock both would be older than the week that retention allows.
  EXPECT_EQ(*v.snap("snapshot_prune", {{"noteId", id}}), Json(0));

  // Deleting the note purges its snapshots.
  ASSERT_TRUE(v.call("note_delete", {{"noteId", id}}));
  EXPECT_EQ(v.list(id), Json::array());
  // Reading the folder directly shows that the files themselves are gone, not merely that a
  // deleted note lists nothing.
  EXPECT_TRUE(read_snapshot_dir(v.root / "snapshots", id)->empty());
}

TEST(SnapshotCommands, ErrorRecordsOfSealedMarkdownNotes) {
  Vault v(false);
  const std::string id = v.create("text");
  v.update(id, "text 2");
  const std::string snap = v.list(id)[0]["snapshot_uuid"];
  // Both forms parse as the same UUID, but file names are matched by their text, so they find no
  // snapshot. Text that is no UUID at all gets InvalidSnapshotId instead.
  std::string hyphenless = snap, braced = "{" + snap + "}";
  std::erase(hyphenless, '-');
  // The cases also fix the order of the checks. Note ids must be lower case and version 7. For an
  // unknown note the malformed "abc" gives SnapshotNotFound, while the same text on an existing
  // note gives InvalidSnapshotId. A missing argument is reported with its key.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"snapshot_list", {{"noteId", "0190A000-0000-7000-8000-000000000001"}}, R"({"kind":"InvalidNoteId"})"},
      {"snapshot_prune", {{"noteId", "0190a000-0000-4000-8000-000000000001"}}, R"({"kind":"InvalidNoteId"})"},
      {"snapshot_preview", {{"noteId", id}, {"snapshotUuid", hyphenless}}, R"({"kind":"SnapshotNotFound"})"},
      {"snapshot_preview", {{"noteId", id}, {"snapshotUuid", braced}}, R"({"kind":"SnapshotNotFound"})"},
      {"snapshot_restore", {{"noteId", id}, {"snapshotUuid", braced}}, R"({"kind":"SnapshotNotFound"})"},
      {"snapshot_preview", {{"noteId", id}, {"snapshotUuid", std::string(64, 'a')}}, R"({"kind":"InvalidSnapshotId"})"},
      {"snapshot_restore", {{"noteId", id}, {"snapshotUuid", "abc"}}, R"({"kind":"InvalidSnapshotId"})"},
      {"snapshot_preview", {{"noteId", "0190a000-0000-7000-8000-00000000000f"}, {"snapshotUuid", "abc"}},
       R"({"kind":"SnapshotNotFound"})"},
      {"snapshot_restore", {{"noteId", id}}, R"({"kind":"InvalidArgs","detail":{"key":"snapshotUuid"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(v.error(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  EXPECT_EQ(v.read(id), "text 2");
  EXPECT_EQ(v.list(id).size(), 1u);  // no refused restore took a snapshot

  // A snapshot that does not open under this vault's keys.
  const std::string foreign = "0190a000-0000-7000-8000-0000000000ff";
  // The name is well formed, so the file is found, and the failure comes only when its content is
  // opened.
  std::ofstream(v.root / "snapshots" / snapshot_file_name(id, foreign), std::ios::binary) << "ZU01 not sealed here";
  EXPECT_EQ(v.error("snapshot_preview", {{"noteId", id}, {"snapshotUuid", foreign}}), R"({"kind":"CannotDecrypt"})");
  // A restore of a note whose file is gone takes no snapshot and finds nothing to update.
  const fs::path note_file = v.notes() / (id + ".zuv");
  fs::rename(note_file, v.root / "aside");
  // The update's NoteNotFound reaches the caller as SnapshotNotFound, although the snapshot itself
  // is still there.
  EXPECT_EQ(v.error("snapshot_restore", {{"noteId", id}, {"snapshotUuid", snap}}), R"({"kind":"SnapshotNotFound"})");
  // The real snapshot and the foreign one: listing goes by file name and does not need to open the
  // content. The failed restore added none.
  EXPECT_EQ(v.list(id).size(), 2u);
  // The note goes back in place so that the refusals below come from the lock and not from a
  // missing file.
  fs::rename(v.root / "aside", note_file);

  v.lock();
  for (const char* command : {"snapshot_list", "snapshot_prune"})
    EXPECT_EQ(v.error(command, {{"noteId", id}}), R"({"kind":"VaultNotUnlocked"})");
  EXPECT_EQ(v.error("snapshot_restore", {{"noteId", id}, {"snapshotUuid", snap}}), R"({"kind":"VaultNotUnlocked"})");
}

TEST(SnapshotCommands, APlainFileWhereTheSnapshotsFolderGoes) {
  Vault v(false);
  const std::string id = v.create("text");
  // Creating a note leaves no snapshots folder behind, so the name is still free for a plain file.
  std::ofstream(v.root / "snapshots") << "x";
  // The note id is malformed too, yet the folder error wins: the folder is resolved before the id
  // is judged.
  for (const char* command : {"snapshot_list", "snapshot_prune"})
    EXPECT_EQ(v.error(command, {{"noteId", "bad"}}), R"({"kind":"NotesDirNotADirectory"})");
  EXPECT_EQ(v.error("snapshot_preview", {{"noteId", id}, {"snapshotUuid", "x"}}), R"({"kind":"NotesDirNotADirectory"})");
  // The restore resolves the notes folder instead; a missing snapshot is not found.
  EXPECT_EQ(v.error("snapshot_restore", {{"noteId", id}, {"snapshotUuid", "0190a000-0000-7000-8000-000000000001"}}),
            R"({"kind":"Io","detail":{"io_error_kind":"Other"}})");
}

TEST(SnapshotCommands, CrdtNotesListTheirChangesAndReadTextAsOfOne) {
  Vault v(true);
  const std::string id = v.create("alpha");
  v.update(id, "alpha beta");
  v.update(id, "gamma");
  Json listed = v.list(id);
  // Unlike a Markdown note, the creation counts as well: one change for it and one for each of the
  // two updates.
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  std::vector<std::string> texts;
  for (const auto& e : listed) {
    // Ids here are 64 characters long and name changes, not UUID-named files.
    EXPECT_EQ(e["snapshot_uuid"].get<std::string>().size(), 64u);
    // All three changes share one time, so the newest-first order checked below has to come from
    // the history itself.
    EXPECT_EQ(e["captured_at_ms"], 1'700'000'000'000u);
    EXPECT_GT(e["size_bytes"].get<uint64_t>(), 0u);
    texts.push_back(*v.snap("snapshot_preview", {{"noteId", id}, {"snapshotUuid", e["snapshot_uuid"]}}));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"gamma", "alpha beta", "alpha"}));
  // The history is what is listed; its saves keep no snapshot file.
  const auto files = read_snapshot_dir(v.root / "snapshots", id);
  EXPECT_TRUE(!files || files->empty());

  // Index 2 is the oldest change, whose text is "alpha".
  ASSERT_EQ(*v.snap("snapshot_restore", {{"noteId", id}, {"snapshotUuid", listed[2]["snapshot_uuid"]}}), Json(nullptr));
  EXPECT_EQ(v.read(id), "alpha");
  EXPECT_EQ(v.list(id).size(), 4u);  // the restore is one more change
  // Too short, well formed but naming no change, and one character short: all are SnapshotNotFound
  // here, whereas a Markdown note answers "abc" with InvalidSnapshotId.
  for (const std::string& bad : {std::string("abc"), std::string(64, '0'), std::string(63, 'a')})
    EXPECT_EQ(v.error("snapshot_preview", {{"noteId", id}, {"snapshotUuid", bad}}), R"({"kind":"SnapshotNotFound"})")
        << bad;
  EXPECT_EQ(v.read(id), "alpha");
}

TEST(SnapshotCommands, TheRestoreMapsTheUpdatesErrors) {
  using U = notes::NoteUpdateError;
  // NoteNotFound turns into SnapshotNotFound, and update errors that have no counterpart among the
  // snapshot errors, such as BaseMismatch or LiveSessionOpen, fall together into JoinFailure.
  const std::pair<U, std::string> cases[] = {
      {U::VaultNotUnlocked, "VaultNotUnlocked"}, {U::InvalidNoteId, "InvalidNoteId"},
      {U::NoteNotFound, "SnapshotNotFound"},     {U::CannotDecrypt, "CannotDecrypt"},
      {U::NotesDirNotADirectory, "NotesDirNotADirectory"}, {U::PlaintextTooLarge, "JoinFailure"},
      {U::JoinFailure, "JoinFailure"},           {U::BaseMismatch, "JoinFailure"},
      {U::LiveSessionOpen, "JoinFailure"},
  };
  for (const auto& [from, to] : cases)
    EXPECT_EQ(snapshot_error_name(restore_update_error({from, std::nullopt}).kind), to);
  // Io is the kind that carries a detail, and the failure kind passes through the restore
  // unchanged.
  EXPECT_EQ(serialize_snapshot_error(restore_update_error({U::Io, IoFailureKind::NoSpace})).dump(),
            R"({"kind":"Io","detail":{"io_error_kind":"NoSpace"}})");
  // Resolving the folder reports a used-up quota as Other, while ENOTDIR becomes a kind of its own
  // without a detail.
  EXPECT_EQ(serialize_snapshot_error(folder_resolution_error(io_error_from_errno(EDQUOT, "write"))).dump(),
            R"({"kind":"Io","detail":{"io_error_kind":"Other"}})");
  EXPECT_EQ(serialize_snapshot_error(folder_resolution_error(io_error_from_errno(ENOTDIR, "mkdir"))).dump(),
            R"({"kind":"NotesDirNotADirectory"})");
  EXPECT_TRUE(snapshots_handles("snapshot_list"));
  // The name must match exactly: a longer name, another case, a bare prefix and the empty string
  // are all refused.
  for (const char* not_ours : {"snapshot_lists", "Snapshot_list", "snapshot_restorE", "snapshot", ""})
    EXPECT_FALSE(snapshots_handles(not_ours)) << not_ours;
}

}  // namespace
}  // namespace zuvo::snapshots
