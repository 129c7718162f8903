// The chats commands on an unlocked vault folder: rows, versions and times
// as stored; the payload check and the title; ids asked for; list order and
// the lossy read; deletion with its queue; the scan for attachment ids; and
// what a failed write leaves behind.
#include <gtest/gtest.h>

#include "tests/core/aistores/chats_fixture.h"

namespace zuvo::aistores_test {
namespace {

using chats::ChatsError;
using chats::ChatsErrorKind;
using Json = nlohmann::ordered_json;

// In the raw string \r\n are JSON escapes, so the decoded text holds a real line break. A derived
// title drops it without leaving a space, hence the "Plan thetrip" expected further down.
const std::string kPayload = R"({"turns":[{"role":"user","text":"Plan the\r\ntrip"}]})";
std::string turns(const std::string& text) { return nlohmann::json{{"turns", {{{"text", text}}}}}.dump(); }
// Gives a well-formed 32-character id as long as c is a lower-case hex digit. Ids made this way
// sort by that last character, which the list and queue tests rely on.
std::string id_of(char c) { return std::string(31, '0') + c; }

// Reads error() without asking whether there is one, so it fits only results that are expected to
// have failed.
ChatsErrorKind kind_of(const auto& r) { return r.error().kind; }

// The limit is 48 characters, not bytes: 47 x's and "é" make 48 characters in 49 bytes, so "é" is
// kept whole and "€" is cut. Line breaks are removed, while tabs and outer spaces stay. A payload
// with no usable first text gives an empty title, not an error.
TEST(ChatTitle, FromTheFirstTurnText) {
  const std::string sixty(60, 'x');
  const struct {
    std::string payload, title;
  } cases[] = {
      {R"({"turns":[{"text":")" + sixty + R"("}]})", std::string(48, 'x')},
      {R"({"turns":[{"text":"a\r\nb"}]})", "ab"},
      {R"({"turns":[{"text":"\t tabs stay "}]})", "\t tabs stay "},
      {R"({"turns":[{"text":")" + std::string(47, 'x') + R"(é€"}]})", std::string(47, 'x') + "é"},
      {R"({"turns":[]})", ""},
      {R"({"turns":[{"text":5}]})", ""},
      {R"({"turns":[{"role":"user"}]})", ""},
      {R"({"turns":null})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chats::derive_conversation_title(c.payload), c.title) << c.payload;
}

// The check asks only for a complete JSON object with a "turns" key; the key's value may be null
// or a string. Space around the object is fine, but other text after it, as in the last bad case,
// is refused.
TEST(ChatTitle, PayloadNeedsAnObjectWithTurns) {
  EXPECT_TRUE(chats::check_turn_payload(R"({"turns":null})"));
  EXPECT_TRUE(chats::check_turn_payload(R"( {"x":1,"turns":"anything"} )"));
  for (const char* bad : {"{}", "[]", "", "{\"turns\":", "\"turns\"", R"({"turns":1} x)"})
    EXPECT_FALSE(chats::check_turn_payload(bad)) << bad;
}

TEST(ChatErrorRecords, AUnitVariantHasNoDetail) {
  // Only Io carries a detail object. For the other kinds the key is left out altogether, not
  // written as null.
  EXPECT_EQ(chats::chats_error_json({ChatsErrorKind::SlotNotUnlocked}).dump(), R"({"kind":"SlotNotUnlocked"})");
  EXPECT_EQ(chats::chats_error_json({ChatsErrorKind::Io, IoFailureKind::NoSpace}).dump(),
            R"({"kind":"Io","detail":{"io_error_kind":"NoSpace"}})");
}

// What the attachment listing and cleanup log of a chat scan that failed.
TEST(ChatErrorRecords, TheLogFormIsTheNameWithTheIoFieldAfterIt) {
  EXPECT_EQ(chats::chats_error_debug({ChatsErrorKind::CatalogUnreadable}), "CatalogUnreadable");
  EXPECT_EQ(chats::chats_error_debug({ChatsErrorKind::ConversationUnreadable}), "ConversationUnreadable");
  EXPECT_EQ(chats::chats_error_debug({ChatsErrorKind::Io, IoFailureKind::NotFound}), "Io { io_error_kind: NotFound }");
}

TEST(ChatAttachmentRuns, OnlyRunsOfExactly64LowercaseDigits) {
  const std::string id(64, 'a');
  const std::string other = std::string(63, '0') + "1";
  std::set<std::string> out;
  // Brackets and spaces end a run just as the end of the text does. The id occurs twice here and
  // is collected once, as the result is a set.
  chats::collect_hex64_runs("see:[[" + id + "]] and " + id, out);
  chats::collect_hex64_runs(std::string(64, 'A'), out);              // upper case ends every run
  // A longer run must not yield its first 64 digits, or "other" would already be in the set before
  // it is really added below.
  chats::collect_hex64_runs(other + "f", out);                       // 65 digits: nothing
  // The two halves hold 64 digits between them, but the "é" splits them; a collector that skipped
  // foreign bytes would wrongly join them.
  chats::collect_hex64_runs(std::string(32, 'b') + "é" + std::string(32, 'b'), out);
  chats::collect_hex64_runs(other, out);                             // the whole text is the run
  EXPECT_EQ(out, (std::set<std::string>{other, id}));
}

TEST(ChatCommands, CreateAppendRenameListRead) {
  AiVault v;
  // An empty requested id leaves the choice to the command, which must come up with 32 lower-case
  // hex digits.
  auto id = run(chats::chats_create(v.chats, kPayload, {}, std::string("note-1"), std::string("Work/")));
  ASSERT_TRUE(id) << chats::chats_error_name(id.error().kind);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_TRUE(is_lower_hex(*id));
  EXPECT_EQ(AiVault::get(v.root / "vault.chats").substr(0, 4), "ZUM5");
  EXPECT_EQ(AiVault::get(v.root / "chats" / *id).substr(0, 4), "ZUJ5");
  auto row = v.catalog()->at(*id);
  // The row's order is title, folder, note id, version, created, deleted, updated. The call above
  // takes the note before the folder, so a swap of the two would show here.
  EXPECT_EQ(row, (chats::ConversationEntry{"Plan thetrip", "Work/", "note-1", 1, 1'700'000'000'000, std::nullopt,
                                          1'700'000'000'000}));
  // The payload comes back byte for byte, with its escapes as they were sent; it is not parsed and
  // written out again.
  EXPECT_EQ(*run(chats::chats_read(v.chats, *id)), kPayload);
  EXPECT_EQ(v.hooks->bumps, 1);

  // Moving the clock on by 500 ms lets the checks tell updated_at, which must follow, from
  // created_at, which must not.
  v.clock.now_ms = 1'700'000'000'500;
  // An append is handed the whole new payload, not just the added turn. It replaces the stored
  // one, so the read below returns exactly this text.
  const std::string grown = R"({"turns":[{"text":"other"},{"text":"reply"}]})";
  ASSERT_TRUE(run(chats::chats_append_turn(v.chats, *id, grown)));
  row = v.catalog()->at(*id);
  EXPECT_EQ(row.version, 2u);
  EXPECT_EQ(row.updated_at, 1'700'000'000'500u);
  EXPECT_EQ(row.created_at, 1'700'000'000'000u);
  EXPECT_EQ(row.title, "Plan thetrip") << "an append keeps the title";
  EXPECT_EQ(*run(chats::chats_read(v.chats, *id)), grown);

  // An empty title is accepted and counts as a change. With the create at version 1 and the append
  // at 2, the two renames make 3 and 4, and the hook count keeps step. Unlike a derived title, a
  // given one keeps its line break.
  ASSERT_TRUE(run(chats::chats_rename(v.chats, *id, "")));
  ASSERT_TRUE(run(chats::chats_rename(v.chats, *id, "two\nlines")));
  EXPECT_EQ(v.catalog()->at(*id).title, "two\nlines");
  EXPECT_EQ(v.catalog()->at(*id).version, 4u);
  EXPECT_EQ(v.hooks->bumps, 4);

  auto listed = run(chats::chats_list(v.chats));
  ASSERT_TRUE(listed);
  // The text is compared whole, so key order matters: id comes first and the rest follow
  // alphabetically. A live row shows no deleted_at key.
  EXPECT_EQ(listed->dump(), R"([{"id":")" + *id +
                                R"(","created_at":1700000000000,"folder":"Work/","note_id":"note-1","title":"two\nlines","updated_at":1700000000500,"version":4}])");
}

TEST(ChatCommands, RefusalsComeInOrderAndChangeNothing) {
  AiVault v;
  v.lock();
  // The payload is checked before the vault.
  EXPECT_EQ(kind_of(run(chats::chats_create(v.chats, "[]", {}, {}, {}))), ChatsErrorKind::InvalidTurnPayload);
  // The payload is now valid, so the locked vault is the next thing to refuse the call.
  EXPECT_EQ(kind_of(run(chats::chats_create(v.chats, kPayload, {}, {}, {}))), ChatsErrorKind::SlotNotUnlocked);
  EXPECT_EQ(kind_of(run(chats::chats_list(v.chats))), ChatsErrorKind::SlotNotUnlocked);
  v.unlock();
  EXPECT_EQ(run(chats::chats_list(v.chats))->dump(), "[]");
  for (const char* bad : {"{}", "[]", "nope"})
    EXPECT_EQ(kind_of(run(chats::chats_create(v.chats, bad, {}, {}, {}))), ChatsErrorKind::InvalidTurnPayload);
  const std::string upper = std::string(31, '0') + "A";
  // Upper case, 31 digits and a dashed form are all refused. A requested id is taken as it stands
  // or not at all; it is never converted into a valid one.
  for (const std::string& requested : {upper, std::string(31, '0'), std::string("0000000-0000-0000-0000-00000000001")})
    EXPECT_EQ(kind_of(run(chats::chats_create(v.chats, kPayload, requested, {}, {}))),
              ChatsErrorKind::ConversationNotFound);
  // A well-formed id with no row and a malformed one get the same answer from all four commands.
  for (const std::string& id : {id_of('1'), upper}) {
    EXPECT_EQ(kind_of(run(chats::chats_read(v.chats, id))), ChatsErrorKind::ConversationNotFound);
    EXPECT_EQ(kind_of(run(chats::chats_append_turn(v.chats, id, kPayload))), ChatsErrorKind::ConversationNotFound);
    EXPECT_EQ(kind_of(run(chats::chats_rename(v.chats, id, "x"))), ChatsErrorKind::ConversationNotFound);
    EXPECT_EQ(kind_of(run(chats::chats_delete(v.chats, id))), ChatsErrorKind::ConversationNotFound);
  }
  // The refusals must come before anything touches the disk: not even an empty "chats" folder may
  // appear.
  EXPECT_FALSE(fs::exists(v.root / "vault.chats"));
  EXPECT_FALSE(fs::exists(v.root / "chats"));
  EXPECT_EQ(v.hooks->bumps, 0);

  // The vault is still unlocked, yet each call looks at vault.meta again. A file that is too short
  // and one with a foreign tag are both invalid meta, while a missing file is reported as an Io
  // failure.
  AiVault::put(v.root / "vault.meta", "ZUV");
  EXPECT_EQ(kind_of(run(chats::chats_list(v.chats))), ChatsErrorKind::InvalidVaultMeta);
  AiVault::put(v.root / "vault.meta", "ZUX5 and more bytes");
  EXPECT_EQ(kind_of(run(chats::chats_list(v.chats))), ChatsErrorKind::InvalidVaultMeta);
  fs::remove(v.root / "vault.meta");
  auto missing = run(chats::chats_list(v.chats));
  EXPECT_EQ(missing.error(), (ChatsError{ChatsErrorKind::Io, IoFailureKind::NotFound}));
}

TEST(ChatCommands, RequestedIdsAreKeptAndNeverRevived) {
  AiVault v;
  const std::string id = id_of('7');
  EXPECT_EQ(*run(chats::chats_create(v.chats, kPayload, id, {}, {})), id);
  // The stored bytes are kept for comparison because the second create brings a different payload;
  // had it written anything, the blob would differ.
  const std::string blob = AiVault::get(v.root / "chats" / id);
  EXPECT_EQ(*run(chats::chats_create(v.chats, R"({"turns":[{"text":"else"}]})", id, {}, {})), id);
  EXPECT_EQ(AiVault::get(v.root / "chats" / id), blob) << "a second create writes nothing";
  EXPECT_EQ(v.hooks->bumps, 1);
  ASSERT_TRUE(run(chats::chats_delete(v.chats, id)));
  // Asking for a deleted id succeeds and returns it, but no blob is written and the row keeps its
  // deletion mark. A caller cannot take the returned id as proof that the conversation can be
  // read.
  EXPECT_EQ(*run(chats::chats_create(v.chats, kPayload, id, {}, {})), id);
  EXPECT_TRUE(v.catalog()->at(id).deleted_at) << "a deleted conversation stays deleted";
  EXPECT_FALSE(fs::exists(v.root / "chats" / id));
}

TEST(ChatCommands, ListsNewestFirstAndReadsLossily) {
  AiVault v;
  chats::ChatsCatalog c;
  // The last number, updated_at, sets the order: ids 1 and 2 tie at 9 and the smaller id goes
  // first, then id 3 with 5. Id 4 has the newest time, 12, but its deletion mark keeps it out,
  // which leaves three rows.
  c[id_of('3')] = {"five", {}, {}, 1, 1, std::nullopt, 5};
  c[id_of('2')] = {"nine b", {}, {}, 1, 1, std::nullopt, 9};
  c[id_of('1')] = {"nine a", {}, {}, 0, 1, std::nullopt, 9};
  c[id_of('4')] = {"gone", {}, {}, 2, 1, 12, 12};
  v.store_catalog(c);
  // The byte 0xff can never occur in UTF-8. The read below does not fail on it; it returns the
  // replacement character, bytes ef bf bd, in its place.
  v.store_conversation(id_of('1'), "{\"turns\":[\"\xff\"]}");
  v.store_conversation(id_of('4'), kPayload);
  auto listed = run(chats::chats_list(v.chats));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["id"], id_of('1'));
  EXPECT_FALSE((*listed)[0].contains("version")) << "version 0 is left out";
  EXPECT_EQ((*listed)[1]["id"], id_of('2'));
  EXPECT_EQ((*listed)[2]["id"], id_of('3'));
  EXPECT_EQ(*run(chats::chats_read(v.chats, id_of('1'))), "{\"turns\":[\"\xef\xbf\xbd\"]}");
  // The blob for this id was stored above, so it is the row's deletion mark alone that makes the
  // conversation not found.
  EXPECT_EQ(kind_of(run(chats::chats_read(v.chats, id_of('4')))), ChatsErrorKind::ConversationNotFound);
  EXPECT_EQ(run(chats::chats_read(v.chats, id_of('2'))).error(),
            (ChatsError{ChatsErrorKind::Io, IoFailureKind::NotFound}))
      << "a live row without its blob";
  // A blob moved to another id does not open there.
  fs::copy_file(v.root / "chats" / id_of('1'), v.root / "chats" / id_of('3'));
  EXPECT_EQ(kind_of(run(chats::chats_read(v.chats, id_of('3')))), ChatsErrorKind::ConversationUnreadable);
  // The key is no valid id but does have a row, so the answer is ConversationUnreadable. A
  // malformed id without a row gave ConversationNotFound in the refusals test.
  c["not-an-id"] = {"odd", {}, {}, 1, 1, std::nullopt, 1};
  v.store_catalog(c);
  EXPECT_EQ(kind_of(run(chats::chats_read(v.chats, "not-an-id"))), ChatsErrorKind::ConversationUnreadable);
}

