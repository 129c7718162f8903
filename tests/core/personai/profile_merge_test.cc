// The merge of two person profiles and the codec steps it uses: the
// personality by its newest directive, the owner pin, the deletion queues,
// the catalogs with their entries and conversations. Content that did not
// change keeps its sealed bytes, so a merge that adds nothing re-seals
// nothing and tells that the server's copy lacks nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/plugins/chats/store.h"
#include "core/plugins/sync/person/person_ai_sync.h"
#include "core/plugins/sync/person/profile_codecs.h"
#include "core/support/test_support.h"
#include "protocol/agent_memory_catalog_blob.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/hex.h"
#include "protocol/subkey.h"

namespace zuvo::sync {
namespace {

using json = nlohmann::json;
using person_ai::PersonAiState;

// Ids are 32 lowercase hex digits, the only form parse_conversation_id takes; the two memory ids
// differ in their last digit.
const std::string kConv = std::string(31, '0') + "1";
const std::string kMem = std::string(31, 'a') + "1";
const std::string kMem2 = std::string(31, 'a') + "2";

ByteView view_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Builds profiles the way they are stored, each blob sealed under its own subkey and then written
// as hex, so that the merge has to open them with the same root key and vault id.
class ProfileMergeTest : public ::testing::Test {
 protected:
  ProfileMergeTest() {
    const std::array<uint8_t, 32> raw{42};
    key_ = Key32(std::span<const uint8_t, 32>(raw));
  }
  Key32 sub(SubkeyLabel l) const { return derive_subkey(true, key_.span(), l); }
  // Sealing the same catalog twice gives different hex. Tests use this to see whose bytes a merge
  // kept.
  std::string chats_hex(const json& catalog) const {
    return hex_lower(*seal_chats_catalog(true, sub(SubkeyLabel::ChatsCatalog).span(), vault_, view_of(catalog.dump())));
  }
  std::string memory_hex(const json& catalog) const {
    return hex_lower(*seal_agent_memory_catalog_blob(true, sub(SubkeyLabel::AgentMemoryCatalog).span(), vault_,
                                                     view_of(catalog.dump())));
  }
  // The conversation id goes into the seal as well, so the result is good only as the entry
  // "chats/" + kConv.
  std::string conv_hex(const json& doc) const {
    return hex_lower(*chats::seal_conversation_blob(true, sub(SubkeyLabel::Chats).span(), vault_,
                                                    *parse_lower_hex_16(kConv), view_of(doc.dump())));
  }
  // A blob that does not open gives a null JSON value, whose turns count as zero, so the caller's
  // size check fails instead of the parse.
  json open_conv(const std::string& hex) const {
    auto plain = chats::open_conversation_blob(true, sub(SubkeyLabel::Chats).span(), vault_,
                                               *parse_lower_hex_16(kConv), *decode_hex_vec(hex));
    return plain ? json::parse(std::string(plain->view().begin(), plain->view().end())) : json();
  }
  // Makes one directive for each time, with the text taken from the time. An empty list gives a
  // valid personality without directives, which is not the same as having none.
  static std::string personality(std::initializer_list<uint64_t> times) {
    PersonalityView v;
    for (uint64_t t : times) v.push_back({"d" + std::to_string(t), t});
    const std::string text = encode_personality_view(v);
    return hex_lower(view_of(text));
  }
  // The local profile comes first and the server's second. The order matters: ties go to the
  // first, and remote_lacks speaks of the second.
  Result<ProfileMerge, ProfileMergeFailed> merge(const PersonAiState& l, const PersonAiState& r) const {
    return merge_person_profile_detail(l, r, true, key_.span(), vault_);
  }
  static json chat_row(uint64_t version) { return {{"created_at", 1}, {"title", "t"}, {"updated_at", 1}, {"version", version}}; }
  static json memory_row(uint64_t version, bool deleted = false) {
    json r = {{"created_at", 1}, {"updated_at", 1}, {"version", version}};
    if (deleted) r["deleted_at"] = 5;
    return r;
  }
  // The text follows from the id, so a turn with the same id is the same turn on both sides.
  static json doc(std::initializer_list<const char*> ids) {
    json t = json::array();
    for (const char* id : ids) t.push_back({{"id", id}, {"text", std::string("turn ") + id}});
    return {{"turns", t}};
  }

