// The reading half of the backup container: kinds, name rule, header and
// index, verify, scan, lookup and extraction.
#include "format/backup_container.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/hex.h"
#include "protocol/utf8.h"

namespace zuvo::backup {
namespace {

// Parses a container's header and index into an entry list, then uses that list to hash, look up
// or extract the data behind it. read_backup_header comes first: verify and scan reach it through
// walk, which keeps reading sequentially from where the header reader left the file. Lookup and
// extraction take the list from their caller and seek instead, using offsets recomputed from names
// and sizes, so they need the complete list in index order. An entry is accepted only after its
// name passes the path rule and maps to a kind, and that kind selects the size cap.
constexpr uint64_t kCap64k = 0x10042, kCapMeta = 0x101BD, kCap4m = 0x400042, kCap17m = 0x1100000,
                   kCap65m = 0x4100000, kCap1m = 0x100042, kCap256k = 0x40042;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts only the 36-character form with dashes at 8, 13, 18 and 23. Uppercase digits are
// refused, so an id has a single spelling in entry names.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!is_lower_hex(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_hex_run(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), is_lower_hex);
}

// Shortens the view in place on success and leaves it untouched on failure. The length test comes
// first so that prefix and suffix cannot overlap and the substr positions stay in range.
bool strip(std::string_view& s, std::string_view prefix, std::string_view suffix) {
  if (s.size() < prefix.size() + suffix.size() || s.substr(0, prefix.size()) != prefix ||
      s.substr(s.size() - suffix.size()) != suffix)
    return false;
  s = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
  return true;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before shifting; a plain uint8_t would promote to signed int, where a top
// byte of 0x80 or more shifted by 24 does not fit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

IoError eof_error() { return io_error(IoErrorKind::Other, "unexpected end of file"); }

// write may take fewer bytes than offered, so the loop advances by what was accepted until nothing
// is left. Interrupted calls are repeated.
Result<void, IoError> write_all_retry(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno, "write"));
    }
    // Without this exit, a write that accepts nothing would leave size unchanged and the loop
    // would spin.
    if (n == 0) return std::unexpected(io_error(IoErrorKind::WriteZero, "write took nothing"));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Creates missing parents first by recursion, which ends at an existing directory, at a relative
// path with no parent, or at the root, whose parent is itself. Directories already present keep
// their mode.
Result<void, IoError> make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY_VOID(make_private_dirs(dir.parent_path()));
  // EEXIST is accepted because the directory may have appeared since the is_directory test.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error_from_errno(errno, "mkdir"));
  return {};
}

}  // namespace

std::optional<BackupEntryKind> classify_backup_entry(std::string_view name) {
  using K = BackupEntryKind;
  static constexpr std::pair<std::string_view, K> kStores[] = {
      {"vault.meta", K::VaultMeta},
      {"vault.prefs", K::VaultPrefs},
      {"vault.dictionary", K::VaultDictionary},
      {"vault.themes", K::VaultThemes},
      {"vault.attachments", K::VaultAttachments},
      {"vault.chats", K::VaultChats},
      {"vault.agent-memory", K::VaultAgentMemory},
      {"vault.personality", K::VaultPersonality},
      {"vault.member-names", K::VaultMemberNames},
      {"vault.device-bindings", K::VaultDeviceBindings},
  };
  for (const auto& [n, k] : kStores)
    if (name == n) return k;
  // rest is reset before each attempt because a strip can succeed and the check after it fail:
  // "notes/x.zuv" leaves "x", which is no uuid, and the next prefix must be tried on the full
  // name.
  std::string_view rest = name;
  if (strip(rest, "notes/", ".zuv") && is_uuid_text(rest)) return K::Note;
  rest = name;
  // A snapshot stem is two uuids joined by "__": 36 + 2 + 36 = 74 characters. The length is tested
  // first, so the fixed substr positions exist.
  if (strip(rest, "snapshots/", ".zuv") && rest.size() == 74 && rest.substr(36, 2) == "__" &&
      is_uuid_text(rest.substr(0, 36)) && is_uuid_text(rest.substr(38)))
    return K::Snapshot;
  rest = name;
  if (strip(rest, "attachments/", "") && is_hex_run(rest, 64)) return K::AttachmentBlob;
  rest = name;
  if (strip(rest, "chats/", "") && is_hex_run(rest, 32)) return K::Chat;
  rest = name;
  if (strip(rest, "memories/", "") && is_hex_run(rest, 32)) return K::Memory;
  return std::nullopt;
}

