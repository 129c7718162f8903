#include "core/vault_io_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "core/test_kill_switch.h"

namespace zuvo {
namespace {

constexpr int kTmpAttempts = 16;
constexpr size_t kFsyncThreads = 8;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void, IoError> fsync_one(const Path& path) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(io_error_from_errno(errno, "open temporary for fsync failed"));
  if (::fsync(file.fd) != 0) return std::unexpected(io_error_from_errno(errno, "fsync failed"));
  return {};
}

// Every file fsynced, on a few threads: the file system folds fsyncs that
// wait together into one journal commit.
Result<void, IoError> fsync_all(const std::vector<Path>& paths) {
  const size_t threads = std::min<size_t>(kFsyncThreads, paths.size());
  if (threads <= 1) {
    for (const auto& p : paths)
      if (auto r = fsync_one(p); !r) return r;
    return {};
  }
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<IoError> first_error;
  auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      auto r = fsync_one(paths[i]);
      if (r) continue;
      std::lock_guard held(mu);
      if (!first_error) first_error = std::move(r).error();
      next = paths.size();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

Result<void, IoError> write_local_files(const std::vector<std::pair<Path, Bytes>>& files) {
  std::vector<Path> tmps;
  tmps.reserve(files.size());
  size_t renamed = 0;
  auto fail = [&](IoError e) -> Result<void, IoError> {
    for (size_t i = renamed; i < tmps.size(); ++i) ::unlink(tmps[i].c_str());
    return std::unexpected(std::move(e));
  };
  // Written without a flush first, so that the file system writes them out
  // together when the first fsync asks for it.
  for (const auto& [target, bytes] : files) {
    Path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < kTmpAttempts; ++attempt) {
      auto made = tmp_sibling_path(target);
      if (!made) return fail(std::move(made).error());
      tmp = std::move(*made);
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return fail(io_error_from_errno(errno, "create temporary failed"));
    tmps.push_back(tmp);
    FdCloser file{fd};
    if (auto w = write_all(fd, ByteView(bytes.data(), bytes.size())); !w) return fail(std::move(w).error());
    // Writeback starts now, so the fsyncs below mostly wait on work
    // already under way; a failure here only loses that head start.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    file.fd = -1;
    if (::close(fd) != 0) return fail(io_error_from_errno(errno, "close failed"));
  }
  if (auto synced = fsync_all(tmps); !synced) return fail(std::move(synced).error());
  std::vector<Path> dirs;
  for (; renamed < files.size(); ++renamed) {
    // Crash tests end the program between two renames of a page.
    test_kill_point("files-together-rename");
    if (::rename(tmps[renamed].c_str(), files[renamed].first.c_str()) != 0)
      return fail(io_error_from_errno(errno, "rename failed"));
    auto dir = files[renamed].first.parent_path();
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
