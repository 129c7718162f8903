// Files the note plane keeps beside the notes, what of them counts as a
// change waiting to go out, and the merge of a note that changed on both
// sides.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <span>

#include "core/plugins/attachments/tombstone_queue.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/sync/cycle/local_status.h"
#include "core/plugins/sync/planes/note_files.h"
#include "core/plugins/sync/planes/note_merge.h"
#include "core/plugins/sync/state/sync_files.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"
#include "crdt/document.h"
#include "protocol/hex.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using test_support::run;

struct TempDir {
  TempDir() {
    char t[] = "/tmp/zuvo-synccycle-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(NoteTombstoneQueue, ReadLenientlyWrittenSorted) {
  TempDir d;
  auto& io = local_vault_io();
  write(d.path / "pending-tombstones", "bbbb\r\n\n  aaaa  \ncccc");
  ASSERT_TRUE(run(drop_note_tombstones(io, d.path, {"aaaa", "cccc"})));
  EXPECT_EQ(read(d.path / "pending-tombstones"), "bbbb");
  ASSERT_TRUE(run(add_note_tombstone(io, d.path, "0000")));
  ASSERT_TRUE(run(add_note_tombstone(io, d.path, "0000")));
  EXPECT_EQ(read(d.path / "pending-tombstones"), "0000\nbbbb");
  // An empty list leaves the file alone, even when it would not read.
  write(d.path / "pending-tombstones", "\xff\xfe");
  EXPECT_TRUE(run(drop_note_tombstones(io, d.path, {})));
  // A queue that does not read is never rewritten from empty.
  EXPECT_FALSE(run(drop_note_tombstones(io, d.path, {"bbbb"})));
  EXPECT_FALSE(run(add_note_tombstone(io, d.path, "dddd")));
  EXPECT_EQ(read(d.path / "pending-tombstones"), "\xff\xfe");
  fs::remove(d.path / "pending-tombstones");
  ASSERT_TRUE(run(add_note_tombstone(io, d.path, "eeee")));
  EXPECT_EQ(read(d.path / "pending-tombstones"), "eeee");
}

TEST(PendingConflicts, OnlyLowercaseStemsOfNoteCopies) {
  TempDir d;
  for (std::string name : {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.zuv", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.zuv",
                           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.meta", "cccccccccccccccccccccccccccccccc.ZUV",
                           "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD.zuv"})
    write(d.path / "conflicts" / name, "x");
  fs::create_directories(d.path / "conflicts" / "notes");
  auto stems = run(list_pending_conflicts(local_vault_io(), d.path));
  EXPECT_EQ(stems, (std::set<std::string>{std::string(32, 'a'), std::string(32, 'b')}));
  EXPECT_TRUE(run(list_pending_conflicts(local_vault_io(), d.path / "none")).empty());
}

TEST(Quarantine, KeepsEveryCopyAndNeverOverwrites) {
  TempDir d;
  const notes::NoteId id = notes::new_note_id();
  const std::string uuid = notes::note_id_text(id);
  fs::path notes_dir = d.path / "notes";
  auto& io = local_vault_io();
  // Nothing to move: success, no folder made.
  EXPECT_EQ(run(quarantine_incoming_note(io, d.path, notes_dir, id, std::nullopt)), QuarantineMove::Absent);
  EXPECT_FALSE(fs::exists(d.path / "quarantine"));
  for (const char* body : {"first", "second", "third"}) {
    write(notes::note_path(notes_dir, id), body);
    EXPECT_EQ(run(quarantine_incoming_note(io, d.path, notes_dir, id, std::nullopt)), QuarantineMove::Moved);
    EXPECT_FALSE(fs::exists(notes::note_path(notes_dir, id)));
  }
  EXPECT_EQ(read(d.path / "quarantine" / (uuid + ".zuv")), "first");
  EXPECT_EQ(read(d.path / "quarantine" / (uuid + "-1.zuv")), "second");
  EXPECT_EQ(read(d.path / "quarantine" / (uuid + "-2.zuv")), "third");

  // When a name cannot be checked, the search stops with an error and the
  // note stays where it is.
  test_support::FaultyIo faulty;
  faulty.fail_exists = [&](const fs::path& p) -> std::optional<IoFailureKind> {
    if (p.parent_path().filename() == "quarantine" && p.filename().string() == uuid + "-3.zuv")
      return IoFailureKind::PermissionDenied;
    return std::nullopt;
  };
  write(notes::note_path(notes_dir, id), "fourth");
  auto moved = run(quarantine_incoming_note(faulty, d.path, notes_dir, id, std::nullopt));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), IoFailureKind::PermissionDenied);
  EXPECT_EQ(read(notes::note_path(notes_dir, id)), "fourth");
  EXPECT_EQ(read(d.path / "quarantine" / (uuid + "-2.zuv")), "third");

  // A note rewritten since the walk saw it is left in place.
  notes::NoteNonceState seen{};
  seen.fill(7);
  EXPECT_EQ(run(quarantine_incoming_note(io, d.path, notes_dir, id, seen)), QuarantineMove::Changed);
  EXPECT_TRUE(fs::exists(notes::note_path(notes_dir, id)));
}