TEST(ChatCommands, DeleteTombstonesQueuesAndRemoves) {
  AiVault v;
  const std::string id = *run(chats::chats_create(v.chats, kPayload, id_of('5'), {}, {}));
  const std::string bad_line = "ZZZ not a line\n";
  // A queue line is a 32-character id, a space, 48 hex digits and a line end: 32 + 1 + 48 + 1 = 82
  // bytes, the size the checks below count in.
  const std::string kept = id_of('1') + " " + std::string(48, 'e') + "\n";
  AiVault::put(v.root / "pending-chats-tombstones", kept + bad_line);
  v.clock.now_ms = 1'700'000'000'900;
  ASSERT_TRUE(run(chats::chats_delete(v.chats, id)));
  // The row stays behind as a tombstone: it keeps its title, takes the clock's time for both
  // deleted_at and updated_at, and moves from version 1 to 2 like any other change.
  auto row = v.catalog()->at(id);
  EXPECT_EQ(row.deleted_at, std::optional<uint64_t>(1'700'000'000'900));
  EXPECT_EQ(row.updated_at, 1'700'000'000'900u);
  EXPECT_EQ(row.version, 2u);
  EXPECT_EQ(row.title, "Plan thetrip");
  EXPECT_FALSE(fs::exists(v.root / "chats" / id));
  const std::string queue = AiVault::get(v.root / "pending-chats-tombstones");
  ASSERT_EQ(queue.size(), 2 * 82u) << queue;
  EXPECT_EQ(queue.substr(0, 82), kept) << "sorted, the bad line dropped";
  // Only the id and the space, 33 bytes, are compared; the test does not predict the 48 digits
  // that follow.
  EXPECT_EQ(queue.substr(82, 33), id + " ");
  EXPECT_EQ(run(chats::chats_list(v.chats))->dump(), "[]");
  const int bumps = v.hooks->bumps;
  const std::string catalog = AiVault::get(v.root / "vault.chats");
  // Deleting again reports success but must not write: a new deletion time or version would change
  // the catalog's bytes, and a second entry would lengthen the queue.
  ASSERT_TRUE(run(chats::chats_delete(v.chats, id)));
  EXPECT_EQ(AiVault::get(v.root / "vault.chats"), catalog) << "deleting twice changes nothing";
  EXPECT_EQ(AiVault::get(v.root / "pending-chats-tombstones"), queue);
  EXPECT_EQ(v.hooks->bumps, bumps);
}