uint64_t backup_entry_cap(BackupEntryKind kind) {
  using K = BackupEntryKind;
  switch (kind) {
    case K::VaultMeta: return kCapMeta;
    case K::VaultPrefs: return kCap64k;
    case K::VaultDictionary:
    case K::VaultThemes:
    case K::VaultChats:
    case K::VaultMemberNames:
    case K::VaultDeviceBindings: return kCap4m;
    case K::Note:
    case K::Snapshot:
    case K::VaultAttachments:
    case K::Chat: return kCap17m;
    case K::AttachmentBlob: return kCap65m;
    case K::VaultAgentMemory: return kCap1m;
    case K::Memory:
    case K::VaultPersonality: return kCap256k;
  }
  // Reached only for a value outside the enum; a cap of 0 then admits nothing but an empty entry.
  return 0;
}

// Walks the name one slash-separated component at a time. "notes/" fails because the part after
// the last slash is empty, "a//b" because its middle part is, and "a/../b" because of the dots, so
// a name joined to a folder cannot climb out of it by its text.
bool backup_entry_name_ok(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

const char* backup_container_error_name(BackupContainerErrorKind kind) {
  // Indexed by the enum's numeric value, so the order here must follow BackupContainerErrorKind
  // exactly; a new kind needs its name at the same place.
  static constexpr const char* kNames[] = {"Io",
                                           "TooShort",
                                           "BadMagic",
                                           "UnsupportedVersion",
                                           "NonZeroReserved",
                                           "TooManyEntries",
                                           "IndexTooLarge",
                                           "InvalidEntryName",
                                           "UnknownEntryKind",
                                           "DuplicateEntry",
                                           "EntriesOutOfOrder",
                                           "EntryTooLarge",
                                           "LengthMismatch",
                                           "DigestMismatch",
                                           "Cancelled"};
  return kNames[static_cast<size_t>(kind)];
}

BackupContainerError container_error(BackupContainerErrorKind kind) { return BackupContainerError{kind, {}}; }
BackupContainerError container_io_error(IoError io) {
  return BackupContainerError{BackupContainerErrorKind::Io, std::move(io)};
}

Result<void, BackupContainerError> check_backup_entry_name(std::string_view name) {
  if (!backup_entry_name_ok(name)) return std::unexpected(container_error(BackupContainerErrorKind::InvalidEntryName));
  return {};
}

Result<void, BackupContainerError> ContainerObserver::check_cancelled() const {
  // A null flag means the work cannot be cancelled. Relaxed order is enough since only the flag's
  // own value is used and no other data is published through it.
  if (cancel && cancel->load(std::memory_order_relaxed))
    return std::unexpected(container_error(BackupContainerErrorKind::Cancelled));
  return {};
}

void ContainerObserver::report_progress(uint32_t done, uint32_t total, const char* phase) const {
  if (progress) progress(BackupProgress{done, total, phase});
}

// The length goes in ahead of the name so the boundary between name and data is part of the hash:
// name "ab" with data "c" and name "a" with data "bc" give different input. The cast to 16 bits
// loses nothing for names within kMaxNameBytes.
EntryDigest::EntryDigest(std::string_view name) : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestInit_ex2(ctx, sha256_md(), nullptr);
  uint8_t len[2];
  put_be16(len, static_cast<uint16_t>(name.size()));
  EVP_DigestUpdate(ctx, len, 2);
  EVP_DigestUpdate(ctx, name.data(), name.size());
}
EntryDigest::~EntryDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void EntryDigest::update(const uint8_t* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}
// Ends the hash; call it once, with no update afterwards, as the context is not initialised again.
Digest EntryDigest::finish() {
  Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
  return d;
}

