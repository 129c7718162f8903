// The I/O error value and the crash-safe write of vault files.
#include "format/vault_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zuvo {
namespace {

constexpr std::string_view kTmpMarker = ".tmp.";
constexpr size_t kTmpHexLen = 16;
constexpr int kTmpAttempts = 16;

// Owns one descriptor and closes it at most once; -1 means that nothing is held. It cannot be
// copied, since two owners would close the same number.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // For a caller that must see the result of close, which the destructor drops. The number is
  // given up even when close fails, as Linux has released it by then.
  int release_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

IoErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    default: return IoErrorKind::Other;
  }
}


bool renameat2_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

}  // namespace

IoError io_error_from_errno(int err, std::string_view what) {
  IoError e;
  e.kind = kind_from_errno(err);
  e.os_code = err;
  e.message = std::string(what) + ": " + std::strerror(err);
  return e;
}

IoError io_error(IoErrorKind kind, std::string_view message) {
  return IoError{kind, 0, std::string(message)};
}

IoFailureKind classify_io_error(const IoError& error) noexcept {
  switch (error.kind) {
    case IoErrorKind::PermissionDenied: return IoFailureKind::PermissionDenied;
    case IoErrorKind::NotFound: return IoFailureKind::NotFound;
    case IoErrorKind::StorageFull:
    case IoErrorKind::WriteZero: return IoFailureKind::NoSpace;
    default: return IoFailureKind::Other;
  }
}

std::string_view io_failure_kind_name(IoFailureKind kind) noexcept {
  switch (kind) {
    case IoFailureKind::PermissionDenied: return "PermissionDenied";
    case IoFailureKind::NotFound: return "NotFound";
    case IoFailureKind::NoSpace: return "NoSpace";
    case IoFailureKind::Other: return "Other";
  }
  return "Other";
}

std::optional<IoFailureKind> parse_io_failure_kind(std::string_view name) noexcept {
  // Inverts io_failure_kind_name by trying each kind, so the spellings live in one place. A new
  // kind must be added to this list as well, or its name will not parse.
  for (auto k : {IoFailureKind::PermissionDenied, IoFailureKind::NotFound, IoFailureKind::NoSpace,
                 IoFailureKind::Other}) {
    if (io_failure_kind_name(k) == name) return k;
  }
  return std::nullopt;
}

// For a target a/x the result is "a/x.tmp." plus 16 random hex digits, 21 bytes longer than the
// target. Nothing is created here, so a caller has to open the path with O_EXCL and try again on a
// clash.
Result<std::filesystem::path, IoError> tmp_sibling_path(const std::filesystem::path& target) {
  std::array<uint8_t, kTmpHexLen / 2> rnd{};
  if (!secure_random(rnd)) return std::unexpected(io_error(IoErrorKind::Other, "random source failed"));
  static constexpr char kHex[] = "0123456789abcdef";
  // The target's own text with the suffix: the sibling in the same folder,
  // without taking the path apart and putting it together again.
  std::string name;
  name.reserve(target.native().size() + kTmpMarker.size() + kTmpHexLen);
  name += target.native();
  name += kTmpMarker;
  for (uint8_t b : rnd) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return std::filesystem::path(std::move(name));
}

bool is_atomic_tmp_name(std::string_view name) noexcept {
  // Keeps the subtractions below from wrapping. A name that is nothing but marker and digits
  // passes, and atomic_tmp_target then returns an empty view, not nullopt.
  if (name.size() < kTmpMarker.size() + kTmpHexLen) return false;
  std::string_view tail = name.substr(name.size() - kTmpHexLen);
  std::string_view marker = name.substr(name.size() - kTmpHexLen - kTmpMarker.size(), kTmpMarker.size());
  if (marker != kTmpMarker) return false;
  for (char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string_view> atomic_tmp_target(std::string_view name) noexcept {
  if (!is_atomic_tmp_name(name)) return std::nullopt;
  return name.substr(0, name.size() - kTmpMarker.size() - kTmpHexLen);
}

Result<void, IoError> fsync_dir(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which open would refuse; it stands for the current
  // folder.
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open folder for fsync failed"));
  Fd guard(fd);
  // EINVAL comes from file systems that cannot sync a folder and EROFS from read-only ones;
  // neither counts as a failure.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    return std::unexpected(io_error_from_errno(errno, "folder fsync failed"));
  }
  return {};
}

Result<void, IoError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                     bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(io_error_from_errno(errno, "rename failed"));
    }
  } else {
    long rc = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
      int err = errno;
      // Only a missing feature leads on to link(); EEXIST is returned from here. Folders cannot be
      // hard-linked, so the fallback moves files only.
      if (!renameat2_unsupported(err)) return std::unexpected(io_error_from_errno(err, "rename failed"));
      // File systems without RENAME_NOREPLACE: link() refuses an existing target.
      if (::link(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(io_error_from_errno(errno, "link failed"));
      }
      ::unlink(from.c_str());
    }
  }
  // The new name is sure to survive a crash only once its folder is synced. An error from here
  // comes after the move, so a failed result does not prove that the target is unchanged.
  return fsync_dir(to.parent_path());
}

Result<void, IoError> write_file_atomic(const std::filesystem::path& target, ByteView bytes, bool replace) {
  return write_file_atomic_streamed(
      target, [bytes](const ChunkWriter& write) { return write(bytes); }, replace);
}

Result<void, IoError> write_file_atomic_streamed(const std::filesystem::path& target, const ContentFill& fill,
                                                 bool replace) {
  if (!replace) {
    struct stat st {};
    // lstat sees a dangling link as an existing target too. A refusal here comes before fill has
    // run; the rename applies the rule again for a target that appears later.
    if (::lstat(target.c_str(), &st) == 0) {
      return std::unexpected(io_error_from_errno(EEXIST, "target exists"));
    }
  }
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTmpAttempts; ++attempt) {
    tmp = TRY(tmp_sibling_path(target));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // errno is still that of the last open. After 16 clashes it is EEXIST, so the caller sees
  // AlreadyExists.
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "create temporary failed"));
  Fd file(fd);

  auto fail = [&](IoError e) -> Result<void, IoError> {
    file.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };

  const ChunkWriter to_file = [fd](ByteView piece) { return write_all(fd, piece); };
  // fill may call the writer many times, and the pieces land one after another. It must hand back
  // the writer's error, because its own result is all that is checked.
  if (auto w = fill(to_file); !w) return fail(std::move(w).error());
  // Synced before the rename, so that after a crash the target name does not lead to content that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(io_error_from_errno(errno, "fsync failed"));
  if (file.release_close() != 0) return fail(io_error_from_errno(errno, "close failed"));

  auto moved = rename_replace(tmp, target, replace);
  if (!moved) {
    // A failed folder fsync happens after the rename: the temporary is gone.
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(moved).error());
  }
  return {};
}

// write may take fewer bytes than asked: if it takes 4 of 10, the next call starts at offset 4
// with 6 left. EINTR is retried, while a result of 0 becomes WriteZero, since the loop could
// otherwise spin forever. Empty input succeeds without a call.
Result<void, IoError> write_all(int fd, ByteView bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno, "write failed"));
    }
    if (n == 0) return std::unexpected(io_error(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace zuvo
