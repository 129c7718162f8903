// The agent's stored records: the chats and memory catalogs as JSON, the
// conversation and memory entry envelopes, the two deletion queues and the
// personality document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/plugins/agent_memory/personality.h"
#include "core/plugins/agent_memory/store.h"
#include "core/plugins/chats/store.h"
#include "core/plugins/person_ai/tombstone_queue.h"
#include "core/support/test_support.h"
#include "core/vault_io.h"
#include "protocol/hex.h"
#include "protocol/id_bound_blob.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;
using test_support::run;

// The view does not own its bytes. A temporary string may be passed only when the view is used up
// within the same statement, as the personality tests do.
ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::string upper(std::string s) {
  // std::toupper is undefined for negative values, and char may be signed, hence the detour
  // through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ChatsCatalog, ReadsTheStoredFormsAndWritesTheCompactOne) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: unreadable
  };
  // The compact form sorts keys and leaves out nulls, unknown fields and a version of 0. A row may
  // also be an array, its values in the alphabetical order of the field names:
  // [1,5,"f","n","t",2,7] is created_at 1, deleted_at 5, folder, note_id, title, updated_at 2,
  // version 7. Six values read as version 0; five lack updated_at and are refused. A repeated row
  // takes the later one, but a repeated field inside a row makes the catalog unreadable.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"a":{"created_at":1,"title":"t","updated_at":2}})", R"({"a":{"created_at":1,"title":"t","updated_at":2}})"},
      {R"({"a":{"created_at":1,"title":"t","updated_at":2,"version":0}})",
       R"({"a":{"created_at":1,"title":"t","updated_at":2}})"},
      {R"( { "a" : { "version":3, "updated_at":2, "title":"t", "deleted_at":null, "folder":"f", "note_id":"n", "created_at":1, "x":[1,{"y":2}] } } )",
       R"({"a":{"created_at":1,"folder":"f","note_id":"n","title":"t","updated_at":2,"version":3}})"},
      {R"({"b":{"created_at":1,"title":"x","updated_at":2},"a":{"created_at":1,"deleted_at":9,"title":"y","updated_at":2}})",
       R"({"a":{"created_at":1,"deleted_at":9,"title":"y","updated_at":2},"b":{"created_at":1,"title":"x","updated_at":2}})"},
      // The later of two rows with one name wins.
      {R"({"a":{"created_at":1,"title":"old","updated_at":2},"a":{"created_at":1,"title":"new","updated_at":2}})",
       R"({"a":{"created_at":1,"title":"new","updated_at":2}})"},
      {R"({"a":[1,null,null,null,"t",2]})", R"({"a":{"created_at":1,"title":"t","updated_at":2}})"},
      {R"({"a":[1,5,"f","n","t",2,7]})", R"({"a":{"created_at":1,"deleted_at":5,"folder":"f","note_id":"n","title":"t","updated_at":2,"version":7}})"},
      {R"({"a":[1,null,null,null,"t"]})", nullptr},
      {R"({"a":{"created_at":1,"updated_at":2}})", nullptr},
      {R"({"a":{"created_at":1,"title":"t","updated_at":2,"title":"u"}})", nullptr},
      {R"({"a":{"created_at":-1,"title":"t","updated_at":2}})", nullptr},
      {R"({"a":{"created_at":1.5,"title":"t","updated_at":2}})", nullptr},
      {R"({"a":{"created_at":1,"title":"t","updated_at":2}} x)", nullptr},
      {"[]", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = chats::parse_chats_catalog(c.in);
    if (!c.out) {
      EXPECT_FALSE(parsed) << c.in;
      continue;
    }
    ASSERT_TRUE(parsed) << c.in << ": " << parsed.error().message;
    EXPECT_EQ(chats::serialize_chats_catalog(*parsed), c.out) << c.in;
  }
}

