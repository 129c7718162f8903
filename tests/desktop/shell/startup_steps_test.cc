// Start-up steps: the legacy vault folder's layout migration, the OCR
// engine cell and the relay switch of the windowed program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/plugins/attachments/ocr.h"
#include "desktop/shell/assemble.h"
#include "desktop/host/window_layer.h"
#include "desktop/shell/shell.h"
#include "protocol/secure.h"

namespace fs = std::filesystem;
using namespace zuvo::desktop;

namespace {

// A scratch folder for one scope. The destructor also runs when a failed ASSERT returns early, and
// mkdtemp gives each one its own name, so a test can hold two.
struct Tmp {
  Tmp() {
    char tmpl[] = "/tmp/zuvo-startup-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Tmp() { fs::remove_all(path); }
  fs::path path;
};

// Makes the parent folders first, and an empty text gives a zero-byte file. The stream is a
// temporary that closes at the end of the statement, so the content is written before the next
// call looks at the file.
void touch(const fs::path& p, const std::string& text = {}) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

// The table fixes what counts as a trace of a vault: the extension is matched by case and needs a
// name before it, and notes count one level down only. A folder named like a note counts, while
// folders inside attachments or in place of vault.meta do not.
TEST(ShellLegacyLayout, VaultArtefactsLookOnlyDirectlyInside) {
  struct Case {
    const char* what;
    // Files are made with no content and dirs as bare folders, both relative to the scratch
    // folder, so the answer rests on name, place and kind alone.
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool present;
  } cases[] = {
      {"empty", {}, {}, false},
      {"zero-byte vault.prefs", {"vault.prefs"}, {}, true},
      {"vault.attachments", {"vault.attachments"}, {}, true},
      // An interrupted store write leaves a temporary: the folder held a vault.
      {"only a temporary of vault.meta", {"vault.meta.tmp.0123456789abcdef"}, {}, true},
      {"a zero-byte vault.prefs.tmp", {"vault.prefs.tmp"}, {}, true},
      {"a temporary of another file", {"vault.themes.tmp.0123456789abcdef"}, {}, false},
      {"a note", {"notes/x.zuv"}, {}, true},
      {"a note in capitals", {"notes/x.ZUV"}, {}, false},
      {"only a dot and the extension", {"notes/.zuv"}, {}, false},
      {"a note in a subfolder", {"notes/deep/x.zuv"}, {}, false},
      {"a note-named folder", {}, {"notes/x.zuv"}, true},
      {"attachments with only folders", {}, {"attachments/sub"}, false},
      {"an attachment file", {"attachments/abc"}, {}, true},
      {"a snapshot", {"snapshots/n.zuv"}, {}, true},
      {"vault.meta as a folder", {}, {"vault.meta"}, false},
  };
  for (const auto& c : cases) {
    // Each case gets a new folder, as a file left by the case before would turn a false into a
    // true.
    Tmp t;
    for (const auto& f : c.files) touch(t.path / f);
    for (const auto& d : c.dirs) fs::create_directories(t.path / d);
    auto r = zuvo::vault_artifacts_present(t.path);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.present) << c.what;
  }
  // A folder that does not exist is an ordinary "nothing here", not an error.
  EXPECT_EQ(zuvo::vault_artifacts_present("/nonexistent/zuvo"), false);
}

TEST(ShellLegacyLayout, LegacyVaultMovesIntoANewIdThroughStaging) {
  Tmp t;
  touch(t.path / "vault" / "vault.meta", "META");
  touch(t.path / "vault" / "notes" / "0190c3a4-0000-7000-8000-000000000009.zuv", "NOTE");
  // No file would bring this folder along, so it shows that the copy carries empty folders as
  // well.
  fs::create_directories(t.path / "vault" / "attachments" / "empty");
  // Stands for trash that an earlier process left behind. The count of one entry below holds only
  // if the migration clears it away.
  fs::create_directories(t.path / "vaults" / ".migration-trash-7-3" / "old");
  auto r = migrate_legacy_vault_dir(t.path);
  ASSERT_EQ(r.outcome, LegacyMigrationOutcome::Migrated) << r.error_message;
  EXPECT_FALSE(fs::exists(t.path / "vault"));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(t.path / "vaults")) left.push_back(e.path());
  // A single entry means that neither a staging folder, nor new trash, nor the planted old trash
  // is left beside the vault.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], r.migrated_to);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(left[0].filename().string().size(), 36u);
  std::ifstream note(left[0] / "notes" / "0190c3a4-0000-7000-8000-000000000009.zuv");
  std::string text((std::istreambuf_iterator<char>(note)), {});
  EXPECT_EQ(text, "NOTE");
  EXPECT_TRUE(fs::is_directory(left[0] / "attachments" / "empty"));
  // The next start finds nothing to do.
  EXPECT_EQ(migrate_legacy_vault_dir(t.path).outcome, LegacyMigrationOutcome::NoLegacyFolder);
}

