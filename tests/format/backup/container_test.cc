// The backup container reader: kinds and name rule, digests against
// sha256sum answers, the refusals of damaged files, and extraction.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "format/backup_container.h"

namespace zuvo::backup {
namespace {

namespace fs = std::filesystem;
using E = BackupContainerErrorKind;

// Both names are 46 bytes and differ only in the last digit before ".zuv", so kNoteA sorts before
// kNoteB and both sort before any "vault." name. Tests that want a valid container list their
// members in that order, because entries out of order are refused.
constexpr const char* kNoteA = "notes/01890a5d-ac96-774b-bcce-b302099a8057.zuv";
constexpr const char* kNoteB = "notes/01890a5d-ac96-774b-bcce-b302099a8058.zuv";

// Writes the high half of each byte first, as sha256sum prints it: the byte 0x5a becomes "5a".
std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// The name goes in before the data, so equal bytes under two names give two different digests. An
// entry cannot be renamed in the index without its digest failing.
Digest entry_digest(const std::string& name, const std::string& data) {
  EntryDigest d(name);
  d.update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return d.finish();
}

// Nothing here checks the name, so a test can plant one that the reader must refuse.
struct Member {
  std::string name;
  std::string data;
};

// A container laid out by hand, entries in the order given (so a test can
// break the order), each digest right unless the test changes the bytes.
std::string build(const std::vector<Member>& members) {
  // Index and data grow side by side because the whole index comes before the first data byte, and
  // the header states both lengths.
  std::string index, data;
  for (const auto& m : members) {
    uint8_t len[2], size[8];
    // One index record is a 2-byte name length, the name, an 8-byte size and a 32-byte digest, 42
    // bytes plus the name. "vault.meta" therefore takes 52 bytes.
    put_be16(len, static_cast<uint16_t>(m.name.size()));
    put_be64(size, m.data.size());
    index.append(reinterpret_cast<char*>(len), 2);
    index += m.name;
    index.append(reinterpret_cast<char*>(size), 8);
    Digest d = entry_digest(m.name, m.data);
    index.append(reinterpret_cast<const char*>(d.data()), 32);
    data += m.data;
  }
  // The header is 22 bytes: magic at 0, version at 4, reserved byte at 5, entry count at 6, data
  // length at 10 and index length at 18. The damage tests patch bytes by these offsets, so a
  // change of layout must be carried over to them.
  std::string out = "ZUB1";
  out.push_back(1);
  out.push_back(0);
  uint8_t b[8];
  put_be32(b, static_cast<uint32_t>(members.size()));
  out.append(reinterpret_cast<char*>(b), 4);
  put_be64(b, data.size());
  out.append(reinterpret_cast<char*>(b), 8);
  put_be32(b, static_cast<uint32_t>(index.size()));
  out.append(reinterpret_cast<char*>(b), 4);
  return out + index + data;
}

class BackupContainerRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zuvo-bcr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary that dies at the end of its statement, so the bytes are flushed and
  // the file is closed before the path is returned. A second call with the same name replaces the
  // file.
  fs::path put(const std::string& bytes, const std::string& name = "c.zuvo-backup") {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Leaves the container on disk under the default name of put(), where a test can open it again
  // afterwards.
  Result<std::vector<BackupIndexEntry>, BackupContainerError> verify(const std::string& bytes,
                                                                    const ContainerObserver& o = {}) {
    auto f = BackupFile::open(put(bytes));
    EXPECT_TRUE(f.has_value());
    return verify_backup_container(*f, o);
  }
  fs::path dir_;
};

// The two functions are checked apart, since a name can be well formed and still have no kind.
// Such a name has to be reported as an unknown kind and not as an invalid name.
TEST(BackupEntryNames, KindTableAndNameRule) {
  using K = BackupEntryKind;
  const std::string uuid = "01890a5d-ac96-774b-bcce-b302099a8057";
  struct Case {
    std::string name;
    std::optional<K> kind;
    bool name_ok;
  };
  // The row with a moved hyphen still has the right 46 bytes, so only a check of the hyphen
  // positions can refuse it. The row with a zero byte passes its length of 10 explicitly, as a
  // plain literal would end at "vault" and test nothing.
  const std::vector<Case> cases = {
      {"vault.meta", K::VaultMeta, true},
      {"vault.member-names", K::VaultMemberNames, true},
      {"vault.device-bindings", K::VaultDeviceBindings, true},
      {"notes/" + uuid + ".zuv", K::Note, true},
      {"snapshots/" + uuid + "__" + uuid + ".zuv", K::Snapshot, true},
      {"attachments/" + std::string(64, 'a'), K::AttachmentBlob, true},
      {"chats/" + std::string(32, '0'), K::Chat, true},
      {"memories/" + std::string(32, 'f'), K::Memory, true},
      // Device-local files are no kind: they never travel.
      {"vault.quickunlock", std::nullopt, true},
      {"vault.quickunlock.attempts", std::nullopt, true},
      {"Vault.meta", std::nullopt, true},
      {"notes/01890A5D-ac96-774b-bcce-b302099a8057.zuv", std::nullopt, true},
      {"notes/01890a5d-ac96-774b-bcce-b302099a805.zuv", std::nullopt, true},    // 45 bytes
      {"notes/01890a5d-ac96-774b-bcce-b302099a80577.zuv", std::nullopt, true},  // 47 bytes
      {"notes/01890a5dac96-774b-bcce-b302099a8057-.zuv", std::nullopt, true},
      {"snapshots/" + uuid + "_" + uuid + ".zuv", std::nullopt, true},
      {"attachments/" + std::string(64, 'A'), std::nullopt, true},
      {"attachments/" + std::string(63, 'a'), std::nullopt, true},
      {"notes/x/../vault.meta", std::nullopt, false},
      {"../vault.meta", std::nullopt, false},
      {"/vault.meta", std::nullopt, false},
      {"notes/", std::nullopt, false},
      {"notes//a", std::nullopt, false},
      {"./vault.meta", std::nullopt, false},
      {"notes\\" + uuid + ".zuv", std::nullopt, false},
      {std::string("vault\0meta", 10), std::nullopt, false},
      {"", std::nullopt, false},
      {std::string(1025, 'a'), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_backup_entry(c.name), c.kind) << c.name;
    EXPECT_EQ(backup_entry_name_ok(c.name), c.name_ok) << c.name;
  }
  // 65981 is also the size that RefusesDamagedContainers uses on both sides of the limit, so the
  // two tests change together.
  EXPECT_EQ(backup_entry_cap(K::VaultMeta), 65981u);
  EXPECT_EQ(backup_entry_cap(K::AttachmentBlob), 68157440u);
  EXPECT_EQ(backup_entry_cap(K::Memory), 262210u);
}

// build() takes its digests from EntryDigest itself, so a change in how the name is mixed in could
// pass the other tests unseen. These answers come from a separate tool. The two bytes ahead of the
// name are its length in big-endian order, 0x000a for the ten bytes of "vault.meta".
TEST(BackupEntryDigest, MatchesSha256sumAnswers) {
  // printf '\x00\x0avault.meta' | sha256sum, and so on.
  EXPECT_EQ(hex(entry_digest("vault.meta", "")), "dcb2d65a49764d66cdc062030dbc365eda412a1da7af8695e0050dba2d75cb9a");
  EXPECT_EQ(hex(entry_digest("vault.meta", "ZUV1-meta-bytes")),
            "166fba0b29200c65901fc6ef7a24eb300c48e74721a88076115b19a49d02e81b");
  EXPECT_EQ(hex(entry_digest(kNoteA, "hello note")),
            "cad247ff6fde743ee193aac26cce1c739e9401ed5d15dc4f284b2ade2a310017");
}

TEST_F(BackupContainerRead, ReadsVerifiesAndFindsEntries) {
  // Already in byte order: "notes/" comes before "vault.", and "vault.member-names" before
  // "vault.meta" because 'm' is less than 't'.
  const std::string bytes = build({{kNoteA, "alpha"}, {kNoteB, ""}, {"vault.member-names", "m"}, {"vault.meta", "M"}});
  std::vector<BackupProgress> seen;
  ContainerObserver o;
  o.progress = [&](const BackupProgress& p) { seen.push_back(p); };
  auto entries = verify(bytes, o);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 4u);
  // An entry without data is valid. Its digest still covers the name, so it is not the same for
  // every empty entry.
  EXPECT_EQ((*entries)[1].size, 0u);
  EXPECT_EQ((*entries)[1].digest, entry_digest(kNoteB, ""));
  ASSERT_EQ(seen.size(), 4u);
  // A report comes after an entry is done, so the count runs from 1 to 4 and not from 0 to 3.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].done, i + 1);
    EXPECT_EQ(seen[i].total, 4u);
    EXPECT_STREQ(seen[i].phase, "verify");
  }
  // "alpha" is 5 bytes long, so the second entry starts 5 bytes after the first.
  auto offsets = backup_entry_offsets(*entries);
  EXPECT_EQ(offsets[0] + 5, offsets[1]);
  auto f = BackupFile::open(dir_ / "c.zuvo-backup");
  auto meta = find_backup_entry(*f, *entries, "vault.meta");
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // the entry exists.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(std::string((*meta)->begin(), (*meta)->end()), "M");
  // A name that is not in the index is a successful read with nothing inside, not an error. The
  // star takes off the outer layer only.
  EXPECT_FALSE(*find_backup_entry(*f, *entries, "vault.prefs"));

