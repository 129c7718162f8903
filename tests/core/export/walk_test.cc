// The vault export's two jobs on a vault of sealed Markdown notes written
// here: the tree, the names, the scope, the destination checks, and that a
// failure or a cancel at any step leaves neither destination nor staging.
#include "core/plugins/export/walk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/prefs/blob.h"
#include "core/unlock/vault_writer.h"
#include "protocol/vault_meta.h"

namespace zuvo::exporting {
namespace {
namespace fs = std::filesystem;
using K = VaultExportErrorKind;

// Builds a small vault on disk and runs the export against it. The vault lies under app/ and
// destinations go under out/, so the tests can tell a protected place from an allowed one. The
// helpers seal notes, attachments and the catalog with the keys kept in written_, and request()
// hands copies of the same keys to the export, so what they write can be decrypted.
class VaultExportWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-exw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    vault_ = root_ / "app" / "vaults" / "v";
    fs::create_directories(vault_ / "notes");
    fs::create_directories(vault_ / "attachments");
    fs::create_directories(root_ / "out");
    written_ = unlock_test::write_vault(unlock_test::Gen::ZUV1, "pw");
    // Of what write_vault returns, only the meta goes to disk; the keys stay in written_. The
    // vault id is parsed from these same bytes because the catalog and the preferences are sealed
    // with it.
    put(vault_ / "vault.meta", std::string(written_.meta.begin(), written_.meta.end()));
    vault_id_ = parse_vault_meta(written_.meta)->vault_id;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the whole content is on disk
  // before the next read. An existing file is replaced, which the damage tests rely on.
  static void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static ByteView bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  KeyTier tier() const { return KeyTier{KeyTier::Kind::Owner, written_.root_key.copy()}; }

  // Notes are ordered by id; `ms` gives each its place.
  std::string add_note(const std::string& text, uint64_t ms) {
    const notes::NoteId id = notes::new_note_id_at(ms);
    // The id goes into the sealing and is also the file name, so the two must stay the same id.
    auto sealed = notes::encode_new_note(written_.items_key.span(), written_.items_key_id.bytes, id, bytes(text));
    EXPECT_TRUE(sealed);
    const std::string name = notes::note_id_text(id);
    put(vault_ / "notes" / (name + ".zuv"), std::string(sealed->begin(), sealed->end()));
    return name;
  }
  std::string add_attachment(const std::string& filename, const std::string& content, uint8_t seed) {
    attachments::AttachmentId id;
    // The seed fills every byte of the id, so each attachment in a test needs its own seed; a
    // repeated one would overwrite the earlier blob and its catalog entry.
    id.fill(seed);
    const std::string hex = attachments::attachment_id_hex(id);
    auto blob = attachments::encode_attachment_blob(false, written_.items_key.span(), written_.items_key_id.span(), id,
                                                    attachments::text_bytes("application/pdf"), bytes(content));
    EXPECT_TRUE(blob);
    put(vault_ / "attachments" / hex, std::string(blob->begin(), blob->end()));
    attachments::CatalogEntry e;
    e.content_type = "application/pdf";
    e.filename = filename;
    e.size = content.size();
    catalog_[hex] = e;
    // The blob is sealed under the items key, but the catalog needs a subkey derived from the
    // owner tier. The catalog file is sealed afresh from catalog_ on each call, so it lists all
    // attachments added so far.
    Key32 key = singleton_subkey(tier(), false, subkey_label::kAttachmentCatalog);
    auto sealed = attachments::seal_attachments_catalog(false, key.span(), vault_id_.span(), catalog_);
    EXPECT_TRUE(sealed);
    put(vault_ / "vault.attachments", std::string(sealed->begin(), sealed->end()));
    return hex;
  }
  ExportRequest request(const fs::path& destination) const {
    ExportRequest rq;
    rq.vault_root = vault_;
    rq.protected_roots = {root_ / "app", vault_};
    rq.destination = destination;
    rq.items_key = written_.items_key.copy();
    rq.items_key_id = written_.items_key_id;
    rq.tier = tier();
    return rq;
  }
  // Runs both jobs in order: vault_export writes the notes, then export_attachment takes over its
  // result and finishes the tree. The first result is moved, so it serves one finish only, and an
  // error in the first job is returned without starting the second.
  Result<ExportSummary, VaultExportError> run(const ExportRequest& rq, const ExportProgressSink& sink = {}) {
    auto first = vault_export(rq, sink);
    if (!first) return std::unexpected(first.error());
    return export_attachment(std::move(*first), vault_, written_.items_key, written_.items_key_id, sink);
  }
  // Nothing beside the destination but what the test put there.
  std::vector<std::string> out_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "out")) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  static int64_t mtime(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim.tv_sec;
  }

  fs::path root_, vault_;
  unlock_test::WrittenVault written_;
  AccountHash vault_id_;
  attachments::AttachmentCatalog catalog_;
};

