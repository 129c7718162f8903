// The plain-file engine without the host: the gate file, the path check,
// line ends and hashes, the atomic replacement and the handle registry.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/headless_driver.h"
#include "desktop/plugins/plain_file/registry.h"

namespace zuvo::desktop::plain_file {
namespace {

using K = PlainFileErrorKind;

// Calls the plain-file engine directly, without a host process, and pins down its rules on real
// files in a temporary root. The gate file and the path check decide whether a file may be opened;
// the registry then gives it a handle, remembers its path and line ends, and queues it until it is
// taken. Writes go through a comparison with the base hash of the bytes on disk. Most registry
// steps build on the state left by the step before, so their order matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// app_ stands for the folder with the gate file and files_ for the user's files. No gate file is
// made here, and a missing one counts as on, so tests can open files without further set-up.
class PlainFileRules : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("plain-rules");
    app_ = root_ / "app";
    files_ = root_ / "files";
    fs::create_directories(app_);
    fs::create_directories(files_);
  }
  void TearDown() override { headless_test::remove_root(root_); }
  fs::path root_, app_, files_;
};

TEST_F(PlainFileRules, GateFileReadings) {
  const fs::path gate = app_ / "plain-file.json";
  EXPECT_TRUE(read_gate_enabled(gate)) << "no file: on";
  struct Case {
    std::string text;
    bool on;
  };
  // The gate is on when the whole file is one JSON object with a single "enabled" that is the
  // boolean true. Other keys are allowed. A missing or doubled key, the string "true", text after
  // the object, an empty file or a byte that isn't UTF-8 all read as off.
  for (const Case& c : std::vector<Case>{{R"({"enabled":true})", true},
                                         {" { \"enabled\" : false } \n", false},
                                         {R"({"enabled":true,"extra":[1,{"a":null}]})", true},
                                         {"{}", false},
                                         {R"({"enabled":"true"})", false},
                                         {R"({"enabled":true,"enabled":true})", false},
                                         {R"({"enabled":true} x)", false},
                                         {R"([true])", false},
                                         {"", false},
                                         {"{\"enabled\":true,\"x\":\"\xFF\"}", false}}) {
    put(gate, c.text);
    EXPECT_EQ(read_gate_enabled(gate), c.on) << c.text;
  }
  fs::remove(gate);
  // A folder in the file's place exists but can't be read as a file. Unlike a missing file, that
  // closes the gate.
  fs::create_directory(gate);
  EXPECT_FALSE(read_gate_enabled(gate)) << "unreadable: off";
  fs::remove(gate);

  // Written compactly; the folder is made when missing.
  const fs::path fresh = root_ / "new" / "deeper" / "plain-file.json";
  ASSERT_TRUE(write_enabled_flag_file(fresh, false).has_value());
  EXPECT_EQ(slurp(fresh), R"({"enabled":false})");
  // The new folder is open to its owner alone (0700).
  EXPECT_EQ(fs::status(fresh.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(write_enabled_flag_file(fresh, true).has_value());
  EXPECT_EQ(slurp(fresh), R"({"enabled":true})");
}

TEST_F(PlainFileRules, OpenPathChecks) {
  // Case doesn't matter and the last extension counts, so "x.tar.md" passes. ".md" fails because
  // it is a bare name with a leading dot, not a name with an extension.
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"notes.MD", true}, {"a.Markdown", true}, {"x.tar.md", true}, {"notes.txt", false},
           {"notes", false}, {".md", false}, {"md", false}, {"a.mdx", false}})
    EXPECT_EQ(has_markdown_extension(name), ok) << name;

  put(files_ / "a.md", "a");
  put(files_ / "a.txt", "t");
  fs::create_directory(files_ / "dir.md");
  // link.md has a good name but leads to a .txt file, and link2.md leads to a real Markdown file.
  // Together they show that the target's extension counts, not just the link's.
  fs::create_symlink(files_ / "a.txt", files_ / "link.md");
  fs::create_symlink(files_ / "a.md", files_ / "link2.md");
  struct Case {
    fs::path path;
    std::optional<K> error;
  };
  // No error means the path must open; both such cases lead to a.md, which is why one expected
  // path is enough below.
  for (const Case& c : std::vector<Case>{{files_ / "a.md", std::nullopt},
                                         {files_ / "link2.md", std::nullopt},
                                         {files_ / "a.txt", K::UnsupportedExtension},
                                         {files_ / "dir.md", K::NotAFile},
                                         {files_ / "missing.md", K::NotAFile},
                                         {files_ / "link.md", K::UnsupportedExtension}}) {
    auto r = check_open_path(app_, c.path);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.path;
      // The answer is the canonical path, so link2.md comes back as a.md. The registry needs this
      // to see two names as one file.
      EXPECT_EQ(*r, fs::canonical(files_ / "a.md"));
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().kind, *c.error) << c.path;
    }
  }
  // The size limit, with sparse files: exactly 64 MiB opens, a byte more not.
  put(files_ / "big.md", "");
  // truncate() grows the empty file without writing data, so the test stays quick and takes up
  // little disk.
  ASSERT_EQ(::truncate((files_ / "big.md").c_str(), 67'108'864), 0);
  EXPECT_TRUE(check_open_path(app_, files_ / "big.md").has_value());
  ASSERT_EQ(::truncate((files_ / "big.md").c_str(), 67'108'865), 0);
  EXPECT_EQ(check_open_path(app_, files_ / "big.md").error().kind, K::TooLarge);
  // The gate decides first.
  ASSERT_TRUE(write_enabled_flag_file(app_ / "plain-file.json", false).has_value());
  // a.txt would fail for its extension too; getting GateOff shows that the gate is checked before
  // it.
  EXPECT_EQ(check_open_path(app_, files_ / "a.txt").error().kind, K::GateOff);
}

