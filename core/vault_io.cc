// The local file-system implementation of the vault storage interface.
#include "core/vault_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/co_try.h"
#include "core/task.h"
#include "protocol/utf8.h"

namespace zuvo {
namespace {

// Closes the descriptor on every way out of a scope. The error results below are built from errno
// before this destructor runs, so close cannot overwrite the code they report. A copy would close
// the same descriptor twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void to_json(nlohmann::json& j, IoFailureKind kind) { j = std::string(io_failure_kind_name(kind)); }

// Reverses to_json. A value that is no string and a string that names no kind both throw the same
// type_error, and kind is written only after the check has passed.
void from_json(const nlohmann::json& j, IoFailureKind& kind) {
  auto k = j.is_string() ? parse_io_failure_kind(j.get<std::string>()) : std::nullopt;
  if (!k) throw nlohmann::json::type_error::create(302, "not an IoFailureKind", &j);
  kind = *k;
}

namespace fs_sync {

Result<Bytes, IoError> read_file(const Path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open failed"));
  FdCloser closer{fd};
  Bytes out;
  struct stat st {};
  // Opening a folder read-only succeeds on Linux, so it is turned away here, before any buffer is
  // set up. If fstat fails, st stays zeroed, and the read goes on without a size to reserve.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(io_error_from_errno(EISDIR, "read failed"));
  }
  // The size is only a hint for the reservation. The loop reads until read returns 0, so a file
  // that grew meanwhile, or one that reports size 0, still comes back whole.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno, "read failed"));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

namespace {

constexpr size_t kFollowChunk = 512 * 1024;
constexpr size_t kFollowOnThreadFrom = 4 * 1024 * 1024;

// Runs a follower on a thread of its own over the part of a buffer that the
// reader has published. The buffer must not move while the thread runs.
class ThreadedFollower {
 public:
  // Both base and follow are kept by pointer or reference, so they must outlive this object. The
  // follower must not throw either: an exception that leaves the thread's function ends the
  // process.
  ThreadedFollower(const uint8_t* base, const ReadFollower& follow)
      : base_(base), follow_(follow), thread_([this] { run(); }) {}
  ~ThreadedFollower() { stop(); }
  ThreadedFollower(const ThreadedFollower&) = delete;
  ThreadedFollower& operator=(const ThreadedFollower&) = delete;

  // ready is the total count of bytes filled from the start of the buffer, not the size of the
  // newest piece, and it must not go down. Bytes below it must stay unchanged from then on, since
  // the thread reads them without the lock.
  void publish(size_t ready) {
    {
      std::lock_guard l(mu_);
      ready_ = ready;
    }
    cv_.notify_one();
  }
  // Returns once everything published has been followed and the thread has ended.
  void stop() {
    // A second call finds the thread already joined and returns, which lets the destructor follow
    // an explicit stop.
    if (!thread_.joinable()) return;
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    size_t at = 0;
    std::unique_lock l(mu_);
    for (;;) {
      // Waking with done_ set does not end the loop while bytes are left: they are followed first,
      // and the next round finds end == at and returns. Pieces published during one follow_ call
      // are merged, so at = 512 KiB and ready_ = 2 MiB give a single view of 1.5 MiB.
      cv_.wait(l, [&] { return ready_ > at || done_; });
      const size_t end = ready_;
      if (end == at) return;
      // The follower runs without the lock, so the reader can publish its next chunk without
      // waiting for it.
      l.unlock();
      follow_(ByteView(base_ + at, end - at));
      at = end;
      l.lock();
    }
  }

