// The two writer passes of the backup container.
#include "desktop/plugins/backup/container_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zuvo::desktop::backup {
namespace {

using E = BackupContainerErrorKind;

BackupContainerError errno_error(std::string_view what) { return container_io_error(io_error_from_errno(errno, what)); }

// Loops because pwrite may take fewer bytes than asked: data, size and offset advance together by
// n. With 100 bytes for offset 500, a write that takes 60 leaves 40 to go at 560. The offset is
// explicit and the descriptor's own position is never used, so the passes can fill in earlier
// fields after later data.
Result<void, BackupContainerError> pwrite_all(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("write backup"));
    }
    // Without this check, a write that takes nothing would leave size unchanged and repeat
    // forever.
    if (n == 0) return std::unexpected(container_io_error(io_error(IoErrorKind::WriteZero, "write took nothing")));
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// One read of up to `size` bytes (no retry: a failure ends the pass).
Result<size_t, BackupContainerError> read_some(int fd, uint8_t* out, size_t size) {
  // A count below `size` is normal. Callers loop until they get 0, which marks the end of the
  // file.
  ssize_t n = ::read(fd, out, size);
  if (n < 0) return std::unexpected(errno_error("read source"));
  return static_cast<size_t>(n);
}

// Closes the source on every way out of the loop body, including the early returns hidden in TRY
// and TRY_VOID.
struct SourceFd {
  int fd = -1;
  ~SourceFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Taking fd out with std::exchange leaves -1 behind, so just one of the two objects can close and
// unlink the file when destroyed.
StagedBackup::StagedBackup(StagedBackup&& o) noexcept
    : tmp_path(std::move(o.tmp_path)),
      entries(std::move(o.entries)),
      size_field_offsets(std::move(o.size_field_offsets)),
      blobs(std::move(o.blobs)),
      fd(std::exchange(o.fd, -1)),
      observer(std::move(o.observer)) {}

// When the exclusive open fails, fd is still -1, so a file that already stood at tmp_path is not
// removed.
StagedBackup::~StagedBackup() {
  // Still open: the second pass never ran, so the file is incomplete.
  if (fd >= 0) {
    ::close(fd);
    ::unlink(tmp_path.c_str());
  }
}

// The whole plan is checked before the file is created, so a bad name, a duplicate or an oversized
// index touches nothing on disk. Once the file is open, an early return destroys `staged`, which
// removes it.
Result<StagedBackup, BackupContainerError> write_backup_container(const std::filesystem::path& tmp_path,
                                                                  std::vector<PlannedBackupEntry> planned,
                                                                  const ContainerObserver& observer) {
  std::vector<BackupEntryKind> kinds;
  for (const auto& p : planned) {
    TRY_VOID(check_backup_entry_name(p.name));
    if (!classify_backup_entry(p.name)) return std::unexpected(container_error(E::UnknownEntryKind));
  }
  // Sorting puts equal names next to each other, so the duplicate check needs to compare
  // neighbours only. Index entries and data regions then follow this same name order.
  std::sort(planned.begin(), planned.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (size_t i = 1; i < planned.size(); ++i)
    if (planned[i].name == planned[i - 1].name) return std::unexpected(container_error(E::DuplicateEntry));
  if (planned.size() > kMaxEntries) return std::unexpected(container_error(E::TooManyEntries));
  uint64_t index_len = 0;
  for (const auto& p : planned) index_len += kIndexEntryFixedBytes + p.name.size();
  if (index_len > kMaxIndexBytes) return std::unexpected(container_error(E::IndexTooLarge));
  // Filled after the sort, so that kinds[i] belongs to planned[i].
  for (const auto& p : planned) kinds.push_back(*classify_backup_entry(p.name));

  StagedBackup staged;
  staged.tmp_path = tmp_path;
  staged.observer = observer;
  staged.fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (staged.fd < 0) return std::unexpected(errno_error("create backup"));
  const int fd = staged.fd;

  // Starts as zeros because the data length, the sizes and the digests are not known yet; they are
  // written over this block at the end of the pass.
  std::vector<uint8_t> head(kHeaderBytes + index_len, 0);
  std::copy(kBackupContainerMagic.begin(), kBackupContainerMagic.end(), head.begin());
  head[4] = kBackupVersion;
  put_be32(head.data() + 6, static_cast<uint32_t>(planned.size()));
  put_be32(head.data() + 18, static_cast<uint32_t>(index_len));
  size_t pos = kHeaderBytes;
  for (const auto& p : planned) {
    put_be16(head.data() + pos, static_cast<uint16_t>(p.name.size()));
    std::copy(p.name.begin(), p.name.end(), head.begin() + static_cast<ptrdiff_t>(pos + 2));
    // Remembers where this entry's size belongs. For a 10-byte name at pos 100, the size goes to
    // 112 and the digest, 8 bytes later, to 120.
    staged.size_field_offsets.push_back(pos + 2 + p.name.size());
    pos += kIndexEntryFixedBytes + p.name.size();
  }
  TRY_VOID(pwrite_all(fd, head.data(), head.size(), 0));

  std::vector<uint8_t> buffer(kChunkBytes);
  uint64_t offset = kHeaderBytes + index_len;
  const auto n = static_cast<uint32_t>(planned.size());
  for (uint32_t i = 0; i < n; ++i) {
    TRY_VOID(observer.check_cancelled());
    const auto& p = planned[i];
    const uint64_t cap = backup_entry_cap(kinds[i]);
    BackupIndexEntry record;
    record.name = p.name;
    if (!p.is_blob) {
      SourceFd src{::open(p.source.c_str(), O_RDONLY | O_CLOEXEC)};
      if (src.fd < 0) return std::unexpected(errno_error("open source"));
      EntryDigest digest(p.name);
      uint64_t size = 0;
      for (;;) {
        size_t got = TRY(read_some(src.fd, buffer.data(), buffer.size()));
        if (got == 0) break;
        size += got;
        // Tested on the running total before the chunk is written, so a source that grows while
        // being read cannot exceed the cap either.
        if (size > cap) return std::unexpected(container_error(E::EntryTooLarge));
        digest.update(buffer.data(), got);
        // `size` already includes this chunk, hence the subtraction. With offset 1000 and reads of
        // 300 and 200, the writes go to 1000 and 1300.
        TRY_VOID(pwrite_all(fd, buffer.data(), got, offset + size - got));
      }
      record.size = size;
      record.digest = digest.finish();
    } else {
      // A blob is only measured here, not read. This size fixes its region, and the second pass
      // fails if the content no longer matches it.
      struct stat st {};
      if (::stat(p.source.c_str(), &st) != 0) return std::unexpected(errno_error("stat blob"));
      record.size = static_cast<uint64_t>(st.st_size);
      if (record.size > cap) return std::unexpected(container_error(E::EntryTooLarge));
      // The record is appended further down, so entries.size() is the index it is about to get.
      staged.blobs.push_back(DeferredBlob{p.source, staged.entries.size(), offset});
    }
    offset += record.size;
    staged.entries.push_back(std::move(record));
    observer.report_progress(i + 1, n, "copy");
  }
  // Gives the file its full length even when the last entries are blobs that have no bytes written
  // yet.
  if (::ftruncate(fd, static_cast<off_t>(offset)) != 0) return std::unexpected(errno_error("extend backup"));
  uint8_t be[8];
  put_be64(be, offset - kHeaderBytes - index_len);
  TRY_VOID(pwrite_all(fd, be, 8, 10));
  // Blob sizes become final here too, while their digests are written again by the second pass
  // once the content has been read.
  for (size_t i = 0; i < staged.entries.size(); ++i) {
    uint8_t slot[40];
    put_be64(slot, staged.entries[i].size);
    std::copy(staged.entries[i].digest.begin(), staged.entries[i].digest.end(), slot + 8);
    TRY_VOID(pwrite_all(fd, slot, sizeof slot, staged.size_field_offsets[i]));
  }
  return staged;
}

// Takes ownership of the staged file. On success the closed temporary file stays on disk and the
// caller must move or remove it.
Result<std::vector<BackupIndexEntry>, BackupContainerError> write_backup_container_blobs(StagedBackup staged) {
  // Any early return drops `staged`, whose destructor removes the file.
  std::vector<uint8_t> buffer(kChunkBytes);
  const auto& observer = staged.observer;
  const auto m = static_cast<uint32_t>(staged.blobs.size());
  for (uint32_t k = 0; k < m; ++k) {
    TRY_VOID(observer.check_cancelled());
    const auto& blob = staged.blobs[k];
    auto& record = staged.entries[blob.entry];
    EntryDigest digest(record.name);
    SourceFd src{::open(blob.source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (src.fd < 0) return std::unexpected(errno_error("open blob"));
    uint64_t total = 0;
    for (;;) {
      // Checked for each chunk as well as each blob, so a cancel need not wait for a large blob to
      // finish.
      TRY_VOID(observer.check_cancelled());
      size_t got = TRY(read_some(src.fd, buffer.data(), buffer.size()));
      if (got == 0) break;
      // Must come before the write: with a region of 100, 60 bytes copied and 50 more read, the
      // write would run 10 bytes into the next entry.
      if (total + got > record.size) return std::unexpected(container_error(E::LengthMismatch));
      digest.update(buffer.data(), got);
      TRY_VOID(pwrite_all(staged.fd, buffer.data(), got, blob.data_offset + total));
      total += got;
    }
    // Catches a blob that became shorter since it was measured.
    if (total != record.size) return std::unexpected(container_error(E::LengthMismatch));
    record.digest = digest.finish();
    TRY_VOID(pwrite_all(staged.fd, record.digest.data(), 32, staged.size_field_offsets[blob.entry] + 8));
    observer.report_progress(k + 1, m, "blobs");
  }
  if (::fsync(staged.fd) != 0) return std::unexpected(errno_error("fsync backup"));
  // Clearing fd keeps the destructor from deleting the finished file.
  const int fd = std::exchange(staged.fd, -1);
  if (::close(fd) != 0) {
    ::unlink(staged.tmp_path.c_str());
    return std::unexpected(errno_error("close backup"));
  }
  // The move is spelled out because returning a member would otherwise copy the vector.
  return std::move(staged.entries);
}

}  // namespace zuvo::desktop::backup