TEST(MemoryCatalog, ReadsRowsAndWritesThemInTheirOrder) {
  // Defaults (version 0, quarantined false, a null origin) are left out when written. The rows
  // sort by key, but the fields keep a fixed order that is not alphabetical: created_at,
  // updated_at, version, quarantined, origin.
  auto parsed = agent_memory::parse_memory_catalog(
      R"({"k":{"origin":"seed","quarantined":true,"version":2,"updated_at":5,"deleted_at":null,"created_at":4,"extra":1},)"
      R"("j":{"created_at":1,"updated_at":1,"version":0,"quarantined":false,"origin":null}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(agent_memory::serialize_memory_catalog(*parsed),
            R"({"j":{"created_at":1,"updated_at":1},"k":{"created_at":4,"updated_at":5,"version":2,"quarantined":true,"origin":"seed"}})");
  // A missing updated_at, a repeated field, text after the closing brace, and a number where a
  // bool belongs each make the whole catalog unreadable.
  for (const char* bad : {R"({"k":{"created_at":1}})", R"({"k":{"created_at":1,"updated_at":1,"updated_at":2}})",
                          R"({"k":{"created_at":1,"updated_at":1}} ,)", R"({"k":{"created_at":1,"updated_at":1,"quarantined":1}})"})
    EXPECT_FALSE(agent_memory::parse_memory_catalog(bad)) << bad;
}

TEST(IdBoundBlobs, BindTheirIdsAndRefuseEveryDeviationInOrder) {
  Key32 key;
  key.span()[0] = 7;
  // The three ids differ in their first byte and are zero after it.
  const std::array<uint8_t, 16> vault{1}, conv{2}, other{3};
  for (bool x5 : {true, false}) {
    auto sealed = chats::seal_conversation_blob(x5, key.span(), vault, conv, bytes_of(R"({"turns":[]})"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(text_of(ByteView(sealed->data(), 4)), x5 ? "ZUJ5" : "ZUJ1");
    // Byte 4 is the protocol version and goes with the magic: 2 for ZUJ5, 1 for ZUJ1.
    EXPECT_EQ((*sealed)[4], x5 ? 2 : 1);
    // A 34-byte header, then a ciphertext 32 bytes longer than the 12 bytes of the plaintext: 78
    // in all.
    EXPECT_EQ(sealed->size(), 34u + 12 + 32);
    auto opened = chats::open_conversation_blob(x5, key.span(), vault, conv, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(opened->view()), R"({"turns":[]})");
    // Each call changes one thing in a good blob and names the error it must give. An ASSERT
    // inside the lambda leaves only the lambda, so the later deviations are still tried.
    auto fails = [&](Bytes b, BlobOpenError e, Id16View id) {
      auto r = chats::open_conversation_blob(x5, key.span(), vault, id, b);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), e);
    };
    // One byte short of the 34-byte header.
    fails(Bytes(sealed->begin(), sealed->begin() + 33), BlobOpenError::HeaderTooShort, conv);
    Bytes other_gen = *sealed;
    // The magic of the other generation. The version byte is now wrong for it as well, yet the
    // expected error is the magic's, so the magic is checked first.
    other_gen[3] = x5 ? '1' : '5';
    fails(other_gen, BlobOpenError::MagicMismatch, conv);
    Bytes version = *sealed;
    version[4] = x5 ? 1 : 2;
    fails(version, BlobOpenError::ProtocolVersionMismatch, conv);
    Bytes kind = *sealed;
    kind[5] = 2;
    fails(kind, BlobOpenError::KindMismatch, conv);
    // The length must match exactly: a byte too many is reported with the same error as a cut
    // ciphertext.
    Bytes longer = *sealed;
    longer.push_back(0);
    fails(longer, BlobOpenError::CiphertextTruncated, conv);
    Bytes huge = *sealed;
    // Bytes 30 to 33 hold the ciphertext length, high byte first: 0x01000021 is 2^24 + 33, one
    // more than a plaintext of 2^24 bytes would need. The blob itself is still 78 bytes long, so
    // the limit has to be checked before the length is compared with what is there.
    huge[30] = 0x01;
    huge[31] = 0x00;
    huge[32] = 0x00;
    huge[33] = 0x21;
    fails(huge, BlobOpenError::CiphertextLenOverflow, conv);
    // The header is intact and only the id asked for differs, so the mismatch shows up when
    // decryption fails and not in a header check.
    fails(*sealed, BlobOpenError::AeadFail, other);  // a file copied to another name
  }
  // The memory entry: its own label and cap.
  Bytes at_cap(agent_memory::kMemoryEntryCap, 'a');
  auto entry = agent_memory::seal_agent_memory_blob(true, key.span(), vault, conv, at_cap);
  ASSERT_TRUE(entry);
  EXPECT_EQ(text_of(ByteView(entry->data(), 4)), "ZUX5");
  EXPECT_TRUE(agent_memory::open_agent_memory_blob(true, key.span(), vault, conv, *entry));
  // Same key, vault and id, but a memory entry must not open as a conversation.
  EXPECT_FALSE(chats::open_conversation_blob(true, key.span(), vault, conv, *entry));
  at_cap.push_back('a');
  EXPECT_EQ(agent_memory::seal_agent_memory_blob(true, key.span(), vault, conv, at_cap).error(),
            BlobOpenError::PlaintextTooLarge);
}

