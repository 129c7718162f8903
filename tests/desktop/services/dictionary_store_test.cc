// "vault.dictionary" on disk: layout-chosen magic, round trip, refusal of
// undecodable records without touching them, removal of an empty one.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/task.h"
#include "core/unlock/vault_writer.h"
#include "desktop/services/dictionary_store.h"
#include "protocol/personal_dictionary_blob.h"

namespace fs = std::filesystem;
using namespace zuvo;
using namespace zuvo::desktop;

namespace {

class ServicesDictionaryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-dict-store-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& p, ByteView b) {
    // Truncation matters when a short record replaces a longer one; old bytes would otherwise
    // remain at the end.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  Bytes read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Writes the metadata of a vault with the given layout and returns what the store derives from
  // it. The generation and vault id have to come from this same file, as records are bound to
  // them.
  VaultGeneration vault_of(unlock_test::Gen g) {
    auto v = unlock_test::write_vault(g, "pw");
    write(dir_ / "vault.meta", v.meta);
    auto gen = dictionary_key_for_vault(dir_ / "vault.meta");
    EXPECT_TRUE(gen);
    return *gen;
  }
  // Repeats one byte through the key, so different arguments give keys that differ everywhere.
  static Key32 key(uint8_t b) {
    Key32 k;
    for (auto& x : k.span()) x = b;
    return k;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(ServicesDictionaryStore, LayoutChoosesMagicAndTheRecordRoundTrips) {
  struct Case {
    unlock_test::Gen gen;
    // 0 goes with the older ZUD1 record and 1 with ZUD5, which the three later layouts share.
    uint8_t generation;
    const char* magic;
  } cases[] = {{unlock_test::Gen::ZUV1, 0, "ZUD1"}, {unlock_test::Gen::ZUV5, 1, "ZUD5"},
               {unlock_test::Gen::ZUV6, 1, "ZUD5"}, {unlock_test::Gen::ZUV8, 1, "ZUD5"}};
  for (const auto& c : cases) {
    // Persisting merges with a record that is present, so the one from the previous case is
    // removed and each case starts without a file.
    fs::remove(dir_ / "vault.dictionary");
    auto gen = vault_of(c.gen);
    EXPECT_EQ(gen.generation, c.generation);
    Key32 k = key(7);
    DictionaryPayload p;
    add_personal_word(p, "Zuvo", 11);
    add_ignore_word(p, "teh", 12);
    ASSERT_TRUE(persist_vault_dictionary(gen, dir_, k.span(), p));
    Bytes rec = read(dir_ / "vault.dictionary");
    // Keeps the reads of the four magic bytes and of rec[5] within the record.
    ASSERT_GE(rec.size(), 6u);
    EXPECT_EQ(std::string(rec.begin(), rec.begin() + 4), c.magic);
    EXPECT_EQ(rec[5], 2);  // payload format 2
    // Opened independently with the record's parameters.
    auto plain = open_personal_dictionary_blob(c.generation == 1, k.span(), gen.vault_id.span(), rec);
    ASSERT_TRUE(plain);
    auto back = read_dictionary_file(dir_, k.span(), gen);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->personal_words, (std::vector<std::string>{"Zuvo"}));
    EXPECT_EQ(back->ignore_words, (std::vector<std::string>{"teh"}));
    EXPECT_EQ(back->entry_clocks.at("personal_words/Zuvo"), 11u);
    // Another vault id in the associated data does not open it.
    VaultGeneration other = gen;
    // Flipping a single bit of the id is enough, with key and file unchanged.
    other.vault_id.bytes[0] ^= 1;
    EXPECT_EQ(read_dictionary_file(dir_, k.span(), other).error(), DictionaryOpOutcome::Unreadable);
  }
}

TEST_F(ServicesDictionaryStore, UndecodableRecordIsRefusedAndLeftAsItIs) {
  auto gen = vault_of(unlock_test::Gen::ZUV5);
  Key32 right = key(1), wrong = key(2);
  DictionaryPayload p;
  add_personal_word(p, "kept", 1);
  // A well-formed record under the other key: the reader with the right key cannot tell it from a
  // damaged one.
  ASSERT_TRUE(persist_vault_dictionary(gen, dir_, wrong.span(), p));
  const Bytes under_other_key = read(dir_ / "vault.dictionary");
  // A sealed payload that opens but does not parse.
  Bytes junk_plain = {0x05, 0x01};
  // The seal is valid, but the plaintext announces five words and ends inside the first, so the
  // failure comes from parsing and not from opening.
  auto unparseable = seal_dictionary_blob(true, right.span(), gen.vault_id.span(), junk_plain);
  ASSERT_TRUE(unparseable);
  // The magic is right, but too few bytes follow for a sealed record.
  const Bytes garbage = {'Z', 'U', 'D', '5', 1, 2, 3};
  for (const Bytes& stored : {under_other_key, *unparseable, garbage}) {
    write(dir_ / "vault.dictionary", stored);
    EXPECT_EQ(read_dictionary_file(dir_, right.span(), gen).error(), DictionaryOpOutcome::Unreadable);
    DictionaryPayload add;
    add_personal_word(add, "new", 2);
    // The write has to be refused as well. Treating the unreadable record as empty would replace
    // words that another key might still open.
    EXPECT_EQ(persist_vault_dictionary(gen, dir_, right.span(), add).error(), DictionaryOpOutcome::Unreadable);
    // An empty snapshot does not remove it either.
    EXPECT_EQ(persist_vault_dictionary(gen, dir_, right.span(), DictionaryPayload{}).error(),
              DictionaryOpOutcome::Unreadable);
    // Compared byte for byte, since even sealing the same content anew would change the file.
    EXPECT_EQ(read(dir_ / "vault.dictionary"), stored);
  }
}

TEST_F(ServicesDictionaryStore, MergesWithWhatIsStoredAndRemovesAnEmptyRecord) {
  auto gen = vault_of(unlock_test::Gen::ZUV5);
  Key32 k = key(3);
  DictionaryPayload other_device;
  add_personal_word(other_device, "fromthere", 100);
  ASSERT_TRUE(persist_vault_dictionary(gen, dir_, k.span(), other_device));
  DictionaryPayload here;
  add_personal_word(here, "fromhere", 50);
  // The payload holds only "fromhere" and the caller did not read the file first. The stored word
  // survives because persisting merges, so leaving a word out of a payload does not delete it.
  ASSERT_TRUE(persist_vault_dictionary(gen, dir_, k.span(), here));
  auto back = read_dictionary_file(dir_, k.span(), gen);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->personal_words, (std::vector<std::string>{"fromhere", "fromthere"}));