// ---- merge

struct Keys {
  notes::NoteKeys keys;
  notes::NoteId id = notes::new_note_id();
  Keys() { keys.items_key_id.fill(3); keys.items_key = Key32(std::array<uint8_t, 32>{9}); }
};

Bytes seal(const Keys& k, const crdt::Document& doc) {
  Bytes saved = doc.save();
  return *notes::seal_note_blob(k.keys.items_key.span(), k.keys.items_key_id, k.id, saved);
}

Bytes edited(const Keys& k, ByteView blob, std::string_view text, uint8_t actor, int64_t time = -1) {
  auto plain = notes::decode_crdt_note_blob(blob, k.id, k.keys.items_key.span(), k.keys.items_key_id);
  auto doc = crdt::Document::load(plain->view());
  doc->set_actor(crdt::ActorId{actor});
  EXPECT_TRUE(doc->update_text(text));
  doc->commit(time < 0 ? 1000 + actor : time);
  return seal(k, *doc);
}

Bytes fresh(const Keys& k, std::string_view text) {
  auto doc = crdt::Document::create(crdt::ActorId{1});
  EXPECT_TRUE(doc.put_text_object());
  EXPECT_TRUE(doc.splice_text(0, 0, text));
  doc.commit(1);
  return seal(k, doc);
}

TEST(RemoteNoteMerge, ConcurrentEditsKeepBoth) {
  Keys k;
  Bytes base = fresh(k, "# T\n\nbase\n");
  Bytes local = edited(k, base, "# T\n\nbase\nlocal line\n", 2);
  Bytes remote = edited(k, base, "# T\n\nremote line\nbase\n", 3);
  auto r = merge_remote_note(local, remote, k.keys, k.id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, NoteMergeOutcome::Merged);
  EXPECT_NE(r->text.str().find("local line"), std::string::npos);
  EXPECT_NE(r->text.str().find("remote line"), std::string::npos);
  EXPECT_NE(notes::read_note_nonce_header(r->blob), notes::read_note_nonce_header(local));
  EXPECT_NE(notes::read_note_nonce_header(r->blob), notes::read_note_nonce_header(remote));
  EXPECT_NE(r->heads, r->local_heads);
  EXPECT_NE(r->heads, r->remote_heads);
  // The other device merges the pair the same way.
  auto other = merge_remote_note(remote, local, k.keys, k.id);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->text.str(), r->text.str());
  EXPECT_EQ(other->heads, r->heads);
  // One side already holding the other: the heads say so.
  auto ahead = merge_remote_note(local, base, k.keys, k.id);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->heads, ahead->local_heads);
}

