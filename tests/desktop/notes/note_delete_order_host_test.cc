// A note's deletion through zuvo_headless purges the note's snapshots once
// the note file is gone, also when it was already gone, so no sealed history
// of a deleted note stays behind; a note whose file could not be removed
// keeps its history.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/snapshot_store.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::HeadlessProcess;

// Checks on disk that deleting a note also clears its history, by counting the snapshot files
// whose parsed name carries the note's id before and after the delete. Both tests keep one host
// process unlocked throughout and change the note's file from outside between calls: one removes
// it, the other makes it immutable. Each note is updated once first, because that update leaves
// the single snapshot the delete is measured against.
size_t snapshots_of(const fs::path& vault, const std::string& note) {
  size_t n = 0;
  // A vault without a snapshots folder counts as zero; iterating over a missing folder would
  // throw.
  if (!fs::exists(vault / "snapshots")) return 0;
  for (const auto& e : fs::directory_iterator(vault / "snapshots")) {
    // Names that do not parse as snapshots are passed over, so other files in the folder do not
    // disturb the count.
    auto parts = parse_snapshot_file_name(e.path().filename().string());
    if (parts && parts->note_id == note) ++n;
  }
  return n;
}

TEST(NoteDeleteOrderHost, ADeleteOfANoteWhoseFileIsGoneStillPurgesItsSnapshots) {
  const fs::path root = headless_test::make_root("delete-order");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id, write_vault(Gen::ZUV1, "pw"));
  HeadlessProcess host(root);
  ASSERT_TRUE(host.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}}).contains("ok"));

  const json kept = host.call("notes|note_create", {{"plaintext", "# Kept\none"}});
  const json gone = host.call("notes|note_create", {{"plaintext", "# Gone\none"}});
  ASSERT_TRUE(kept.contains("ok") && gone.contains("ok")) << kept.dump() << gone.dump();
  for (const json& note : {kept["ok"], gone["ok"]})
    ASSERT_EQ(host.call("notes|note_update", {{"noteId", note}, {"plaintext", "# Changed\ntwo"}}), (json{{"ok", nullptr}}));
  // Without a snapshot on disk beforehand, the zero counts after the deletes would prove nothing.
  ASSERT_EQ(snapshots_of(vault, kept["ok"]), 1u);
  ASSERT_EQ(snapshots_of(vault, gone["ok"]), 1u);

  // The note file went by other means (another program, a sync elsewhere).
  ASSERT_TRUE(fs::remove(vault / "notes" / (gone["ok"].get<std::string>() + ".zuv")));
  // The caller still learns that the note was not there, but the purge must have run before that
  // error was returned.
  EXPECT_EQ(host.call("notes|note_delete", {{"noteId", gone["ok"]}}), (json{{"error", {{"kind", "NoteNotFound"}}}}));
  EXPECT_EQ(snapshots_of(vault, gone["ok"]), 0u) << "the history of a note that is gone is purged";

  // The ordinary case beside it: file present, delete answered with ok, and both file and history
  // gone.
  EXPECT_EQ(host.call("notes|note_delete", {{"noteId", kept["ok"]}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(snapshots_of(vault, kept["ok"]), 0u);
  EXPECT_FALSE(fs::exists(vault / "notes" / (kept["ok"].get<std::string>() + ".zuv")));
  EXPECT_EQ(host.finish(), 0);
  headless_test::remove_root(root);
}

TEST(NoteDeleteOrderHost, ANoteWhoseFileCannotBeRemovedKeepsItsSnapshots) {
  const fs::path root = headless_test::make_root("delete-kept");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id, write_vault(Gen::ZUV1, "pw"));
  HeadlessProcess host(root);
  ASSERT_TRUE(host.call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}}).contains("ok"));
  const json note = host.call("notes|note_create", {{"plaintext", "# Pinned\none"}});
  ASSERT_TRUE(note.contains("ok")) << note.dump();
  ASSERT_EQ(host.call("notes|note_update", {{"noteId", note["ok"]}, {"plaintext", "# Pinned\ntwo"}}), (json{{"ok", nullptr}}));
  ASSERT_EQ(snapshots_of(vault, note["ok"]), 1u);

  // The immutable flag stops even root from unlinking the file, which plain permissions would not.
  // Setting it needs privileges and a file system that supports it, hence the skip.
  const std::string file = (vault / "notes" / (note["ok"].get<std::string>() + ".zuv")).string();
  if (std::system(("chattr +i '" + file + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "files cannot be made immutable here";
  // Clears the flag on every way out of the test, including a failed ASSERT, which returns early;
  // a file left immutable could not be cleaned up.
  struct Unpin {
    std::string file;
    ~Unpin() { (void)std::system(("chattr -i '" + file + "'").c_str()); }
  } unpin{file};
  const json refused = host.call("notes|note_delete", {{"noteId", note["ok"]}});
  EXPECT_EQ(refused["error"]["kind"], "Io") << refused.dump();
  EXPECT_TRUE(fs::exists(file));
  // Purging before the file is removed would fail here: the note would survive with its history
  // lost.
  EXPECT_EQ(snapshots_of(vault, note["ok"]), 1u) << "a note that stays keeps its history";

  (void)std::system(("chattr -i '" + file + "'").c_str());
  // The flag has just been cleared by hand because the destructor runs only at the end of the
  // scope, too late for this delete and for removing the root. The same delete now succeeds and
  // takes the snapshot with it.
  EXPECT_EQ(host.call("notes|note_delete", {{"noteId", note["ok"]}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(snapshots_of(vault, note["ok"]), 0u);
  EXPECT_EQ(host.finish(), 0);
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