TEST(ShellLegacyLayout, AFileNamedVaultAndUnrecognisedContentAreLeftAlone) {
  Tmp t;
  touch(t.path / "vault", "a file");
  EXPECT_EQ(migrate_legacy_vault_dir(t.path).outcome, LegacyMigrationOutcome::NoLegacyFolder);
  EXPECT_TRUE(fs::is_regular_file(t.path / "vault"));
  // The file has to go first, because touch could not make a folder where a file of that name
  // stands.
  fs::remove(t.path / "vault");
  touch(t.path / "vault" / "notes" / "deep" / "x.zuv");
  // Neither this file nor a note two levels down counts as a vault trace, so the folder exists but
  // is not recognised.
  touch(t.path / "vault" / "Desktop.ini");
  // Run twice to show that a skip changes nothing that would make the next start decide otherwise.
  for (int start = 0; start < 2; ++start)
    EXPECT_EQ(migrate_legacy_vault_dir(t.path).outcome, LegacyMigrationOutcome::SkippedUnrecognizedLegacy);
  EXPECT_TRUE(fs::exists(t.path / "vault" / "notes" / "deep" / "x.zuv"));
}

TEST(ShellLegacyLayout, NoRandomSourceForTheNewIdLeavesTheLegacyFolder) {
  Tmp t;
  touch(t.path / "vault" / "vault.meta", "META");
  // The replacement source reports failure, so no new id can be drawn. It is put back right after
  // the call, since the last migration in this test needs a working one.
  zuvo::set_random_source_for_testing([](std::span<uint8_t>) { return false; });
  auto r = migrate_legacy_vault_dir(t.path);
  zuvo::set_random_source_for_testing(nullptr);
  EXPECT_EQ(r.outcome, LegacyMigrationOutcome::Failed);
  EXPECT_TRUE(fs::exists(t.path / "vault" / "vault.meta"));
  // is_empty throws for a missing path, so this expects the vaults folder to exist and to hold
  // nothing.
  EXPECT_TRUE(fs::is_empty(t.path / "vaults"));
  // A failed attempt is no dead end: with the random source back, the same folder migrates.
  EXPECT_EQ(migrate_legacy_vault_dir(t.path).outcome, LegacyMigrationOutcome::Migrated);
}

TEST(ShellLegacyLayout, AFailedCopyLeavesTheLegacyFolderAndNoStaging) {
  Tmp t;
  touch(t.path / "vault" / "vault.meta", "META");
  // The link leads from inside the legacy folder to the folder that migrated vaults land in, so a
  // copy that followed it would walk into its own target. The link can be made before vaults
  // exists.
  fs::create_directory_symlink(t.path / "vaults", t.path / "vault" / "loop");
  auto r = migrate_legacy_vault_dir(t.path);
  EXPECT_EQ(r.outcome, LegacyMigrationOutcome::Failed);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(fs::exists(t.path / "vault" / "vault.meta"));
  EXPECT_TRUE(fs::is_empty(t.path / "vaults"));
  // A copy into a target that exists already is refused, not merged.
  Tmp u;
  // Both trees hold a file of the same name with different text, so a merge or an overwrite would
  // show as "new" in dst.
  touch(u.path / "src" / "a", "new");
  touch(u.path / "dst" / "a", "old");
  EXPECT_FALSE(copy_vault_tree(u.path / "src", u.path / "dst"));
  std::ifstream kept(u.path / "dst" / "a");
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "old");
}