TEST(PlainFileText, LineEndsAndHashes) {
  struct Case {
    std::string raw;
    bool crlf;
    std::string text;
  };
  // CRLF is true when there is at least one LF and every LF follows a CR. In "\r\r\n\r" the one LF
  // does, so the flag is true; normalizing drops just that CR and leaves "\r\n\r". In "a\r\nb\n"
  // the second LF stands alone, so the flag is false, yet the text still loses its one CR.
  for (const Case& c : std::vector<Case>{{"a\r\nb\r\n", true, "a\nb\n"},
                                         {"a\r\nb\n", false, "a\nb\n"},
                                         {"\r\nx", true, "\nx"},
                                         {"\nx\r\n", false, "\nx\n"},
                                         {"", false, ""},
                                         {"x", false, "x"},
                                         {"a\rb\r\n", true, "a\rb\n"},
                                         {"a\rb", false, "a\rb"},
                                         {"\r\r\n\r", true, "\r\n\r"}}) {
    EXPECT_EQ(crlf_line_ends(c.raw), c.crlf) << c.raw;
    EXPECT_EQ(normalize_newlines(c.raw), c.text) << c.raw;
  }
  // The way back: with the flag set each LF gains a CR, without it the text is stored as it is.
  EXPECT_EQ(to_disk_form("a\nc\n", true), "a\r\nc\r\n");
  EXPECT_EQ(to_disk_form("a\nc\n", false), "a\nc\n");
  // Known SHA-256 digests in lowercase hex, so the hash is checked against fixed values and not
  // against itself.
  EXPECT_EQ(base_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(PlainFileRules, AtomicReplacement) {
  const fs::path target = files_ / "notes.md";
  put(target, "old");
  // An unusual mode, so that keeping it can't be mistaken for a default.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string pid = std::to_string(::getpid());
  // Takes the first temporary name, which is built from the target's name, the process id and a
  // counter. The replacement must move on to -1 and leave this file alone.
  put(files_ / (".notes.md." + pid + "-0.zuvo-tmp"), "someone else's");
  ASSERT_TRUE(replace_file_atomic(target, "new", fs::status(target).permissions()).has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_EQ(slurp(files_ / (".notes.md." + pid + "-0.zuvo-tmp")), "someone else's");
  // The temporary file that was used is gone once it has replaced the target.
  EXPECT_FALSE(fs::exists(files_ / (".notes.md." + pid + "-1.zuvo-tmp")));
  // Every name taken: io Other, the target untouched.
  for (int n = 0; n < 16; ++n) put(files_ / (".notes.md." + pid + "-" + std::to_string(n) + ".zuvo-tmp"), "x");
  auto r = replace_file_atomic(target, "newer", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), io_failure(IoFailureKind::Other));
  EXPECT_EQ(slurp(target), "new");
  // A bare name has no folder to put the temporary file in, so it is refused.
  EXPECT_EQ(replace_file_atomic("notes.md", "x", std::nullopt).error().kind, K::NotAFile);
}

TEST_F(PlainFileRules, RegistryHandles) {
  PlainFileRegistry reg;
  put(files_ / "n.md", "a\r\nb\r\n");
  fs::create_symlink(files_ / "n.md", files_ / "alias.md");
  auto first = register_plain_file(reg, app_, files_ / "n.md");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->handle, 1u);
  EXPECT_EQ(first->name, "n.md");
  EXPECT_EQ(first->content, "a\nb\n");
  EXPECT_EQ(first->base_hash, base_hash("a\r\nb\r\n"));
  // The same file by a link or a relative path: the same handle, queued once.
  const fs::path here = fs::current_path();
  // The working folder belongs to the whole process, so it is set back before the assertions,
  // which could otherwise leave the test early with it changed.
  fs::current_path(files_);
  auto again = register_plain_file(reg, app_, "alias.md");
  auto relative = register_plain_file(reg, app_, "./n.md");
  fs::current_path(here);
  ASSERT_TRUE(again && relative);
  EXPECT_EQ(again->handle, 1u);
  EXPECT_EQ(relative->handle, 1u);
  // Three registrations, one entry: the path is made canonical before the registry looks for an
  // existing handle.
  EXPECT_EQ(reg.unclaimed, std::vector<std::uint64_t>{1});

  // CRLF kept on write; the answer is the hash of the stored bytes.
  auto written = write_plain_file(reg, 1, "a\nc\n", first->base_hash);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(slurp(files_ / "n.md"), "a\r\nc\r\n");
  EXPECT_EQ(*written, base_hash("a\r\nc\r\n"));
  // The old base, an uppercase base, a change by someone else: conflicts
  // that leave the file alone.
  std::string upper = *written;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(write_plain_file(reg, 1, "z\n", first->base_hash).error().kind, K::Conflict);
  // The base is compared as exact text, so the right digest in capitals is still a conflict.
  EXPECT_EQ(write_plain_file(reg, 1, "z\n", upper).error().kind, K::Conflict);
  put(files_ / "n.md", "theirs\n");
  EXPECT_EQ(write_plain_file(reg, 1, "z\n", *written).error().kind, K::Conflict);
  EXPECT_EQ(slurp(files_ / "n.md"), "theirs\n");
  // Mixed line ends: read back with LF, written with LF only.
  put(files_ / "n.md", "x\r\ny\n");
  // Reading also renews the handle's line-end flag. "x\r\ny\n" has one bare LF, so the flag turns
  // from CRLF to LF, and the write below stores LF.
  auto mixed = read_plain_file(reg, 1);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->content, "x\ny\n");
  ASSERT_TRUE(write_plain_file(reg, 1, "x\ny\n", mixed->base_hash).has_value());
  EXPECT_EQ(slurp(files_ / "n.md"), "x\ny\n");

  // Not UTF-8: refused, the flag of the last good reading kept.
  put(files_ / "n.md", "a\r\n");
  // This good reading sets the flag to CRLF. The bad bytes that follow have a bare LF, so the flag
  // would turn false if the failed read had touched it.
  ASSERT_TRUE(read_plain_file(reg, 1).has_value());
  put(files_ / "n.md", "\xFF\n");
  EXPECT_EQ(read_plain_file(reg, 1).error().kind, K::NotUtf8);
  EXPECT_TRUE(reg.entries.at(1).crlf);

  // Gone on disk: a write is a conflict, a read io NotFound; close, then unknown.
  fs::remove(files_ / "n.md");
  // The base is no real hash, but that doesn't matter: with the file gone there is nothing it
  // could match.
  EXPECT_EQ(write_plain_file(reg, 1, "x", "abc").error().kind, K::Conflict);
  EXPECT_EQ(read_plain_file(reg, 1).error(), io_failure(IoFailureKind::NotFound));
  close_plain_file(reg, 1);
  // Closing a handle that is already closed does nothing.
  close_plain_file(reg, 1);
  EXPECT_EQ(read_plain_file(reg, 1).error().kind, K::UnknownHandle);
  // Handle 1 was never taken, so it was close that removed it from the queue.
  EXPECT_TRUE(reg.unclaimed.empty());
  EXPECT_EQ(write_plain_file(reg, 99, "x", "abc").error().kind, K::UnknownHandle);
}

