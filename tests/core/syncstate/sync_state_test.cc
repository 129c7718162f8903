// "sync-state.json": the reading rules, the written form, the locked
// operations on the file and the three-way merge of a cycle's changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/plugins/sync/state/sync_state.h"
#include "core/platform.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"

namespace zuvo::sync {
namespace {

using test_support::run;

// The exact text of a default record, with no newline at the end. Absent optional members in this
// list are written as null; others, such as owner_device, are left out while absent.
constexpr std::string_view kDefaultForm =
    "{\n"
    "  \"cursor\": 0,\n"
    "  \"vv_log\": [],\n"
    "  \"blobs\": {},\n"
    "  \"last_success_at_ms\": null,\n"
    "  \"last_upload_at_ms\": null,\n"
    "  \"device_id_hex\": null,\n"
    "  \"account_hash_hex\": null,\n"
    "  \"owner_identity_code\": null,\n"
    "  \"namespace_hex\": null,\n"
    "  \"published_at_ms\": null,\n"
    "  \"corpus_complete\": false,\n"
    "  \"meta_baseline_hex\": null,\n"
    "  \"rekey_rebase_pending\": false\n"
    "}";

TEST(SyncStateRecord, EmptyObjectIsTheDefaultAndWritesThirteenMembers) {
  auto s = decode_sync_state("  {}\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, SyncState{});
  // Both the decoded and the freshly built record are encoded, so a default that decoding sets
  // differently would show.
  EXPECT_EQ(encode_sync_state(*s), kDefaultForm);
  EXPECT_EQ(encode_sync_state(SyncState{}), kDefaultForm);
}

TEST(SyncStateRecord, ReadingRulesRefuseOrAccept) {
  struct Case {
    const char* text;
    bool decodes;
  };
  // Unknown members are skipped at any depth, so a file with newer members still reads. A known
  // member is strict: null is refused where a value or list is required, a repeated member is
  // refused even with an equal value, and a counter must be a whole number that is not negative.
  // Text after the object is refused. A blob needs both version and nonce; its heads may be
  // missing but not null.
  for (auto c : std::vector<Case>{
           {R"({"cursor":42})", true},
           {R"({"future":{"a":[1,{"b":null}]},"other":"x","list":[1,2]})", true},
           {R"({"owner_device":null})", true},
           {R"({"cursor":null})", false},
           {R"({"corpus_complete":null})", false},
           {R"({"blobs":null})", false},
           {R"({"vv_log":null})", false},
           {R"({"pending_orphan_tombstones":null})", false},
           {R"({"unfinished_removals":[1]})", false},
           {R"({"rekey_rebase_pending":null})", false},
           {R"({"cursor":1,"cursor":1})", false},
           {R"({"device_id_hex":null,"device_id_hex":null})", false},
           {R"({"cursor":"1"})", false},
           {R"({"cursor":-1})", false},
           {R"({"cursor":1.5})", false},
           {R"({"vv_log":{}})", false},
           {R"({"owner_device":"x"})", false},
           {R"({"cursor":1} x)", false},
           {R"({"cursor":1}{})", false},
           {R"([])", false},
           {R"({"blobs":{"a":{"content_nonce_hex":"n"}}})", false},
           {R"({"blobs":{"a":{"version":1}}})", false},
           {R"({"blobs":{"a":{"version":1,"content_nonce_hex":"n","version":2}}})", false},
           {R"({"blobs":{"a":{"version":1,"later":{"x":[1]},"content_nonce_hex":"n"}}})", true},
           {R"({"blobs":{"a":{"version":1,"content_nonce_hex":"n","doc_heads_hex":[]}}})", true},
           {R"({"blobs":{"a":{"version":1,"content_nonce_hex":"n","doc_heads_hex":null}}})", false},
           {R"({"blobs":{"a":{"version":1,"content_nonce_hex":"n","doc_heads_hex":[1]}}})", false},
           {R"({"blobs":{"a":{"version":1,"content_nonce_hex":"n","doc_heads_hex":[],"doc_heads_hex":[]}}})", false},
           {R"({"blobs":{"a":{"version":1,"content_nonce_hex":null}}})", false},
           {R"({"blobs":{"a":[]}})", false},
           {R"({"vv_log":[{"head_id_hex":"h"}]})", false},
           {R"({"vv_log":[{"head_id_hex":"h","version_vector":[{"device_id_hex":"d"}]}]})", false},
           {R"({"pending_orphan_tombstones":[{"blob_id_hex":"b","content_nonce_hex":"n"}]})", false},
           {R"({"last_success_at_ms":null,"published_at_ms":7,"namespace_hex":"ab"})", true},
       }) {
    EXPECT_EQ(decode_sync_state(c.text).has_value(), c.decodes) << c.text;
  }
  auto s = decode_sync_state(R"({"cursor":42,"future":{"x":1}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cursor, 42u);
  // Comparing with a record built by hand shows that the unknown member leaves no trace in the
  // decoded state, and so it is not written back either.
  SyncState expected;
  expected.cursor = 42;
  EXPECT_EQ(*s, expected);
  EXPECT_EQ(encode_sync_state(*s).find("future"), std::string::npos);
}

TEST(SyncStateRecord, WrittenFormOmitsOptionalMembersAndOrdersBlobs) {
  // The blob id "a0" appears twice on purpose: a repeated id in the blob map is accepted, whereas
  // a repeated member inside one blob is refused.
  auto s = decode_sync_state(R"({
    "blobs": {"b1": {"version": 3, "content_nonce_hex": "nn"},
              "a0": {"version": 1, "content_nonce_hex": "mm", "doc_heads_hex": ["h1", "h2"]},
              "0f": {"version": 2, "content_nonce_hex": "oo", "doc_heads_hex": []},
              "a0": {"version": 9, "content_nonce_hex": "later"}},
    "cursor": 18446744073709551615,
    "owner_device": {"device_id_hex": "dd", "entry": {"version": 1, "tombstone": false}},
    "pending_orphan_tombstones": [{"blob_id_hex": "b", "content_nonce_hex": "n", "base_version": 4}],
    "unfinished_removals": ["f1", "f2"]
  })");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->unfinished_removals, (std::vector<std::string>{"f1", "f2"}));
  // The largest 64-bit value must survive exactly; passing through a double would round it.
  EXPECT_EQ(s->cursor, UINT64_MAX);
  EXPECT_EQ(s->blobs.at("a0").content_nonce_hex, "later");  // a repeated id: the later value
  // The later entry replaces the earlier one whole, so the heads h1 and h2 do not carry over.
  EXPECT_TRUE(s->blobs.at("a0").doc_heads_hex.empty());
  std::string text = encode_sync_state(*s);
  EXPECT_NE(text.find("\"cursor\": 18446744073709551615"), std::string::npos);
  // Blobs are written in key order, not in the order read: "0f", "a0", "b1".
  EXPECT_LT(text.find("\"0f\""), text.find("\"a0\""));
  EXPECT_LT(text.find("\"a0\""), text.find("\"b1\""));
  // No heads are left to write: the list of "a0" was replaced, "b1" had none, and the empty list
  // of "0f" is written like an absent one.
  EXPECT_EQ(text.find("doc_heads_hex"), std::string::npos);
  // The attestation is laid out at its own depth inside the file, with its nested entry indented
  // further.
  EXPECT_NE(text.find("  \"owner_device\": {\n    \"device_id_hex\": \"dd\",\n    \"entry\": {\n"), std::string::npos);
  // This optional member is left out when absent, unlike last_success_at_ms, which is written as
  // null.
  EXPECT_EQ(text.find("last_bindings_check_ms"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // Read back: the same record.
  EXPECT_EQ(decode_sync_state(text), s);

  // Emptying these members must remove their names from the text altogether, not leave empty lists
  // or null behind.
  s->pending_orphan_tombstones.clear();
  s->owner_device.reset();
  s->unfinished_removals.clear();
  text = encode_sync_state(*s);
  EXPECT_EQ(text.find("pending_orphan_tombstones"), std::string::npos);
  EXPECT_EQ(text.find("unfinished_removals"), std::string::npos);
  EXPECT_EQ(text.find("owner_device"), std::string::npos);
  EXPECT_NE(text.find("\"last_success_at_ms\": null"), std::string::npos);
}

// A synced blob's members come version first, a pending deletion's with its
// base version before its nonce.
TEST(SyncStateRecord, WrittenFormOrdersTheMembersOfBlobsAndPendingDeletions) {
  // The initialiser order is nonce, heads, version, which differs from the written order, so the
  // expected text below does not merely mirror the struct.
  SyncState s;
  s.blobs["a0"] = BlobSyncState{"mm", {"h1", "h2"}, 1};
  s.blobs["b1"] = BlobSyncState{"nn", {}, 3};
  s.pending_orphan_tombstones.push_back(OrphanTombstone{"b", "n", 4});
  const std::string text = encode_sync_state(s);
  EXPECT_NE(text.find("    \"a0\": {\n      \"version\": 1,\n      \"content_nonce_hex\": \"mm\",\n"
                      "      \"doc_heads_hex\": [\n        \"h1\",\n        \"h2\"\n      ]\n    },\n"
                      "    \"b1\": {\n      \"version\": 3,\n      \"content_nonce_hex\": \"nn\"\n    }\n"),
            std::string::npos)
      << text;
  // Here too the struct takes the nonce before the base version, while the file has the base
  // version first.
  EXPECT_NE(text.find("    {\n      \"blob_id_hex\": \"b\",\n      \"base_version\": 4,\n"
                      "      \"content_nonce_hex\": \"n\"\n    }"),
            std::string::npos)
      << text;
  // Order in the text is a matter of form only: reading it back gives an equal record.
  EXPECT_EQ(decode_sync_state(text), s);
}

// The written form is what a plain JSON writer with a two-space indent
// makes of the same record, escapes and all; python3's json module is that
// writer here, apart from this code.
TEST(SyncStateRecord, WrittenFormIsTwoSpaceJsonOfTheRecord) {
  SyncState s;
  s.cursor = 77;
  s.vv_log.push_back(VvObservation{"head", {{"dev1", 3}, {"dev2", 0}}});
  s.blobs["00ff"] = BlobSyncState{"nonce-a", {}, 1};
  // Quotes and backslashes are put in keys as well as values, since both must go through the same
  // escaping.
  s.blobs["0a\"quote"] = BlobSyncState{"back\\slash", {"h1", "tab\there"}, 2};
  // Covers control characters with a short escape, such as \n and \b, and those without one, such
  // as 0x01. Byte 0x7f and the UTF-8 letters stay as they are, matching ensure_ascii=False below.
  s.blobs["ctl\x01\x1f\x7f"] = BlobSyncState{"line\nbreak\r\b\f", {"\xc3\xa9t\xc3\xa9"}, UINT64_MAX};
  s.blobs["f0"] = BlobSyncState{"\xf0\x9f\x93\x9d", {"only"}, 0};
  s.last_success_at_ms = 5;
  s.device_id_hex = "dd";
  s.own_identity_code = "code";
  // The attestation is held as compact JSON text, so writing it must add the indentation that the
  // rest of the file has.
  s.owner_device = OwnerDeviceAttestation{R"({"device_id_hex":"dd","entry":{"version":1,"list":[1,{"a":null}]}})"};
  s.last_bindings_check_ms = 9;
  s.rekey_rebase_cycles = 2;
  s.pending_orphan_tombstones.push_back(OrphanTombstone{"b", "n", 4});
  s.owner_member_person_id_hex = "pp";
  // Four blobs are cut down to none, one and all four, covering the empty object, a single member
  // without a comma and the separators between several. Erasing from the end keeps the smallest
  // keys, so one blob leaves "00ff".
  for (int cut : {0, 1, 4}) {
    SyncState c = s;
    while (static_cast<int>(c.blobs.size()) > cut) c.blobs.erase(std::prev(c.blobs.end()));
    const std::string text = encode_sync_state(c);
    const auto dir = std::filesystem::path(::testing::TempDir()) / "sync-state-form";
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "in.json", std::ios::binary) << text; }
    // Python keeps the member order it reads, so this compares spacing and escapes but says
    // nothing about order; the test above pins that.
    const std::string cmd = "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
                            "encoding=\"utf-8\")), indent=2, ensure_ascii=False))' " +
                            (dir / "in.json").string() + " > " + (dir / "out.json").string();
    // A host without python3 stops here, before a missing or empty output could be mistaken for a
    // difference in form.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "out.json", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, expected) << "blobs kept: " << cut;
    EXPECT_EQ(decode_sync_state(text), c);
  }
}

// ---------------------------------------------------------------- merge

SyncState with_blob(SyncState s, std::string id, uint64_t version, std::string nonce = "n") {
  // The state is a copy, so the caller's original is untouched unless the result is assigned back.
  // An existing blob of that id is replaced and its heads are cleared.
  s.blobs[id] = BlobSyncState{std::move(nonce), {}, version};
  return s;
}

TEST(SyncStateMerge, CarriesOnlyTheCycleChanges) {
  // Three states take part: base is what the cycle started from, result is what it ended with, and
  // current is what the file holds by then. Only differences between base and result may reach
  // current.
  SyncState base;
  base.cursor = 5;
  base = with_blob(base, "kept", 1);
  base = with_blob(base, "removed", 1);
  base = with_blob(base, "changed", 1);
  base.meta_baseline_hex = "aa";
  base.vv_log = {VvObservation{"h1", {{"d", 1}}}};
  base.pending_orphan_tombstones = {{"settled", "n", 1}, {"still", "n", 1}};

  SyncState result = base;
  result.cursor = 9;
  result.blobs.erase("removed");
  result.blobs["changed"].version = 2;
  result = with_blob(result, "added", 1);
  result.meta_baseline_hex.reset();
  // Against base this drops "settled", keeps "still" and adds "new" and "dup".
  result.pending_orphan_tombstones = {{"still", "n", 1}, {"new", "n", 3}, {"dup", "n", 3}};
  result.corpus_complete = true;
  result.rekey_rebase_pending = true;
  result.last_success_at_ms = 50;

  // Meanwhile a command changed the file.
  SyncState current = base;
  current.namespace_hex = "command";
  current.blobs["kept"].version = 7;     // the cycle did not touch it
  current.blobs["removed"].version = 8;  // the cycle removed it
  current.blobs["changed"].version = 9;  // the cycle changed it
  current.vv_log = {VvObservation{"command", {}}};
  // The command has queued "dup" as well, under another nonce, so the merge meets one blob id from
  // both sides.
  current.pending_orphan_tombstones.push_back({"dup", "other", 1});
  current.pending_orphan_tombstones.push_back({"by-command", "n", 1});
  current.last_upload_at_ms = 40;
  // Base and result both leave this list empty, so the command's entry must stay.
  current.unfinished_removals = {"by-removal"};

  // Only current is changed, in place; base and result serve to find the differences.
  merge_sync_state_delta(current, base, result);
  EXPECT_EQ(current.unfinished_removals, (std::vector<std::string>{"by-removal"}));
  EXPECT_EQ(current.cursor, 9u);
  EXPECT_EQ(current.namespace_hex, "command");
  // The blobs show each case: "kept" holds the command's 7, "removed" is gone despite the
  // command's 8, "changed" takes the cycle's 2 over the command's 9, and "added" arrives. Where
  // both sides touched a blob, the cycle wins.
  EXPECT_EQ(current.blobs.at("kept").version, 7u);
  EXPECT_FALSE(current.blobs.contains("removed"));
  EXPECT_EQ(current.blobs.at("changed").version, 2u);
  EXPECT_EQ(current.blobs.at("added").version, 1u);
  EXPECT_EQ(current.vv_log, (std::vector<VvObservation>{{"command", {}}}));  // the cycle left it equal
  // Clearing a value is a change like any other, so the reset baseline carries over.
  EXPECT_FALSE(current.meta_baseline_hex);
  EXPECT_TRUE(current.corpus_complete);
  EXPECT_TRUE(current.rekey_rebase_pending);
  EXPECT_EQ(current.last_success_at_ms, 50u);
  EXPECT_EQ(current.last_upload_at_ms, 40u);  // the cycle left it equal
  std::vector<std::string> ids;
  for (const auto& t : current.pending_orphan_tombstones) ids.push_back(t.blob_id_hex + ":" + t.content_nonce_hex);
  // Entries already in the file keep their order and new ones follow. For "dup" the file's own
  // nonce stays, because a deletion is matched by blob id and not added a second time.
  EXPECT_EQ(ids, (std::vector<std::string>{"still:n", "dup:other", "by-command:n", "new:n"}));

  // A changed vv_log replaces the current one whole.
  SyncState r2 = result;
  // With result as the new base, the added observation is the only difference. The log is not
  // merged entry by entry, so the command's observation gives way to h1 and h2.
  r2.vv_log.push_back(VvObservation{"h2", {}});
  merge_sync_state_delta(current, result, r2);
  EXPECT_EQ(current.vv_log, r2.vv_log);
}

// ---------------------------------------------------------------- file

class SyncStateFile : public ::testing::Test {
 protected:
  // Process id and test name give each test a directory of its own, and clearing it first removes
  // what an aborted run with the same id may have left.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("syncstate-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  // The platform is shared by the process, so it is reset here; otherwise the fake protector of
  // one test would still seal tokens in the next.
  void TearDown() override {
    replace_platform({});
    std::filesystem::remove_all(root_);
  }
  // Reads the file directly instead of through io_, so injected faults do not affect what the test
  // sees. An absent file gives an empty string.
  std::string file_text() const {
    std::ifstream in(root_ / kSyncStateFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the file without going through the state functions, standing in for a change made by
  // someone else.
  void put(std::string_view text) const { std::ofstream(root_ / kSyncStateFile, std::ios::binary) << text; }
  Path root_;
  test_support::FaultyIo io_;
};

TEST_F(SyncStateFile, AbsentFileLoadsDefaultAndUpdateCreatesIt) {
  auto loaded = run(load_sync_state(io_, root_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, SyncState{});
  // The update is given as a pair: what changed between base and next is applied to the file. With
  // no file yet, it is applied to a default record.
  SyncState base, next;
  next.cursor = 3;
  ASSERT_TRUE(run(apply_sync_state_update(io_, root_, base, next)));
  // A successful update also moves base on to next, ready for the following one.
  EXPECT_EQ(base.cursor, 3u);
  EXPECT_EQ(decode_sync_state(file_text())->cursor, 3u);
}

TEST_F(SyncStateFile, UndecodableFileIsNeverWrittenOver) {
  // The null cursor makes the whole record unreadable, while the namespace stands for data that a
  // rewrite from defaults would lose.
  const std::string bad = R"({"cursor": null, "namespace_hex": "keep"})";
  put(bad);
  auto loaded = run(load_sync_state(io_, root_));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), SyncStateError::json());
  SyncState base, next;
  next.cursor = 1;
  // The update has to read before it merges, so it stops with the same error as the load and
  // writes nothing.
  auto applied = run(apply_sync_state_update(io_, root_, base, next));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), SyncStateError::json());
  EXPECT_EQ(file_text(), bad);
  // Base did not advance, so the change of the cursor to 1 is still pending for a later call.
  EXPECT_EQ(base.cursor, 0u);
}

TEST_F(SyncStateFile, FirstDecodableCopyWins) {
  // The first copy is refused for its null cursor and the second decodes, so 7 wins. The third is
  // not preferred for its higher cursor: the order of the copies decides.
  io_.copies = [](const Path&) -> std::optional<std::vector<Bytes>> {
    std::string a = "{\"cursor\":null}", b = "{\"cursor\":7}", c = "{\"cursor\":8}";
    return std::vector<Bytes>{Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end()), Bytes(c.begin(), c.end())};
  };
  auto loaded = run(load_sync_state(io_, root_));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cursor, 7u);
}