  // A missing file reads as empty; an empty merge removes the file.
  fs::remove(dir_ / "vault.dictionary");
  // No file is the normal state of a vault without words, so it gives an empty payload and not an
  // error.
  auto empty = read_dictionary_file(dir_, k.span(), gen);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The three zero counts stand for no personal words, no ignored words and no clocks: a valid
  // record with nothing in it.
  write(dir_ / "vault.dictionary", *seal_dictionary_blob(true, k.span(), gen.vault_id.span(), Bytes{0, 0, 0}));
  ASSERT_TRUE(persist_vault_dictionary(gen, dir_, k.span(), DictionaryPayload{}));
  EXPECT_FALSE(fs::exists(dir_ / "vault.dictionary"));
}

TEST_F(ServicesDictionaryStore, FormatOneRecordIsReadAndWrittenBackAsFormatTwo) {
  auto gen = vault_of(unlock_test::Gen::ZUV5);
  Key32 k = key(4);
  // One personal word of three bytes, then no ignored words. Format 1 ends there, without a clock
  // map.
  Bytes v1 = {1, 3, 'o', 'l', 'd', 0};
  // The format number is passed in here, which lets the test create an older record that
  // persisting itself would not write.
  write(dir_ / "vault.dictionary", *reseal_dictionary_blob(true, k.span(), gen.vault_id.span(), v1, 1));
  auto back = read_dictionary_file(dir_, k.span(), gen);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->personal_words, (std::vector<std::string>{"old"}));
  EXPECT_TRUE(back->entry_clocks.empty());
  DictionaryPayload add;
  add_ignore_word(add, "new", 9);
  ASSERT_TRUE(persist_vault_dictionary(gen, dir_, k.span(), add));
  Bytes rec = read(dir_ / "vault.dictionary");
  EXPECT_EQ(rec[5], 2);
  auto now = read_dictionary_file(dir_, k.span(), gen);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->personal_words, (std::vector<std::string>{"old"}));
  // The word taken over from format 1 gets no invented clock; only the word added now has one.
  EXPECT_EQ(now->entry_clocks, (std::map<std::string, uint64_t>{{"ignore_words/new", 9}}));
}

