// The migration journal: its byte layout, its strict decoder and the
// completion that moves staged stores into place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <unistd.h>

#include "core/plugins/vault_migrate/journal.h"
#include "protocol/hex.h"
#include "protocol/kdf.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_v0_2.h"
#include "core/support/faulty_io.h"
#include "core/support/test_support.h"

namespace zuvo::vault_migrate {
namespace {

namespace fs = std::filesystem;
using test_support::run;

// Encodes journals around a generated meta, pins their bytes, feeds damaged ones to the decoder
// and runs finish_b2b_journal in a temporary folder. For an entry, a staged file with the recorded
// digest replaces the final one and is then removed; with no staged file, the final one must
// already have that digest. The first entry that fits neither case stops the run with
// InvalidRecord or Io, and the entries before it stay completed. Since a completed entry passes
// again, the same journal can be run until it succeeds.
VaultMetaExt sample_ext() {
  VaultMetaExt ext;
  ext.base.kdf = KdfParams{kKdfMinMemoryKib, 1, 1, 0x13};
  for (size_t i = 0; i < 16; ++i) ext.base.vault_id.bytes[i] = uint8_t(0xA0 + i);
  ext.group_key_epoch = 1;
  ext.roster_extension = Bytes(64, 0x66);
  return ext;
}
Bytes gen6_meta() { return *encode_vault_meta_gen6(sample_ext()); }
// Has the same base fields as gen6_meta but no epoch and no roster extension, so a journal built
// on it is wrong in its meta generation alone.
Bytes gen5_meta() { return encode_vault_meta_v2(sample_ext().base); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keeps the digest of the content, not the content, so tests write the files themselves.
B2bJournalEntry entry(std::string name, const Bytes& content) { return {std::move(name), sha256_digest(content)}; }

// A missing file reads as empty bytes, the same as an empty one; whether a file is gone has to be
// checked with fs::exists or snapshot.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Process id and object address together keep the folders of parallel test processes and of live
// objects apart. The destructor deletes the folder with all it holds.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("zuvo-journal-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(B2bJournal, GoldenByteLayoutAndRoundTrip) {
  Bytes meta = gen6_meta();
  B2bJournal j;
  j.new_meta = meta;
  size_t names = 0;
  for (std::string_view name : kMigratedStores) {
    j.entries.push_back(entry(std::string(name), text(name)));
    names += name.size();
  }
  Bytes bytes = *encode_b2b_journal(j);
  // The header takes 11 bytes: 4 magic, 1 version, 4 meta length and 2 entry count. Each of the 8
  // entries adds 33 bytes, 1 for the name length and 32 for the digest, plus the name itself.
  ASSERT_EQ(bytes.size(), 11 + meta.size() + 8 * 33 + names);

  size_t m = meta.size();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{'B', '2', 'B', 'J', 1}));
  // Both numbers are big-endian; the 0 and 8 at the end are the entry count.
  EXPECT_EQ(Bytes(bytes.begin() + 5, bytes.begin() + 11),
            (Bytes{uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m), 0, 8}));
  EXPECT_EQ(Bytes(bytes.begin() + 11, bytes.begin() + 11 + ptrdiff_t(m)), meta);
  // The first entry follows the meta directly: its name length at this offset, the 11 name bytes
  // from 1 to 11 and the digest from 12 to 43.
  size_t at = 11 + m;
  EXPECT_EQ(bytes[at], 11);  // "vault.prefs"
  EXPECT_EQ(std::string(bytes.begin() + ptrdiff_t(at) + 1, bytes.begin() + ptrdiff_t(at) + 12), "vault.prefs");
  Digest32 d = sha256_digest(text("vault.prefs"));
  EXPECT_EQ(Bytes(bytes.begin() + ptrdiff_t(at) + 12, bytes.begin() + ptrdiff_t(at) + 44), Bytes(d.begin(), d.end()));

  auto back = decode_b2b_journal(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, j);

  B2bJournal empty{meta, {}};
  Bytes eb = *encode_b2b_journal(empty);
  EXPECT_EQ(eb.size(), 11 + m);
  EXPECT_EQ(*decode_b2b_journal(eb), empty);
}

// The name length is a single byte, so 255 fits and 256 does not. The encoder accepts a 255-byte
// name that is no known store; checking names against the list is left to the decoder.
TEST(B2bJournal, EncodeRefusesOverlongName) {
  B2bJournal j{gen6_meta(), {entry(std::string(256, 'a'), {})}};
  EXPECT_EQ(encode_b2b_journal(j).error(), MigrationStepError::InvalidRecord);
  j.entries[0].name.resize(255);
  EXPECT_TRUE(encode_b2b_journal(j));
}