// The two names are drawn one straight after the other in separate statements, which fixes their
// order. The process id in the name keeps two running programs from choosing the same one.
TEST(ShellLegacyLayout, StagingAndTrashNamesShareOneSequence) {
  std::string a = migration_sequence_name(".migration-staging-");
  std::string b = migration_sequence_name(".migration-trash-");
  std::string pid = std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.starts_with(".migration-staging-" + pid));
  ASSERT_TRUE(b.starts_with(".migration-trash-" + pid));
  // Takes the digits after the last hyphen: ".migration-trash-7-3" gives 3, while the 7 before it
  // is the process id.
  auto n = [](const std::string& s) { return std::stoull(s.substr(s.rfind('-') + 1)); };
  // Compared with the number before it and not with a fixed value, because migrations in earlier
  // tests of this process may have moved the sequence on.
  EXPECT_EQ(n(b), n(a) + 1);
}

namespace {
int g_loads = 0;
// Answers a default-made engine whatever the path is, so the model folders named in the test need
// not exist.
std::shared_ptr<const zuvo::attachments::OcrEngine> counting_loader(const fs::path&) {
  ++g_loads;
  return std::make_shared<zuvo::attachments::OcrEngine>();
}
}  // namespace

// The engine cell and the loader outlive a single test, so the test resets the cell on entry and
// puts both back at the end.
TEST(ShellOcrStep, LoadsOnceAndWithoutALoaderHoldsNoEngine) {
  reset_ocr_cell_for_testing();
  set_ocr_engine_loader(nullptr);
  EXPECT_FALSE(ocr_setup_step("/nonexistent/models/ocr"));
  EXPECT_FALSE(ocr_engine());
  // The step above settled the cell with no engine. A loader set afterwards is therefore not asked
  // until the cell is reset.
  set_ocr_engine_loader(counting_loader);
  EXPECT_FALSE(ocr_setup_step("/nonexistent/models/ocr")) << "a settled cell is not loaded again";
  reset_ocr_cell_for_testing();
  EXPECT_TRUE(ocr_setup_step("/models/ocr"));
  // The second call answers true from the filled cell, and the count of one load proves that the
  // loader was not called again.
  EXPECT_TRUE(ocr_setup_step("/models/ocr"));
  EXPECT_EQ(g_loads, 1);
  EXPECT_TRUE(ocr_engine());
  set_ocr_engine_loader(nullptr);
  reset_ocr_cell_for_testing();
}

TEST(ShellRelaySwitch, RelayModeBuildsNothingAndExitsZero) {
  // The flag stands in the program name's place here and is not taken as an argument. In the next
  // call it is found among other arguments.
  EXPECT_FALSE(maybe_run_native_host({"--native-messaging-host"}));
  EXPECT_TRUE(maybe_run_native_host({"zuvo_desktop", "a", "--native-messaging-host", "b"}));
  const fs::path program = fs::path(ZUVO_BIN_DIR) / "zuvo_desktop";
  if (!fs::exists(program)) GTEST_SKIP() << "zuvo_desktop is not built here";
  Tmp t;
  // No display either: the windowed mode could not start, the relay needs none.
  std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + t.path.string() + " XDG_DATA_HOME=" +
                    (t.path / "data").string() + " XDG_STATE_HOME=" + (t.path / "state").string() +
                    " XDG_RUNTIME_DIR=" + (t.path / "run").string() + " ";
  // Input from /dev/null ends at once, so the relay has no message to wait for and should finish
  // by itself.
  int status = std::system((env + program.string() +
                            " --flag --native-messaging-host --more < /dev/null > /dev/null 2>&1")
                               .c_str());
  // WEXITSTATUS means something only for a process that exited normally, so this is asserted
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The test makes none of these three folders itself, so finding one would mean that the program
  // had gone past the relay switch.
  EXPECT_FALSE(fs::exists(t.path / "data")) << "no setting or vault file is touched";
  EXPECT_FALSE(fs::exists(t.path / "state")) << "no log is set up";
  EXPECT_FALSE(fs::exists(t.path / "run")) << "no single-instance check";
}