// Stray bytes are dropped with their line and the deletion is queued beside
// the entries that read; a queue that cannot be read at all is left alone.
TEST(ChatCommands, AQueueWithStrayBytesTakesTheDeletionAndOneThatDoesNotReadIsLeftAlone) {
  AiVault v;
  const std::string a = *run(chats::chats_create(v.chats, kPayload, id_of('a'), {}, {}));
  const std::string b = *run(chats::chats_create(v.chats, kPayload, id_of('b'), {}, {}));
  const std::string earlier = id_of('1') + " " + std::string(48, 'e') + "\n";
  AiVault::put(v.root / "pending-chats-tombstones", earlier + "\xff\n");
  ASSERT_TRUE(run(chats::chats_delete(v.chats, a)));
  const std::string not_utf8 = AiVault::get(v.root / "pending-chats-tombstones");
  ASSERT_EQ(not_utf8.size(), 2 * 82u) << not_utf8;
  EXPECT_EQ(not_utf8.substr(0, 82), earlier);
  EXPECT_EQ(not_utf8.substr(82, 33), a + " ");
  // Only the read of the queue file fails; returning nullopt lets every other read through, so the
  // catalog still opens.
  v.io.fail_read = [&](const Path& p) -> std::optional<IoFailureKind> {
    if (p.filename() == "pending-chats-tombstones") return IoFailureKind::PermissionDenied;
    return std::nullopt;
  };
  // The deletion goes ahead although it cannot be queued. Writing a new queue holding just this
  // entry would throw away the two that are already there.
  ASSERT_TRUE(run(chats::chats_delete(v.chats, b)));
  EXPECT_EQ(AiVault::get(v.root / "pending-chats-tombstones"), not_utf8);
  EXPECT_TRUE(v.catalog()->at(b).deleted_at);
}