TEST_F(VaultExportWalk, WritesNamedNotesInTheirFoldersWithCopiedAttachments) {
  const std::string scan = add_attachment("scan.pdf", "%PDF first", 0x11);
  const std::string scan2 = add_attachment("scan.pdf", "%PDF second", 0x22);
  const std::string plan_text = "---\ntitle: Plan\nfolder: a//b/\nupdated: 2024-01-01T10:00:00Z\n---\nsee ![[att:" + scan +
                                "|scan|w=640|h=480]] and ![[att:" + scan2 + "]]\n";
  // The seven notes each try one naming rule. "a//b/" and "a/b" are the same folder, and there
  // "plan" collides with "Plan" despite the case, so it becomes "plan (1)". The third "Plan" lies
  // at the top and keeps its name. A note without frontmatter becomes "Untitled", and "..."
  // becomes "attachment". "trashed: yesterday" is no timestamp, so that note is still exported.
  add_note(plan_text, 1000);
  add_note("---\ntitle: plan\nfolder: a/b\n---\nsame name ![[att:" + scan + "]]\n", 2000);
  add_note("---\ntitle: Plan\n---\ntop\n", 3000);
  add_note("no frontmatter at all\n", 4000);
  add_note("---\ntitle: ...\n---\ndots\n", 5000);
  add_note("---\ntitle: Gone\ntrashed: 2024-02-01T00:00:00Z\n---\n", 6000);
  add_note("---\ntitle: Kept\ntrashed: yesterday\n---\n", 7000);
  // Not notes: a temporary, an upper-case id, a folder, another file.
  const std::string other = notes::note_id_text(notes::new_note_id_at(8000));
  put(vault_ / "notes" / (other + ".zuv.tmp"), "x");
  std::string upper = other;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put(vault_ / "notes" / (upper + ".zuv"), "x");
  fs::create_directories(vault_ / "notes" / (other + ".zuv"));
  fs::create_directories(vault_ / "snapshots");
  put(vault_ / "snapshots" / "s1.zuv", "x");
  put(vault_ / "snapshots" / "s2.zuv", "x");
  put(vault_ / "snapshots" / "other.txt", "x");

  const fs::path dest = root_ / "out" / "tree";
  auto summary = run(request(dest));
  ASSERT_TRUE(summary) << vault_export_error_name(summary.error().kind);
  // Seven notes were added and one is trashed, which leaves six; the stray entries in notes/ add
  // nothing.
  EXPECT_EQ(summary->notes, 6u);
  EXPECT_EQ(summary->attachments, 2u);
  EXPECT_EQ(summary->folders, 2u);  // a, a/b
  EXPECT_EQ(summary->excluded_trashed, 1u);
  // s1.zuv and s2.zuv count; other.txt does not.
  EXPECT_EQ(summary->excluded_snapshots, 2u);
  // The counters are unsigned, so a sum of zero means that all three are zero.
  EXPECT_EQ(summary->failed + summary->trashed + summary->snapshots, 0u);

  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (e.is_regular_file()) tree[fs::relative(e.path(), dest).string()] = slurp(e.path());
  const std::map<std::string, std::string> want = {
      {"a/b/Plan.md", "---\ntitle: Plan\nfolder: a//b/\nupdated: 2024-01-01T10:00:00Z\n---\nsee ![[scan.pdf|640x480]] "
                      "and ![[scan (1).pdf]]\n"},
      {"a/b/plan (1).md", "---\ntitle: plan\nfolder: a/b\n---\nsame name ![[scan.pdf]]\n"},
      {"Plan.md", "---\ntitle: Plan\n---\ntop\n"},
      {"Untitled.md", "no frontmatter at all\n"},
      {"attachment.md", "---\ntitle: ...\n---\ndots\n"},
      {"Kept.md", "---\ntitle: Kept\ntrashed: yesterday\n---\n"},
      {"attachments/scan.pdf", "%PDF first"},
      {"attachments/scan (1).pdf", "%PDF second"},
  };
  // Comparing the whole map also catches extra files. The link to the first scan gives up its
  // label and turns w=640 and h=480 into "640x480", and the second scan.pdf is renamed both on
  // disk and in the link.
  EXPECT_EQ(tree, want);
  EXPECT_EQ(mtime(dest / "a/b/Plan.md"), 1704103200);
  // A staging folder left beside the destination would show up here as a second name.
  EXPECT_EQ(out_entries(), std::vector<std::string>{"tree"});
}