  Key32 key_;
  std::array<uint8_t, 16> vault_{5};
};

TEST_F(ProfileMergeTest, ThePersonalityWithTheNewestDirectiveWinsAndATieKeepsTheLocalOne) {
  struct Case {
    std::optional<std::string> local, remote, expected;
  };
  // The newest directive is the highest time, wherever it stands in the list: {100, 3} and {2,
  // 100} tie at 100 and the local one stays, while {101} beats both. The directive texts differ,
  // so a tie shows which side was kept.
  const std::string l100 = personality({100, 3}), r100 = personality({2, 100}), r101 = personality({101});
  const std::string empty = personality({}), none_hex = "zz";
  for (const Case& c : std::vector<Case>{{l100, r100, l100},
                                         {l100, r101, r101},
                                         {empty, r101, r101},
                                         {empty, empty, empty},
                                         {std::nullopt, r100, r100},
                                         {none_hex, r100, r100},
                                         {"abc", std::nullopt, std::nullopt},
                                         {std::nullopt, std::nullopt, std::nullopt}}) {
    PersonAiState l, r;
    // Hex that does not decode, such as "zz" or "abc", counts as no personality: the other side's
    // is taken, and with none there the result has none.
    l.personality_hex = c.local;
    r.personality_hex = c.remote;
    auto m = merge(l, r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state.personality_hex, c.expected) << c.local.value_or("-") << " / " << c.remote.value_or("-");
  }
  // This is valid hex whose content is not a personality. It fails the merge from either side,
  // where broken hex is only passed over.
  PersonAiState bad;
  bad.personality_hex = hex_lower(view_of("not json"));
  EXPECT_FALSE(merge(bad, {}));
  EXPECT_FALSE(merge({}, bad));
}

TEST_F(ProfileMergeTest, TheLocalPinStaysAndADifferentRemotePinIsLogged) {
  // The capture has to be in place before the merge that logs the warning.
  test_support::LogCapture log;
  PersonAiState l, r;
  l.owner_identity_code = "LOCAL";
  r.owner_identity_code = "OTHER";
  EXPECT_EQ(merge(l, r)->state.owner_identity_code, "LOCAL");
  bool warned = false;
  for (const auto& e : log.all()) warned |= e.field("message").find("different pinned owner identity") != std::string::npos;
  EXPECT_TRUE(warned);
  EXPECT_EQ(merge({}, r)->state.owner_identity_code, "OTHER");
  // An empty pin counts as no pin and is dropped from the result, not kept as an empty string.
  l.owner_identity_code = "";
  EXPECT_EQ(merge(l, {})->state.owner_identity_code, std::nullopt);

  // The sync state's code is adopted only if it has one and the profile has none; the return value
  // tells whether the profile changed. A pin already there, "MINE", is left alone.
  SyncState s;
  PersonAiState adopted;
  EXPECT_FALSE(adopt_owner_identity_code(adopted, s));
  s.owner_identity_code = "CODE";
  EXPECT_TRUE(adopt_owner_identity_code(adopted, s));
  EXPECT_EQ(adopted.owner_identity_code, "CODE");
  adopted.owner_identity_code = "MINE";
  EXPECT_FALSE(adopt_owner_identity_code(adopted, s));
  EXPECT_EQ(adopted.owner_identity_code, "MINE");
}

TEST_F(ProfileMergeTest, QueuesStayLocalAndMemoryEntriesFollowTheirRowsVersion) {
  PersonAiState l, r;
  // Each side queues a different file, so the result shows both rules: the local queue is carried
  // over and the server's is dropped.
  l.files["pending-chats-tombstones"] = "61";
  r.files["pending-memory-tombstones"] = "62";
  auto bare = merge(l, r);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->state.files, (std::map<std::string, std::string>{{"pending-chats-tombstones", "61"}}));

