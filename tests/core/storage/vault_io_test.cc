// Tests of the local vault storage implementation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/vault_io.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

using test::get_file;
using test::names_in;
using test::put_file;
using test::run;
using test::TempDir;
using test::to_bytes;
using test::to_string;

// Exercises the local vault storage through the one instance that io() hands out, and the default
// bodies of the VaultIo interface through a small in-memory class. Each operation is an awaitable
// that run() drives to its end, giving a result that holds either a value or an error comparable
// with IoFailureKind. Tests that touch the disk work in a TempDir of their own and mostly set up
// or inspect files with the plain helpers, so one operation is not vouched for by another. Cases
// that need another user or a full file system run in a forked child, whose exit code tells which
// step failed.
LocalVaultIo& io() { return local_vault_io(); }

TEST(StorageLocalVaultIo, ReadWriteAndPrefix) {
  TempDir dir;
  auto p = dir / "f";
  ASSERT_TRUE(run(io().write(p, to_bytes("hello world"), WriteOptions::replace())));
  EXPECT_EQ(to_string(*run(io().read(p))), "hello world");
  EXPECT_EQ(to_string(*run(io().read_prefix(p, 5))), "hello");
  // A limit past the end is no failure: asking for 1000 bytes of an 11-byte file gives the 11.
  EXPECT_EQ(to_string(*run(io().read_prefix(p, 1000))), "hello world");
  EXPECT_TRUE(run(io().read_prefix(p, 0))->empty());
  EXPECT_EQ(run(io().read(dir / "missing")).error(), IoFailureKind::NotFound);
  EXPECT_EQ(run(io().read_prefix(dir / "missing", 8)).error(), IoFailureKind::NotFound);
}

TEST(StorageLocalVaultIo, WriteWithoutOverwriteKeepsExistingFile) {
  TempDir dir;
  auto p = dir / "note";
  put_file(p, "first");
  auto r = run(io().write(p, to_bytes("second"), WriteOptions::create_new()));
  ASSERT_FALSE(r);
  // The refused overwrite arrives as Other, the kind a throwing job gets too, so the kind alone
  // does not tell a caller that the target existed.
  EXPECT_EQ(r.error(), IoFailureKind::Other);
  EXPECT_EQ(get_file(p), "first");
  // The whole folder is listed to show that the refused write left no temporary file beside the
  // target.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"note"});
  ASSERT_TRUE(run(io().write(p, to_bytes("third"), WriteOptions::replace())));
  EXPECT_EQ(get_file(p), "third");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"note"});
}

