// The person profile record, its file, and the profile as the storage of a
// member vault's chats and memory: every change rewrites the sealed file,
// refused paths rewrite nothing, and a profile sealed for another person or
// vault does not open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/plugins/person_ai/store.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"
#include "protocol/person_profile_blob.h"

namespace zuvo::person_ai {
namespace {

namespace fs = std::filesystem;
using test_support::run;

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Optional fields that are unset are left out, and the others come in one fixed order: v,
// personality_hex, files, owner_identity_code. Within files the keys are sorted, so "chats/a"
// comes out ahead of "vault.chats" although it was given second.
TEST(PersonAiRecord, EncodesInItsFixedOrderAndRefusesWhatIsNotARecord) {
  EXPECT_EQ(encode_person_ai_state({}), R"({"v":1})");
  PersonAiState full;
  full.personality_hex = "7b7d";
  full.files = {{"vault.chats", "00ff"}, {"chats/a", ""}};
  full.owner_identity_code = "ABC";
  const std::string text = encode_person_ai_state(full);
  EXPECT_EQ(text, R"({"v":1,"personality_hex":"7b7d","files":{"chats/a":"","vault.chats":"00ff"},)"
                  R"("owner_identity_code":"ABC"})");
  EXPECT_EQ(decode_person_ai_state(text), full);

  // An unknown field is skipped on decoding and lost on the next encoding. File keys are not
  // limited to the person AI names here, and hex digits keep their case: "AB" is written back as
  // "AB".
  auto extra = decode_person_ai_state(R"({"v":1,"later":[1,{"x":2}],"files":{"any key":"AB"}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(encode_person_ai_state(*extra), R"({"v":1,"files":{"any key":"AB"}})");
  // An empty string is valid hex, so it is accepted as a present personality.
  EXPECT_TRUE(decode_person_ai_state(R"({"v":1,"personality_hex":""})"));
  EXPECT_TRUE(decode_person_ai_state(R"({"v":1,"personality_hex":null,"owner_identity_code":null})"));
  // One refusal for each rule: a version other than 1 or none at all, an odd number of hex digits,
  // characters that are not hex, a repeated key, a version given as a string, and text after the
  // closing brace.
  for (const char* refused : {R"({"v":2})", R"({})", R"({"files":{}})", R"({"v":1,"personality_hex":"abc"})",
                              R"({"v":1,"personality_hex":"zz"})", R"({"v":1,"files":{"k":"0g"}})",
                              R"({"v":1,"v":1})", R"({"v":"1"})", R"({"v":1} x)"})
    EXPECT_FALSE(decode_person_ai_state(refused)) << refused;
}

TEST(PersonAiRecord, TellsThePersonAiFilesAndTheirKeys) {
  // Single files match by their whole name and folders by a prefix that includes the slash, so
  // "chats/" counts while "chats" does not.
  for (const char* yes : {"vault.chats", "vault.agent-memory", "pending-chats-tombstones", "pending-memory-tombstones",
                          "chats/", "chats/a/b", "memories/", "memories/x"})
    EXPECT_TRUE(is_person_ai_file(yes)) << yes;
  for (const char* no : {"chats", "memories", "Chats/a", "Memories/a", "vault.chats2", "vault.meta",
                         "vault.personality", "", "notes/x"})
    EXPECT_FALSE(is_person_ai_file(no)) << no;

  // The key is the path below the vault folder, compared by whole components: "/data/vaults/v10"
  // begins with the same characters as "/data/vaults/v1" but is another folder and gets no key. A
  // trailing slash on the folder changes nothing.
  const fs::path dir = "/data/vaults/v1";
  EXPECT_EQ(person_ai_relative_key(dir, dir / "chats" / "0a"), "chats/0a");
  EXPECT_EQ(person_ai_relative_key(dir, dir), "");
  EXPECT_EQ(person_ai_relative_key("/data/vaults/v1/", dir / "vault.chats"), "vault.chats");
  EXPECT_FALSE(person_ai_relative_key(dir, "/data/vaults/v10/vault.chats"));
  EXPECT_FALSE(person_ai_relative_key(dir, "/elsewhere/vault.chats"));
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD (ef bf bd), since the key has to
  // fit in a JSON record.
  EXPECT_EQ(person_ai_relative_key(dir, dir / std::string("a\xff")), "a\xef\xbf\xbd");
}

// Each test gets a fresh folder of its own plus one key, profile id and vault id, so that a test
// can change a single one of them and see the profile refuse to open.
class ProfileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "person-ai-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so dir_ may be set from tmpl
    // only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::array<uint8_t, 32> raw{7};
    key_ = Key32(std::span<const uint8_t, 32>(raw));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The store receives a copy of the key because read_back needs the same key again. The state
  // passed in is what the store holds in memory at the start; building the store does not write
  // it.
  std::unique_ptr<PersonAiStore> store(PersonAiState state = {}) {
    return std::make_unique<PersonAiStore>(dir_, local_vault_io(), profile_, key_.copy(), vault_, std::move(state));
  }
  // Returns the sealed bytes as they lie on disk, or nothing if there is no profile yet. Tests
  // compare two of these to tell whether a rewrite took place.
  std::optional<std::string> file() const {
    if (!fs::exists(dir_ / "vault.person-ai")) return std::nullopt;
    std::ifstream in(dir_ / "vault.person-ai", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Opens the profile from disk without going through a store, so it shows what was persisted and
  // not what a store has in memory.
  Result<PersonAiState, ProfileReadError> read_back(std::array<uint8_t, 16> profile, std::array<uint8_t, 16> vault) {
    return run(read_person_ai_state(local_vault_io(), dir_, profile, key_.copy(), vault));
  }
  fs::path dir_;
  Key32 key_;
  std::array<uint8_t, 16> profile_{1}, vault_{2};
};

TEST_F(ProfileStore, ChangesLandInTheSealedProfileAndRefusalsWriteNothing) {
  auto s = store();
  EXPECT_EQ(read_back(profile_, vault_).error(), ProfileReadError::Missing);
  // The path becomes the key "memories/a" and the bytes become lowercase hex, so 0x01 0xab is held
  // as "01ab".
  ASSERT_TRUE(run(s->write(dir_ / "memories" / "a", Bytes{0x01, 0xab}, WriteOptions::replace())));
  EXPECT_EQ(s->snapshot().files.at("memories/a"), "01ab");
  EXPECT_EQ(run(s->read(dir_ / "memories" / "a")), (Bytes{0x01, 0xab}));
  EXPECT_EQ(run(s->read_prefix(dir_ / "memories" / "a", 1)), (Bytes{0x01}));
  EXPECT_EQ(read_back(profile_, vault_)->files, s->snapshot().files);
  EXPECT_FALSE(fs::exists(dir_ / "memories"));  // nothing lands in the folder itself

  // Sealing the same state twice gives different bytes, so equal bytes after the refusals below
  // mean that no write happened, not merely that the content stayed the same.
  const auto before = file();
  for (const fs::path& p : {dir_ / "vault.meta", dir_ / "notes" / "x", fs::path("/elsewhere/vault.chats")})
    EXPECT_EQ(run(s->write(p, Bytes{1}, WriteOptions::replace())).error(), IoFailureKind::Other) << p;
  // Two kinds of refusal are kept apart: Other for a path that does not belong in the profile,
  // NotFound for a path that does but has no key.
  EXPECT_EQ(run(s->remove_file(dir_ / "chats" / "x")).error(), IoFailureKind::NotFound);
  EXPECT_EQ(run(s->rename(dir_ / "chats" / "x", dir_ / "chats" / "y")).error(), IoFailureKind::NotFound);
  // The source exists here, so it is the target outside the profile that gets the rename refused;
  // the entry must not leave the sealed file.
  EXPECT_EQ(run(s->rename(dir_ / "memories" / "a", dir_ / "vault.meta")).error(), IoFailureKind::Other);
  EXPECT_EQ(run(s->set_len(dir_ / "chats" / "x", 3)).error(), IoFailureKind::NotFound);
  EXPECT_EQ(run(s->create_dir_all(dir_ / "notes")).error(), IoFailureKind::Other);
  EXPECT_EQ(file(), before);

  // "vault.meta" is the vault's own file.
  {
    std::ofstream(dir_ / "vault.meta", std::ios::binary) << "META";
  }
  // Reads of a path that is not a person AI file go to the real folder, although a write to the
  // same path was refused above.
  EXPECT_EQ(text_of(*run(s->read(dir_ / "vault.meta"))), "META");
  EXPECT_EQ(run(s->exists(dir_ / "vault.meta")), true);
}

TEST_F(ProfileStore, FoldersAreTheKeysBelowThem) {
  auto s = store();
  // A folder exists once some key lies below it, while is_dir answers by the name alone. Creating
  // one succeeds without adding a key, and listing it while empty gives an empty list, not an
  // error.
  EXPECT_EQ(run(s->exists(dir_ / "chats")), false);
  EXPECT_EQ(run(s->is_dir(dir_ / "chats")), true);
  EXPECT_TRUE(run(s->create_dir_all(dir_ / "memories")));
  EXPECT_EQ(run(s->list_dir(dir_ / "memories"))->size(), 0u);
  EXPECT_EQ(run(s->list_dir(dir_ / "vault.chats")).error(), IoFailureKind::NotFound);
  EXPECT_EQ(*run(s->candidates(dir_ / "vault.chats")), std::vector<Bytes>{});
  for (const char* k : {"b", "a", "c/d"}) ASSERT_TRUE(run(s->write(dir_ / "chats" / k, Bytes{}, {})));
  EXPECT_EQ(run(s->exists(dir_ / "chats")), true);
  // Listing gives the direct files in key order. "c/d" lies one level deeper and shows up neither
  // as a file nor as a folder "c".
  EXPECT_EQ(*run(s->list_dir(dir_ / "chats")), (std::vector<DirEntryInfo>{{"a", false}, {"b", false}}));

  ASSERT_TRUE(run(s->write(dir_ / "chats" / "a", Bytes{0xaa}, {})));
  // Renaming onto a key that is taken replaces it: "chats/b" was empty, now holds "aa", and
  // "chats/a" is gone.
  ASSERT_TRUE(run(s->rename(dir_ / "chats" / "a", dir_ / "chats" / "b")));
  EXPECT_EQ(s->snapshot().files.at("chats/b"), "aa");
  // Appending to a key that is not there creates it.
  ASSERT_TRUE(run(s->append(dir_ / "pending-chats-tombstones", bytes_of("x y"))));
  std::vector<std::string> keys;
  for (const auto& [k, v] : s->snapshot().files) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chats/b", "chats/c/d", "pending-chats-tombstones"}));
  EXPECT_EQ(read_back(profile_, vault_)->files, s->snapshot().files);

  // A folder's removal takes every key below it, keeps a key beside it, and
  // rewrites the profile even when nothing was below.
  PersonAiState held;
  held.files = {{"memories/a", "01"}, {"memories/b/c", "02"}, {"memoriesx", "03"}};
  auto t = store(held);
  ASSERT_TRUE(run(t->remove_dir_all(dir_ / "memories")));
  EXPECT_EQ(t->snapshot().files, (std::map<std::string, std::string>{{"memoriesx", "03"}}));
  const auto before = file();
  ASSERT_TRUE(run(t->remove_dir_all(dir_ / "chats")));
  // The map did not change, so only a new sealing can make the bytes differ.
  EXPECT_NE(file(), before);
}

TEST_F(ProfileStore, AProfileOpensOnlyForItsPersonAndVault) {
  auto s = store();
  ASSERT_TRUE(run(persist_person_ai_state(*s)));
  // An empty state that was persisted reads back as a state, unlike a profile never written, which
  // is Missing.
  EXPECT_EQ(read_back(profile_, vault_), PersonAiState{});
  // The key is right in both reads; the profile id and the vault id are bound into the seal, so
  // one wrong id is enough to keep it shut.
  EXPECT_EQ(read_back({9}, vault_).error(), ProfileReadError::Unopenable);
  EXPECT_EQ(read_back(profile_, {9}).error(), ProfileReadError::Unopenable);
  std::string bytes = *file();
  bytes[5] = 2;  // the kind byte
  std::ofstream(dir_ / "vault.person-ai", std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(read_back(profile_, vault_).error(), ProfileReadError::Unopenable);

  // Sealed well, but not a record.
  auto sealed = seal_person_profile_blob(key_.span(), profile_, vault_, bytes_of(R"({"v":2})"));
  ASSERT_TRUE(sealed);
  std::ofstream(dir_ / "vault.person-ai", std::ios::binary | std::ios::trunc) << text_of(*sealed);
  EXPECT_EQ(read_back(profile_, vault_).error(), ProfileReadError::Undecodable);
}

TEST_F(ProfileStore, AProfileOverTheCapIsNotWritten) {
  auto s = store();
  // Persist once first, so that the comparison below is between two real files and not between two
  // absent ones.
  ASSERT_TRUE(run(persist_person_ai_state(*s)));
  const auto before = file();
  // The bytes are held as hex, so 8,388,608 of them take 16,777,216 characters in the record.
  EXPECT_EQ(run(s->write(dir_ / "chats" / "big", Bytes(8u << 20, 0x11), {})).error(), IoFailureKind::Other);
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(s->snapshot().files.empty());
}

// A change whose profile write fails is taken back from the map too: the
// next change persists the whole map, and must not carry the failed one
// (a chat row written later with no blob, a removed blob come back).
TEST_F(ProfileStore, AChangeThatDidNotReachTheFileLeavesTheMapAsItWas) {
  // The store keeps using this object, which is why fail_write can be set and cleared after the
  // store is built. It is declared first so that it outlives the store.
  test_support::FaultyIo io;
  PersonAiState held;
  held.files = {{"chats/a", "0a"}, {"chats/b", "0b"}, {"vault.chats", "cc"}};
  PersonAiStore s(dir_, io, profile_, key_.copy(), vault_, held);
  io.fail_write = test_support::fail_file_names({"vault.person-ai"}, IoFailureKind::NoSpace);
  struct Case {
    const char* what;
    std::function<IoResult<void>()> change;
  };
  const Case cases[] = {
      {"new file", [&] { return run(s.write(dir_ / "chats" / "c", Bytes{0x0c}, {})); }},
      {"replaced file", [&] { return run(s.write(dir_ / "vault.chats", Bytes{0xdd}, {})); }},
      {"removed file", [&] { return run(s.remove_file(dir_ / "chats" / "a")); }},
      {"removed folder", [&] { return run(s.remove_dir_all(dir_ / "chats")); }},
      {"rename onto a file", [&] { return run(s.rename(dir_ / "chats" / "a", dir_ / "chats" / "b")); }},
      {"rename to a new name", [&] { return run(s.rename(dir_ / "chats" / "a", dir_ / "chats" / "z")); }},
  };
  // The cases share one store, so each starts from the map the one before had to restore. A rename
  // touches two keys: "chats/a" onto "chats/b" must bring back both "0a" and "0b".
  for (const auto& c : cases) {
    EXPECT_FALSE(c.change()) << c.what;
    EXPECT_EQ(s.snapshot().files, held.files) << c.what;
  }
  io.fail_write = nullptr;
  // This write persists the whole map, so anything left over from a failed change would show up in
  // read_back next to "chats/d".
  ASSERT_TRUE(run(s.write(dir_ / "chats" / "d", Bytes{0x0d}, {})));
  held.files["chats/d"] = "0d";
  EXPECT_EQ(read_back(profile_, vault_)->files, held.files);
}

TEST(PersonAiSlot, NothingUnlockedKeepsTheAiDataInTheVaultAndLoadsNoProfile) {
  VaultRuntimeState state;
  EXPECT_FALSE(slot_person_ai_flag(state));
  EXPECT_FALSE(person_ai_active(state));
  EXPECT_FALSE(person_ai_target(state));
  // With nothing unlocked the load yields a null pointer, meaning no profile in use.
  EXPECT_EQ(run(load_person_ai_state(local_vault_io(), fs::temp_directory_path(), state)), nullptr);
}

}  // namespace
}  // namespace zuvo::person_ai
