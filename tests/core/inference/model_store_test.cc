// The model store's files: markers read and written whole, the vault-tree
// guard, the digest record kept in step with the file, and what removing a
// role deletes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/inference/model_store.h"
#include "protocol/hex.h"

namespace zuvo::inference {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so tests check existence separately where the
// difference matters.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
void write(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << s;
}

class ModelStoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-model-store-XXXXXX";
    root_ = mkdtemp(tmpl);
    store_.local_data = root_ / "state";
    store_.app_data = root_ / "data";
    // Real SHA-256 with a counter in front. The count rises before the file check, so a failed
    // attempt is counted too.
    store_.digest = [this](const fs::path& p) -> Result<Digest, IoFailureKind> {
      ++hashes_;
      if (!fs::is_regular_file(p)) return std::unexpected(IoFailureKind::Other);
      std::string bytes = read(p);
      return sha256_digest(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path models() const { return store_.models_dir(); }

  fs::path root_;
  ModelStore store_;
  // Lets a test tell a digest taken from the record from one computed again, since both give the
  // same value.
  int hashes_ = 0;
};

TEST_F(ModelStoreFiles, RolesMatchExactly) {
  EXPECT_EQ(*parse_model_role("generation"), ModelRole::Generation);
  EXPECT_EQ(*parse_model_role("transcription"), ModelRole::Transcription);
  EXPECT_EQ(*parse_model_role("tag"), ModelRole::Tag);
  // Case and surrounding blanks are not forgiven. "auto_tag" is the capability report's key for
  // tagging, not a role name.
  for (std::string_view bad : {"Tag", " tag", "tag ", "", "auto_tag"})
    EXPECT_EQ(parse_model_role(bad).error().kind, ModelStoreError::Kind::InvalidRole) << bad;
  // Errors without data serialize as a bare JSON string, while an Io error becomes an object that
  // carries its kind.
  EXPECT_EQ(serialize_model_store_error(ModelStoreError::of(ModelStoreError::Kind::InsideVaultTree)), "\"InsideVaultTree\"");
  EXPECT_EQ(serialize_model_store_error(ModelStoreError::io_error(IoFailureKind::NoSpace)), R"({"Io":{"kind":"NoSpace"}})");
}

TEST_F(ModelStoreFiles, MarkerTextIsTrimmedAndCheckedAsUtf8) {
  // An empty path with fails unset means the read succeeds and reports no record; fails means the
  // read itself must error.
  struct Case {
    std::string text;
    std::optional<std::string> path;
    bool fails = false;
  };
  for (const auto& c : std::vector<Case>{{"  /m/a.gguf\r\n", "/m/a.gguf"},
                                         {" \t\n", std::nullopt},
                                         {"", std::nullopt},
                                         {"/m/\xff.gguf", std::nullopt, true}}) {
    write(store_.marker_path(ModelRole::Tag), c.text);
    auto got = store_.read_recorded_model_path(ModelRole::Tag);
    // got holds an error here, so the checks below, which dereference it, must be skipped.
    if (c.fails) {
      EXPECT_EQ(got.error(), IoFailureKind::Other);
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->has_value(), c.path.has_value());
    if (c.path) {
      EXPECT_EQ(**got, fs::path(*c.path));
    }
  }
  // A missing marker is no record rather than an error, and reading it must not create the file.
  fs::remove(store_.marker_path(ModelRole::Tag));
  EXPECT_FALSE(store_.read_recorded_model_path(ModelRole::Tag)->has_value());
  EXPECT_FALSE(fs::exists(models() / "tag.path"));
}

TEST_F(ModelStoreFiles, VaultTreeGuardIsLexical) {
  write(root_ / "data" / "vaults" / "v1" / "m.gguf", "x");
  // The name starts with the same letters as "vaults", so a guard comparing plain string prefixes
  // would wrongly refuse it. The comparison has to go by whole path components.
  write(root_ / "data" / "vaults-old" / "m.gguf", "x");
  // The second path runs through a folder "x" that does not exist and still counts as inside: ".."
  // and "." are resolved in the text alone, giving data/vaults/v1/m.gguf. The third is the vaults
  // folder itself, which is refused like its contents.
  const fs::path inside[] = {root_ / "data" / "vaults" / "v1" / "m.gguf",
                             root_ / "data" / "x" / ".." / "vaults" / "." / "v1" / "m.gguf",
                             root_ / "data" / "vaults"};
  for (const auto& p : inside)
    EXPECT_EQ(store_.record_model_path(ModelRole::Generation, p).error().kind, ModelStoreError::Kind::InsideVaultTree)
        << p;
  EXPECT_FALSE(fs::exists(models()));
  auto ok = store_.record_model_path(ModelRole::Generation, root_ / "data" / "vaults-old" / "." / "m.gguf");
  ASSERT_TRUE(ok);
  // The "." is gone both from the returned path and from the marker, which holds the path with no
  // newline after it.
  EXPECT_EQ(*ok, root_ / "data" / "vaults-old" / "m.gguf");
  EXPECT_EQ(read(models() / "generation.path"), (root_ / "data" / "vaults-old" / "m.gguf").string());
}

TEST_F(ModelStoreFiles, RecordRefusesFoldersAndMissingFilesAndKeepsMarkersWhole) {
  fs::create_directories(root_ / "dir");
  // A folder and a missing file are told apart, Other against NotFound, and neither attempt may
  // create the models folder.
  EXPECT_EQ(store_.record_model_path(ModelRole::Tag, root_ / "dir").error(), ModelStoreError::io_error(IoFailureKind::Other));
  EXPECT_EQ(store_.record_model_path(ModelRole::Tag, root_ / "none").error(),
            ModelStoreError::io_error(IoFailureKind::NotFound));
  EXPECT_FALSE(fs::exists(models()));
  write(root_ / "a.gguf", "aaaa");
  ASSERT_TRUE(store_.record_model_path(ModelRole::Tag, root_ / "a.gguf"));
  EXPECT_FALSE(fs::exists(models() / kDigestRecordName)) << "only transcription has a digest record";
  // The folder is open to its owner only, matching the 0600 mode checked on the marker below.
  EXPECT_EQ((fs::status(models()).permissions() & fs::perms::all), fs::perms::owner_all);
  // Replaced by rename: no temporary left, the file mode private.
  ASSERT_TRUE(store_.record_model_path(ModelRole::Tag, root_ / "a.gguf"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(models())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tag.path"});
  EXPECT_EQ((fs::status(models() / "tag.path").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*store_.recorded_model_path_checked(ModelRole::Tag), root_ / "a.gguf");
  // The marker stays and only its target goes. The checked read looks at the file as well, so it
  // reports RecordedModelMissing instead of handing back a dead path.
  fs::remove(root_ / "a.gguf");
  EXPECT_EQ(store_.recorded_model_path_checked(ModelRole::Tag).error().kind,
            ModelStoreError::Kind::RecordedModelMissing);
}

TEST_F(ModelStoreFiles, DigestRecordFollowsTheFile) {
  const fs::path model = root_ / "w.gguf";
  write(model, "whisper bytes");
  std::string bytes = read(model);
  // Worked out without the store's digest function, so the hash count stays at zero until the
  // store itself asks.
  const Digest want = sha256_digest(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(store_.record_model_path(ModelRole::Transcription, model));
  EXPECT_EQ(hashes_, 1);
  // Size and modification time are what tie a record to its file. The model must not be written
  // again after this, or the good record would become stale.
  const auto fp = *model_file_fingerprint(model);
  EXPECT_EQ(read(models() / kDigestRecordName), format_digest_record(want, fp.size_bytes, fp.modified_unix_nanos));
  EXPECT_EQ(**store_.transcription_model_digest(std::nullopt), want);
  EXPECT_EQ(hashes_, 1) << "a matching record spares the hash";

  const std::string good = read(models() / kDigestRecordName);
  std::string upper = good;
  // The first 64 characters are the digest; the size and time after them are decimal and need no
  // change.
  for (size_t i = 0; i < 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Four records that must not be trusted: one cut at its last newline, one with a digest of 63
  // digits, one with size 1 where the file has 13 bytes, and one with modification time 7.
  const std::string lines[] = {good.substr(0, good.rfind('\n')), good.substr(1),
                               hex_lower(ByteView(want.data(), 32)) + "\n1\n" + std::to_string(static_cast<long long>(fp.modified_unix_nanos)),
                               hex_lower(ByteView(want.data(), 32)) + "\n" + std::to_string(fp.size_bytes) + "\n7"};
  write(models() / kDigestRecordName, upper);
  EXPECT_EQ(**store_.transcription_model_digest(std::nullopt), want);
  EXPECT_EQ(hashes_, 1) << "upper-case digits are accepted";
  int expected = 1;
  // Each bad record costs exactly one new hash and is then rewritten to the good text, so the
  // count climbs from 1 to 5 and the next case starts from a valid state.
  for (const auto& stale : lines) {
    write(models() / kDigestRecordName, stale);
    EXPECT_EQ(**store_.transcription_model_digest(std::nullopt), want);
    EXPECT_EQ(hashes_, ++expected) << stale;
    EXPECT_EQ(read(models() / kDigestRecordName), good);
  }
  // With no record, the shipped model is the one hashed.
  ASSERT_TRUE(store_.remove_model_files(ModelRole::Transcription));
  EXPECT_FALSE(fs::exists(models() / kDigestRecordName));
  // With neither a recorded nor a shipped model the call still succeeds, with no digest inside.
  EXPECT_EQ(store_.transcription_model_digest(std::nullopt)->has_value(), false);
  EXPECT_EQ(**store_.transcription_model_digest(model), want);
  EXPECT_TRUE(fs::exists(model)) << "a side-loaded file stays";
}

TEST_F(ModelStoreFiles, RemovalTakesOnlyWhatTheStoreInstalled) {
  // This name has the form of an install folder, "tag-" and 12 hex digits, so removal may take the
  // whole folder. "mine" does not, so there only the model file goes and the notes beside it stay.
  const fs::path install = models() / "tag-0123456789ab";
  const fs::path own = models() / "mine";
  write(install / "model.gguf", "m");
  write(install / "tokenizer.json", "t");
  write(own / "model.gguf", "m");
  write(own / "notes.txt", "keep me");
  write(models() / "loose.gguf", "l");
  write(root_ / "elsewhere.gguf", "e");
  struct Case {
    fs::path file;
    std::vector<fs::path> gone, kept;
  };
  // Everything is recorded under Generation, even the file in a "tag-" folder: what gets deleted
  // follows from where the file lies, not from the role. A file outside the models folder loses
  // only its marker.
  for (const auto& c : std::vector<Case>{
           {install / "model.gguf", {install}, {}},
           {own / "model.gguf", {own / "model.gguf"}, {own / "notes.txt"}},
           {models() / "loose.gguf", {models() / "loose.gguf"}, {}},
           {root_ / "elsewhere.gguf", {}, {root_ / "elsewhere.gguf"}}}) {
    ASSERT_TRUE(store_.record_model_path(ModelRole::Generation, c.file)) << c.file;
    ASSERT_TRUE(store_.remove_model_files(ModelRole::Generation)) << c.file;
    for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(g)) << g;
    for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(k)) << k;
    // Holds for all four cases, so the role is unset even when no model file was deleted.
    EXPECT_FALSE(fs::exists(store_.marker_path(ModelRole::Generation)));
  }
  EXPECT_TRUE(store_.remove_model_files(ModelRole::Tag)) << "no record is no failure";
}

TEST_F(ModelStoreFiles, PathHelpers) {
  EXPECT_EQ(lexical_normalize_path("/a/./b/../c"), fs::path("/a/c"));
  // At the root ".." has nothing left to remove and is dropped.
  EXPECT_EQ(lexical_normalize_path("/.."), fs::path("/"));
  // The first ".." cancels "a" and the second has nothing to cancel, so it is dropped too. The
  // standard lexically_normal would keep it and give "../b".
  EXPECT_EQ(lexical_normalize_path("a/../../b"), fs::path("b"));
  // The backslash is refused as well, although POSIX allows it inside a file name.
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  EXPECT_TRUE(is_plain_file_name("model.gguf"));
  EXPECT_TRUE(is_install_folder_name("tag-0123456789ab"));
  // In turn: upper-case digits, 11 digits instead of 12, no dash, an unknown prefix, and a name
  // without the pattern.
  for (std::string_view bad : {"tag-0123456789AB", "tag-0123456789a", "tag0123456789abc", "gen-0123456789ab", "mine"})
    EXPECT_FALSE(is_install_folder_name(bad)) << bad;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape. The byte 0xFF is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(path_text_lossy(fs::path("a\xff" "b")), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace zuvo::inference