// Both sides rewrite one frontmatter field: the merge keeps one side's whole
// line, the later-written one (on equal times the greater), whichever device
// merges; fields and body lines changed on one side only still merge. Which
// write is later goes by the changes to that field: a side's later edit of
// another line does not make its earlier rename the later one.
TEST(RemoteNoteMerge, AFrontmatterFieldChangedOnBothSidesKeepsOneWholeValue) {
  const std::string base = "---\ntitle: Harbour\nfolder: Alpha\n---\n# Harbour\n\nfirst line\n";
  const auto note = [](std::string fields, std::string body = "first line\n") {
    return "---\n" + fields + "---\n# Harbour\n\n" + body;
  };
  struct Case {
    const char* name;
    std::string local;
    int64_t local_time;
    std::string remote;
    int64_t remote_time;
    std::string want;
    // A later edit of one side, after the one above: "local" or "remote".
    const char* then_side = nullptr;
    std::string then_text = {};
    int64_t then_time = 0;
  };
  const Case cases[] = {
      {"moved on both, remote later", note("title: Harbour\nfolder: Beta\n"), 5000,
       note("title: Harbour\nfolder: Gamma\n"), 6000, note("title: Harbour\nfolder: Gamma\n")},
      {"moved on both, local later", note("title: Harbour\nfolder: Beta\n"), 7000,
       note("title: Harbour\nfolder: Gamma\n"), 6000, note("title: Harbour\nfolder: Beta\n")},
      {"moved on both at one time", note("title: Harbour\nfolder: Gamma\n"), 6000,
       note("title: Harbour\nfolder: Beta\n"), 6000, note("title: Harbour\nfolder: Gamma\n")},
      {"renamed on both", note("title: Title A\nfolder: Alpha\n"), 5000, note("title: Title B\nfolder: Alpha\n"),
       6000, note("title: Title B\nfolder: Alpha\n")},
      {"moved to the same folder on both", note("title: Harbour\nfolder: Beta\n"), 5000,
       note("title: Harbour\nfolder: Beta\n"), 6000, note("title: Harbour\nfolder: Beta\n")},
      {"moved to the top on one side, later", note("title: Harbour\n"), 7000,
       note("title: Harbour\nfolder: Gamma\n"), 6000, note("title: Harbour\n")},
      {"moved to the top on one side, earlier", note("title: Harbour\n"), 5000,
       note("title: Harbour\nfolder: Gamma\n"), 6000, note("title: Harbour\nfolder: Gamma\n")},
      {"moved here, renamed there", note("title: Harbour\nfolder: Beta\n"), 5000,
       note("title: Quay\nfolder: Alpha\n"), 6000, note("title: Quay\nfolder: Beta\n")},
      {"moved here, body edited there", note("title: Harbour\nfolder: Beta\n"), 5000,
       note("title: Harbour\nfolder: Alpha\n", "first line\nsecond line\n"), 6000,
       note("title: Harbour\nfolder: Beta\n", "first line\nsecond line\n")},
      {"moved on both with body edits on both", note("title: Harbour\nfolder: Beta\n", "added here\nfirst line\n"),
       5000, note("title: Harbour\nfolder: Gamma\n", "first line\nadded there\n"), 6000,
       note("title: Harbour\nfolder: Gamma\n", "added here\nfirst line\nadded there\n")},
      {"a field added on both", note("title: Harbour\nfolder: Alpha\ntags: [sea]\n"), 5000,
       note("title: Harbour\nfolder: Alpha\ntags: [boats, quay]\n"), 6000,
       note("title: Harbour\nfolder: Alpha\ntags: [boats, quay]\n")},
      {"renamed on both, the earlier renamer edits the body last", note("title: Title A early\nfolder: Alpha\n"),
       5000, note("title: Title B later\nfolder: Alpha\n"), 6500,
       note("title: Title B later\nfolder: Alpha\n", "first line\nadded by A\n"), "local",
       note("title: Title A early\nfolder: Alpha\n", "first line\nadded by A\n"), 8000},
      {"renamed on both, the server's earlier renamer edits the body last", note("title: Title A later\nfolder: Alpha\n"),
       6500, note("title: Title B early\nfolder: Alpha\n"), 5000,
       note("title: Title A later\nfolder: Alpha\n", "first line\nadded by B\n"), "remote",
       note("title: Title B early\nfolder: Alpha\n", "first line\nadded by B\n"), 8000},
      {"moved on both, then renamed where the earlier move was", note("title: Harbour\nfolder: Beta\n"), 5000,
       note("title: Harbour\nfolder: Gamma\n"), 6000, note("title: Quay\nfolder: Gamma\n"), "local",
       note("title: Quay\nfolder: Beta\n"), 7000},
  };
  for (const auto& c : cases) {
    Keys k;
    Bytes start = fresh(k, base);
    Bytes local = edited(k, start, c.local, 2, c.local_time);
    Bytes remote = edited(k, start, c.remote, 3, c.remote_time);
    if (c.then_side) {
      Bytes& side = std::string_view(c.then_side) == "local" ? local : remote;
      side = edited(k, side, c.then_text, std::string_view(c.then_side) == "local" ? 2 : 3, c.then_time);
    }
    auto here = merge_remote_note(local, remote, k.keys, k.id);
    auto there = merge_remote_note(remote, local, k.keys, k.id);
    ASSERT_TRUE(here && there) << c.name;
    EXPECT_EQ(here->outcome, NoteMergeOutcome::Merged) << c.name;
    EXPECT_EQ(here->text.str(), c.want) << c.name;
    // The other device settles the pair the same way, down to the change.
    EXPECT_EQ(there->text.str(), here->text.str()) << c.name;
    EXPECT_EQ(there->heads, here->heads) << c.name;
    // What the blob holds is what the result says.
    auto plain = notes::decode_crdt_note_blob(here->blob, k.id, k.keys.items_key.span(), k.keys.items_key_id);
    ASSERT_TRUE(plain) << c.name;
    auto doc = crdt::Document::load(plain->view());
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->text().value_or(""), c.want) << c.name;
    // Settled once, the pair merges with either side without a new change.
    auto again = merge_remote_note(here->blob, local, k.keys, k.id);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->heads, here->heads) << c.name;
  }
}