class Queues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs, and the tests within one run, out of
    // each other's files.
    root_ = fs::temp_directory_path() / ("zuvo-ai-queues-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Replaces the whole file. The stream is a temporary, so the text is on disk before the next
  // statement runs.
  void put(const std::string& name, const std::string& text) { std::ofstream(root_ / name, std::ios::binary) << text; }
  std::string get(const std::string& name) {
    std::ifstream f(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // One hex digit repeated 32 times gives the 16 bytes of an id; the nonce below is 48 digits, so
  // 24 bytes.
  static std::string id(char c) { return std::string(32, c); }
  static std::string nonce(char c) { return std::string(48, c); }
  static std::array<uint8_t, 16> id16(char c) { return *decode_hex_16(id(c)); }
  fs::path root_;
  LocalVaultIo io_;
};

TEST_F(Queues, ChatQueueReadsLenientlyAndRewritesSorted) {
  // Three of the six entries read: c, b (a tab, trailing text and a CRLF are allowed) and a. The
  // uppercase id, the nonce of 46 digits and the id without a nonce are skipped without an error.
  put("pending-chats-tombstones", id('c') + " " + nonce('1') + "\n" + id('b') + "\t" + nonce('2') + " extra\r\n" +
                                      id('a') + " " + nonce('3') + "\n" + upper(id('d')) + " " + nonce('4') + "\n" +
                                      id('e') + " " + std::string(46, '5') + "\n" + id('f') + "\n\n");
  auto q = run(person_ai::load_tombstone_queue(person_ai::kChatsRecords, io_, root_)).value();
  ASSERT_EQ(q.size(), 3u);
  // Loading keeps the order of the file, c before b; sorting happens only when the queue is
  // written.
  EXPECT_EQ(q[0].id, id16('c'));
  EXPECT_EQ(q[1].id, id16('b'));
  ASSERT_TRUE(run(person_ai::remove_tombstones(person_ai::kChatsRecords, io_, root_, {id16('b')})));
  // The rewrite holds only what was read, so the malformed lines disappear along with b.
  EXPECT_EQ(get("pending-chats-tombstones"), id('a') + " " + nonce('3') + "\n" + id('c') + " " + nonce('1') + "\n");
  ASSERT_TRUE(run(person_ai::remove_tombstones(person_ai::kChatsRecords, io_, root_, {id16('a'), id16('c')})));
  // Removing the last entries leaves an empty file behind. A missing file, tested next, also loads
  // as an empty queue and not as a failure.
  EXPECT_EQ(get("pending-chats-tombstones"), "");
  fs::remove(root_ / "pending-chats-tombstones");
  EXPECT_TRUE(run(person_ai::load_tombstone_queue(person_ai::kChatsRecords, io_, root_)).value().empty());
}

TEST_F(Queues, MemoryQueueRefusesAMalformedFileWhole) {
  auto a = id16('a'), b = id16('b');
  // b is queued before a, so finding a at the front of the file shows that the write sorts.
  ASSERT_TRUE(run(person_ai::queue_tombstone(person_ai::kMemoryRecords, io_, root_, b)));
  ASSERT_TRUE(run(person_ai::queue_tombstone(person_ai::kMemoryRecords, io_, root_, a)));
  const std::string two = get("pending-memory-tombstones");
  // A line takes 82 bytes: 32 for the id, a space, 48 for the nonce and a line feed.
  ASSERT_EQ(two.size(), 2u * 82);
  EXPECT_EQ(two.substr(0, 32), id('a'));
  // Because the file stays the same byte for byte, the nonce of the first queueing is kept when an
  // id is queued again.
  ASSERT_TRUE(run(person_ai::queue_tombstone(person_ai::kMemoryRecords, io_, root_, a)));
  EXPECT_EQ(get("pending-memory-tombstones"), two);  // queued already: unchanged
  // CRLF endings and a missing final line feed read; the next write normalises.
  std::string crlf = two.substr(0, 81) + "\r\n" + two.substr(82, 81);
  put("pending-memory-tombstones", crlf);
  ASSERT_TRUE(run(person_ai::load_tombstone_queue(person_ai::kMemoryRecords, io_, root_)));
  ASSERT_TRUE(run(person_ai::remove_tombstones(person_ai::kMemoryRecords, io_, root_, {id16('z')})));
  EXPECT_EQ(get("pending-memory-tombstones"), two);
  // A blank line at the end, uppercase hex and a byte outside ASCII. The chat queue skips blank
  // and uppercase lines; this one fails the load for any of the three.
  for (const std::string& bad : {two + "\n", upper(two), std::string("\xff\n")}) {
    put("pending-memory-tombstones", bad);
    auto loaded = run(person_ai::load_tombstone_queue(person_ai::kMemoryRecords, io_, root_));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), IoFailureKind::Other);
    // Removal has to load the queue first, so it fails as well and does not write over a file it
    // could not read.
    EXPECT_FALSE(run(person_ai::remove_tombstones(person_ai::kMemoryRecords, io_, root_, {a})));
    EXPECT_EQ(get("pending-memory-tombstones"), bad);  // never repaired
  }
  // The last malformed file is still in place, yet removing nothing succeeds, so an empty list
  // does not depend on a readable queue.
  EXPECT_TRUE(run(person_ai::remove_tombstones(person_ai::kMemoryRecords, io_, root_, {})));
}

