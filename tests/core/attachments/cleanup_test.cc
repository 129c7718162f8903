// Reference scans over real notes and snapshots, the unused-attachment
// listing and cleanup, and the stray-blob sweep.
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.h"
#include "core/plugins/attachments/ref_scan.h"
#include "core/plugins/notes/ids.h"
#include "tests/core/attachments/attachments_fixture.h"

namespace zuvo::attachments::test {
namespace {

// The tests set up real notes, snapshots and attachments in an AttachmentVault, run the scan, the
// listing and cleanup commands, the sweep and the text backfill on them, and then look at the
// files left on disk. References decide what may go: an id embedded in a note or a snapshot is
// kept, and when references cannot be read in full the cleanup refuses instead of deleting. The
// sweep returns no result that the tests read, so its outcome is judged by its log events. These
// pass through one log sink into g_events, which g_log_mu guards and a LogCapture clears at the
// start of its scope.
std::mutex g_log_mu;
std::vector<LogEvent> g_events;
// Installed as the log sink. It stores a copy of the event, so has() can still read it after the
// logging call has returned.
void capture(const LogEvent& e) {
  std::lock_guard l(g_log_mu);
  g_events.push_back(e);
}
// Lives for one block. Events of an earlier block are cleared before the sink goes in, and the
// destructor detaches it, so has() sees just what was logged in between. All instances share
// g_events, so two must not overlap.
struct LogCapture {
  LogCapture() {
    g_events.clear();
    set_log_sink(capture);
  }
  ~LogCapture() { set_log_sink(nullptr); }
  // Matches one field of one event. Two successful calls may have matched two different events, so
  // they do not prove that both fields came together.
  bool has(std::string_view key, std::string_view value) {
    std::lock_guard l(g_log_mu);
    for (const auto& e : g_events)
      if (e.field(key) == value) return true;
    return false;
  }
};

// The signature makes the import detect image/gif. The tail makes the content, and with it the id,
// different for each attachment; gif("old") is 6 + 3 = 9 bytes long.
Bytes gif(std::string_view tail) {
  const std::string s = "GIF89a" + std::string(tail);
  return Bytes(s.begin(), s.end());
}
std::string embed(const std::string& id) { return "![[att:" + id + "]]"; }

// The reader takes more than full ids: "abc" counts although it is short, while a capital letter
// rules the id out. Blanks before "att:" are skipped and a label may hold a single "]". An embed
// without "]]" gives nothing. An opening "![[" takes the text up to the next "]]", so an embed
// nested in another one is not read by itself: the "other" case finds nothing and the last case
// finds just the first id.
TEST(AttachmentsRefScan, LenientReaderTable) {
  const std::string id(64, 'a');
  struct Case {
    std::string text;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {embed(id), {id}},
      {"![[att:" + id + "|label]]", {id}},
      {"![[att:abc]]", {"abc"}},
      {"![[att:" + std::string(64, 'A') + "]]", {}},
      {"![[att:abcDEF]]", {}},
      {"![[  \tatt:" + id + "]]", {id}},
      {"![[att:" + id + "|a]b]]", {id}},
      {"![[other ![[att:" + id + "]]", {}},
      {"![[att:" + id, {}},
      {"![[att:" + id + " and ![[att:" + std::string(64, 'b') + "]]", {id}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_attachment_embeds(c.text), c.want) << c.text;
}

TEST(AttachmentsUnused, ListingAndCleanupOverNotesAndSnapshots) {
  AttachmentVault v;
  // The same value that the commands stamp as the current time, so ages can be set exactly through
  // createdAt.
  const uint64_t now = 1700000000;
  auto imp = [&](std::string_view tail, uint64_t created) {
    return (*v.import_bytes(gif(tail), std::nullopt, {{"createdAt", created}}))["id"].get<std::string>();
  };
  const std::string in_note = imp("note", now - 700000);
  const std::string in_snapshot = imp("snap", now - 700000);
  // 604800 seconds are 7 * 86400, seven days. This one is exactly that old and is listed; the
  // next, one second younger, is not, so the limit is inclusive.
  const std::string unused_old = imp("old", now - 604800);
  const std::string unused_young = imp("young", now - 604799);
  // Created after the current time. With unsigned numbers, now minus created would wrap to a huge
  // age, so this entry checks that it does not pass for an old one.
  const std::string future = imp("future", now + 100);

  v.note("# Trip\n" + embed(in_note) + " and again " + embed(in_note));
  // The note file is copied to the snapshots while it still holds the embed, and then the note is
  // updated without it. After that the snapshot alone refers to in_snapshot; with the update
  // first, nothing would.
  const std::string snap_note = v.note("# Draft\n" + embed(in_snapshot));
  fs::create_directories(v.root / "snapshots");
  fs::copy_file(v.root / "notes" / (snap_note + ".zuv"), v.root / "snapshots" / (snap_note + "__0190a000-0000-7000-8000-000000000002.zuv"));
  ASSERT_TRUE(run(notes::notes_commands().invoke(v.notes_ctx, "note_update", {{"noteId", snap_note}, {"plaintext", "# Draft\n"}})));
  // Neither a folder nor a file without a snapshot's name may stop the scan, though "x" is no
  // readable note.
  fs::create_directories(v.root / "snapshots" / "folder");
  std::ofstream(v.root / "snapshots" / "stray-name.zuv") << "x";

  auto list = v.call("attachment_unused_list");
  ASSERT_TRUE(list) << list.error().dump();
  ASSERT_EQ(list->size(), 1u) << list->dump();
  EXPECT_EQ((*list)[0]["id"], unused_old);

  // The cleanup deletes unreferenced ids of any age and skips the rest.
  const Bytes blob_before = read_all(v.blob(unused_young));
  // Of six ids two are deleted. The four skipped are the one in a note, the one in a snapshot, the
  // unknown one and the second mention of unused_old, which is already gone by then.
  auto clean = v.call("attachment_clean_unused",
                      {{"ids", {unused_old, unused_young, in_note, in_snapshot, std::string(64, 'f'), unused_old}}});
  ASSERT_TRUE(clean) << clean.error().dump();
  // The reclaimed bytes are plaintext sizes, not the sizes of the blob files: 9 for "old" and 11
  // for "young" make 20.
  EXPECT_EQ(clean->dump(), R"({"deleted":2,"skipped":4,"bytes_reclaimed":)" +
                               std::to_string(gif("old").size() + gif("young").size()) + "}");
  EXPECT_FALSE(fs::exists(v.blob(unused_old)));
  EXPECT_FALSE(fs::exists(v.blob(unused_young)));
  EXPECT_TRUE(fs::exists(v.blob(in_note)));
  EXPECT_TRUE(fs::exists(v.blob(in_snapshot)));
  // Unreferenced too, but its id was not passed in; the cleanup touches nothing beyond the ids it
  // is given.
  EXPECT_TRUE(fs::exists(v.blob(future)));
  // Shows that the blob had content before the cleanup, so its absence afterwards means something.
  EXPECT_FALSE(blob_before.empty());

  // Nothing left to do: no write, no change counter.
  const Bytes cat = v.catalog_bytes();
  const int bumps = v.hooks->bumps;
  auto none = v.call("attachment_clean_unused", {{"ids", Json::array()}});
  EXPECT_EQ(none->dump(), R"({"deleted":0,"skipped":0,"bytes_reclaimed":0})");
  EXPECT_EQ(v.catalog_bytes(), cat);
  EXPECT_EQ(v.hooks->bumps, bumps);
  EXPECT_EQ(kind_of(v.call("attachment_clean_unused", {{"ids", {std::string(63, 'a')}}})), "InvalidId");
}

// Each gate is opened again before the next one is closed, so that every refusal has a single
// cause.
TEST(AttachmentsUnused, GatesAndBrokenNotes) {
  AttachmentVault v;
  v.ctx.corpus_complete = [](VaultIo&, Path) -> asio::awaitable<CorpusState> { co_return CorpusState::NotProven; };
  EXPECT_EQ(kind_of(v.call("attachment_unused_list")), "CorpusIncomplete");
  // Refused even with no ids to delete, so the gate comes before the ids are worked through.
  EXPECT_EQ(kind_of(v.call("attachment_clean_unused", {{"ids", Json::array()}})), "CorpusIncomplete");
  v.ctx.corpus_complete = nullptr;
  // With unreadable chats the two commands part ways. The listing goes on and treats chat
  // attachments as in use, while the cleanup, which would delete, refuses altogether.
  v.ctx.scan_chats = [](VaultIo&, Path) -> asio::awaitable<ChatRefs> {
    co_return std::unexpected(ChatsReadError{"Io { io_error_kind: Other }"});
  };
  // Created at second 1, both are far older than seven days, so age cannot be what keeps the chat
  // one off the list.
  const std::string chat = (*v.import_bytes(gif("chat"), std::nullopt, {{"createdAt", 1}, {"scope", "chat"}}))["id"];
  const std::string plain = (*v.import_bytes(gif("plain"), std::nullopt, {{"createdAt", 1}}))["id"];
  auto list = v.call("attachment_unused_list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);  // the chat attachment is kept as referenced
  EXPECT_EQ((*list)[0]["id"], plain);
  EXPECT_EQ(kind_of(v.call("attachment_clean_unused", {{"ids", {plain}}})), "ConversationScanFailed");
  v.ctx.scan_chats = nullptr;
  // A damaged note stops both commands.
  const std::string n = v.note("# x");
  // The file keeps its valid note name, unlike the stray snapshot above. Its references are
  // unknown, and counting them as none could delete an attachment the note still uses.
  std::ofstream(v.root / "notes" / (n + ".zuv"), std::ios::binary | std::ios::trunc) << "damaged";
  EXPECT_EQ(kind_of(v.call("attachment_unused_list")), "NoteScanFailed");
  EXPECT_EQ(kind_of(v.call("attachment_clean_unused", {{"ids", {plain}}})), "NoteScanFailed");
  EXPECT_TRUE(fs::exists(v.blob(plain)));
  v.lock();
  // The damaged note is still there, yet the answer is Locked: the lock is checked before the
  // notes are read.
  EXPECT_EQ(kind_of(v.call("attachment_clean_unused", {{"ids", {plain}}})), "Locked");
}

TEST(AttachmentsUnused, GenerationGate) {
  // "ZUV5" and "ZUV6" vaults cannot prove their chats; "ZUV1" and "ZUV8" go on.
  for (auto gen : {unlock_test::Gen::ZUV5, unlock_test::Gen::ZUV6}) {
    // The same gate has a different error kind in each command, and the cleanup meets it even with
    // an empty id list.
    AttachmentVault v(true, true, gen);
    EXPECT_EQ(kind_of(v.call("attachment_unused_list")), "ConversationsNotProvable");
    EXPECT_EQ(kind_of(v.call("attachment_clean_unused", {{"ids", Json::array()}})), "ConversationScanFailed");
  }
  for (auto gen : {unlock_test::Gen::ZUV1, unlock_test::Gen::ZUV8}) {
    // The first argument picks the catalog layout and must fit the generation: false for ZUV1,
    // true for ZUV8.
    AttachmentVault v(gen != unlock_test::Gen::ZUV1, true, gen);
    EXPECT_EQ(kind_of(v.call("attachment_unused_list")), "ok");
  }
}

TEST(AttachmentsSweep, RemovesOnlyStraysOfADecodableCatalog) {
  AttachmentVault v;
  const std::string live = (*v.import_bytes(gif("live")))["id"];
  const std::string dead = (*v.import_bytes(gif("dead")))["id"];
  ASSERT_TRUE(v.call("attachment_delete", {{"id", dead}}));
  const fs::path dir = v.root / "attachments";
  // The delete removed this blob, so writing it again stands for one that outlived its tombstone.
  // A deleted entry does not protect the file.
  std::ofstream(dir / dead, std::ios::binary) << "left behind";
  const std::string stray(64, '7');
  std::ofstream(dir / stray) << "x";
  // These three are not 64 lowercase hex digits: one is in capitals, one has a suffix, one is a
  // digit short. The sweep leaves such names alone even though no entry covers them.
  std::ofstream(dir / std::string(64, 'A')) << "x";
  std::ofstream(dir / (std::string(64, '8') + ".tmp")) << "x";
  std::ofstream(dir / std::string(63, '9')) << "x";
  {
    LogCapture logs;
    run(sweep_stray_blobs(v.ctx));
    EXPECT_TRUE(logs.has("event", "stray_blobs_reclaimed"));
    // The two are the blob of the deleted entry and the one the catalog has never known. Field
    // values are compared as text.
    EXPECT_TRUE(logs.has("count", "2"));
  }
  EXPECT_TRUE(fs::exists(dir / live));
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_FALSE(fs::exists(dir / stray));
  EXPECT_TRUE(fs::exists(dir / std::string(64, 'A')));
  EXPECT_TRUE(fs::exists(dir / (std::string(64, '8') + ".tmp")));
  EXPECT_TRUE(fs::exists(dir / std::string(63, '9')));

  // An undecodable catalog: nothing is removed.
  std::ofstream(dir / stray) << "x";
  Bytes cat = v.catalog_bytes();
  // One changed bit is enough to make the catalog undecodable. Taken as empty, it would make every
  // blob look stray, the live one included.
  cat[40] ^= 1;
  std::ofstream(v.root / "vault.attachments", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(cat.data()), static_cast<std::streamsize>(cat.size()));
  {
    LogCapture logs;
    run(sweep_stray_blobs(v.ctx));
    EXPECT_TRUE(logs.has("reason", "catalog_undecodable"));
  }
  EXPECT_TRUE(fs::exists(dir / live));
  EXPECT_TRUE(fs::exists(dir / stray));

  // No catalog at all: still nothing is removed.
  fs::remove(v.root / "vault.attachments");
  {
    LogCapture logs;
    run(sweep_stray_blobs(v.ctx));
    // A missing catalog is not an empty one either; otherwise the live blob would be swept here.
    EXPECT_TRUE(logs.has("event", "stray_scan_skipped"));
  }
  EXPECT_TRUE(fs::exists(dir / live));
  EXPECT_TRUE(fs::exists(dir / stray));

  // Locked: skipped.
  v.lock();
  {
    LogCapture logs;
    run(sweep_stray_blobs(v.ctx));
    // The catalog is still missing at this point, but the reason given is the locked slot.
    EXPECT_TRUE(logs.has("reason", "slot_not_unlocked"));
  }
}

TEST(AttachmentsBackfill, ResolvesCachedTextsOncePerPass) {
  AttachmentVault v;
  const std::string id = (*v.import_bytes(gif("img")))["id"];
  KeyTier tier{KeyTier::Kind::Owner, v.written.root_key.copy()};
  // Filled by hand from the fixture's keys. The text cache and the catalog use separate subkeys of
  // the same root key, told apart by their labels.
  BackfillContext ctx;
  ctx.cache.vault_root = v.root;
  ctx.cache.text_key = singleton_subkey(tier, true, subkey_label::kAttachmentText);
  ctx.cache.vault_id = parse_vault_meta(v.written.meta)->vault_id.bytes;
  ctx.items_key = v.written.items_key.copy();
  ctx.items_key_id = v.written.items_key_id.bytes;
  Key32 ck = singleton_subkey(tier, true, subkey_label::kAttachmentCatalog);
  // A decoded copy of the catalog as it is now. The import has to come first, or the image would
  // have no entry here.
  ctx.catalog = *decode_attachments_catalog(ck.span(), ctx.cache.vault_id, v.catalog_bytes());
  int calls = 0;
  ctx.extract = [&](std::string_view, std::string_view, ByteView) -> std::optional<ExtractedTextRecord> {
    // Counts the real extractions; the checks on calls below tell a cached answer from a new one.
    ++calls;
    return ExtractedTextRecord{ExtractedTextStatus::Ok, SourceFormat::Text, "found words", 11, false, std::nullopt};
  };
  // The import stores no record for an image (its lack of text is passing),
  // so the backfill extracts it, once for the two embeds.
  auto first = backfill_note_attachment_texts(ctx, "L", embed(id) + embed(id));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(calls, 1);
  // The record it stored is read back in the next pass, not extracted again.
  ctx.memo.clear();
  // The memo was emptied just before, so this answer has to come from the stored record. With the
  // memo still filled, the pass would say nothing about the file.
  auto second = backfill_note_attachment_texts(ctx, "L", embed(id));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].text, "found words");
  EXPECT_EQ(second[0].label, "L");
  // The unknown id yields no entry and no extraction, so one result is left of two embeds.
  auto third = backfill_note_attachment_texts(ctx, "M", embed(id) + embed(std::string(64, 'c')));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(third.size(), 1u);
  // An "unsupported" answer is never stored.
  fs::remove(text_cache_path(v.root, *parse_attachment_id_hex(id)));
  // The record file and the memo both have to go, or the old text would be found and the new
  // extractor never asked.
  ctx.memo.clear();
  ctx.extract = [&](std::string_view, std::string_view, ByteView) -> std::optional<ExtractedTextRecord> {
    return ExtractedTextRecord{ExtractedTextStatus::Unsupported, SourceFormat::Image, "", 0, false, std::nullopt};
  };
  EXPECT_TRUE(backfill_note_attachment_texts(ctx, "L", embed(id)).empty());
  EXPECT_FALSE(fs::exists(text_cache_path(v.root, *parse_attachment_id_hex(id))));
}

}  // namespace
}  // namespace zuvo::attachments::test