Result<BackupFile, IoError> BackupFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open backup"));
  return BackupFile(fd);
}
BackupFile& BackupFile::operator=(BackupFile&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed before the other one is taken over, and the source is left
    // at -1 so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
BackupFile::~BackupFile() {
  if (fd_ >= 0) ::close(fd_);
}
Result<void, IoError> BackupFile::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(io_error_from_errno(errno, "seek"));
  return {};
}
// read may return less than asked, so the loop continues until size reaches zero. On failure, out
// may be partly filled and the file position has moved.
Result<void, IoError> BackupFile::read_exact(uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd_, out, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno, "read"));
    }
    if (n == 0) return std::unexpected(eof_error());
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

void put_be16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}
// Most significant byte first: 0x01020304 is stored as 01 02 03 04, with shifts of 24, 16, 8 and
// 0.
void put_be32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put_be64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Checks run from cheap to costly: the fixed header, then its limits, then the total length, and
// only then the index is allocated and parsed. With one entry "vault.meta" of 5 bytes, the index
// is 42 + 10 = 52 bytes, the data starts at 74 and the file must be 79 bytes long.
Result<std::vector<BackupIndexEntry>, BackupContainerError> read_backup_header(BackupFile& file) {
  using E = BackupContainerErrorKind;
  auto fail = [](E k) { return std::unexpected(container_error(k)); };
  // Seeking to the end yields the length but moves the position, so the file is rewound before the
  // header is read.
  off_t end = ::lseek(file.fd(), 0, SEEK_END);
  if (end < 0) return std::unexpected(container_io_error(io_error_from_errno(errno, "seek")));
  if (auto s = file.seek(0); !s) return std::unexpected(container_io_error(s.error()));
  const uint64_t file_len = static_cast<uint64_t>(end);
  if (file_len < kHeaderBytes) return fail(E::TooShort);
  uint8_t h[kHeaderBytes];
  if (auto r = file.read_exact(h, kHeaderBytes); !r) return std::unexpected(container_io_error(r.error()));
  if (!is_backup_container(ByteView(h, kHeaderBytes))) return fail(E::BadMagic);
  if (h[4] != kBackupVersion) return fail(E::UnsupportedVersion);
  if (h[5] != 0) return fail(E::NonZeroReserved);
  const uint32_t count = be32(h + 6);
  const uint64_t data_len = be64(h + 10);
  const uint32_t index_len = be32(h + 18);
  // Both limits must hold before the index buffer and the entry vector are sized from these
  // numbers.
  if (count > kMaxEntries) return fail(E::TooManyEntries);
  if (index_len > kMaxIndexBytes) return fail(E::IndexTooLarge);
  const uint64_t head = kHeaderBytes + uint64_t{index_len};
  // The first comparison keeps head + data_len from wrapping, which could otherwise match a small
  // file length. Equality also refuses trailing bytes after the data.
  if (data_len > UINT64_MAX - head || head + data_len != file_len) return fail(E::LengthMismatch);

  std::vector<uint8_t> index(index_len);
  if (auto r = file.read_exact(index.data(), index.size()); !r) return std::unexpected(container_io_error(r.error()));
  std::vector<BackupIndexEntry> entries;
  entries.reserve(count);
  size_t pos = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // pos never passes index.size(), because each step advances only over bytes already shown to
    // be present, so this subtraction cannot wrap.
    if (index.size() - pos < 2) return fail(E::LengthMismatch);
    const size_t name_len = be16(index.data() + pos);
    if (name_len == 0 || name_len > kMaxNameBytes) return fail(E::InvalidEntryName);
    // The 42 fixed bytes are 2 for the name length, 8 for the size and 32 for the digest. This
    // must precede the reads of name, size and digest below.
    if (index.size() - pos < kIndexEntryFixedBytes + name_len) return fail(E::LengthMismatch);
    std::string name(reinterpret_cast<const char*>(index.data() + pos + 2), name_len);
    if (!is_valid_utf8(name) || !backup_entry_name_ok(name)) return fail(E::InvalidEntryName);
    auto kind = classify_backup_entry(name);
    if (!kind) return fail(E::UnknownEntryKind);
    // Comparing with the previous name alone is enough: when every name is greater than the one
    // before it, no duplicate can sit further back. std::string compares as unsigned bytes, which
    // matches the container's byte order.
    if (!entries.empty()) {
      if (name == entries.back().name) return fail(E::DuplicateEntry);
      if (name < entries.back().name) return fail(E::EntriesOutOfOrder);
    }
    BackupIndexEntry e;
    e.size = be64(index.data() + pos + 2 + name_len);
    // The digest follows the 2-byte length, the name and the 8-byte size, hence pos + 10 +
    // name_len.
    std::memcpy(e.digest.data(), index.data() + pos + 10 + name_len, 32);
    if (e.size > backup_entry_cap(*kind)) return fail(E::EntryTooLarge);
    // Tested before adding so that total cannot wrap and then agree with data_len by accident.
    if (e.size > UINT64_MAX - total) return fail(E::LengthMismatch);
    total += e.size;
    e.name = std::move(name);
    entries.push_back(std::move(e));
    pos += kIndexEntryFixedBytes + name_len;
  }
  // The entries must use up the index exactly and their sizes must add up to the header's data
  // length. An empty container passes with both at zero.
  if (pos != index.size() || total != data_len) return fail(E::LengthMismatch);
  return entries;
}

