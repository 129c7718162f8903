// Installing staged files: the description checked before anything is read,
// digests in either case, a mismatch removing the staging folder, a reinstall
// through a backup, a leftover backup put back, and the cancel registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/inference/model_download.h"
#include "protocol/hex.h"

namespace zuvo::inference {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << s;
}
// Gives the digest text a download description would carry for these bytes.
std::string hex_of(std::string_view s) {
  return sha256_hex(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

class ModelInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-model-install-XXXXXX";
    root_ = mkdtemp(tmpl);
    store_.local_data = root_ / "state";
    store_.app_data = root_ / "data";
    // Hashes the real bytes, unlike a fixed answer, because the install compares this result with
    // the digests in the description.
    store_.digest = [](const fs::path& p) -> Result<Digest, IoFailureKind> {
      std::ifstream f(p, std::ios::binary);
      if (!f) return std::unexpected(IoFailureKind::NotFound);
      std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      return sha256_digest(ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    };
    // Staging sits under the models folder, beside the install target, so moving a folder into
    // place stays within one tree.
    staging_ = store_.models_dir() / ".staging" / "d";
    stage();
  }
  // Kept apart from SetUp because a finished install and a digest failure both use up the staging
  // folder; a test calls this again before its next attempt.
  void stage() const {
    write(staging_ / "model.gguf", "model");
    write(staging_ / "tokenizer.json", "tok");
    write(staging_ / "extra.bin", "extra");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The order matters to the tests: they alter entry 0 (model.gguf) and entry 1 (tokenizer.json)
  // by index.
  std::vector<DownloadFile> good() const {
    return {{"model.gguf", hex_of("model")}, {"tokenizer.json", hex_of("tok")}, {"extra.bin", hex_of("extra")}};
  }
  Result<fs::path, ModelStoreError> install(const std::vector<DownloadFile>& files, std::string_view folder = "tag-0123456789ab") {
    return install_staged_model(store_, ModelRole::Tag, staging_, folder, files);
  }

  fs::path root_, staging_;
  ModelStore store_;
};

TEST_F(ModelInstall, DescriptionAndDigestsAreCheckedFirst) {
  // Faults in the description share this one kind: no files, a name with a slash, "..", a bad
  // folder name, and further down a digest of the wrong length.
  const auto invalid = ModelStoreError::of(ModelStoreError::Kind::InvalidRole);
  EXPECT_EQ(install({}).error(), invalid);
  EXPECT_EQ(install({{"a/b", hex_of("model")}}).error(), invalid);
  EXPECT_EQ(install({{"..", hex_of("model")}}).error(), invalid);
  EXPECT_EQ(install(good(), "..").error(), invalid);
  EXPECT_TRUE(fs::exists(staging_)) << "left as it was";
  auto files = good();
  // Changes one digit to a different one, whatever it was: '0' becomes '1' and anything else
  // becomes '0'. The text stays 64 hex digits, so the failure is a mismatch and not a malformed
  // digest.
  files[1].sha256[0] = files[1].sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(install(files).error().kind, ModelStoreError::Kind::DigestMismatch);
  EXPECT_FALSE(fs::exists(staging_));
  // A failed check must not leave the role pointing at a model that was never installed.
  EXPECT_FALSE(fs::exists(store_.marker_path(ModelRole::Tag)));
  stage();
  files = good();
  // Leaves 63 digits. The error is the one for a bad description, but the clean-up is the one for
  // a mismatch.
  files[0].sha256.pop_back();
  EXPECT_EQ(install(files).error(), invalid);
  EXPECT_FALSE(fs::exists(staging_)) << "a short digest removes the staging folder";
}

TEST_F(ModelInstall, ReinstallsAndPutsBackALeftoverBackup) {
  auto files = good();
  // Only the letters a to f change. The install must still succeed, so digests are compared
  // without regard to case.
  for (auto& c : files[0].sha256) c = static_cast<char>(std::toupper(c));
  const fs::path target = store_.models_dir() / "tag-0123456789ab";
  ASSERT_EQ(*install(files), target / "model.gguf");
  EXPECT_FALSE(fs::exists(staging_));
  // A crash between moving the old folder aside and moving the new one in
  // leaves only a backup: the next install puts it back first, then
  // replaces it, and removes every leftover.
  fs::rename(target, store_.models_dir() / "tag-0123456789ab.old-1");
  // A second backup for the same folder, without a model in it, to show that clean-up takes all
  // backups and not just the one put back.
  write(store_.models_dir() / "tag-0123456789ab.old-2" / "x", "x");
  // Shares the "tag-" prefix but is another folder, so clean-up must match the full folder name
  // and leave this alone.
  write(store_.models_dir() / "tag-other" / "keep", "k");
  stage();
  ASSERT_EQ(*install(good()), target / "model.gguf");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store_.models_dir())) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted. '-' sorts before '.', which puts both
  // tag- folders ahead of tag.path.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".staging", "tag-0123456789ab", "tag-other", "tag.path"}));
}

TEST(DownloadCancels, ARepeatedIdReplacesTheEarlierFlag) {
  auto registry = std::make_shared<DownloadCancelRegistry>();
  EXPECT_FALSE(registry->cancel_download("a"));
  auto first = registry->register_download("a");
  // Both registrations are held at once. The id now leads to the second flag only, so the cancel
  // below leaves the first at false.
  auto second = registry->register_download("a");
  EXPECT_TRUE(registry->cancel_download("a"));
  EXPECT_FALSE(first->flag()->load());
  EXPECT_TRUE(second->flag()->load());
  // Ending the earlier registration also removes the id the later one took over, so cancelling "a"
  // finds nothing although second is still held.
  first.reset();
  EXPECT_EQ(registry->size(), 0u) << "either end removes the id";
  EXPECT_FALSE(registry->cancel_download("a"));
}

TEST(DownloadCancels, ErrorRecords) {
  // A kind without data has no detail key at all; the cases below nest the inner error under
  // detail, and a store error keeps its own "Io" form there.
  EXPECT_EQ(model_download_command_error_json({ModelDownloadCommandError::Kind::UnknownArtifact, {}, {}}),
            R"({"kind":"unknown_artifact"})");
  EXPECT_EQ(model_download_command_error_json(
                ModelDownloadCommandError::of_download({ModelDownloadError::Kind::HttpStatus, 404})),
            R"({"kind":"download","detail":{"kind":"http_status","detail":404}})");
  EXPECT_EQ(model_download_command_error_json(
                ModelDownloadCommandError::of_store(ModelStoreError::io_error(IoFailureKind::Other))),
            R"({"kind":"store","detail":{"Io":{"kind":"Other"}}})");
}

}  // namespace
}  // namespace zuvo::inference