TEST_F(PlainFileRules, UnclaimedQueueAndCopies) {
  PlainFileRegistry reg;
  put(files_ / "a.md", "a");
  put(files_ / "b.md", "b\r\n");
  ASSERT_TRUE(register_plain_file(reg, app_, files_ / "a.md"));
  ASSERT_TRUE(register_plain_file(reg, app_, files_ / "b.md"));
  // \xC3 starts a two-byte UTF-8 character whose second byte is missing. It is written after
  // registration, so the file was good when queued and fails when taken.
  put(files_ / "a.md", "\xC3");
  auto taken = take_unclaimed_files(reg);
  ASSERT_EQ(taken.size(), 1u) << "a.md is no longer UTF-8";
  EXPECT_EQ(taken[0].name, "b.md");
  EXPECT_EQ(taken[0].content, "b\n");
  // Taking empties the queue, and a.md is not put back for another try.
  EXPECT_TRUE(take_unclaimed_files(reg).empty());
  EXPECT_TRUE(reg.entries.contains(1)) << "left out, still open";

  // A copy keeps the source's line ends and leaves the handle where it was.
  auto name = save_plain_file_copy(reg, 2, "c\nd\n", files_ / "copy.txt");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "copy.txt");
  EXPECT_EQ(slurp(files_ / "copy.txt"), "c\r\nd\r\n");
  EXPECT_EQ(reg.entries.at(2).path, fs::canonical(files_ / "b.md"));
  // A missing target folder is an error here, whereas writing the gate file creates its folders.
  EXPECT_EQ(save_plain_file_copy(reg, 2, "x", files_ / "nope" / "c.md").error(), io_failure(IoFailureKind::NotFound));
}

TEST(PlainFileRegistryLock, ThrowingOperationPoisonsIt) {
  PlainFileRegistry reg;
  // The exception doesn't leave locked(); the caller gets a general io error.
  auto boom = reg.locked<int>([]() -> Result<int, PlainFileError> { throw std::runtime_error("x"); });
  EXPECT_EQ(boom.error(), io_failure());
  // This operation would succeed by itself. It fails because the throw before it may have left the
  // registry half changed, so later calls are refused.
  auto after = reg.locked<int>([]() -> Result<int, PlainFileError> { return 1; });
  EXPECT_EQ(after.error(), io_failure());
}

}  // namespace
}  // namespace zuvo::desktop::plain_file