TEST(ChatCommands, FailedCatalogWrites) {
  AiVault v;
  const std::string id = *run(chats::chats_create(v.chats, kPayload, id_of('1'), {}, {}));
  const std::string catalog = AiVault::get(v.root / "vault.chats");
  // Blob writes still succeed, so each command gets as far as its catalog write before it fails.
  v.io.fail_write = [](const Path& p) -> std::optional<IoFailureKind> {
    if (p.filename() == "vault.chats") return IoFailureKind::NoSpace;
    return std::nullopt;
  };
  auto created = run(chats::chats_create(v.chats, kPayload, id_of('2'), {}, {}));
  EXPECT_EQ(created.error(), (ChatsError{ChatsErrorKind::Io, IoFailureKind::NoSpace}));
  EXPECT_FALSE(fs::exists(v.root / "chats" / id_of('2'))) << "a create leaves no blob without a row";
  const std::string grown = R"({"turns":[{"text":"more"}]})";
  EXPECT_EQ(kind_of(run(chats::chats_append_turn(v.chats, id, grown))), ChatsErrorKind::Io);
  EXPECT_EQ(AiVault::get(v.root / "vault.chats"), catalog);
  v.io.fail_write = nullptr;
  EXPECT_EQ(*run(chats::chats_read(v.chats, id)), grown) << "an append keeps its new blob with the old row";
  // The row never reached the disk, so it still says version 1 although the blob already holds the
  // new turns. The two can differ after a failed append.
  EXPECT_EQ(v.catalog()->at(id).version, 1u);
}