  // The entry follows the winning row. For kMem both rows are at version 3, so the local "aa01"
  // stays; for kMem2 the server's deleted row at version 2 beats the local version 1, so both
  // entries go.
  l.files["vault.agent-memory"] = memory_hex({{kMem, memory_row(3)}, {kMem2, memory_row(1)}});
  l.files["memories/" + kMem] = "aa01";
  l.files["memories/" + kMem2] = "aa02";
  r.files["vault.agent-memory"] = memory_hex({{kMem, memory_row(3)}, {kMem2, memory_row(2, true)}});
  r.files["memories/" + kMem] = "bb01";
  r.files["memories/" + kMem2] = "bb02";
  auto m = merge(l, r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state.files.at("memories/" + kMem), "aa01");  // a tie keeps the local entry
  EXPECT_FALSE(m->state.files.contains("memories/" + kMem2));  // deleted: no entry on either side
  // Version 4 now beats the local 3, so the entry comes from the server.
  r.files["vault.agent-memory"] = memory_hex({{kMem, memory_row(4)}, {kMem2, memory_row(2, true)}});
  EXPECT_EQ(merge(l, r)->state.files.at("memories/" + kMem), "bb01");

  // A catalog that does not open fails the whole merge.
  r.files["vault.agent-memory"] = chats_hex({{kConv, chat_row(1)}});
  // The blob is a chats catalog sealed under the chats subkey, so it cannot be opened as a memory
  // catalog.
  EXPECT_FALSE(merge(l, r));
}

TEST_F(ProfileMergeTest, ContentThatDidNotChangeKeepsItsBytesAndTheServerLacksNothing) {
  PersonAiState l, r;
  l.files["vault.chats"] = chats_hex({{kConv, chat_row(1)}});
  r.files["vault.chats"] = chats_hex({{kConv, chat_row(1)}});  // the same, sealed again
  l.files["chats/" + kConv] = conv_hex(doc({"t1", "t2"}));
  r.files["chats/" + kConv] = conv_hex(doc({"t1", "t2"}));
  l.files["vault.agent-memory"] = memory_hex({{kMem, memory_row(1)}});
  r.files["vault.agent-memory"] = memory_hex({{kMem, memory_row(1)}});
  // Memory entries are chosen by their row's version without being opened, so plain hex will do
  // for them here.
  l.files["memories/" + kMem] = r.files["memories/" + kMem] = "0102";
  l.personality_hex = r.personality_hex = personality({7});
  auto same = merge(l, r);
  ASSERT_TRUE(same);
  // The catalogs and conversations were sealed separately for the two sides. Equality with l
  // therefore means its own bytes were kept, not merely that the content agrees.
  EXPECT_EQ(same->state, l);
  EXPECT_FALSE(same->remote_lacks);
  // With the sides swapped, the bytes kept are those of r, so equal content resolves to whichever
  // profile is local.
  auto other_way = merge(r, l);
  ASSERT_TRUE(other_way);
  EXPECT_EQ(other_way->state, r);
  EXPECT_FALSE(other_way->remote_lacks);

  // The server's copy has a turn more: it is taken whole, and lacks nothing.
  r.files["chats/" + kConv] = conv_hex(doc({"t1", "t2", "t3"}));
  auto behind = merge(l, r);
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->state.files.at("chats/" + kConv), r.files.at("chats/" + kConv));
  EXPECT_FALSE(behind->remote_lacks);
  // Each side has a turn of its own: a new conversation the server lacks.
  l.files["chats/" + kConv] = conv_hex(doc({"t1", "t2", "t4"}));
  auto apart = merge(l, r);
  ASSERT_TRUE(apart);
  EXPECT_TRUE(apart->remote_lacks);
  // The turns are joined by id: t1, t2, t4 and t1, t2, t3 give four. The result was sealed anew
  // and matches neither side's bytes, so it has to be opened to be counted.
  EXPECT_EQ(open_conv(apart->state.files.at("chats/" + kConv))["turns"].size(), 4u);
  // A local memory row of a newer version: the server lacks it.
  PersonAiState newer = r;
  newer.files["vault.agent-memory"] = memory_hex({{kMem, memory_row(2)}});
  EXPECT_TRUE(merge(newer, r)->remote_lacks);
  // The other way round the local side is the one behind, so the server lacks nothing.
  EXPECT_FALSE(merge(r, newer)->remote_lacks);