TEST(StorageLocalVaultIo, CandidatesOfMissingAndPresentFile) {
  TempDir dir;
  // A missing file is a success with an empty list here, where read answers NotFound.
  auto none = run(io().candidates(dir / "absent"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  put_file(dir / "present", "bytes");
  auto one = run(io().candidates(dir / "present"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(to_string((*one)[0]), "bytes");
}

TEST(StorageLocalVaultIo, AppendAndSetLen) {
  TempDir dir;
  auto p = dir / "journal";
  ASSERT_TRUE(run(io().append(p, to_bytes("ab"))));  // creates
  ASSERT_TRUE(run(io().append(p, to_bytes("cd"))));
  EXPECT_EQ(get_file(p), "abcd");
  ASSERT_TRUE(run(io().set_len(p, 2)));
  EXPECT_EQ(get_file(p), "ab");
  ASSERT_TRUE(run(io().set_len(p, 4)));
  // Growing pads with zero bytes: length 2 set to 4 gives "ab" and two zeros. The explicit 4 is
  // needed, as a string built from the bare literal would end at the first zero.
  EXPECT_EQ(get_file(p), std::string("ab\0\0", 4));
  // Unlike append, set_len does not create the file.
  EXPECT_EQ(run(io().set_len(dir / "missing", 1)).error(), IoFailureKind::NotFound);
}

// An implementation that provides only the required operations, to exercise
// the default bodies.
class ReadWriteOnly : public VaultIo {
 public:
  std::map<std::string, Bytes> files;
  asio::awaitable<IoResult<Bytes>> read(Path p) override {
    auto it = files.find(p.string());
    // The defaults can reach stored bytes only through read, so this answer is how they learn that
    // a file is absent.
    if (it == files.end()) co_return std::unexpected(IoFailureKind::NotFound);
    co_return it->second;
  }
  // Fails even for a stored file, so a default body that relied on it instead of read would show
  // up in the test.
  asio::awaitable<IoResult<Bytes>> read_prefix(Path, size_t) override { co_return std::unexpected(IoFailureKind::Other); }
  // The options are ignored: each write replaces, even one that asks for create_new.
  asio::awaitable<IoResult<void>> write(Path p, Bytes b, WriteOptions) override {
    files[p.string()] = std::move(b);
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> remove_file(Path) override { co_return std::unexpected(IoFailureKind::Other); }
  asio::awaitable<IoResult<void>> remove_dir_all(Path) override { co_return std::unexpected(IoFailureKind::Other); }
  asio::awaitable<IoResult<void>> create_dir_all(Path) override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path) override { co_return std::vector<DirEntryInfo>{}; }
  asio::awaitable<IoResult<bool>> exists(Path) override { co_return false; }
  asio::awaitable<IoResult<bool>> is_dir(Path) override { co_return false; }
  asio::awaitable<IoResult<void>> rename(Path, Path) override { co_return std::unexpected(IoFailureKind::Other); }
};

TEST(StorageVaultIoDefaults, AppendSetLenCandidatesModified) {
  ReadWriteOnly m;
  // The first append finds no file and starts from nothing; the second reads "xy" back and stores
  // "xyz".
  ASSERT_TRUE(run(m.append("/j", to_bytes("xy"))));
  ASSERT_TRUE(run(m.append("/j", to_bytes("z"))));
  EXPECT_EQ(to_string(m.files["/j"]), "xyz");
  EXPECT_EQ(run(m.set_len("/missing", 3)).error(), IoFailureKind::NotFound);
  ASSERT_TRUE(run(m.set_len("/j", 5)));
  EXPECT_EQ(m.files["/j"], (Bytes{'x', 'y', 'z', 0, 0}));
  EXPECT_EQ(run(m.candidates("/j"))->size(), 1u);
  EXPECT_TRUE(run(m.candidates("/none"))->empty());
  // The file is present, yet the interface's required operations offer no source for a time.
  EXPECT_TRUE(std::holds_alternative<NoTimeKnown>(*run(m.modified_ms("/j"))));
  EXPECT_TRUE(m.capability());
}

TEST(StorageLocalVaultIo, FolderOperationsAndLinks) {
  TempDir dir;
  auto sub = dir / "a" / "b" / "c";
  ASSERT_TRUE(run(io().create_dir_all(sub)));
  ASSERT_TRUE(run(io().create_dir_all(sub)));  // existing: no failure
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  // Folders are private to their owner; a default mode of 0777 under the common umask 022 would
  // give 0755 here.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  put_file(dir / "a" / "file", "1");
  std::filesystem::create_directory_symlink(dir / "a" / "b", dir / "a" / "link");
  auto listing = run(io().list_dir(dir / "a"));
  ASSERT_TRUE(listing);
  std::map<std::string, bool> seen;
  for (auto& e : *listing) seen[e.name] = e.is_dir;
  // A link to a folder is listed with is_dir false, while is_dir() on the same path follows the
  // link and answers true. A tree walk that descends by the listed flag therefore stays out of
  // linked folders.
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"b", true}, {"file", false}, {"link", false}}));
  EXPECT_TRUE(*run(io().is_dir(dir / "a" / "link")));
  EXPECT_FALSE(*run(io().is_dir(dir / "missing")));
  EXPECT_FALSE(*run(io().exists(dir / "missing")));
  EXPECT_TRUE(*run(io().exists(dir / "a" / "file")));
  EXPECT_EQ(run(io().list_dir(dir / "missing")).error(), IoFailureKind::NotFound);
  EXPECT_EQ(run(io().remove_file(dir / "missing")).error(), IoFailureKind::NotFound);
  ASSERT_TRUE(run(io().remove_file(dir / "a" / "file")));
  ASSERT_TRUE(run(io().remove_dir_all(dir / "a")));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST(StorageLocalVaultIo, ListDirReplacesInvalidUtf8) {
  TempDir dir;
  put_file(dir / std::string("bad\xff" "name"), "x");
  auto listing = run(io().list_dir(dir.path()));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, three bytes long. The listed name then
  // differs from the one on disk and does not lead back to the file.
  EXPECT_EQ((*listing)[0].name, "bad\xEF\xBF\xBDname");
}

TEST(StorageLocalVaultIo, ModifiedAndRename) {
  TempDir dir;
  EXPECT_TRUE(std::holds_alternative<NoTimeKnown>(*run(io().modified_ms(dir / "missing"))));
  put_file(dir / "f", "1");
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  auto m = run(io().modified_ms(dir / "f"));
  ASSERT_TRUE(m);
  // 1700000000 s gives 1700000000000 ms, and 123456789 ns adds 123; the rest of the fraction is
  // dropped.
  EXPECT_EQ(std::get<uint64_t>(*m), 1700000000123u);
  // Ten seconds before 1970 has no unsigned millisecond value, hence an alternative of its own.
  struct timespec before[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), before, 0), 0);
  EXPECT_TRUE(std::holds_alternative<BeforeEpoch>(*run(io().modified_ms(dir / "f"))));
  put_file(dir / "g", "2");
  // The target already exists and is replaced without an error.
  ASSERT_TRUE(run(io().rename(dir / "f", dir / "g")));
  EXPECT_EQ(get_file(dir / "g"), "1");
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