TEST(ChatCommands, TheCapsAndTheRandomSource) {
  AiVault v;
  std::string big = R"({"turns":[],"pad":")";
  // The 2 stands for the closing quote and brace, so the padding brings the payload to exactly the
  // cap, which is still accepted.
  big += std::string(chats::kConversationCap - big.size() - 2, 'p') + "\"}";
  ASSERT_EQ(big.size(), chats::kConversationCap);
  const std::string id = *run(chats::chats_create(v.chats, big, {}, {}, {}));
  EXPECT_EQ(run(chats::chats_read(v.chats, id))->size(), chats::kConversationCap);
  // Inserting before the closing quote and brace keeps the JSON valid, so the one extra byte is
  // the sole ground for refusal.
  big.insert(big.size() - 2, "p");
  EXPECT_EQ(kind_of(run(chats::chats_append_turn(v.chats, id, big))), ChatsErrorKind::PayloadTooLarge);
  EXPECT_EQ(kind_of(run(chats::chats_create(v.chats, big, {}, {}, {}))), ChatsErrorKind::PayloadTooLarge);

  // A catalog whose JSON passes 4 MiB only with the next title.
  chats::ChatsCatalog c = *v.catalog();
  const std::string row_json = chats::serialize_chats_catalog(c);
  // Catalog size minus the current title is the fixed part of the JSON; the new title fills what
  // remains. A 't' needs no escape, so each one adds exactly one byte.
  c.at(id).title = std::string(kChatsCatalogCap - (row_json.size() - c.at(id).title.size()), 't');
  ASSERT_EQ(chats::serialize_chats_catalog(c).size(), kChatsCatalogCap);
  v.store_catalog(c);
  EXPECT_EQ(kind_of(run(chats::chats_rename(v.chats, id, c.at(id).title + "t"))), ChatsErrorKind::PayloadTooLarge);
  // Dropping one character and adding another keeps the length, so the catalog lands on the cap
  // again and is accepted. The new version has as many digits as the old, so it adds nothing.
  EXPECT_TRUE(run(chats::chats_rename(v.chats, id, c.at(id).title.substr(1) + "u")));

  set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  auto refused = run(chats::chats_append_turn(v.chats, id, kPayload));
  // The source is set through a free function, not on this vault, so it is put back straight after
  // the one call that needs it to fail.
  set_random_source_for_testing(nullptr);
  EXPECT_EQ(kind_of(refused), ChatsErrorKind::RandomnessUnavailable);
}