TEST_F(VaultExportWalk, ScopeAndDeliberateFoldersShapeTheTree) {
  add_note("---\ntitle: Deep\nfolder: a/b\n---\n", 1000);
  add_note("---\ntitle: Top\n---\n", 2000);
  add_note("---\ntitle: Elsewhere\nfolder: x/y\n---\n", 3000);
  Prefs prefs;
  // One deliberate folder lies inside the scope, one outside it, and "a" is the scope itself,
  // which becomes the root of the tree and is not counted as a folder.
  prefs.deliberate_folders = {"a/Projects/2024", "x/empty", "a"};
  Key32 key = singleton_subkey(tier(), false, subkey_label::kPreferences);
  auto sealed = prefs::seal_prefs_blob(false, key.span(), vault_id_, prefs);
  ASSERT_TRUE(sealed);
  put(vault_ / "vault.prefs", std::string(sealed->begin(), sealed->end()));

  ExportRequest rq = request(root_ / "out" / "scoped");
  rq.scope = std::vector<std::string>{"a"};
  auto summary = run(rq);
  ASSERT_TRUE(summary) << vault_export_error_name(summary.error().kind);
  EXPECT_EQ(summary->notes, 1u);  // the others lie outside and count nowhere
  EXPECT_EQ(summary->folders, 3u);  // b, Projects, Projects/2024
  EXPECT_TRUE(fs::exists(root_ / "out" / "scoped" / "b" / "Deep.md"));
  EXPECT_TRUE(fs::is_directory(root_ / "out" / "scoped" / "Projects" / "2024"));
  EXPECT_FALSE(fs::exists(root_ / "out" / "scoped" / "Top.md"));
}

TEST_F(VaultExportWalk, RefusedDestinationsCreateNothing) {
  add_note("---\ntitle: A\n---\n", 1000);
  fs::create_directories(root_ / "out" / "empty-dir");
  put(root_ / "out" / "file", "x");
  // The link's target does not exist, so a check that follows links would take this name for free;
  // the name itself must count as taken.
  fs::create_symlink(root_ / "nowhere", root_ / "out" / "dangling");
  // By its text, out/into-vault/tree lies outside the vault; only resolving the link shows that it
  // would land inside.
  fs::create_directory_symlink(vault_, root_ / "out" / "into-vault");
  struct Case {
    fs::path destination;
    K want;
  };
  const std::vector<Case> cases = {
      {root_ / "out" / "empty-dir", K::DestinationAlreadyExists},
      {root_ / "out" / "file", K::DestinationAlreadyExists},
      {root_ / "out" / "dangling", K::DestinationAlreadyExists},
      {root_ / "out" / "missing" / "tree", K::InvalidDestination},
      {root_ / "out" / "file" / "tree", K::InvalidDestination},
      {vault_ / "tree", K::DestinationNotAllowed},
      {root_ / "app" / "tree", K::DestinationNotAllowed},
      {root_ / "out" / "into-vault" / "tree", K::DestinationNotAllowed},
  };
  const auto before = out_entries();
  for (const auto& c : cases) {
    // Only the first job runs, since the destination has to be refused there, before anything is
    // written.
    auto r = vault_export(request(c.destination), {});
    ASSERT_FALSE(r) << c.destination;
    EXPECT_EQ(r.error().kind, c.want) << c.destination;
  }
  EXPECT_EQ(out_entries(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(vault_), {}), 3);  // notes, attachments, vault.meta
  fs::remove(vault_ / "vault.meta");
  // This destination is otherwise acceptable, so the error comes from the missing vault.meta
  // alone.
  EXPECT_EQ(vault_export(request(root_ / "out" / "t"), {}).error().kind, K::VaultNotFound);
}