TEST_F(SyncStateFile, UpdateKeepsCommandChangesAndRetriesAfterAFailedWrite) {
  SyncState base;
  base.cursor = 1;
  ASSERT_TRUE(run(write_sync_state(io_, root_, base)));
  // A command sets the namespace while the cycle runs.
  ASSERT_TRUE(run(update_sync_state(io_, root_, [](SyncState& s) {
    // Returning true asks for the changed record to be written; a later test shows that false
    // leaves the file alone.
    s.namespace_hex = "ns";
    return true;
  })));
  // Built from base, so it knows nothing of the namespace set meanwhile. Since base lacks it as
  // well, the merge sees no change there and keeps "ns".
  SyncState next = with_blob(base, "b", 4);
  next.cursor = 2;
  // The read still works and only the write fails, which is the point where base could wrongly
  // have moved already.
  io_.fail_write = [](const Path&) -> std::optional<IoFailureKind> { return IoFailureKind::NoSpace; };
  auto failed = run(apply_sync_state_update(io_, root_, base, next));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SyncStateError::io_error(IoFailureKind::NoSpace));
  EXPECT_EQ(base.cursor, 1u);  // unchanged: the same call applies again
  io_.fail_write = nullptr;
  ASSERT_TRUE(run(apply_sync_state_update(io_, root_, base, next)));
  auto now = *decode_sync_state(file_text());
  EXPECT_EQ(now.cursor, 2u);
  EXPECT_EQ(now.namespace_hex, "ns");
  EXPECT_EQ(now.blobs.at("b").version, 4u);
  // Base equals what the cycle handed in, not the file, which also holds "ns". The next difference
  // is thus again measured against the cycle's own view.
  EXPECT_EQ(base, next);
}