TEST(ChatCommands, OlderVaultsWriteTheirOwnForm) {
  // With false the fixture makes a vault of the older form. New files in it carry the tags ending
  // in 1, not 5, so a write does not move the vault to the newer form.
  AiVault v(false);
  const std::string id = *run(chats::chats_create(v.chats, kPayload, {}, {}, {}));
  EXPECT_EQ(AiVault::get(v.root / "vault.chats").substr(0, 4), "ZUM1");
  EXPECT_EQ(AiVault::get(v.root / "chats" / id).substr(0, 4), "ZUJ1");
  EXPECT_EQ(*run(chats::chats_read(v.chats, id)), kPayload);
}

TEST(ChatCommands, ACatalogThatDoesNotOpenIsKeptAsItIs) {
  AiVault v;
  const std::string id = *run(chats::chats_create(v.chats, kPayload, {}, {}, {}));
  std::string blob = AiVault::get(v.root / "vault.chats");
  // One flipped bit in the last byte is enough for the catalog not to open.
  blob[blob.size() - 1] ^= 1;
  AiVault::put(v.root / "vault.chats", blob);
  EXPECT_EQ(kind_of(run(chats::chats_list(v.chats))), ChatsErrorKind::CatalogUnreadable);
  EXPECT_EQ(kind_of(run(chats::chats_read(v.chats, id))), ChatsErrorKind::CatalogUnreadable);
  // The create must refuse as well. If it took the catalog for an empty one, its write would
  // replace every existing row with a single new one.
  EXPECT_EQ(kind_of(run(chats::chats_create(v.chats, kPayload, {}, {}, {}))), ChatsErrorKind::CatalogUnreadable);
  EXPECT_EQ(kind_of(run(chats::chats_append_turn(v.chats, id, kPayload))), ChatsErrorKind::CatalogUnreadable);
  EXPECT_EQ(kind_of(run(chats::chats_rename(v.chats, id, "x"))), ChatsErrorKind::CatalogUnreadable);
  EXPECT_EQ(kind_of(run(chats::chats_delete(v.chats, id))), ChatsErrorKind::CatalogUnreadable);
  EXPECT_EQ(kind_of(run(chats::scan_chats_for_attachment_refs(v.io, v.root, v.state))),
            ChatsErrorKind::CatalogUnreadable);
  EXPECT_EQ(AiVault::get(v.root / "vault.chats"), blob);
}

