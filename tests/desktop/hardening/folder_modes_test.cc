// The folders the program makes for itself (application data, state, logs,
// vaults, the staging of a layout migration, notes) are 0700 whatever the
// umask, after a full run of the headless program under umask 022.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/headless_driver.h"

namespace zuvo::headless_test {
namespace {

using unlock_test::Gen;
using unlock_test::write_vault;

// The umask belongs to the whole process and is inherited by children, so a guard alive around
// run_lines also sets the mask of the program started there. Its end puts the old mask back for
// later tests.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Missing parents are created too, but only `p` itself is set to 0700; the parents keep whatever
// the umask left them.
void private_dir(const fs::path& p) {
  fs::create_directories(p);
  fs::permissions(p, fs::perms::owner_all);
}

TEST(FolderModes, ProgramFoldersArePrivateUnderAWideUmask) {
  const fs::path root = make_root("folder-modes");
  private_dir(root / "run");
  // A vault in the old single-folder layout: the start-up migration copies it
  // through a staging folder into vaults/<id>.
  const fs::path legacy = root / "data" / "quvant.desktop" / "vault";
  private_dir(legacy);
  auto written = write_vault(Gen::ZUV5, "correct horse");
  {
    // The inner scope closes the file, so its bytes are on disk before the program starts.
    std::ofstream f(legacy / "vault.meta", std::ios::binary);
    f.write(reinterpret_cast<const char*>(written.meta.data()), std::streamsize(written.meta.size()));
  }
  // These two parents were made by the test, not the program; left at the umask's mode, such as
  // 0755, they would fail the scan below.
  fs::permissions(root / "data", fs::perms::owner_all);
  fs::permissions(root / "data" / "quvant.desktop", fs::perms::owner_all);
  std::vector<json> answers;
  {
    UmaskGuard wide(022);
    answers = answers_of(run_lines(
        root, {call("diagnostics|diagnostic_log_enabled_set", {{"enabled", true}}).dump(),
               call("vault-unlock|vault_list").dump()}));
  }
  ASSERT_EQ(answers.size(), 2u) << read_log(root);
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}}));
  const fs::path vaults = root / "data" / "quvant.desktop" / "vaults";
  ASSERT_TRUE(fs::is_directory(vaults)) << read_log(root);
  std::string vault_id;
  // The id is not known beforehand, so it is read from the folder that holds a vault.meta.
  for (const auto& e : fs::directory_iterator(vaults))
    if (fs::exists(e.path() / "vault.meta")) vault_id = e.path().filename().string();
  ASSERT_FALSE(vault_id.empty()) << "the legacy vault was not migrated";
  {
    // A second run is needed because unlock takes the id found above.
    UmaskGuard wide(022);
    answers = answers_of(run_lines(
        root, {call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "correct horse"}}).dump(),
               call("notes|note_create", {{"plaintext", "# Modes\n\nbody"}}).dump(),
               call("vault-unlock|lock").dump()}));
  }
  ASSERT_EQ(answers.size(), 3u) << read_log(root);
  EXPECT_EQ(answers[0], (json{{"ok", nullptr}})) << read_log(root);
  EXPECT_TRUE(answers[1].contains("ok")) << answers[1].dump();

  // Without these checks the scan could pass merely because the folders were never made.
  EXPECT_TRUE(fs::is_directory(root / "state" / "quvant.desktop" / "logs")) << read_log(root);
  EXPECT_TRUE(fs::is_directory(vaults / vault_id / "notes"));
  std::vector<std::string> wide_open;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // is_directory follows links, hence the separate symlink test.
    if (!it->is_directory() || it->is_symlink()) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits, so 02700 fails as well; a folder at 0755 is
    // listed as its path and "755".
    if ((st.st_mode & 07777) != 0700)
      wide_open.push_back(it->path().lexically_relative(root).string() + " " +
                          std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                          std::to_string(st.st_mode & 7));
  }
  EXPECT_EQ(wide_open, std::vector<std::string>{});
  fs::remove_all(root);
}

}  // namespace
}  // namespace zuvo::headless_test