  // Both sides without catalogs: neither catalog key.
  auto empty = merge({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->state.files.empty());
  EXPECT_FALSE(empty->remote_lacks);
}

TEST_F(ProfileMergeTest, AConversationDamagedOnOneSideFailsTheMerge) {
  PersonAiState l, r;
  l.files["vault.chats"] = r.files["vault.chats"] = chats_hex({{kConv, chat_row(1)}});
  l.files["chats/" + kConv] = conv_hex(doc({"t1"}));
  std::string damaged = conv_hex(doc({"t1"}));
  // Changes the last hex digit to a different one, so the string still decodes as hex and it is
  // the seal that fails.
  damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
  r.files["chats/" + kConv] = damaged;
  EXPECT_FALSE(merge(l, r));
  // An odd number of digits fails earlier, at the hex, and the merge fails just the same. A
  // damaged conversation is not replaced by the intact local one.
  r.files["chats/" + kConv] = "abc";
  EXPECT_FALSE(merge(l, r));
  // Held by one side only, it is copied without being opened.
  r.files.erase("chats/" + kConv);
  // These bytes are no conversation at all, so a merge that tried to open them would fail.
  l.files["chats/" + kConv] = "00";
  EXPECT_EQ(merge(l, r)->state.files.at("chats/" + kConv), "00");
}

// Turns without ids cannot merge turn by turn: the side whose row has the
// higher version keeps its conversation whole, and the merge goes on.
TEST_F(ProfileMergeTest, AConversationWithoutTurnIdsGoesWholeWithItsNewerRow) {
  // The two documents differ, so keeping the wrong side shows up in the result.
  const json one = {{"turns", {{{"role", "user"}, {"text", "first"}}}}};
  const json two = {{"turns", {{{"role", "user"}, {"text", "first"}}, {{"role", "assistant"}, {"text", "second"}}}}};
  struct Case {
    uint64_t local_version, remote_version;
    bool same_bytes, takes_remote, remote_lacks;
  } cases[] = {
      {1, 2, false, true, false},   // the server's is newer
      {2, 1, false, false, true},   // the local one is newer: the server lacks it
      {2, 2, false, false, true},   // a tie keeps the local one
      {1, 1, true, false, false},   // the same bytes on both sides
  };
  for (const Case& c : cases) {
    PersonAiState l, r;
    l.files["vault.chats"] = chats_hex({{kConv, chat_row(c.local_version)}});
    r.files["vault.chats"] = chats_hex({{kConv, chat_row(c.remote_version)}});
    l.files["chats/" + kConv] = conv_hex(one);
    // The string is copied because sealing the same document again would give other bytes.
    r.files["chats/" + kConv] = c.same_bytes ? l.files["chats/" + kConv] : conv_hex(two);
    auto merged = merge(l, r);
    ASSERT_TRUE(merged) << c.local_version << " " << c.remote_version;
    EXPECT_EQ(merged->state.files.at("chats/" + kConv), (c.takes_remote ? r : l).files.at("chats/" + kConv));
    // At 2 and 2 with different bytes the local conversation is kept and the server does not have
    // it, so remote_lacks is true. At 1 and 1 with the same bytes there is nothing to send.
    EXPECT_EQ(merged->remote_lacks, c.remote_lacks) << c.local_version << " " << c.remote_version;
  }
}

TEST(ProfileCodecs, DecodeTheProfilesFieldsAndRefuseWhatIsNotTheirs) {
  const std::array<uint8_t, 32> raw{1};
  const Key32 key{std::span<const uint8_t, 32>(raw)};
  const std::array<uint8_t, 16> vault{};
  // Having no catalog is a success that holds nothing: the first check is on the result, the
  // second on the optional inside it.
  auto none = open_profile_chats_catalog({}, key.span(), true, vault);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The first three are not valid hex. "00" is, but one byte is no sealed catalog, so it fails on
  // opening.
  for (const char* bad : {"abc", "0g", "zz", "00"})
    EXPECT_FALSE(open_profile_chats_catalog({{"vault.chats", bad}}, key.span(), true, vault)) << bad;
  EXPECT_FALSE(open_profile_memory_catalog({{"vault.agent-memory", "0"}}, key.span(), true, vault));

  // Missing or undecodable hex reads as absent, while good hex with the wrong content reads as
  // invalid. The merge relies on the difference, since only the invalid one makes it fail.
  EXPECT_EQ(decode_personality_hex(std::nullopt), PersonalityRead(PersonalityAbsent{}));
  EXPECT_EQ(decode_personality_hex("a"), PersonalityRead(PersonalityAbsent{}));
  EXPECT_EQ(decode_personality_hex("zz"), PersonalityRead(PersonalityAbsent{}));
  EXPECT_EQ(decode_personality_hex(hex_lower(view_of("hello"))), PersonalityRead(PersonalityInvalid{}));
  const PersonalityView one{{"be brief", 9}};
  EXPECT_EQ(encode_personality_view(one), R"({"directives":[{"text":"be brief","updated_at":9}]})");
  EXPECT_EQ(decode_personality_hex(hex_lower(view_of(encode_personality_view(one)))), PersonalityRead(one));

  auto empty = decode_conversation_value(view_of(R"({"turns":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->turn_ids.empty() && empty->turns.empty());
  // One turn without an id is enough to refuse the whole document, even if the others have one.
  EXPECT_FALSE(decode_conversation_value(view_of(R"({"turns":[{"id":"a"},{"text":"no id"}]})")));
  EXPECT_FALSE(decode_conversation_value(view_of(R"({"turns":{}})")));
  // A title_derived_from that is not a string is dropped without refusing the document, and fields
  // of a turn that the decoder does not use, like "x", survive the way back.
  auto numbered = decode_conversation_value(view_of(R"({"turns":[{"id":"a","x":1}],"title_derived_from":3})"));
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->turn_ids, std::vector<std::string>{"a"});
  EXPECT_FALSE(numbered->title_derived_from);
  EXPECT_EQ(encode_conversation_value(numbered->turns, numbered->title_derived_from).dump(),
            R"({"turns":[{"id":"a","x":1}]})");
  EXPECT_EQ(encode_conversation_value({}, "t").dump(), R"({"title_derived_from":"t","turns":[]})");

  EXPECT_TRUE(parse_conversation_id(std::string(32, 'a')));
  EXPECT_FALSE(parse_conversation_id(std::string(32, 'A')));
  EXPECT_FALSE(parse_conversation_id(std::string(31, 'a')));
  // The vault id comes first and the profile id second, each as 32 hex digits: 0xab and fifteen
  // zero bytes give "ab" and thirty zeros.
  EXPECT_EQ(person_profile_path(std::array<uint8_t, 16>{0xab}, std::array<uint8_t, 16>{1}),
            "/b2b/vaults/ab" + std::string(30, '0') + "/profiles/01" + std::string(30, '0'));
}

}  // namespace
}  // namespace zuvo::sync