// A cycle hands on the state it read while this count stands still, so
// every write, even a failed one, must move it and a read must not.
TEST_F(SyncStateFile, WriteCountMovesOnEveryWriteAndNotOnReads) {
  SyncState base;
  base.cursor = 1;
  // The count belongs to the process and other tests move it too, so only steps from this value
  // are checked.
  const uint64_t start = sync_state_write_count();
  ASSERT_TRUE(run(write_sync_state(io_, root_, base)));
  EXPECT_EQ(sync_state_write_count(), start + 1);
  ASSERT_TRUE(run(load_sync_state(io_, root_)));
  // Neither an update without a difference nor a change function that returns false reaches the
  // disk, so the count stays at start + 1.
  SyncState same = base;
  ASSERT_TRUE(run(apply_sync_state_update(io_, root_, base, same)));
  ASSERT_TRUE(run(update_sync_state(io_, root_, [](SyncState&) { return false; })));
  EXPECT_EQ(sync_state_write_count(), start + 1);
  io_.fail_write = [](const Path&) -> std::optional<IoFailureKind> { return IoFailureKind::NoSpace; };
  SyncState next = base;
  next.cursor = 2;
  // A failed write may still have touched the file, so it counts: start + 2 here, and the
  // successful retry makes it start + 3.
  EXPECT_FALSE(run(apply_sync_state_update(io_, root_, base, next)));
  EXPECT_EQ(sync_state_write_count(), start + 2);
  io_.fail_write = nullptr;
  ASSERT_TRUE(run(apply_sync_state_update(io_, root_, base, next)));
  EXPECT_EQ(sync_state_write_count(), start + 3);
}