TEST(Personality, EncodesCompactlyAndRefusesWhatIsNotADocument) {
  using agent_memory::PersonalityDirective;
  std::vector<PersonalityDirective> one{{"abc", 5}};
  EXPECT_EQ(agent_memory::encode_personality(one), R"({"directives":[{"text":"abc","updated_at":5}]})");
  // The quote needs escaping, UINT64_MAX would lose digits if it passed through a double, and the
  // two equal directives must both survive.
  std::vector<PersonalityDirective> max{{"x\"y", UINT64_MAX}, {"dup", 1}, {"dup", 1}};
  auto back = agent_memory::decode_personality(bytes_of(agent_memory::encode_personality(max)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, max);
  // Unknown fields, white space and another field order are accepted.
  auto lenient = agent_memory::decode_personality(bytes_of(R"( {"v":1,"directives":[{"updated_at":2,"text":"t","k":0}]} )"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->at(0).text, "t");
  // A directive needs both fields, each once, with a time that is a whole number and not negative;
  // the list must be present and an array, and nothing may follow the document.
  for (const char* bad : {R"({"directives":[{"text":"t"}]})", R"({"directives":[{"text":"t","updated_at":-1}]})",
                          R"({"directives":[{"text":"t","updated_at":1.5}]})", R"({"directives":[{"text":"t","updated_at":1,"text":"u"}]})",
                          R"({"directives":{}})", R"({})", R"({"directives":[]} [])", "not json"})
    EXPECT_FALSE(agent_memory::decode_personality(bytes_of(bad))) << bad;
}

}  // namespace
}  // namespace zuvo