TEST(B2bJournal, EntriesFromStagedTakeFileNameAndDigest) {
  std::vector<StagedStore> staged = {{"/v/vault.prefs", text("p")}, {"/v/vault.graph", text("g")}};
  auto entries = journal_entries_from_staged(staged);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], entry("vault.prefs", text("p")));
  EXPECT_EQ(entries[1], entry("vault.graph", text("g")));
  std::string bad = "/v/vault.\xff";
  // A file name that is not UTF-8 becomes an empty name without an error here; the decoder later
  // refuses a journal with an empty name.
  EXPECT_EQ(journal_entries_from_staged({{bad, text("x")}})[0].name, "");
  EXPECT_EQ(b2btmp_path("/v/vault.prefs"), fs::path("/v/vault.prefs.b2btmp"));
}

TEST(B2bJournal, DecodeRefusals) {
  Bytes good = *encode_b2b_journal({gen6_meta(), {entry("vault.prefs", text("p"))}});
  // The base has to decode, or the refusals below would prove nothing: each altered copy then
  // fails because of its one change.
  ASSERT_TRUE(decode_b2b_journal(good));

  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // Goes through the encoder, which checks neither the meta nor the name against the list, so the
  // lengths and digests are right and the decoder must object to the content.
  auto journal_of = [](const Bytes& meta, std::string name) {
    B2bJournal j{meta, {entry(std::move(name), text("p"))}};
    return *encode_b2b_journal(j);
  };
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Offset 5 is the top byte of the meta length, so 0xFF points far past the end. Offset 10 is the
  // low byte of the entry count: 2 announces an entry that is not there, and 0 leaves the real
  // entry as trailing bytes, which are refused too.
  std::vector<Case> cases = {
      {"empty", {}},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 10)},
      {"wrong magic", with([](Bytes& b) { b[0] = 'X'; })},
      {"version 2", with([](Bytes& b) { b[4] = 2; })},
      {"version 0", with([](Bytes& b) { b[4] = 0; })},
      {"meta length beyond the end", with([](Bytes& b) { b[5] = 0xFF; })},
      {"a ZUV5 meta inside", journal_of(gen5_meta(), "vault.prefs")},
      {"an empty meta", journal_of({}, "vault.prefs")},
      {"one extra byte", with([](Bytes& b) { b.push_back(0); })},
      {"one byte missing", with([](Bytes& b) { b.pop_back(); })},
      {"one entry more announced", with([](Bytes& b) { b[10] = 2; })},
      {"no entry announced but one present", with([](Bytes& b) { b[10] = 0; })},
      {"a name outside the eight", journal_of(gen6_meta(), "vault.chats")},
      {"an empty name", journal_of(gen6_meta(), "")},
      {"a path as name", journal_of(gen6_meta(), "../vault.prefs")},
      {"a name that is not UTF-8", journal_of(gen6_meta(), "vault.\xff")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_b2b_journal(c.bytes).error(), MigrationStepError::InvalidRecord) << c.what;
}

class FinishJournal : public ::testing::Test {
 protected:
  TempDir dir;
  test_support::FaultyIo io;
  fs::path at(std::string_view name) { return dir.path / name; }

  // Stages every store and leaves old content in the final files.
  B2bJournal stage_all() {
    // Entries follow the order of kMigratedStores, so a test can tell which stores come before and
    // after a failing one.
    B2bJournal j{gen6_meta(), {}};
    for (std::string_view name : kMigratedStores) {
      Bytes fresh = text(std::string("new ") + std::string(name));
      write_file(at(name), text("old"));
      write_file(b2btmp_path(at(name)), fresh);
      j.entries.push_back(entry(std::string(name), fresh));
    }
    return j;
  }
  // Lists all files in the folder, staging files included, so a leftover changes both its size and
  // its content.
  std::map<std::string, Bytes> snapshot() {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::directory_iterator(dir.path)) files[e.path().filename().string()] = read_file(e.path());
    return files;
  }
};

TEST_F(FinishJournal, MovesEveryStagedStoreAndIsIdempotent) {
  B2bJournal j = stage_all();
  ASSERT_TRUE(run(finish_b2b_journal(io, dir.path, j)));
  auto first = snapshot();
  // As many files as stores means that no .b2btmp file is left beside the final ones.
  ASSERT_EQ(first.size(), kMigratedStores.size());
  for (std::string_view name : kMigratedStores)
    EXPECT_EQ(first[std::string(name)], text(std::string("new ") + std::string(name)));

  int writes = io.writes;
  ASSERT_TRUE(run(finish_b2b_journal(io, dir.path, j)));
  EXPECT_EQ(snapshot(), first);
  EXPECT_EQ(io.writes, writes) << "the second run only compares";
}

