// Secret export and the clipboard clean-up through the application's command
// boundary, in process, so that the headless clipboard can be inspected.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/shell/assemble.h"

namespace fs = std::filesystem;
using namespace zuvo::desktop;

namespace {

// Runs the secret-export commands, and one spell check, against an app assembled in process over a
// headless window layer. Each test gets its own temporary root with data, log and outside folders,
// and must call app() before invoke() or save(), because those use the app that app() stores.
// Commands return either a JSON value or a JSON error, and the tests then look at the disk or the
// headless clipboard to see what really happened.
class ServicesAppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-secret-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "run");
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    data_ = root_ / "data" / "quvant.desktop";
    logs_ = root_ / "state" / "quvant.desktop" / "logs";
    outside_ = root_ / "out";
    for (const auto& d : {data_ / "vaults" / "v1", logs_, outside_}) fs::create_directories(d);
  }
  void TearDown() override {
    // The app is destroyed while its folders still exist; the root is removed after it.
    app_.reset();
    fs::remove_all(root_);
  }

  // Passing false leaves the data folder unset, which stands for a platform folder that could not
  // be resolved.
  App& app(bool with_data = true) {
    auto layer = std::make_unique<HeadlessWindowLayer>();
    // The plain pointer is taken before ownership moves into the app. It stays usable as long as
    // app_ keeps the layer, and is how tests reach the clipboard.
    windows_ = layer.get();
    AppFolders folders;
    if (with_data) folders.app_data = data_;
    folders.local_data = root_ / "state" / "quvant.desktop";
    folders.resources = ZUVO_BIN_DIR;
    auto a = assemble_app(std::move(layer), folders, {"zuvo_desktop"});
    EXPECT_TRUE(a) << a.error();
    app_ = std::move(*a);
    return *app_;
  }
  CommandResult invoke(const std::string& cmd, Json args) {
    InvokeRequest req;
    req.identifier = "plugin:" + cmd;
    req.args = std::move(args);
    return app_->invoke(req);
  }
  CommandResult save(const fs::path& path, const std::string& contents) {
    return invoke("secret-export|save_secret_text", {{"path", path.string()}, {"contents", contents}});
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  // Counts direct children, dot files included, so a leftover temporary shows up whatever its name
  // is.
  size_t entries(const fs::path& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  fs::path root_, data_, logs_, outside_;
  std::unique_ptr<App> app_;
  HeadlessWindowLayer* windows_ = nullptr;
};

// Compared as a whole, so a refusal may carry no further field such as the path or a reason.
const Json kInvalidDestination = Json{{"kind", "InvalidDestination"}};

}  // namespace

TEST_F(ServicesAppCommands, WritesOutsideTheProgramFoldersAsAPrivateFile) {
  app();
  auto r = save(outside_ / "recovery.txt", "abandon ability able");
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(read(outside_ / "recovery.txt"), "abandon ability able");
  EXPECT_EQ(mode(outside_ / "recovery.txt"), 0600u);

  // An existing file is replaced, and ends up private too.
  {
    std::ofstream f(outside_ / "old.txt");
    f << "previous";
  }
  // The old file is made readable by others first, so that keeping its mode would give 0644 and
  // fail the check.
  fs::permissions(outside_ / "old.txt", fs::perms(0644));
  ASSERT_TRUE(save(outside_ / "old.txt", "new secret"));
  EXPECT_EQ(read(outside_ / "old.txt"), "new secret");
  EXPECT_EQ(mode(outside_ / "old.txt"), 0600u);
  EXPECT_EQ(entries(outside_), 2u);  // no temporary left behind
}

TEST_F(ServicesAppCommands, RefusesTheDataConfigurationAndLogFolders) {
  app();
  // The link itself sits in an allowed folder but leads into the vaults, so "link/v1/s.txt" is
  // refused only if the path is resolved before it is compared.
  fs::create_symlink(data_ / "vaults", outside_ / "link");
  struct Case {
    const char* name;
    fs::path path;
  } cases[] = {
      {"data folder", data_ / "s.txt"},
      {"vault folder", data_ / "vaults" / "v1" / "s.txt"},
      {"log folder", logs_ / "s.txt"},
      {"through a link", outside_ / "link" / "v1" / "s.txt"},
      {"through ..", outside_ / ".." / "data" / "quvant.desktop" / "vaults" / "s.txt"},
      {"missing folder", outside_ / "nope" / "s.txt"},
      {"no folder at all", fs::path("s.txt")},
  };
  for (const auto& c : cases) {
    auto r = save(c.path, "secret");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), kInvalidDestination) << c.name;
  }
  // The counts show that a refusal leaves nothing behind, neither the secret nor a temporary.
  EXPECT_EQ(entries(data_), 1u);  // vaults/ only
  EXPECT_EQ(entries(data_ / "vaults" / "v1"), 0u);
  EXPECT_EQ(entries(logs_), 0u);
  // A bare file name would land in the working directory, so that is where to look for it.
  EXPECT_FALSE(fs::exists("s.txt"));
}

