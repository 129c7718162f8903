/*
 * Publishes exported bytes as files and gives such files a modification time read from
 * frontmatter. write_export_file fills an exclusively created temporary, syncs it and moves it
 * onto the target with rename_replace or rename_no_replace. The time takes a separate path:
 * parse_updated_timestamp finds the line and strips quotes or a comment, parse_rfc3339 checks the
 * value, and stamp_file_mtime applies the result to a file that must already exist. The state
 * shared between calls is the counter behind the temporary names.
 */
#include "format/export_file.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "format/export_naming.h"

namespace zuvo {
namespace fs = std::filesystem;

namespace {

constexpr int kTmpAttempts = 16;
// Shared by all threads, so exports running at once get different numbers; the process id in the
// name keeps processes apart. Relaxed order is enough, as no other data depends on it.
std::atomic<uint64_t> g_tmp_counter{0};

bool flag_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m in 1..12, since it indexes the table with m - 1; parse_rfc3339 tests the month first.
unsigned month_days(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits at [pos, pos+n) as a number; none when any is not a digit.
std::optional<unsigned> digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

// Reads fixed columns, then an optional fraction, then the zone, which must end the text. For
// 2024-01-01T00:00:00.5+02:00 the day number is 19723, which makes 1704067200 seconds; the offset
// of 7200 is subtracted, leaving 1704060000 seconds and 500000000 nanoseconds.
std::optional<ExportTimestamp> parse_rfc3339(std::string_view t) {
  // 19 bytes of date and time plus at least one for the zone, so the fixed indexes up to t[19]
  // stay in range.
  if (t.size() < 20) return std::nullopt;
  auto year = digits(t, 0, 4);
  auto month = digits(t, 5, 2);
  auto day = digits(t, 8, 2);
  auto hour = digits(t, 11, 2);
  auto minute = digits(t, 14, 2);
  auto second = digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_days(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (t[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first fraction digit is worth 100000000 ns, each later one a tenth of the one before.
    // Digits past the ninth are read but dropped, so the fraction is cut, not rounded.
    uint32_t scale = 100'000'000;
    while (pos < t.size() && is_digit(t[pos])) {
      if (pos - start < 9) {
        nanos += static_cast<uint32_t>(t[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= t.size()) return std::nullopt;
  int64_t offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    if (pos + 1 != t.size()) return std::nullopt;
  } else if (t[pos] == '+' || t[pos] == '-') {
    if (t.size() != pos + 6 || t[pos + 3] != ':') return std::nullopt;
    auto oh = digits(t, pos + 1, 2);
    auto om = digits(t, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (static_cast<int64_t>(*oh) * 3600 + *om * 60) * (t[pos] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  const int64_t secs = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3600 + *minute * 60 + *second - offset;
  // The offset can push an early date below zero: 1970-01-01T00:00:00+01:00 gives -3600 and is
  // refused.
  if (secs < 0) return std::nullopt;
  return ExportTimestamp{secs, nanos};
}

}  // namespace

Result<void, IoError> write_export_file(const fs::path& target, ByteView bytes, bool overwrite) {
  struct stat st {};
  // stat follows links, so a dangling link passes here; the final rename_no_replace refuses it,
  // because there the link itself counts as an existing name.
  if (!overwrite && ::stat(target.c_str(), &st) == 0) return std::unexpected(io_error(IoErrorKind::AlreadyExists, ""));
  const std::string name = target.filename().string();
  const fs::path dir = target.parent_path();
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTmpAttempts && fd < 0; ++attempt) {
    const uint64_t n = g_tmp_counter.fetch_add(1, std::memory_order_relaxed);
    const std::string suffix = "." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
    // A target name near the file system's limit would make its temporary
    // longer than the limit: its name part is cut on a character boundary.
    tmp = dir / (fit_export_name(name + suffix, suffix));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(io_error_from_errno(errno, "create export temporary"));
  }
  if (fd < 0) return std::unexpected(io_error(IoErrorKind::AlreadyExists, kExportTmpNamesExhausted));
  auto fail = [&](IoError e) -> Result<void, IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(fd, bytes); !w) return fail(std::move(w).error());
  if (::fsync(fd) != 0) return fail(io_error_from_errno(errno, "fsync export temporary"));
  const int closed = ::close(fd);
  // Cleared before the result is tested, so that fail does not close the same number again;
  // another thread may own it by then.
  fd = -1;
  if (closed != 0) return fail(io_error_from_errno(errno, "close export temporary"));
  if (auto r = overwrite ? rename_replace(tmp, target, true) : rename_no_replace(tmp, target); !r) {
    ::unlink(tmp.c_str());  // gone already when only the folder fsync failed
    return std::unexpected(std::move(r).error());
  }
  return {};
}

Result<void, IoError> write_file_owned(const fs::path& path, SecretBytes bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open for write"));
  // The file is closed whatever the write returned, and a write error wins over one from close.
  auto w = write_all(fd, bytes.view());
  const int closed = ::close(fd);
  if (!w) return std::unexpected(std::move(w).error());
  if (closed != 0) return std::unexpected(io_error_from_errno(errno, "close"));
  return {};
}

Result<void, IoError> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (!flag_unsupported(err)) return std::unexpected(io_error_from_errno(err, "rename failed"));
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno, "rename source"));
    if (S_ISDIR(st.st_mode))
      return std::unexpected(io_error(IoErrorKind::Other, "no-replace folder move is not supported here"));
    // link() fails when the name exists, which keeps the no-replace rule. Until the unlink both
    // names lead to the same file, so stopping in between loses no data.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error_from_errno(errno, "link failed"));
    ::unlink(from.c_str());
  }
  return fsync_dir(to.parent_path());
}

void remove_dir_tree_quiet(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Counts years from March, so the leap day comes last in its year, and works in 400-year eras of
// 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
// + 135080 - 719468 is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<int64_t>(doe) - 719'468;
}

std::optional<ExportTimestamp> parse_updated_timestamp(std::string_view frontmatter, std::string_view key) {
  std::string_view line;
  bool found = false;
  for (size_t pos = 0; pos <= frontmatter.size();) {
    const size_t lf = frontmatter.find('\n', pos);
    const std::string_view l = frontmatter.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    // Matches at the start of a line, so an indented key is passed over. The first match ends the
    // search even when its value is refused later.
    if (l.substr(0, key.size()) == key) {
      line = l;
      found = true;
      break;
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  if (!found) return std::nullopt;
  std::string_view v = trim_unicode_space(line.substr(key.size()));
  if (v.empty() || v[0] == '>' || v[0] == '|') return std::nullopt;
  if (v[0] == '"' || v[0] == '\'') {
    const size_t close = v.find(v[0], 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = trim_unicode_space(v.substr(close + 1));
    if (!rest.empty() && rest[0] != '#') return std::nullopt;
    return parse_rfc3339(v.substr(1, close - 1));
  }
  // In an unquoted value "#" opens a comment only after a space or tab. The scan looks one byte
  // back, so it starts at 1; a value that begins with "#" stays whole and fails to parse.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      v = v.substr(0, i - 1);
      break;
    }
  }
  v = trim_unicode_space(v);
  if (v.empty()) return std::nullopt;
  return parse_rfc3339(v);
}

Result<void, IoError> stamp_file_mtime(const fs::path& path, const ExportTimestamp& time) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open for mtime"));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(time.secs), static_cast<long>(time.nanos)}};
  const int rc = ::futimens(fd, times);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error_from_errno(err, "set mtime"));
  return {};
}

}  // namespace zuvo