  const uint8_t* const base_;
  const ReadFollower& follow_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ready_ = 0;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace

namespace {

// Looks name up relative to dir_fd; AT_FDCWD makes that the working directory, or nothing at all
// for an absolute path. Links are followed. A thing that exists but is no regular file gives an
// empty optional, while a failed lookup, a missing file included, is an error.
Result<std::optional<FileIdentity>, IoError> identify_at(int dir_fd, const char* name) {
  // The clock is read first: the identity is at least as late as its stamp.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct statx sx {};
  if (::statx(dir_fd, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) != 0)
    return std::unexpected(io_error_from_errno(errno, "statx failed"));
  if (!S_ISREG(sx.stx_mode)) return std::optional<FileIdentity>{};
  auto ns = [](const struct statx_timestamp& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  FileIdentity id;
  // Major and minor number share one 64-bit value without overlap: device 8:1 becomes 0x800000001.
  id.device = (uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id.inode = sx.stx_ino;
  id.size = sx.stx_size;
  id.mtime_ns = ns(sx.stx_mtime);
  id.ctime_ns = ns(sx.stx_ctime);
  id.seen_at_ns = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return std::optional<FileIdentity>{id};
}

}  // namespace

Result<std::optional<FileIdentity>, IoError> identify(const Path& path) { return identify_at(AT_FDCWD, path.c_str()); }

// The answer has one place per name, in the order of names. A name that cannot be looked up leaves
// its place empty, and only a failure to open the folder fails the whole call.
Result<std::vector<std::optional<FileIdentity>>, IoError> identify_all(const Path& dir,
                                                                      const std::vector<std::string>& names) {
  // Each name is looked up in the open folder rather than walked to from
  // the root: most of a statx by full path is that walk.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open failed"));
  FdCloser closer{fd};
  std::vector<std::optional<FileIdentity>> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    // A name with a separator would leave the folder: not one of its files.
    auto one = name.find('/') == std::string::npos && !name.empty() ? identify_at(fd, name.c_str())
                                                                   : Result<std::optional<FileIdentity>, IoError>{};
    out.push_back(one ? std::move(*one) : std::nullopt);
  }
  return out;
}

// The empty follower keeps the shared reader from starting a thread or calling anything.
Result<Bytes, IoError> read_prefix(const Path& path, size_t max_count) {
  return read_prefix_followed(path, max_count, {});
}

// Reads at most max_count bytes and shows them to follow in order, each byte once. Large reads are
// followed on a second thread while this one keeps reading; smaller ones in a single call at the
// end. When a read fails midway, the follower may already have seen bytes that the caller never
// gets.
Result<Bytes, IoError> read_prefix_followed(const Path& path, size_t max_count, const ReadFollower& follow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open failed"));
  FdCloser closer{fd};
  // Sized by the file (one byte more, to see the end), growing only if the
  // file grew: a small file never costs the whole limit.
  size_t size = max_count;
  struct stat st {};
  // With a 10-byte file and max_count 1000 the size is 11: the first read brings 10 bytes, the
  // second has room for one more, returns 0 and ends the loop without growing the buffer. A pipe
  // or device has no useful size and gets the whole limit.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    size = std::min<size_t>(max_count, static_cast<size_t>(st.st_size) + 1);
  // The buffer is reserved whole and filled a chunk at a time, so that its
  // pages are first touched chunk by chunk as the follower goes behind.
  Bytes out;
  out.reserve(size);
  size_t followed = 0;
  // Declared after the buffer, so that it has ended before the buffer goes.
  std::optional<ThreadedFollower> behind;
  // The thread gets a fixed pointer into the buffer. This holds because the resizes below stay
  // within the reserved capacity, and the branch that reserves more ends the thread first.
  if (follow && size >= kFollowOnThreadFrom) behind.emplace(out.data(), follow);
  while (out.size() < max_count) {
    if (out.size() == out.capacity()) {
      // The file grew and the buffer is about to move: the thread catches up
      // and ends, and the rest is followed once read.
      if (behind) {
        behind->stop();
        behind.reset();
        followed = out.size();
      }
      // Capacity doubles, with 4096 as the least and max_count as the most: a full buffer of 11
      // bytes grows to 1000 when that is the limit. The new capacity is above the current size, so
      // the next read has room; a read of zero bytes would look like the end of the file.
      out.reserve(std::min(max_count, std::max<size_t>(2 * out.capacity(), 4096)));
    }
    const size_t got = out.size();
    // A vector may reserve more than it was asked for, so max_count bounds the room as well as the
    // capacity.
    const size_t room = std::min(out.capacity(), max_count) - got;
    // With a follower running, a read is held to one chunk so that there is soon something to
    // publish. Without one, all the remaining room is offered at once.
    out.resize(got + (behind ? std::min(room, kFollowChunk) : room));
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      // The resize above already counted bytes that never arrived; they are taken off before the
      // retry.
      out.resize(got);
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno, "read failed"));
    }
    out.resize(got + static_cast<size_t>(n));
    if (n == 0) break;
    if (behind) behind->publish(out.size());
  }
  if (behind) {
    behind->stop();
    followed = out.size();
  }
  // Covers a read that had no thread and the part read after the buffer had to move. An empty
  // result does not call the follower.
  if (follow && followed < out.size()) follow(ByteView(out.data() + followed, out.size() - followed));
  return out;
}

// Works from the top down by calling itself for the parent first. A folder that is already there
// keeps its mode; the ones made here get 0700. An empty path, which is the parent of a relative
// name such as "notes", counts as present.
Result<void, IoError> create_dir_all(const Path& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(io_error_from_errno(EEXIST, "create_dir_all failed"));
  }
  const Path parent = path.parent_path();
  // The root folder is its own parent, so without the second test a failed stat on it would
  // recurse without end.
  if (!parent.empty() && parent != path) TRY_VOID(create_dir_all(parent));
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Another thread or process may have made the folder between the stat and the mkdir. That is a
    // success as long as it is a folder.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(io_error_from_errno(err, "mkdir failed"));
  }
  // The umask may take more than it leaves; the program's folders are 0700.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(io_error_from_errno(errno, "chmod failed"));
  return {};
}

// Makes the folders between vault_root and dir but never vault_root itself: if that is gone, for
// instance with an unmounted drive, the answer is NotFound, where create_dir_all would build an
// empty one in its place.
Result<void, IoError> create_vault_dir(const Path& vault_root, const Path& dir) {
  // With the root /v, /v/a/b gives "a/b" and is accepted, /x gives "../x" and is refused, and /v
  // itself gives ".", which the loop skips. An absolute path set against a relative one gives an
  // empty result.
  const Path below = dir.lexically_normal().lexically_relative(vault_root.lexically_normal());
  if (below.empty() || *below.begin() == "..")
    return std::unexpected(io_error(IoErrorKind::Other, "create_vault_dir: folder outside the vault"));
  struct stat st {};
  const int err = ::stat(vault_root.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err == ENOENT || err == ENOTDIR) return std::unexpected(io_error(IoErrorKind::NotFound, "vault folder is gone"));
  if (err != 0) return std::unexpected(io_error_from_errno(err, "create_vault_dir failed"));
  Path at = vault_root;
  for (const auto& part : below) {
    if (part == ".") continue;
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) {
      if (::chmod(at.c_str(), 0700) != 0) return std::unexpected(io_error_from_errno(errno, "chmod failed"));
      continue;
    }
    const int made = errno;
    if (made == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Each parent was there a step earlier, so ENOENT means the tree vanished during the walk, and
    // it is reported like a root missing from the start.
    return std::unexpected(made == ENOENT ? io_error(IoErrorKind::NotFound, "vault folder is gone")
                                          : io_error_from_errno(made, "mkdir failed"));
  }
  return {};
}

// Truncates at open and writes into the same file, so the old content is gone before the new
// arrives. The mode 0600 counts only when the file is created.
Result<void, IoError> write_in_place(const Path& path, ByteView bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open failed"));
  FdCloser closer{fd};
  return write_all(fd, bytes);
}

}  // namespace fs_sync