// Read back at once after its write, when the file's identity cannot
// vouch for it yet, a record is what decoding the file gives; a file
// changed behind the writer's back, even to the same length, is read as it
// is now.
TEST_F(SyncStateFile, AStateReadBackRightAfterItsWriteIsTheFileAsDecoded) {
  // The members set here all differ from their defaults, so one lost between writing and reading
  // would show in the comparison.
  SyncState s;
  s.cursor = 7;
  s.vv_log = {VvObservation{"h1", {{"d1", 3}}}};
  s.blobs["0a"] = BlobSyncState{"n1", {}, 4};
  s.blobs["0b"] = BlobSyncState{"n2", {"head-a", "head-b"}, 5};
  s.last_success_at_ms = 10;
  s.last_upload_at_ms = 11;
  s.device_id_hex = "dev";
  s.account_hash_hex = "acct";
  s.owner_identity_code = "owner";
  s.own_identity_code = "own";
  s.namespace_hex = "ns";
  s.published_at_ms = 12;
  s.last_bindings_check_ms = 13;
  s.corpus_complete = true;
  s.meta_baseline_hex = "base";
  s.rekey_rebase_pending = true;
  s.rekey_rebase_head_landed = true;
  s.rekey_rebase_cycles = 2;
  s.pending_orphan_tombstones = {{"orphan", "n3", 6}};
  s.owner_member_person_id_hex = "person";
  ASSERT_TRUE(run(write_sync_state(io_, root_, s)));
  auto loaded = run(load_sync_state(io_, root_));
  auto decoded = decode_sync_state(file_text());
  ASSERT_TRUE(loaded && decoded);
  // Two comparisons are needed: the first shows that the load agrees with the file, the second
  // that the file holds what was written.
  EXPECT_EQ(*loaded, *decoded);
  EXPECT_EQ(*loaded, s);

  std::string text = file_text();
  const size_t at = text.find("\"cursor\": 7");
  ASSERT_NE(at, std::string::npos);
  // The text "cursor": with its quotes, colon and space is 10 characters long, so this offset hits
  // the digit. Turning 7 into 8 keeps the file's length, so the size alone cannot reveal the
  // change.
  text[at + 10] = '8';
  put(text);
  EXPECT_EQ(run(load_sync_state(io_, root_))->cursor, 8u);
}