  // A container with no entries is just its header, and 22 bytes is thus the shortest valid file.
  auto empty = verify(build({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(build({}).size(), 22u);
}

TEST_F(BackupContainerRead, RefusesDamagedContainers) {
  const std::string good = build({{kNoteA, "alpha"}, {"vault.meta", "M"}});
  // Works on a copy, so each damaged case differs from the good container in one byte only.
  auto with_byte = [&](size_t at, char value) {
    std::string s = good;
    s[at] = value;
    return s;
  };
  std::string longer_header = good;
  // Offset 17 is the lowest byte of the big-endian data length. "alpha" and "M" make 6 bytes, and
  // the header now claims 7.
  longer_header[17] = static_cast<char>(longer_header[17] + 1);  // data length one too big
  const std::string meta_cap(65982, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    E expected;
  };
  // build() gives correct digests even for bad names and bad order, so those rows fail for the
  // reason they name and not for a digest. The flipped byte at size - 2 is the last 'a' of
  // "alpha", since the data ends in "alphaM".
  const std::vector<Case> cases = {
      {"21 bytes", good.substr(0, 21), E::TooShort},
      {"ZUB5 magic", "ZUB5" + good.substr(4), E::BadMagic},
      {"version 2", with_byte(4, 2), E::UnsupportedVersion},
      {"reserved byte", with_byte(5, 1), E::NonZeroReserved},
      {"truncated data", good.substr(0, good.size() - 1), E::LengthMismatch},
      {"header one past the file", longer_header, E::LengthMismatch},
      {"flipped data byte", with_byte(good.size() - 2, 'X'), E::DigestMismatch},
      {"entries out of order", build({{"vault.meta", "M"}, {"vault.member-names", "m"}}), E::EntriesOutOfOrder},
      {"duplicate entry", build({{"vault.meta", "M"}, {"vault.meta", "M"}}), E::DuplicateEntry},
      {"entry over its cap", build({{"vault.meta", meta_cap}}), E::EntryTooLarge},
      {"unknown kind", build({{"vault.unknown", "x"}}), E::UnknownEntryKind},
      {"device-local file", build({{"vault.quickunlock", "x"}}), E::UnknownEntryKind},
      {"../ name", build({{"../vault.meta", "x"}}), E::InvalidEntryName},
      {"leading /", build({{"/vault.meta", "x"}}), E::InvalidEntryName},
      {"backslash", build({{"notes\\a", "x"}}), E::InvalidEntryName},
      {"trailing /", build({{"notes/", "x"}}), E::InvalidEntryName},
  };
  for (const auto& c : cases) {
    auto r = verify(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, c.expected) << c.what << ": " << backup_container_error_name(r.error().kind);
  }
  // Exactly at the cap is fine.
  EXPECT_TRUE(verify(build({{"vault.meta", std::string(65981, 'x')}})).has_value());
}

TEST_F(BackupContainerRead, ScanListsExactlyTheDamagedEntry) {
  std::string bytes = build({{kNoteA, "alpha"}, {kNoteB, "beta"}, {"vault.meta", "M"}});
  // The data ends in "betaM", so size - 3 is the 't', which becomes 'u'. The length stays the same
  // and only the digest of kNoteB is wrong.
  bytes[bytes.size() - 3] ^= 1;  // inside "beta"
  std::vector<BackupProgress> seen;
  ContainerObserver o;
  o.progress = [&](const BackupProgress& p) { seen.push_back(p); };
  auto f = BackupFile::open(put(bytes));
  auto scanned = scan_backup_container(*f, o);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->damaged, std::vector<std::string>{kNoteB});
  // The scan goes on past a damaged entry and reports progress for it too, unlike the strict pass
  // below.
  EXPECT_EQ(seen.size(), 3u);
  // The observer holds this vector by reference, so it must be emptied before the second pass is
  // counted.
  seen.clear();
  auto strict = verify(bytes, o);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, E::DigestMismatch);
  EXPECT_EQ(seen.size(), 1u);  // the entry before the damaged one
}

TEST_F(BackupContainerRead, CancelStopsTheVerifyPass) {
  const std::string bytes = build({{kNoteA, "alpha"}, {"vault.meta", "M"}});
  ContainerObserver o;
  // The flag is shared, so the callback can raise it while the pass is running. It starts as
  // false, or the pass would have no first report to react to.
  o.cancel = std::make_shared<std::atomic<bool>>(false);
  int reports = 0;
  o.progress = [&](const BackupProgress&) {
    if (++reports == 1) o.cancel->store(true);
  };
  auto r = verify(bytes, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, E::Cancelled);
  // The flag is raised inside the first report and no second one follows, so the pass looks at it
  // again before it reports the next entry.
  EXPECT_EQ(reports, 1);
}

// Extraction opens the source again by its path and takes the entries of an earlier check. The
// file can change in between, which is why every entry is hashed once more while it is written.
// The later steps use this gap by rewriting src while keeping the same entries.
TEST_F(BackupContainerRead, ExtractionWritesSkipsAndRehashes) {
  const std::string bytes = build({{kNoteA, "alpha"}, {kNoteB, ""}, {"vault.meta", "M"}});
  const fs::path src = put(bytes);
  auto f = BackupFile::open(src);
  auto entries = verify_backup_container(*f, {});
  ASSERT_TRUE(entries.has_value());
  std::vector<BackupProgress> seen;
  ContainerObserver o;
  o.progress = [&](const BackupProgress& p) { seen.push_back(p); };
  // Neither folder exists yet, so extraction has to create the parent as well.
  const fs::path out = dir_ / "out" / "staging";
  // The first option names entries to leave out, the second chooses whether a damaged entry is
  // skipped and listed or ends the extraction.
  auto r = extract_backup_entries(src, *entries, out, o, {{"vault.meta"}, false});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // The skipped entry counts too, so the progress still reaches its total.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_STREQ(seen.back().phase, "restore");
  std::ifstream a(out / kNoteA);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "alpha");
  EXPECT_EQ(fs::file_size(out / kNoteB), 0u);
  EXPECT_FALSE(fs::exists(out / "vault.meta"));
  // Notes are private, so the folder must be open to its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Every entry skipped: progress only, no folder.
  const fs::path none = dir_ / "none";
  ASSERT_TRUE(extract_backup_entries(src, *entries, none, {}, {{kNoteA, kNoteB, "vault.meta"}, false}));
  EXPECT_FALSE(fs::exists(none));