// A deletion keeps one side whole. Against the server's deletion the local
// copy gives way (the caller keeps an edit the deletion lacked as a
// conflict). A deletion held here holds against a server copy that adds
// nothing it had not seen, and gives way to one kept against it: made from
// it, or holding a line it never saw.
TEST(RemoteNoteMerge, ADeletionMarkerKeepsOneSideWhole) {
  Keys k;
  Bytes base = fresh(k, "# T\n\nbase\nsecond\n");
  const std::string mark = "---\ndeleted: 2026-01-01T00:00:00Z\n---\n";
  Bytes deleted = edited(k, base, mark + "# T\n\nbase\nsecond\n", 2);
  Bytes live = edited(k, base, "# T\n\nbase\nsecond\nlater edit\n", 3);
  auto took = merge_remote_note(live, deleted, k.keys, k.id);
  ASSERT_TRUE(took);
  EXPECT_EQ(took->outcome, NoteMergeOutcome::TookRemote);
  EXPECT_TRUE(took->remote_deleted);
  EXPECT_EQ(took->blob, deleted);

  struct Case {
    const char* name;
    Bytes remote;
    NoteMergeOutcome want;
  };
  const Case cases[] = {
      {"a line added beside the deletion", live, NoteMergeOutcome::TookRemote},
      {"a line rewritten beside the deletion", edited(k, base, "# T\n\nbase\nsecond!\n", 3),
       NoteMergeOutcome::TookRemote},
      {"a line taken out beside the deletion", edited(k, base, "# T\n\nbase\n", 3), NoteMergeOutcome::KeptLocal},
      {"the copy the deletion was made from", base, NoteMergeOutcome::KeptLocal},
      {"made from the deleted copy, its mark taken out", edited(k, deleted, "# T\n\nbase\nsecond\n", 3),
       NoteMergeOutcome::TookRemote},
  };
  for (const auto& c : cases) {
    auto r = merge_remote_note(deleted, c.remote, k.keys, k.id);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->outcome, c.want) << c.name;
    EXPECT_FALSE(r->remote_deleted) << c.name;
    EXPECT_EQ(r->blob, c.want == NoteMergeOutcome::KeptLocal ? deleted : c.remote) << c.name;
  }
}

TEST(RemoteNoteMerge, ABlobOfAnotherNoteDoesNotOpen) {
  Keys k, other;
  other.keys.items_key_id = k.keys.items_key_id;
  Bytes mine = fresh(k, "mine");
  Bytes theirs = fresh(other, "theirs");
  auto r = merge_remote_note(mine, theirs, k.keys, k.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoteMergeFailure::BlobUnreadable);
}