TEST(SyncStateRecord, TimestampRefreshesAtMostHourly) {
  // Times are in milliseconds and an hour is 3,600,000. A stamp one millisecond younger than that
  // is fresh, one exactly that old is not, and an absent one never is. The stamp a minute ahead
  // must count as fresh, although a plain unsigned now - stored would wrap to a huge age.
  constexpr uint64_t now = 10'000'000;
  struct Case {
    std::optional<uint64_t> stored;
    bool fresh;
  };
  for (auto c : std::vector<Case>{{std::nullopt, false},
                                  {now - 3'599'999, true},
                                  {now - 3'600'000, false},
                                  {now + 60'000, true}})
    EXPECT_EQ(sync_timestamp_fresh(c.stored, now), c.fresh) << (c.stored ? *c.stored : 0);
}

// A protector that seals by xor, with a switch for an unreachable store.
class FakeProtector final : public TokenProtector {
 public:
  // Clearing this makes both directions report Unavailable, which is kept apart from DoesNotOpen
  // because the state treats the two differently.
  bool reachable = true;
  Result<Bytes, Failure> protect(ByteView secret) override {
    if (!reachable) return std::unexpected(Failure::Unavailable);
    Bytes out(secret.begin(), secret.end());
    for (auto& b : out) b ^= 0x5a;
    // The marker goes in after the xor, so it stays 0xEE in the sealed form and unprotect can
    // check it.
    out.insert(out.begin(), 0xEE);
    return out;
  }
  Result<SecretBytes, Failure> unprotect(ByteView sealed) override {
    if (!reachable) return std::unexpected(Failure::Unavailable);
    // The emptiness test has to come first, since sealed[0] must not be read on an empty view.
    if (sealed.empty() || sealed[0] != 0xEE) return std::unexpected(Failure::DoesNotOpen);
    Bytes out(sealed.begin() + 1, sealed.end());
    // Xor with the same byte undoes itself, so this restores the secret.
    for (auto& b : out) b ^= 0x5a;
    return SecretBytes(out);
  }
};

TEST_F(SyncStateFile, MemberTokenIsKeptProtected) {
  // The test keeps its own pointer to the protector so that it can flip the switch after the
  // platform has taken it.
  auto protector = std::make_shared<FakeProtector>();
  replace_platform({.token_protector = protector});
  SyncState s;
  s.owner_member_token_hex = "bearer-token-text";
  s.owner_member_person_id_hex = "0011";
  ASSERT_TRUE(run(write_sync_state(io_, root_, s)));
  // The text must be absent from the whole file, not just from its usual member.
  EXPECT_EQ(file_text().find("bearer-token-text"), std::string::npos);
  EXPECT_NE(file_text().find(std::string("\"owner_member_token_hex\": \"") + std::string(kProtectedTokenMarker)),
            std::string::npos);
  EXPECT_EQ(run(load_sync_state(io_, root_))->owner_member_token_hex, "bearer-token-text");

  // The key store unreachable: the token reads as absent but its sealed
  // form survives a rewrite, and a token is never written in the clear.
  protector->reachable = false;
  // Runs from the token member to the end of the file; the check below cuts it at the first
  // newline to compare that one line.
  std::string sealed_line = file_text().substr(file_text().find("\"owner_member_token_hex\""));
  auto locked = run(load_sync_state(io_, root_));
  ASSERT_TRUE(locked);
  EXPECT_FALSE(locked->owner_member_token_hex);
  // Changing the cursor makes this a real rewrite, so the sealed token has to be carried along in
  // the record.
  locked->cursor = 5;
  ASSERT_TRUE(run(write_sync_state(io_, root_, *locked)));
  EXPECT_NE(file_text().find(sealed_line.substr(0, sealed_line.find('\n'))), std::string::npos);
  std::string before = file_text();
  // This record holds the token as text and it cannot be sealed now, so the write fails as a whole
  // and the previous file stays.
  auto refused = run(write_sync_state(io_, root_, s));
  EXPECT_FALSE(refused);
  EXPECT_EQ(file_text(), before);
  protector->reachable = true;
  // The token opens again from the sealed form that went through the rewrite, so nothing was lost
  // while the store was away.
  EXPECT_EQ(run(load_sync_state(io_, root_))->owner_member_token_hex, "bearer-token-text");

  // A sealed token that does not open is dropped; an unmarked one is the text.
  put(R"({"owner_member_token_hex": "dp:00ff"})");
  // The bytes after the marker begin with 00 and not EE, so the protector answers DoesNotOpen
  // instead of Unavailable.
  auto dropped = run(load_sync_state(io_, root_));
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->owner_member_token_hex);
  // The sealed form goes too, in contrast to the unreachable store; kept, it would be written back
  // each time though it cannot be opened.
  EXPECT_FALSE(dropped->owner_member_token_sealed);
  put(R"({"owner_member_token_hex": "plain"})");
  EXPECT_EQ(run(load_sync_state(io_, root_))->owner_member_token_hex, "plain");
}

}  // namespace
}  // namespace zuvo::sync