// ---- Default bodies ----

asio::awaitable<IoResult<void>> VaultIo::write_streamed(Path path, ContentFill fill, WriteOptions options) {
  // Gathers the pieces in memory, for storages that can only write whole contents. If fill fails,
  // write is never reached and the target stays as it was.
  auto job = [fill = std::move(fill)]() -> Result<Bytes, IoError> {
    Bytes whole;
    TRY_VOID(fill([&whole](ByteView piece) -> Result<void, IoError> {
      whole.insert(whole.end(), piece.begin(), piece.end());
      return {};
    }));
    return whole;
  };
  auto ran = co_await run_io_job(std::move(job));
  auto bytes = CO_TRY(std::move(ran));
  co_return co_await write(std::move(path), std::move(bytes), options);
}

// The follower gets the whole prefix in one call after the read has finished, and nothing if the
// read failed.
asio::awaitable<IoResult<Bytes>> VaultIo::read_prefix_followed(Path path, size_t max_count, ReadFollower follow) {
  auto bytes = co_await read_prefix(std::move(path), max_count);
  if (bytes && follow) follow(*bytes);
  co_return bytes;
}

asio::awaitable<IoResult<void>> VaultIo::append(Path path, Bytes bytes) {
  auto current = co_await read(path);
  Bytes data;
  if (current) {
    // A missing file counts as empty. Other errors must stop here, because the write below
    // replaces the file and would leave only the new bytes in it.
    data = std::move(*current);
  } else if (current.error() != IoFailureKind::NotFound) {
    co_return std::unexpected(current.error());
  }
  data.insert(data.end(), bytes.begin(), bytes.end());
  co_return co_await write(std::move(path), std::move(data), WriteOptions::replace());
}