  // A planted link at a target is never followed.
  const fs::path trap = dir_ / "trap";
  fs::create_directories(trap / "notes");
  // The link points to a file that does not exist. Had extraction followed it, "outside" would
  // have been created, which the check below would show.
  fs::create_symlink(dir_ / "outside", trap / kNoteA);
  auto linked = extract_backup_entries(src, *entries, trap, {}, {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, E::Io);
  EXPECT_FALSE(fs::exists(dir_ / "outside"));

  // Bytes that change after the check: refused, or skipped and listed.
  std::string changed = bytes;
  // The data is "alphaM", so size - 3 is the 'h', which becomes 'i'. All sizes and offsets still
  // fit the entries checked earlier.
  changed[changed.size() - 3] ^= 1;  // inside "alpha"
  std::ofstream(src, std::ios::binary | std::ios::trunc) << changed;
  auto strict = extract_backup_entries(src, *entries, dir_ / "strict", {}, {});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, E::DigestMismatch);
  auto salvaged = extract_backup_entries(src, *entries, dir_ / "salvage", {}, {{}, true});
  ASSERT_TRUE(salvaged.has_value());
  // The damaged note is listed and leaves no file behind, while the entries after it are still
  // written.
  EXPECT_EQ(*salvaged, std::vector<std::string>{kNoteA});
  EXPECT_FALSE(fs::exists(dir_ / "salvage" / kNoteA));
  EXPECT_TRUE(fs::exists(dir_ / "salvage" / "vault.meta"));

  // A source shorter than an entry's end: an I/O failure.
  std::ofstream(src, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 2);
  // Two bytes less leave 4 of the 6 data bytes, so "alpha" already runs one byte past the end. The
  // read fails before any digest can be compared.
  auto short_src = extract_backup_entries(src, *entries, dir_ / "short", {}, {});
  ASSERT_FALSE(short_src);
  EXPECT_EQ(short_src.error().kind, E::Io);
}

}  // namespace
}  // namespace zuvo::backup
