#include "core/vault_io_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/test_kill_switch.h"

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
  for (size_t t = 1; t < std::min(kThreads, n); ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

// The temporary beside `target`, written with its writeback started, so
// that the fsyncs after mostly wait on work already under way.
Result<void, IoError> write_temporary(const Path& target, const Bytes& bytes, Path& tmp) {
  int fd = -1;
  for (int attempt = 0; attempt < kTmpAttempts; ++attempt) {
    auto made = tmp_sibling_path(target);
    if (!made) return std::unexpected(std::move(made).error());
    tmp = std::move(*made);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    tmp.clear();
    return std::unexpected(io_error_from_errno(errno, "create temporary failed"));
  }
  FdCloser file{fd};
  if (auto w = write_all(fd, ByteView(bytes.data(), bytes.size())); !w) return w;
  // A failure here only loses the head start.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  file.fd = -1;
  if (::close(fd) != 0) return std::unexpected(io_error_from_errno(errno, "close failed"));
  return {};
}

Result<void, IoError> fsync_one(const Path& path) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(io_error_from_errno(errno, "open temporary for fsync failed"));
  if (::fsync(file.fd) != 0) return std::unexpected(io_error_from_errno(errno, "fsync failed"));
  return {};
}

Result<void, IoError> write_local_files(const std::vector<std::pair<Path, Bytes>>& files) {
  std::vector<Path> tmps(files.size());
  size_t renamed = 0;
  auto fail = [&](IoError e) -> Result<void, IoError> {
    for (size_t i = renamed; i < tmps.size(); ++i)
      if (!tmps[i].empty()) ::unlink(tmps[i].c_str());
    return std::unexpected(std::move(e));
  };
  // All written first, then all fsynced, each on a few threads: the file
  // system folds fsyncs that wait together into one journal commit.
  auto written = for_each_index(files.size(), [&](size_t i) {
    return write_temporary(files[i].first, files[i].second, tmps[i]);
  });
  if (!written) return fail(std::move(written).error());
  auto flushed = for_each_index(tmps.size(), [&](size_t i) { return fsync_one(tmps[i]); });
  if (!flushed) return fail(std::move(flushed).error());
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
