// The asynchronous storage interface through which every feature reads and
// writes vault files, and its local file-system implementation.
//
// Every operation except capability() completes with its value or an
// IoFailureKind. LocalVaultIo runs each operation as one job on the
// blocking-task runner; a join failure of that job is reported as Other.
//
// A file too large to hold twice is written with write_streamed
// (write_file_atomic_streamed in format/vault_io.h: the same crash-safe
// write, content made chunk by chunk); the attachment import seals into it
// as it reads. A large file is read with read_prefix_followed, which hands each
// chunk read to a follower on a thread of its own (the import works out the
// content id as the file comes in). Tests share one fault-injecting double
// of this interface, tests/core/support/faulty_io.h.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/task.h"
#include "format/vault_io.h"
#include "protocol/result.h"
#include "protocol/secure.h"

namespace zuvo {

// Serialised as the bare variant name ("io_error_kind" in command error
// records, "io_failure_kind" in log events).
void to_json(nlohmann::json& j, IoFailureKind kind);
void from_json(const nlohmann::json& j, IoFailureKind& kind);

template <typename T>
using IoResult = Result<T, IoFailureKind>;

struct WriteOptions {
  bool overwrite = false;
  bool durable = false;            // LocalVaultIo always flushes, whatever its value
  bool export_destination = false;

  static constexpr WriteOptions replace() { return {true, true, false}; }
  static constexpr WriteOptions create_new() { return {false, true, false}; }
};

struct DirEntryInfo {
  std::string name;
  bool is_dir = false;
  bool operator==(const DirEntryInfo&) const = default;
};

// Result of modified_ms: no time known, a time before the Unix epoch, or
// milliseconds since the epoch.
struct NoTimeKnown {
  bool operator==(const NoTimeKnown&) const = default;
};
struct BeforeEpoch {
  bool operator==(const BeforeEpoch&) const = default;
};
using ModifiedTime = std::variant<NoTimeKnown, BeforeEpoch, uint64_t>;

// What the file system knows a file's content by (VaultIo::identify): any
// write changes the ctime, which no program can set back, and a replacement
// is another inode or other times. `seen_at_ns` (wall clock) is when it was
// taken, not part of it.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t seen_at_ns = 0;
  bool same_state(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns;
  }
  // A write within the same timestamp tick as the last change keeps these
  // times: content read after an identity vouches for that identity only
  // when it was taken well past the tick of its ctime.
  bool settled() const;
};

using Path = std::filesystem::path;

// Sees the bytes of a read as they arrive (VaultIo::read_prefix_followed).
using ReadFollower = std::function<void(ByteView)>;

class VaultIo {
 public:
  virtual ~VaultIo() = default;

  virtual asio::awaitable<IoResult<Bytes>> read(Path path) = 0;
  virtual asio::awaitable<IoResult<Bytes>> read_prefix(Path path, size_t max_count) = 0;
  // As read_prefix, with the bytes also handed to `follow` in order: all of
  // them when it succeeds, perhaps a part when it fails. Default: read, then
  // follow the whole.
  virtual asio::awaitable<IoResult<Bytes>> read_prefix_followed(Path path, size_t max_count, ReadFollower follow);
  virtual asio::awaitable<IoResult<void>> write(Path path, Bytes bytes, WriteOptions options) = 0;
  // As write, with the content made in pieces by `fill` on the blocking
  // pool, so that it is never held whole. Default: collect, then write.
  virtual asio::awaitable<IoResult<void>> write_streamed(Path path, ContentFill fill, WriteOptions options);
  // Default: read (NotFound starts empty), add the bytes, write replacing.
  virtual asio::awaitable<IoResult<void>> append(Path path, Bytes bytes);
  // Default: read (every failure returned), cut or zero-extend, write.
  virtual asio::awaitable<IoResult<void>> set_len(Path path, uint64_t length);
  virtual bool capability() const { return true; }
  // The stored copies of a store file in order of preference. Default: one
  // read; NotFound gives an empty list.
  virtual asio::awaitable<IoResult<std::vector<Bytes>>> candidates(Path path);
  virtual asio::awaitable<IoResult<void>> remove_file(Path path) = 0;
  virtual asio::awaitable<IoResult<void>> remove_dir_all(Path path) = 0;
  virtual asio::awaitable<IoResult<void>> create_dir_all(Path path) = 0;
  // `dir` and its missing parents below `vault_root`, never the vault folder
  // itself: a vault deleted meanwhile is not brought back (NotFound). Every
  // writer into a vault's folder creates its folders with this. Default:
  // look, then create.
  virtual asio::awaitable<IoResult<void>> create_vault_dir(Path vault_root, Path dir);
  virtual asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path path) = 0;
  virtual asio::awaitable<IoResult<bool>> exists(Path path) = 0;
  virtual asio::awaitable<IoResult<bool>> is_dir(Path path) = 0;
  virtual asio::awaitable<IoResult<ModifiedTime>> modified_ms(Path path);
  // The identity of a regular file, taken before its content is read by a
  // caller that keeps what it read. Default: none known (nothing is kept).
  virtual asio::awaitable<IoResult<std::optional<FileIdentity>>> identify(Path path);
  // The identities of the files `names` in folder `dir`, in their order:
  // none for one that is not a regular file or could not be looked at.
  // Default: identify each by its path.
  virtual asio::awaitable<IoResult<std::vector<std::optional<FileIdentity>>>> identify_all(
      Path dir, std::vector<std::string> names);
  virtual asio::awaitable<IoResult<void>> rename(Path from, Path to) = 0;
  // Makes the names created, replaced or removed in folder `dir` durable.
  // Default: nothing to flush (a storage without folders of its own).
  virtual asio::awaitable<IoResult<void>> sync_dir(Path dir);
};

