#include "core/vault_io_batch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/test_kill_switch.h"
#include "core/thread_stack.h"

namespace zuvo {
namespace {

constexpr int kTmpAttempts = 16;
constexpr size_t kThreads = 8;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// `step` for each index on a few threads, up to the first failure.
Result<void, IoError> for_each_index(size_t n, const std::function<Result<void, IoError>(size_t)>& step) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<IoError> first_error;
  auto work = [&] {
    for (size_t i = next++; i < n; i = next++) {
      auto r = step(i);
      if (r) continue;
      std::lock_guard held(mu);
      if (!first_error) first_error = std::move(r).error();
      next = n;
    }
  };
  std::vector<std::thread> workers;
  // The C library keeps an ended thread's stack, with what the steps left
  // in it, for the next thread.
  for (size_t t = 1; t < std::min(kThreads, n); ++t)
    workers.emplace_back([&] {
      work();
      discard_stack_below_caller();
    });
  work();
  for (auto& w : workers) w.join();
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

// One file of a page on its way. Where the file system allows, its content
// goes into an unnamed file of the target's folder (O_TMPFILE), held open
// until it is flushed and then linked under the target's name: a folder
// entry made once, instead of a named temporary made and then renamed. A
// crash before the link leaves nothing behind. Otherwise, or once the page
// holds as many open files as it may, a named temporary beside the target.
struct Staged {
  int fd = -1;  // the unnamed file, open
  Path tmp;     // or the named temporary
};

// Whether unnamed files can be linked by their descriptor's path here.
bool can_link_unnamed() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

// Open files a page may hold at once: a share of the process's limit, so
// that other work keeps descriptors enough.
size_t unnamed_budget() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 512;
  return lim.rlim_cur > 256 ? static_cast<size_t>((lim.rlim_cur - 128) / 2) : 0;
}

bool unnamed_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// The content of `target` written with its writeback started, so that the
// fsyncs after mostly wait on work already under way.
Result<void, IoError> write_staged(const Path& target, const Bytes& bytes, bool unnamed, Staged& out) {
  int fd = -1;
  if (unnamed) {
    fd = ::open(target.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) out.fd = fd;
    else if (!unnamed_unsupported(errno) && errno != EMFILE) return std::unexpected(io_error_from_errno(errno, "create temporary failed"));
  }
  if (fd < 0) {
    for (int attempt = 0; attempt < kTmpAttempts; ++attempt) {
      auto made = tmp_sibling_path(target);
      if (!made) return std::unexpected(std::move(made).error());
      out.tmp = std::move(*made);
      fd = ::open(out.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
      out.tmp.clear();
      return std::unexpected(io_error_from_errno(errno, "create temporary failed"));
    }
  }
  auto written = write_all(fd, ByteView(bytes.data(), bytes.size()));
  // A failure here only loses the head start.
  if (written) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (out.fd >= 0) return written;
  if (::close(fd) != 0 && written) return std::unexpected(io_error_from_errno(errno, "close failed"));
  return written;
}

Result<void, IoError> fsync_staged(const Staged& s) {
  if (s.fd >= 0) {
    if (::fsync(s.fd) != 0) return std::unexpected(io_error_from_errno(errno, "fsync failed"));
    return {};
  }
  FdCloser file{::open(s.tmp.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(io_error_from_errno(errno, "open temporary for fsync failed"));
  if (::fsync(file.fd) != 0) return std::unexpected(io_error_from_errno(errno, "fsync failed"));
  return {};
}

// Links a flushed unnamed file under `name`.
int link_unnamed(int fd, const Path& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Puts a flushed file in place of `target`. An unnamed file takes the name
// when it is free; one that replaces a file is first linked under a named
// temporary and renamed over it, as a named temporary is.
Result<void, IoError> land_staged(Staged& s, const Path& target) {
  if (s.fd >= 0) {
    const int err = link_unnamed(s.fd, target);
    if (err == 0) return {};
    if (err != EEXIST) return std::unexpected(io_error_from_errno(err, "link failed"));
    for (int attempt = 0; attempt < kTmpAttempts && s.tmp.empty(); ++attempt) {
      auto made = tmp_sibling_path(target);
      if (!made) return std::unexpected(std::move(made).error());
      const int linked = link_unnamed(s.fd, *made);
      if (linked == 0) s.tmp = std::move(*made);
      else if (linked != EEXIST) return std::unexpected(io_error_from_errno(linked, "link failed"));
    }
    if (s.tmp.empty()) return std::unexpected(io_error_from_errno(EEXIST, "create temporary failed"));
  }
  if (::rename(s.tmp.c_str(), target.c_str()) != 0) return std::unexpected(io_error_from_errno(errno, "rename failed"));
  s.tmp.clear();
  return {};
}

Result<void, IoError> write_local_files(const std::vector<std::pair<Path, Bytes>>& files) {
  std::vector<Staged> staged(files.size());
  auto release = [&] {
    for (auto& s : staged) {
      if (s.fd >= 0) ::close(s.fd);  // an unnamed file not linked goes with it
      if (!s.tmp.empty()) ::unlink(s.tmp.c_str());
      s = Staged{};
    }
  };
  auto fail = [&](IoError e) -> Result<void, IoError> {
    release();
    return std::unexpected(std::move(e));
  };
  const size_t unnamed = can_link_unnamed() ? std::min(files.size(), unnamed_budget()) : 0;
  // All written first, then all fsynced, each on a few threads: the file
  // system folds fsyncs that wait together into one journal commit.
  auto written = for_each_index(files.size(), [&](size_t i) {
    return write_staged(files[i].first, files[i].second, i < unnamed, staged[i]);
  });
  if (!written) return fail(std::move(written).error());
  auto flushed = for_each_index(staged.size(), [&](size_t i) { return fsync_staged(staged[i]); });
  if (!flushed) return fail(std::move(flushed).error());
  std::vector<Path> dirs;
  for (size_t i = 0; i < files.size(); ++i) {
    // Crash tests end the program between two files of a page put in place.
    test_kill_point("files-together-rename");
    if (auto landed = land_staged(staged[i], files[i].first); !landed) return fail(std::move(landed).error());
    if (staged[i].fd >= 0) {
      ::close(staged[i].fd);
      staged[i].fd = -1;
    }
    auto dir = files[i].first.parent_path();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const auto& dir : dirs)
    if (auto synced = fsync_dir(dir); !synced) return synced;
  return {};
}

}  // namespace

asio::awaitable<IoResult<void>> write_files_together(VaultIo& io, std::vector<std::pair<Path, Bytes>> files) {
  if (dynamic_cast<LocalVaultIo*>(&io)) {
    auto job = [fs = std::move(files)] { return write_local_files(fs); };
    co_return co_await run_io_job(std::move(job));
  }
  for (auto& [path, bytes] : files) {
    auto w = co_await io.write(path, std::move(bytes), WriteOptions::replace());
    if (!w) co_return w;
  }
  co_return IoResult<void>{};
}

}  // namespace zuvo