TEST_F(FinishJournal, ResumesAfterAStopHalfway) {
  B2bJournal j = stage_all();
  // A stop after the first three stores were moved.
  for (size_t i = 0; i < 3; ++i) {
    // Reproduces a completed entry: the final file is new and the staging file gone, so the
    // resumed run has only the final digest to go by.
    fs::rename(b2btmp_path(at(kMigratedStores[i])), at(kMigratedStores[i]));
  }
  // And a stop between the write of the fourth and the removal of its staging file.
  fs::copy_file(b2btmp_path(at(kMigratedStores[3])), at(kMigratedStores[3]), fs::copy_options::overwrite_existing);
  ASSERT_TRUE(run(finish_b2b_journal(io, dir.path, j)));
  for (std::string_view name : kMigratedStores) {
    EXPECT_EQ(read_file(at(name)), text(std::string("new ") + std::string(name)));
    // Matters most for the fourth store, whose final file was already right: its leftover staging
    // file must still be cleared away.
    EXPECT_FALSE(fs::exists(b2btmp_path(at(name))));
  }
}

TEST_F(FinishJournal, DifferingStagedDigestIsNeverMoved) {
  B2bJournal j = stage_all();
  write_file(b2btmp_path(at("vault.workspace")), text("tampered"));
  EXPECT_EQ(run(finish_b2b_journal(io, dir.path, j)).error(), MigrationStepError::InvalidRecord);
  // Earlier entries completed, this one and the later ones untouched.
  EXPECT_EQ(read_file(at("vault.attachments")), text("new vault.attachments"));
  EXPECT_EQ(read_file(at("vault.workspace")), text("old"));
  EXPECT_EQ(read_file(b2btmp_path(at("vault.workspace"))), text("tampered"));
  EXPECT_EQ(read_file(at("vault.graph")), text("old"));
  EXPECT_TRUE(fs::exists(b2btmp_path(at("vault.graph"))));
}

TEST_F(FinishJournal, DifferingFinalDigestIsRefused) {
  B2bJournal j{gen6_meta(), {entry("vault.prefs", text("expected"))}};
  // No staging file exists here, so the final file is all there is to judge. Its digest differs,
  // and it is refused and left as it is.
  write_file(at("vault.prefs"), text("something else"));
  EXPECT_EQ(run(finish_b2b_journal(io, dir.path, j)).error(), MigrationStepError::InvalidRecord);
  EXPECT_EQ(read_file(at("vault.prefs")), text("something else"));
}

TEST_F(FinishJournal, RefusesUnknownNamesAndCompletesEmptyJournal) {
  EXPECT_TRUE(run(finish_b2b_journal(io, dir.path, B2bJournal{gen6_meta(), {}})));
  write_file(at("vault.chats"), text("c"));
  write_file(b2btmp_path(at("vault.chats")), text("n"));
  // The staged digest matches, so the name alone is at fault. No write is counted, which shows
  // that the refusal comes before the final file is touched.
  B2bJournal j{gen6_meta(), {entry("vault.chats", text("n"))}};
  EXPECT_EQ(run(finish_b2b_journal(io, dir.path, j)).error(), MigrationStepError::InvalidRecord);
  EXPECT_EQ(read_file(at("vault.chats")), text("c"));
  EXPECT_EQ(io.writes, 0);
}

TEST_F(FinishJournal, StorageFailuresAreIo) {
  B2bJournal j = stage_all();
  io.fail_write = test_support::fail_file_names({"vault.search"}, IoFailureKind::NoSpace);
  EXPECT_EQ(run(finish_b2b_journal(io, dir.path, j)).error(), MigrationStepError::Io);
  EXPECT_EQ(read_file(at("vault.prefs")), text("new vault.prefs"));
  EXPECT_EQ(read_file(at("vault.search")), text("old"));
  // The staged copy must outlive a failed write, as it is the one place that still holds the new
  // content for the next attempt.
  EXPECT_TRUE(fs::exists(b2btmp_path(at("vault.search"))));

  io.fail_write = nullptr;
  // The existence check itself fails. Taking that as "no staged file" would compare the old final
  // content and answer InvalidRecord, so the result must be Io.
  io.fail_exists = test_support::fail_file_names({"vault.search.b2btmp"}, IoFailureKind::Other);
  EXPECT_EQ(run(finish_b2b_journal(io, dir.path, j)).error(), MigrationStepError::Io);

  io.fail_exists = nullptr;
  // With neither file left there is no content to compare, and the entry answers Io, not
  // InvalidRecord.
  fs::remove(at("vault.indices"));
  fs::remove(b2btmp_path(at("vault.indices")));
  EXPECT_EQ(run(finish_b2b_journal(io, dir.path, j)).error(), MigrationStepError::Io)
      << "an entry whose files are both gone cannot be in place";
}

}  // namespace
}  // namespace zuvo::vault_migrate