// Reads exactly entry.size bytes, so on success the file stands at the next entry's data; walk
// relies on this. The buffer is the caller's, letting one allocation serve many entries. An empty
// entry reads nothing and its digest covers the name alone.
Result<Digest, BackupContainerError> digest_backup_entry(BackupFile& file, const BackupIndexEntry& entry,
                                                         std::vector<uint8_t>& buffer,
                                                         const ContainerObserver& observer) {
  if (buffer.size() < kChunkBytes) buffer.resize(kChunkBytes);
  EntryDigest digest(entry.name);
  uint64_t remaining = entry.size;
  while (remaining > 0) {
    // Checked once per chunk, so a large entry can be stopped after at most 64 KiB more.
    TRY_VOID(observer.check_cancelled());
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkBytes));
    if (auto r = file.read_exact(buffer.data(), n); !r) return std::unexpected(container_io_error(r.error()));
    digest.update(buffer.data(), n);
    remaining -= n;
  }
  return digest.finish();
}

namespace {

// Needs no seeks, since the header reader stops at the first data byte and each digest consumes
// its entry in full. The tolerant mode forgives digest mismatches only; header errors, read errors
// and cancellation still end the walk.
Result<ScannedBackup, BackupContainerError> walk(BackupFile& file, const ContainerObserver& observer, bool tolerant) {
  ScannedBackup out;
  out.entries = TRY(read_backup_header(file));
  std::vector<uint8_t> buffer(kChunkBytes);
  const auto n = static_cast<uint32_t>(out.entries.size());
  for (uint32_t i = 0; i < n; ++i) {
    TRY_VOID(observer.check_cancelled());
    const auto& e = out.entries[i];
    Digest d = TRY(digest_backup_entry(file, e, buffer, observer));
    if (d != e.digest) {
      if (!tolerant) return std::unexpected(container_error(BackupContainerErrorKind::DigestMismatch));
      out.damaged.push_back(e.name);
    }
    observer.report_progress(i + 1, n, "verify");
  }
  return out;
}

}  // namespace

Result<std::vector<BackupIndexEntry>, BackupContainerError> verify_backup_container(BackupFile& file,
                                                                                  const ContainerObserver& observer) {
  auto scanned = TRY(walk(file, observer, false));
  // The damaged list can be dropped here: in strict mode a mismatch has already returned as an
  // error, so it is empty.
  return std::move(scanned.entries);
}

Result<ScannedBackup, BackupContainerError> scan_backup_container(BackupFile& file,
                                                                 const ContainerObserver& observer) {
  return walk(file, observer, true);
}

// The start of the data is rebuilt from the entries, so leaving one out shifts all offsets. For
// "vault.meta" with 5 bytes followed by "vault.prefs", the data begins at 22 + 52 + 53 = 127 and
// the second entry at 132.
std::vector<uint64_t> backup_entry_offsets(const std::vector<BackupIndexEntry>& entries) {
  uint64_t pos = kHeaderBytes;
  for (const auto& e : entries) pos += kIndexEntryFixedBytes + e.name.size();
  std::vector<uint64_t> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    out.push_back(pos);
    pos += e.size;
  }
  return out;
}