// What a device that deleted the note holding `held` had seen, against
// copies made after it or beside it: only a body line it lacked counts.
TEST(DeletionChanges, ACopyAddsNoLineUnlessItsBodyHasOneTheDeletionLacked) {
  Keys k;
  const std::string text = "# T\n\nfirst\nsecond\n";
  Bytes base = fresh(k, "# T\n\nfirst\n");
  Bytes held = edited(k, base, text, 2);
  const auto seen = *note_change_hashes(held, k.keys, k.id);
  ASSERT_EQ(seen.size(), 2u);
  const auto heads = note_heads_changed(held, {}, k.keys, k.id)->heads;
  struct Case {
    const char* name;
    ByteView from;
    std::string after;
    bool adds;
  };
  const Case cases[] = {
      {"unchanged", held, text, false},
      {"frontmatter", held, "---\ntitle: Renamed\n---\n" + text, false},
      {"a line taken out", held, "# T\n\nsecond\n", false},
      {"lines moved and a blank one", held, "# T\n\nsecond\n\nfirst\n", false},
      {"a line added", held, text + "third\n", true},
      {"a line rewritten", held, "# T\n\nfirst\nsecond!\n", true},
      {"a heading rewritten", held, "# U\n\nfirst\nsecond\n", true},
      // Made beside the held change, without it: judged by the base.
      {"beside, a line taken out", base, "# T\n", false},
      {"beside, a line added", base, "# T\n\nfirst\nelsewhere\n", true},
  };
  for (const auto& c : cases) {
    Bytes later = edited(k, c.from, c.after, 3);
    EXPECT_EQ(note_adds_no_line_since(later, seen, k.keys, k.id), !c.adds) << c.name;
    // Heads alone say as much of a copy that holds them.
    if (c.from.data() == held.data()) {
      EXPECT_EQ(note_adds_no_line_since(later, heads, k.keys, k.id), !c.adds) << c.name;
    }
  }
  EXPECT_FALSE(note_adds_no_line_since(fresh(k, "# T\n"), seen, k.keys, k.id)) << "no change in common";
  EXPECT_FALSE(note_adds_no_line_since(held, {}, k.keys, k.id));
  EXPECT_FALSE(note_adds_no_line_since(held, {"not a hash"}, k.keys, k.id));
  Keys other;
  EXPECT_FALSE(note_adds_no_line_since(held, seen, other.keys, other.id));
}

// The changes a deletion saw go in the note's record; a note without one,
// or one that is not a CRDT document, records nothing.
TEST(DeletionChanges, AreKeptInTheRecordOfANoteOnRecord) {
  TempDir d;
  auto& io = local_vault_io();
  Keys k;
  const fs::path notes_dir = d.path / "notes";
  fs::create_directories(notes_dir);
  Bytes sealed = edited(k, fresh(k, "# T\n"), "# T\n\nfirst\n", 2);
  write(notes::note_path(notes_dir, k.id), std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
  auto changes = run(note_changes_before_deletion(io, notes_dir, k.id, k.keys.copy()));
  ASSERT_TRUE(changes);
  EXPECT_EQ(*changes, *note_change_hashes(sealed, k.keys, k.id));
  EXPECT_EQ(changes->size(), 2u);

  Keys plain;
  write(notes::note_path(notes_dir, plain.id), "ZU01 not a document");
  EXPECT_FALSE(run(note_changes_before_deletion(io, notes_dir, plain.id, plain.keys.copy())));
  EXPECT_FALSE(run(note_changes_before_deletion(io, notes_dir, notes::new_note_id(), k.keys.copy())));

  SyncState state;
  state.blobs[hex_lower(k.id)] = BlobSyncState{"ab", {}, 4};
  ASSERT_TRUE(run(write_sync_state(io, d.path, state)));
  ASSERT_TRUE(run(record_deletion_changes(io, d.path, k.id, *changes)));
  ASSERT_TRUE(run(record_deletion_changes(io, d.path, plain.id, *changes)));
  auto after = run(load_sync_state(io, d.path));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->blobs.at(hex_lower(k.id)), (BlobSyncState{"ab", *changes, 4}));
  EXPECT_EQ(after->blobs.count(hex_lower(plain.id)), 0u);
}