TEST(ShellTray, IconsAreFoundByIdAndClicksReachTheirHandler) {
  HeadlessWindowLayer layer;
  int clicks = 0;
  WindowLayer::TraySpec spec{"meeting-session", "Meeting 0:00", "", true,
                             [&](const WindowLayer::TrayEvent& e) {
                               if (e.kind == WindowLayer::TrayEvent::Kind::Click) ++clicks;
                             }};
  EXPECT_FALSE(layer.tray_exists("meeting-session"));
  ASSERT_TRUE(layer.tray_create(spec));
  EXPECT_FALSE(layer.tray_create(spec)) << "one icon an id";
  EXPECT_TRUE(layer.tray_exists("meeting-session"));
  layer.tray_set_tooltip("meeting-session", "Meeting 0:01");
  layer.tray_set_visible("meeting-session", false);
  EXPECT_EQ(layer.trays["meeting-session"].spec.tooltip, "Meeting 0:01");
  EXPECT_FALSE(layer.trays["meeting-session"].visible);
  // A default-made event is expected to be a click and to reach the handler although the icon is
  // hidden. The id "other" has no icon, so its event reaches nobody and the count stays at 1.
  layer.tray_fire("meeting-session", {});
  layer.tray_fire("other", {});
  EXPECT_EQ(clicks, 1);
  HeadlessWindowLayer no_host;
  // Without a tray host the creation is refused, and the refused icon must not be recorded as
  // existing.
  no_host.tray_host_available = false;
  EXPECT_FALSE(no_host.tray_create(spec));
  EXPECT_FALSE(no_host.tray_exists("meeting-session"));
}

TEST(ShellWindowQueries, AnsweredFromTheWindowItself) {
  Tmp t;
  setenv("XDG_RUNTIME_DIR", t.path.c_str(), 1);
  auto app = assemble_app(std::make_unique<HeadlessWindowLayer>(), AppFolders{}, {"zuvo_desktop"});
  ASSERT_TRUE(app) << app.error();
  // Sends a command as the page would, without naming a window. The args can carry a label that
  // picks one.
  auto ask = [&](const std::string& cmd, Json args = Json::object()) {
    InvokeRequest req;
    req.identifier = "plugin:window|" + cmd;
    req.args = std::move(args);
    return (*app)->invoke(req);
  };
  EXPECT_EQ(ask("title").value(), "Zuvo");
  EXPECT_EQ(ask("is_visible").value(), false) << "the main window starts hidden";
  (*app)->windows().show("main");
  EXPECT_EQ(ask("is_visible").value(), true);
  EXPECT_EQ(ask("outer_size").value(), Json::parse(R"({"width":1100,"height":720})"));
  // The page puts a stored size back on its own window; what is no size changes nothing.
  auto size = [&](Json args) {
    InvokeRequest req;
    req.identifier = "plugin:window|set_size";
    req.window = "main";
    req.args = std::move(args);
    return (*app)->invoke(req);
  };
  EXPECT_EQ(size({{"width", 900}, {"height", 650}}).value(), Json(nullptr));
  // A missing height, a zero, a number sent as text and a width of 70000 are each refused. The
  // size asked for afterwards is still 900 by 650, so no half of a bad request was applied.
  for (const char* bad : {R"({"width":900})", R"({"width":0,"height":650})", R"({"width":"900","height":650})",
                          R"({"width":70000,"height":650})"})
    EXPECT_FALSE(size(Json::parse(bad))) << bad;
  EXPECT_EQ(ask("outer_size").value(), Json::parse(R"({"width":900,"height":650})"));
  EXPECT_EQ(ask("title", {{"label", "note-x"}}).error(), "window not found");
  // A label that is not a string is an error; it does not fall back to the main window.
  EXPECT_FALSE(ask("title", {{"label", 3}}));
  EXPECT_EQ(ask("current_monitor").error()["kind"], "NotAvailable");
}