// The outer Result carries I/O failure and the inner optional absence, so an empty entry comes
// back as a present, empty vector. A hit moves the file position, so a sequential read must seek
// again afterwards.
Result<std::optional<std::vector<uint8_t>>, BackupContainerError> find_backup_entry(
    BackupFile& file, const std::vector<BackupIndexEntry>& entries, std::string_view name) {
  auto offsets = backup_entry_offsets(entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name != name) continue;
    if (auto s = file.seek(offsets[i]); !s) return std::unexpected(container_io_error(s.error()));
    std::vector<uint8_t> data(static_cast<size_t>(entries[i].size));
    if (auto r = file.read_exact(data.data(), data.size()); !r) return std::unexpected(container_io_error(r.error()));
    return std::optional<std::vector<uint8_t>>(std::move(data));
  }
  return std::optional<std::vector<uint8_t>>();
}

Result<std::vector<std::string>, BackupContainerError> extract_backup_entries(
    const std::filesystem::path& source, const std::vector<BackupIndexEntry>& entries,
    const std::filesystem::path& destination, const ContainerObserver& observer, const ExtractOptions& options) {
  // Opens its own handle, so the position of any handle the caller holds on the same path is
  // unaffected.
  auto opened = BackupFile::open(source);
  if (!opened) return std::unexpected(container_io_error(opened.error()));
  BackupFile file = std::move(*opened);
  const auto offsets = backup_entry_offsets(entries);
  std::vector<uint8_t> buffer(kChunkBytes, 0);
  std::vector<std::string> damaged;
  const auto total = static_cast<uint32_t>(entries.size());
  for (uint32_t i = 0; i < total; ++i) {
    TRY_VOID(observer.check_cancelled());
    const auto& e = entries[i];
    if (std::find(options.skip.begin(), options.skip.end(), e.name) != options.skip.end()) {
      observer.report_progress(i + 1, total, "restore");
      continue;
    }
    // The reader's name rule already holds; checked again since this is
    // where a name becomes a path.
    TRY_VOID(check_backup_entry_name(e.name));
    const std::filesystem::path target = destination / e.name;
    if (auto m = make_private_dirs(target.parent_path()); !m) return std::unexpected(container_io_error(m.error()));
    // Skipped entries are not read, so the position must be set for each file written.
    if (auto s = file.seek(offsets[i]); !s) return std::unexpected(container_io_error(s.error()));
    // O_EXCL makes an existing target an error instead of overwriting it, and O_NOFOLLOW refuses a
    // symbolic link as the last path component.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(container_io_error(io_error_from_errno(errno, "create restored file")));
    EntryDigest digest(e.name);
    uint64_t remaining = e.size;
    // Starts as success. Errors inside the loop are stored here instead of returned, so that the
    // descriptor is closed on every path before the function leaves.
    Result<void, BackupContainerError> copied;
    while (remaining > 0 && copied) {
      if (auto c = observer.check_cancelled(); !c) {
        copied = std::unexpected(c.error());
        break;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkBytes));
      if (auto r = file.read_exact(buffer.data(), n); !r) {
        copied = std::unexpected(container_io_error(r.error()));
      } else if (auto w = write_all_retry(fd, buffer.data(), n); !w) {
        copied = std::unexpected(container_io_error(w.error()));
      } else {
        digest.update(buffer.data(), n);
        remaining -= n;
      }
    }
    // Flushed before closing, so a failure to reach storage is reported for this entry; after a
    // failed copy there is nothing worth syncing.
    if (copied && ::fsync(fd) != 0) copied = std::unexpected(container_io_error(io_error_from_errno(errno, "fsync")));
    ::close(fd);
    if (!copied) return std::unexpected(copied.error());
    // The hash covers the bytes read from the container and handed to write; the new file is not
    // read back. The comparison comes after the copy, so a damaged entry already exists on disk at
    // this point.
    if (digest.finish() != e.digest) {
      if (!options.skip_damaged) return std::unexpected(container_error(BackupContainerErrorKind::DigestMismatch));
      ::unlink(target.c_str());
      damaged.push_back(e.name);
    }
    observer.report_progress(i + 1, total, "restore");
  }
  return damaged;
}

}  // namespace zuvo::backup