TEST_F(ServicesAppCommands, WriteFailuresAreIoWithTheirKind) {
  app();
  // A folder already holds the target name. The location is allowed, so the failure comes from the
  // write and is reported as Io, not as InvalidDestination.
  fs::create_directories(outside_ / "a-folder");
  auto r = save(outside_ / "a-folder", "secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Json{{"kind", "Io"}, {"detail", {{"io_error_kind", "Other"}}}}));
  EXPECT_EQ(entries(outside_), 1u);  // the temporary is removed
  // A missing argument fails while the arguments are decoded, which gives a plain string instead
  // of an object with a "kind".
  auto missing = invoke("secret-export|save_secret_text", {{"path", (outside_ / "x").string()}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().get<std::string>().find("missing required key contents") != std::string::npos);
}

TEST_F(ServicesAppCommands, UnresolvedDataFolderIsAnIoFailure) {
  app(false);
  auto r = save(outside_ / "s.txt", "secret");
  ASSERT_FALSE(r);
  // Without the data folder the destination cannot be compared with it, so the save fails as Io
  // and writes nothing, even though the path lies outside.
  EXPECT_EQ(r.error(), (Json{{"kind", "Io"}, {"detail", {{"io_error_kind", "Other"}}}}));
  EXPECT_FALSE(fs::exists(outside_ / "s.txt"));
}

TEST_F(ServicesAppCommands, ClipboardIsClearedOnlyWhileItHoldsTheSecret) {
  app();
  struct Case {
    std::optional<std::string> held;
    std::string value;
    std::optional<std::string> after;
  } cases[] = {
      {"s3cret words", "s3cret words", std::nullopt},
      {"s3cret words ", "s3cret words", "s3cret words "},
      {"something else", "s3cret words", "something else"},
      {std::nullopt, "s3cret words", std::nullopt},  // no text (a picture, or nothing)
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The clipboard is set directly on the layer, bypassing the app. The match is exact: "s3cret
    // words " with its trailing space is left alone when the value is "s3cret words".
    windows_->clipboard = c.held;
    auto r = invoke("secret-export|clipboard_clear_if_matches", {{"value", c.value}});
    ASSERT_TRUE(r);
    // The answer is null whether or not anything was cleared, so the caller does not learn what
    // the clipboard held.
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(windows_->clipboard, c.after) << c.held.value_or("<none>");
  }
}

TEST_F(ServicesAppCommands, SpellCheckingDoesNotHoldUpTheCoreLoop) {
  app();
  // Misspelled words whose suggestions take a while to gather.
  Json words = Json::array();
  // The letter repeats after 26 words: i = 26 gives "qzxwvkaplorth" again, as i = 0 did. The
  // answer must still hold 30 entries, so repeats are not merged.
  for (int i = 0; i < 30; ++i) words.push_back("qzxwvk" + std::string(1, char('a' + i % 26)) + "plorth");
  // Atomic because the checker thread writes it while this thread reads it.
  std::atomic<bool> done{false};
  std::thread checker([&] {
    InvokeRequest req;
    req.identifier = "plugin:spell|spell_check";
    req.args = Json{{"words", words}, {"langs", {"en-US"}}};
    auto r = app_->invoke(req);
    EXPECT_TRUE(r && r->size() == 30u);
    done = true;
  });
  // Gives the checker a head start, so that the next command arrives while the spell check is
  // under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto unlocked = invoke("vault-unlock|vault_is_unlocked", Json::object());
  // Has to be read before join(); afterwards done would be true in every run and the comparison
  // would say nothing.
  bool answered_during_check = !done;
  // Joined before the fatal assertion below, since returning with a joinable thread would end the
  // whole test program.
  checker.join();
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(*unlocked, Json(false));
  EXPECT_TRUE(answered_during_check);
}