TEST_F(ServicesDictionaryStore, VaultMetaThatCannotChooseAKey) {
  // The file does not exist yet, which is an I/O failure. The cases below have a file whose
  // content is unusable, and that is a different outcome.
  EXPECT_EQ(dictionary_key_for_vault(dir_ / "vault.meta").error(), DictionaryOpOutcome::Io);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"three bytes", {'Z', 'U', 'V'}},
      {"unknown magic", {'Z', 'U', 'V', '9', 0, 0, 0, 0}},
      {"known magic, malformed", {'Z', 'U', 'V', '5', 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    write(dir_ / "vault.meta", c.bytes);
    EXPECT_EQ(dictionary_key_for_vault(dir_ / "vault.meta").error(), DictionaryOpOutcome::InvalidVaultMeta)
        << c.name;
  }
  // A failed seal is reported as a plain I/O error, while an unreadable record keeps its own
  // error.
  EXPECT_EQ(spell_error_of(DictionaryOpOutcome::SealFailed), SpellError::Io);
  EXPECT_EQ(spell_error_of(DictionaryOpOutcome::Unreadable), SpellError::DictionaryUnreadable);
}

// Each update reads, merges and writes the same file. If two overlapped, the later write could
// drop the word of the earlier one, so all six words have to be present at the end.
TEST_F(ServicesDictionaryStore, ConcurrentWriteBacksAreSerialisedAndMerged) {
  auto gen = vault_of(unlock_test::Gen::ZUV5);
  KeyTier tier{KeyTier::Kind::Owner, key(9)};
  asio::io_context io;
  std::vector<std::future<Result<void, SpellError>>> results;
  for (int i = 0; i < 6; ++i) {
    DictionaryPayload p;
    add_personal_word(p, "word" + std::to_string(i), uint64_t(i));
    // Each coroutine receives its own copy of the key, so none depends on the lifetime of the
    // local tier.
    results.push_back(asio::co_spawn(io, update_vault_dictionary(dir_, tier.copy(), std::move(p)), asio::use_future));
  }
  // The coroutines make progress only inside run. Waiting on a future before this call would block
  // this thread for good.
  io.run();
  for (auto& r : results) EXPECT_TRUE(r.get());
  // Derived from the tier and the vault, so the read below succeeds only if the updates sealed
  // with the same key.
  Key32 k = dictionary_key(tier, gen);
  auto back = read_dictionary_file(dir_, k.span(), gen);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->personal_words.size(), 6u);

  // From here on the metadata can no longer choose a key, so the update fails even though the
  // dictionary record itself is intact.
  write(dir_ / "vault.meta", Bytes{'Z', 'U', 'V'});
  DictionaryPayload p;
  add_personal_word(p, "late", 1);
  EXPECT_EQ(block_on(update_vault_dictionary(dir_, tier.copy(), std::move(p))).error(), SpellError::InvalidVaultMeta);
  fs::remove(dir_ / "vault.meta");
  // An empty payload does not bypass the check: without vault.meta the call still fails.
  EXPECT_EQ(block_on(update_vault_dictionary(dir_, tier.copy(), DictionaryPayload{})).error(), SpellError::Io);
}