// The local file system. Holds nothing; one value serves every caller.
// Folders it creates are 0700, files it writes 0600.
class LocalVaultIo final : public VaultIo {
 public:
  asio::awaitable<IoResult<Bytes>> read(Path path) override;
  asio::awaitable<IoResult<Bytes>> read_prefix(Path path, size_t max_count) override;
  // A large file is followed on a thread of its own as it is read.
  asio::awaitable<IoResult<Bytes>> read_prefix_followed(Path path, size_t max_count, ReadFollower follow) override;
  asio::awaitable<IoResult<void>> write(Path path, Bytes bytes, WriteOptions options) override;
  asio::awaitable<IoResult<void>> write_streamed(Path path, ContentFill fill, WriteOptions options) override;
  asio::awaitable<IoResult<void>> append(Path path, Bytes bytes) override;
  asio::awaitable<IoResult<void>> set_len(Path path, uint64_t length) override;
  asio::awaitable<IoResult<void>> remove_file(Path path) override;
  asio::awaitable<IoResult<void>> remove_dir_all(Path path) override;
  asio::awaitable<IoResult<void>> create_dir_all(Path path) override;
  asio::awaitable<IoResult<void>> create_vault_dir(Path vault_root, Path dir) override;
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path path) override;
  asio::awaitable<IoResult<bool>> exists(Path path) override;
  asio::awaitable<IoResult<bool>> is_dir(Path path) override;
  asio::awaitable<IoResult<ModifiedTime>> modified_ms(Path path) override;
  asio::awaitable<IoResult<std::optional<FileIdentity>>> identify(Path path) override;
  // One job for them all, each looked up by its name in the open folder.
  asio::awaitable<IoResult<std::vector<std::optional<FileIdentity>>>> identify_all(
      Path dir, std::vector<std::string> names) override;
  asio::awaitable<IoResult<void>> rename(Path from, Path to) override;
  asio::awaitable<IoResult<void>> sync_dir(Path dir) override;
};

// The process-wide local storage.
LocalVaultIo& local_vault_io();

// Runs a file job (returning Result<T, IoError>) on the blocking-task
// runner and classifies its outcome: the job's error by its kind, a join
// failure (the job threw, or the runner shut down) as Other.
template <typename F>
auto run_io_job(F job) -> asio::awaitable<IoResult<typename std::invoke_result_t<F&>::value_type>> {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto joined = co_await run_blocking(std::move(job));
  if (!joined) co_return std::unexpected(IoFailureKind::Other);
  if (!*joined) co_return std::unexpected(classify_io_error(joined->error()));
  if constexpr (std::is_void_v<T>) {
    co_return IoResult<void>{};
  } else {
    co_return std::move(**joined);
  }
}

// Synchronous file helpers used by LocalVaultIo's jobs and by the code that
// runs directly on the file system (registry, sweep, paths).
namespace fs_sync {
Result<Bytes, IoError> read_file(const Path& path);
Result<Bytes, IoError> read_prefix(const Path& path, size_t max_count);
// As read_prefix, with every byte read handed to `follow` in order. From a
// few MiB on, `follow` runs on a thread of its own a chunk behind the reads,
// so that its work overlaps them; it must not throw. It has seen every byte
// when this succeeds, perhaps a part when it fails.
Result<Bytes, IoError> read_prefix_followed(const Path& path, size_t max_count, const ReadFollower& follow);
// Creates the folder and missing parents with mode 0700.
Result<void, IoError> create_dir_all(const Path& path);
// VaultIo::create_vault_dir on the file system: each folder below the vault
// folder is made by itself, so one swept away meanwhile fails (NotFound)
// rather than being made again.
Result<void, IoError> create_vault_dir(const Path& vault_root, const Path& dir);
// Writes in place: create or truncate, write, no flush (the registry).
Result<void, IoError> write_in_place(const Path& path, ByteView bytes);
// statx of a regular file (none for anything else), stamped with the time.
Result<std::optional<FileIdentity>, IoError> identify(const Path& path);
// As identify, for each of `names` in folder `dir` (none where it fails).
Result<std::vector<std::optional<FileIdentity>>, IoError> identify_all(const Path& dir,
                                                                      const std::vector<std::string>& names);
}  // namespace fs_sync

}  // namespace zuvo