// Cuts the tail or pads with zeros: 3 bytes set to 5 end in two zero bytes. Unlike append, a
// missing file is an error.
asio::awaitable<IoResult<void>> VaultIo::set_len(Path path, uint64_t length) {
  auto fetched = co_await read(path);
  auto current = CO_TRY(std::move(fetched));
  current.resize(static_cast<size_t>(length), 0);
  co_return co_await write(std::move(path), std::move(current), WriteOptions::replace());
}

asio::awaitable<IoResult<void>> VaultIo::create_vault_dir(Path vault_root, Path dir) {
  const Path below = dir.lexically_normal().lexically_relative(vault_root.lexically_normal());
  if (below.empty() || *below.begin() == "..") co_return std::unexpected(IoFailureKind::Other);
  auto there = co_await is_dir(vault_root);
  if (!there) co_return std::unexpected(there.error());
  // is_dir does not tell a missing root from one that is no folder, so both become NotFound, and
  // create_dir_all never gets to make the root.
  if (!*there) co_return std::unexpected(IoFailureKind::NotFound);
  co_return co_await create_dir_all(std::move(dir));
}

// Offers the one stored content, or an empty list when there is no file, so callers must expect
// zero entries without an error.
asio::awaitable<IoResult<std::vector<Bytes>>> VaultIo::candidates(Path path) {
  auto bytes = co_await read(std::move(path));
  std::vector<Bytes> out;
  if (bytes) {
    out.push_back(std::move(*bytes));
  } else if (bytes.error() != IoFailureKind::NotFound) {
    co_return std::unexpected(bytes.error());
  }
  co_return out;
}

asio::awaitable<IoResult<ModifiedTime>> VaultIo::modified_ms(Path) { co_return ModifiedTime{NoTimeKnown{}}; }

// Reports success without doing anything; a storage with folders to flush overrides it.
asio::awaitable<IoResult<void>> VaultIo::sync_dir(Path) { co_return IoResult<void>{}; }

asio::awaitable<IoResult<std::optional<FileIdentity>>> VaultIo::identify(Path) {
  co_return std::optional<FileIdentity>{};
}

asio::awaitable<IoResult<std::vector<std::optional<FileIdentity>>>> VaultIo::identify_all(Path dir,
                                                                                        std::vector<std::string> names) {
  std::vector<std::optional<FileIdentity>> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto one = co_await identify(dir / name);
    // A failed lookup becomes an empty place, so one bad name does not cost the others their
    // answers.
    out.push_back(one ? std::move(*one) : std::nullopt);
  }
  co_return out;
}