TEST(ChatCommands, TheScanReadsEveryLiveConversation) {
  AiVault v;
  // A vault without a catalog has no chats, so the scan gives an empty set and no error.
  EXPECT_TRUE(run(chats::scan_chats_for_attachment_refs(v.io, v.root, v.state))->empty()) << "no catalog";
  const std::string att(64, 'c');
  const std::string a = *run(chats::chats_create(v.chats, turns("![](attachment:" + att + ")"), {}, {}, {}));
  // The first id is in both conversations and the second only here, so the expected set has two
  // members.
  const std::string b = *run(chats::chats_create(v.chats, turns(att + " " + std::string(64, 'd')), {}, {}, {}));
  EXPECT_EQ(*run(chats::scan_chats_for_attachment_refs(v.io, v.root, v.state)),
            (std::set<std::string>{att, std::string(64, 'd')}));
  ASSERT_TRUE(run(chats::chats_delete(v.chats, b)));
  v.store_conversation(b, turns(std::string(64, 'e')));
  EXPECT_EQ(*run(chats::scan_chats_for_attachment_refs(v.io, v.root, v.state)), (std::set<std::string>{att}))
      << "a deleted conversation is skipped even with its blob back";
  // One live conversation without its blob fails the whole scan. A partial set would make
  // attachments that are still in use look unreferenced.
  fs::remove(v.root / "chats" / a);
  EXPECT_EQ(run(chats::scan_chats_for_attachment_refs(v.io, v.root, v.state)).error(),
            (ChatsError{ChatsErrorKind::Io, IoFailureKind::NotFound}));
}

}  // namespace
}  // namespace zuvo::aistores_test