TEST(StorageLocalVaultIo, ThrowingFileJobIsOther) {
  set_panic_hook([](std::string_view) {});
  auto job = []() -> Result<Bytes, IoError> { throw std::runtime_error("job blew up"); };
  auto r = run(run_io_job(std::move(job)));
  // Reset before the assertions, since a failing ASSERT returns at once and would leave the hook
  // in place for later tests.
  set_panic_hook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), IoFailureKind::Other);
  auto denied = []() -> Result<void, IoError> { return std::unexpected(io_error_from_errno(EACCES, "x")); };
  EXPECT_EQ(run(run_io_job(std::move(denied))).error(), IoFailureKind::PermissionDenied);
}

TEST(StorageLocalVaultIo, IoFailureKindJsonIsBareName) {
  nlohmann::json j = nlohmann::json::object();
  j["io_error_kind"] = IoFailureKind::NoSpace;
  EXPECT_EQ(j.dump(), R"({"io_error_kind":"NoSpace"})");
  EXPECT_EQ(nlohmann::json("PermissionDenied").get<IoFailureKind>(), IoFailureKind::PermissionDenied);
}

TEST(StorageLocalVaultIo, PermissionDeniedAsUnprivilegedUser) {
  TempDir dir;
  // mkdtemp makes the folder with mode 0700, which would stop the other user at the door. Opening
  // it makes each refusal below come from the entry under test.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  auto locked = dir / "locked";
  put_file(locked, "secret");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  std::filesystem::create_directory(dir / "ro");
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                               std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  // Assertions failing in a forked child would not reach the parent's test result, so each step
  // returns its own number instead.
  int rc = test::as_unprivileged([&] {
    // Only a missing file gives an empty list; one that cannot be read must be an error, or it
    // would pass for absent.
    auto c = run(io().candidates(locked));
    if (c || c.error() != IoFailureKind::PermissionDenied) return 1;
    auto r = run(io().read(locked));
    if (r || r.error() != IoFailureKind::PermissionDenied) return 2;
    auto w = run(io().write(dir / "ro" / "new", to_bytes("x"), WriteOptions::replace()));
    if (w || w.error() != IoFailureKind::PermissionDenied) return 3;
    return 0;
  });
  if (rc == test::kChildSkip) GTEST_SKIP() << "cannot run the case as an unprivileged user here (uid change refused, or fork under ThreadSanitizer)";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(names_in(dir / "ro").size(), 0u);
}

TEST(StorageLocalVaultIo, NoSpaceOnAFullFileSystem) {
  TempDir dir;
  auto mnt = dir / "small";
  std::filesystem::create_directory(mnt);
  // The mount exists only in the child's namespace, so what is on it must be checked inside the
  // body.
  int rc = test::with_small_tmpfs(mnt, "64k", [&] {
    if (!run(io().write(mnt / "keep", to_bytes("old"), WriteOptions::replace()))) return 5;
    // 1 MiB is sixteen times the 64k the file system holds.
    Bytes big(1 << 20, 'x');
    auto w = run(io().write(mnt / "keep", big, WriteOptions::replace()));
    if (w || w.error() != IoFailureKind::NoSpace) return 1;
    if (get_file(mnt / "keep") != "old") return 2;      // target unchanged
    if (names_in(mnt).size() != 1) return 3;             // temporary removed
    auto a = run(io().append(mnt / "keep", big));
    if (a || a.error() != IoFailureKind::NoSpace) return 4;
    return 0;
  });
  if (rc == test::kChildSkip) GTEST_SKIP() << "cannot mount a small tmpfs here (no mount namespace, or fork under ThreadSanitizer)";
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zuvo