namespace {

// The tick of the clock Linux stamps files with.
int64_t coarse_tick_ns() {
  static const int64_t tick = [] {
    struct timespec res {};
    if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return int64_t(10'000'000);
    // The floor of 1 ms holds even if the clock reports a finer tick. A 250 Hz kernel gives 4 ms.
    return std::max<int64_t>(int64_t(res.tv_sec) * 1'000'000'000 + res.tv_nsec, 1'000'000);
  }();
  return tick;
}

}  // namespace

// Tells whether the file had been left alone long enough, when it was looked at, for a later
// change to show in its times. A change within the same time step could leave them equal, so an
// unsettled identity cannot prove the content unchanged.
bool FileIdentity::settled() const {
  // A file system keeps its times in some unit (whole seconds, 10 ms, ...):
  // the coarsest power of ten both times are multiples of bounds it, and
  // the kernel's own tick bounds the rest. Twice the larger is past it.
  int64_t unit = 1;
  while (unit < 1'000'000'000 && mtime_ns % (unit * 10) == 0 && ctime_ns % (unit * 10) == 0) unit *= 10;
  const int64_t margin = 2 * std::max(unit, coarse_tick_ns());
  // The change time is used because programs can set mtime at will. If the clock was set back, the
  // difference is negative and the file counts as not settled.
  return seen_at_ns - ctime_ns >= margin;
}

// ---- LocalVaultIo ----

asio::awaitable<IoResult<Bytes>> LocalVaultIo::read(Path path) {
  // The job owns its path, as the jobs below own their arguments, and so depends on nothing of the
  // caller's while it runs.
  auto job = [p = std::move(path)] { return fs_sync::read_file(p); };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<Bytes>> LocalVaultIo::read_prefix(Path path, size_t max_count) {
  auto job = [p = std::move(path), max_count] { return fs_sync::read_prefix(p, max_count); };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<Bytes>> LocalVaultIo::read_prefix_followed(Path path, size_t max_count, ReadFollower follow) {
  // The follower moves into the job, which keeps it alive for the thread that holds a reference to
  // it. It is called from the job or that thread, not from the awaiting coroutine, so state it
  // shares with the caller needs its own care.
  auto job = [p = std::move(path), max_count, f = std::move(follow)] { return fs_sync::read_prefix_followed(p, max_count, f); };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<void>> LocalVaultIo::write(Path path, Bytes bytes, WriteOptions options) {
  auto job = [p = std::move(path), b = std::move(bytes), options] {
    return write_file_atomic(p, b, options.overwrite);
  };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<void>> LocalVaultIo::write_streamed(Path path, ContentFill fill, WriteOptions options) {
  auto job = [p = std::move(path), fill = std::move(fill), options] {
    // Passes fill on to the writer instead of gathering the pieces first as the default body does.
    return write_file_atomic_streamed(p, fill, options.overwrite);
  };
  co_return co_await run_io_job(std::move(job));
}

// Writes only the new bytes, at the end of the file, where the default body rewrites all of it.
// After an error some of them may already be in the file.
asio::awaitable<IoResult<void>> LocalVaultIo::append(Path path, Bytes bytes) {
  auto job = [p = std::move(path), b = std::move(bytes)]() -> Result<void, IoError> {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open failed"));
    FdCloser closer{fd};
    TRY_VOID(write_all(fd, b));
    if (::fsync(fd) != 0) return std::unexpected(io_error_from_errno(errno, "fsync failed"));
    return {};
  };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<void>> LocalVaultIo::set_len(Path path, uint64_t length) {
  auto job = [p = std::move(path), length]() -> Result<void, IoError> {
    // Without O_CREAT a missing file is an error, as in the default body. Growing leaves a gap
    // that reads as zeros.
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open failed"));
    FdCloser closer{fd};
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
      return std::unexpected(io_error_from_errno(errno, "set_len failed"));
    }
    if (::fsync(fd) != 0) return std::unexpected(io_error_from_errno(errno, "fsync failed"));
    return {};
  };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<void>> LocalVaultIo::remove_file(Path path) {
  auto job = [p = std::move(path)]() -> Result<void, IoError> {
    // A link is removed itself, not the file it points to, and a missing path is an error.
    if (::unlink(p.c_str()) != 0) return std::unexpected(io_error_from_errno(errno, "remove failed"));
    return {};
  };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<void>> LocalVaultIo::remove_dir_all(Path path) {
  auto job = [p = std::move(path)]() -> Result<void, IoError> {
    struct stat st {};
    // remove_all would take a missing path for success and would also delete a plain file, so both
    // are refused first. lstat does not follow links, so a link to a folder is refused too.
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno, "remove_dir_all failed"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR, "remove_dir_all failed"));
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    if (ec) return std::unexpected(io_error_from_errno(ec.value(), "remove_dir_all failed"));
    return {};
  };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<void>> LocalVaultIo::create_dir_all(Path path) {
  auto job = [p = std::move(path)] { return fs_sync::create_dir_all(p); };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<void>> LocalVaultIo::create_vault_dir(Path vault_root, Path dir) {
  auto job = [root = std::move(vault_root), d = std::move(dir)] { return fs_sync::create_vault_dir(root, d); };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<std::vector<DirEntryInfo>>> LocalVaultIo::list_dir(Path path) {
  auto job = [p = std::move(path)]() -> Result<std::vector<DirEntryInfo>, IoError> {
    DIR* dir = ::opendir(p.c_str());
    if (!dir) return std::unexpected(io_error_from_errno(errno, "list_dir failed"));
    std::vector<DirEntryInfo> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before each call and saved before closedir can change it.
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (!ent) {
        int err = errno;
        ::closedir(dir);
        if (err != 0) return std::unexpected(io_error_from_errno(err, "list_dir failed"));
        return out;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = false;
      if (ent->d_type == DT_DIR) {
        is_dir = true;
      } else if (ent->d_type == DT_UNKNOWN) {
        // Some file systems do not give the type with the entry. The lookup does not follow links,
        // so a link to a folder counts as no folder here, just as it does when the type is given.
        struct stat st {};
        if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          ::closedir(dir);
          return std::unexpected(io_error_from_errno(err, "list_dir failed"));
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      // Bytes that are not valid UTF-8 are replaced, so such a name may no longer open the file it
      // came from.
      out.push_back({lossy_utf8_maximal_subparts(name), is_dir});
    }
  };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<bool>> LocalVaultIo::exists(Path path) {
  auto job = [p = std::move(path)]() -> Result<bool, IoError> {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return true;
    // A link whose target is gone counts as absent. Other failures, such as a folder that may not
    // be searched, stay errors, since they do not prove absence.
    if (errno == ENOENT) return false;
    return std::unexpected(io_error_from_errno(errno, "exists failed"));
  };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<bool>> LocalVaultIo::is_dir(Path path) {
  auto job = [p = std::move(path)]() -> Result<bool, IoError> {
    struct stat st {};
    // Any stat failure reads as false, so this job never returns an error.
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<ModifiedTime>> LocalVaultIo::modified_ms(Path path) {
  auto job = [p = std::move(path)]() -> Result<ModifiedTime, IoError> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return ModifiedTime{NoTimeKnown{}};
    // The result is unsigned, and a negative second would wrap to a huge value. Otherwise 5 s and
    // 123456789 ns give 5123.
    if (st.st_mtim.tv_sec < 0) return ModifiedTime{BeforeEpoch{}};
    return ModifiedTime{static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u +
                        static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u};
  };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<std::optional<FileIdentity>>> LocalVaultIo::identify(Path path) {
  auto job = [p = std::move(path)] { return fs_sync::identify(p); };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<std::vector<std::optional<FileIdentity>>>> LocalVaultIo::identify_all(
    Path dir, std::vector<std::string> names) {
  // One job serves the whole batch through a single open folder, where the default body awaits a
  // lookup for each name.
  auto job = [d = std::move(dir), n = std::move(names)] { return fs_sync::identify_all(d, n); };
  co_return co_await run_io_job(std::move(job));
}

asio::awaitable<IoResult<void>> LocalVaultIo::rename(Path from, Path to) {
  auto job = [f = std::move(from), t = std::move(to)] { return rename_replace(f, t, true); };
  co_return co_await run_io_job(std::move(job));
}

// On Linux a new or renamed entry is sure to survive a power loss only once its folder has been
// flushed, which syncing the file alone does not promise.
asio::awaitable<IoResult<void>> LocalVaultIo::sync_dir(Path dir) {
  auto job = [d = std::move(dir)] { return fsync_dir(d); };
  co_return co_await run_io_job(std::move(job));
}

LocalVaultIo& local_vault_io() {
  static auto* io = new LocalVaultIo();  // lives for the whole process: file jobs may run during exit
  return *io;
}

}  // namespace zuvo