TEST_F(VaultExportWalk, UndecodableNoteFailsOrIsKeptRaw) {
  add_note("---\ntitle: Good\n---\n", 1000);
  const std::string bad = notes::note_id_text(notes::new_note_id_at(2000));
  // The file name is a well-formed note id, so the walk takes it for a note and fails only on its
  // content.
  put(vault_ / "notes" / (bad + ".zuv"), "not a sealed note");
  auto r = run(request(root_ / "out" / "t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::CannotDecrypt);
  // Nothing is left behind, so the next run can use the same destination.
  EXPECT_TRUE(out_entries().empty());

  ExportRequest keep = request(root_ / "out" / "t");
  keep.preserve_undecodable = true;
  auto kept = run(keep);
  ASSERT_TRUE(kept);
  // The preserved note counts as failed and is not among the exported notes.
  EXPECT_EQ(kept->failed, 1u);
  EXPECT_EQ(kept->notes, 1u);
  EXPECT_EQ(slurp(root_ / "out" / "t" / "_undecodable" / (bad + ".zuv")), "not a sealed note");
  EXPECT_EQ(slurp(root_ / "out" / "t" / "_FAILED.txt"),
            "The following notes and snapshots could not be decrypted and were preserved under _undecodable/:\n" + bad +
                ".zuv\n");
}

TEST_F(VaultExportWalk, EveryLateFailureRemovesTheStagingFolder) {
  const std::string scan = add_attachment("scan.pdf", "%PDF", 0x33);
  for (int i = 0; i < 30; ++i) add_note("---\ntitle: N" + std::to_string(i) + "\n---\n![[att:" + scan + "]]\n", 1000 + i);
  const fs::path dest = root_ / "out" / "t";

  // Cancelled when the first note reports: the walk stops at the next one.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The callback and the sink share one flag: the callback sets it during a report, and the export
  // sees it at its next cancel check.
  ExportProgressSink cancel_at_first([flag](const ExportProgress&) { flag->store(true); }, flag);
  auto cancelled = run(request(dest), cancel_at_first);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, K::Cancelled);
  EXPECT_TRUE(out_entries().empty());

  // Cancelled after the last attachment, before the move.
  ExportProgressSink cancel_at_end(
      [flag](const ExportProgress& p) {
        // The phase has to be tested too, because the notes also reach their total, and that would
        // cancel too early.
        if (p.phase == "attachments" && p.done == p.total) flag->store(true);
      },
      flag);
  // The shared flag is still set from the first cancel; without the reset this run would stop
  // before it reached the attachments.
  cancel_at_end.reset();
  auto late = run(request(dest), cancel_at_end);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, K::Cancelled);
  EXPECT_TRUE(out_entries().empty());
  flag->store(false);

  // The destination appears between the two jobs: the move fails, the intruder stays.
  auto first = vault_export(request(dest), {});
  ASSERT_TRUE(first);
  // The folder was absent when the first job checked. It is left empty on purpose: a plain POSIX
  // rename of a folder replaces an empty one, so this shows that the move refuses an existing
  // destination.
  fs::create_directory(dest);
  auto moved = export_attachment(std::move(*first), vault_, written_.items_key, written_.items_key_id, {});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, K::Io);
  EXPECT_EQ(out_entries(), std::vector<std::string>{"t"});
  EXPECT_TRUE(fs::is_empty(dest));
  // Left in place, it would make the runs below end in DestinationAlreadyExists.
  fs::remove(dest);

  // A damaged blob, then a missing one; a catalog without the id.
  const fs::path blob = vault_ / "attachments" / scan;
  const std::string good = slurp(blob);
  std::string damaged = good;
  // One flipped bit in the last byte keeps the length, so the damage has to be found by decoding
  // and not by size.
  damaged.back() ^= 1;
  put(blob, damaged);
  EXPECT_EQ(run(request(dest)).error().kind, K::AttachmentCorrupt);
  fs::remove(blob);
  EXPECT_EQ(run(request(dest)).error().kind, K::AttachmentMissing);
  fs::remove(vault_ / "vault.attachments");
  EXPECT_EQ(run(request(dest)).error().kind, K::AttachmentMissing);
  // One check covers the three failed runs above, as leftovers from any of them would still be
  // here.
  EXPECT_TRUE(out_entries().empty());
}

// Of 60 reports, the first, each multiple of 25 and the last get through: 1, 25, 50 and 60.
TEST(ExportProgressSinkTest, ThinsToFirstEveryTwentyFifthAndLast) {
  std::vector<uint32_t> sent;
  ExportProgressSink sink([&](const ExportProgress& p) { sent.push_back(p.done); }, nullptr);
  for (uint32_t i = 1; i <= 60; ++i) sink.report(i, 60, "attachments");
  EXPECT_EQ(sent, (std::vector<uint32_t>{1, 25, 50, 60}));
  // A sink without a flag cannot be cancelled, and a true result means that the export may go on.
  EXPECT_TRUE(sink.check_cancelled());
  ExportProgressSink{}.report(1, 1, "notes");  // no sender: nothing happens
}

TEST(ExportStagingPath, BesideTheDestination) {
  const std::string pid = std::to_string(::getpid());
  // The staging folder is a sibling of the destination and carries the process id in its name.
  EXPECT_EQ(export_staging_path("/out/notes"), fs::path("/out/notes.staging-" + pid));
  // A bare name has no parent folder to put the staging folder in, and a name that is not valid
  // UTF-8 is refused as well.
  EXPECT_EQ(export_staging_path("notes"), std::nullopt);
  EXPECT_EQ(export_staging_path("/out/\xff"), std::nullopt);
  std::unordered_set<std::string> folders;
  EXPECT_EQ(join_export_path(folders, {"a", "b", "c"}), "a/b/c");
  // Every prefix of the path is recorded, not just the full one. As this is a set, notes that
  // share a folder add it once, in line with the count of two for a and a/b in the tree test.
  EXPECT_EQ(folders, (std::unordered_set<std::string>{"a", "a/b", "a/b/c"}));
  EXPECT_EQ(join_export_path(folders, {}), "");
}

}  // namespace
}  // namespace zuvo::exporting