// One note sent at the nonce its file carries; each case changes the vault
// from there.
struct SentVault {
  TempDir d;
  Keys k;
  fs::path notes_dir = d.path / "notes";
  SyncState state;
  SentVault() {
    put(k.id, fresh(k, "# Sent\n"));
    state.blobs[hex_lower(k.id)] = BlobSyncState{nonce_hex(k.id), {}, 3};
  }
  void put(const notes::NoteId& id, const Bytes& sealed) {
    write(notes::note_path(notes_dir, id), std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
  }
  std::string nonce_hex(const notes::NoteId& id) {
    const std::string bytes = read(notes::note_path(notes_dir, id));
    return hex_lower(*notes::read_note_nonce_header(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  }
  void conflict_beside(const notes::NoteId& id) { write(d.path / "conflicts" / (hex_lower(id) + ".zuv"), "server copy"); }
};

struct WaitCase {
  const char* what;
  std::function<void(SentVault&)> arrange;
  bool waits;
};
// Each case in a vault of its own: whether its arrangement holds a change
// waiting to go out.
void expect_waits(std::span<const WaitCase> cases) {
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.what);
    SentVault v;
    c.arrange(v);
    ASSERT_TRUE(run(write_sync_state(local_vault_io(), v.d.path, v.state)));
    EXPECT_EQ(run(holds_unsent_changes(local_vault_io(), v.d.path)), c.waits);
  }
}

TEST(WaitingChanges, NotesOffRecordAndDeletionsOfNotesOnRecordWait) {
  auto& io = local_vault_io();
  const WaitCase cases[] = {
      {"every note on record at the nonce its file carries", [](SentVault&) {}, false},
      {"a note never sent", [](SentVault& v) { v.put(notes::new_note_id(), fresh(v.k, "# New\n")); }, true},
      {"a note changed since it was sent, or whose conflict was resolved",
       [](SentVault& v) { v.state.blobs[hex_lower(v.k.id)].content_nonce_hex = std::string(48, '0'); }, true},
      {"a changed note beside a conflict copy, which waits for its user",
       [](SentVault& v) {
         v.state.blobs[hex_lower(v.k.id)].content_nonce_hex = std::string(48, '0');
         v.conflict_beside(v.k.id);
       },
       false},
      {"a deletion queued for a note on record whose file is gone",
       [](SentVault& v) {
         fs::remove(notes::note_path(v.notes_dir, v.k.id));
         ASSERT_TRUE(run(add_note_tombstone(local_vault_io(), v.d.path, hex_lower(v.k.id))));
       },
       true},
      {"a deletion queued for a note whose file is still here",
       [](SentVault& v) { ASSERT_TRUE(run(add_note_tombstone(local_vault_io(), v.d.path, hex_lower(v.k.id)))); }, false},
      {"a deletion queued for a note never on record",
       [](SentVault& v) { ASSERT_TRUE(run(add_note_tombstone(local_vault_io(), v.d.path, hex_lower(notes::new_note_id())))); },
       false},
      {"a queued deletion beside a conflict copy",
       [](SentVault& v) {
         fs::remove(notes::note_path(v.notes_dir, v.k.id));
         ASSERT_TRUE(run(add_note_tombstone(local_vault_io(), v.d.path, hex_lower(v.k.id))));
         v.conflict_beside(v.k.id);
       },
       false},
  };
  expect_waits(cases);
  // A sync state that does not read: the cycle fails on it and says so.
  SentVault v;
  v.put(notes::new_note_id(), fresh(v.k, "# New\n"));
  write(v.d.path / "sync-state.json", "{not json");
  EXPECT_FALSE(run(holds_unsent_changes(io, v.d.path)));
}

// Attachment blobs wait as notes do, by the nonce in their header; no key is
// needed to tell.
TEST(WaitingChanges, AttachmentBlobsOffRecordAndDeletionsOfGoneBlobsWait) {
  const std::string id_hex(64, 'c');
  const auto id = *attachments::parse_attachment_id_hex(id_hex);
  const std::string nonce_hex(48, '7');
  auto put_blob = [&](SentVault& v) {
    std::string head = "ZUA5" + std::string(108, '\0') + std::string(24, '\x77') + "sealed bytes";
    fs::create_directories(attachment_blobs_dir(v.d.path));
    write(attachment_blobs_dir(v.d.path) / id_hex, head);
  };
  auto on_record = [&](SentVault& v, const std::string& nonce) {
    v.state.blobs[id_hex.substr(0, 32)] = BlobSyncState{nonce, {}, 2};
  };
  auto queue_deletion = [&](SentVault& v) {
    ASSERT_TRUE(run(attachments::record_attachment_tombstones(local_vault_io(), v.d.path, id)));
  };
  const WaitCase cases[] = {
      {"a blob never sent", [&](SentVault& v) { put_blob(v); }, true},
      {"a blob on record at the nonce its file carries",
       [&](SentVault& v) {
         put_blob(v);
         on_record(v, nonce_hex);
       },
       false},
      {"a blob whose record names another nonce",
       [&](SentVault& v) {
         put_blob(v);
         on_record(v, std::string(48, '0'));
       },
       true},
      {"a deletion queued for a blob that is gone",
       [&](SentVault& v) {
         on_record(v, nonce_hex);
         queue_deletion(v);
       },
       true},
      {"a deletion queued for a blob still here",
       [&](SentVault& v) {
         put_blob(v);
         on_record(v, nonce_hex);
         queue_deletion(v);
       },
       false},
  };
  expect_waits(cases);
}

}  // namespace
}  // namespace zuvo::sync
