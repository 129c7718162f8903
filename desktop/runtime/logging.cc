// Log layers, the rotated diagnostic log and the crash record.
#include "desktop/runtime/logging.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "core/utc_stamp.h"
#include "core/vault_io.h"
#include "desktop/context/context.h"
#include "desktop/runtime/files.h"

#ifndef ZUVO_BINARY_ROOT
#define ZUVO_BINARY_ROOT ""
#endif
#ifndef ZUVO_SOURCE_ROOT
#define ZUVO_SOURCE_ROOT ""
#endif

namespace zuvo::desktop {
namespace fs = std::filesystem;

namespace {

std::string debug_quote(std::string_view v) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and fall under
  // the c < 0x20 test.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Names are padded to five characters so that the targets line up in the log. An Info line
// therefore has two spaces between the stamp and INFO.
std::string_view level_text(LogLevel l) {
  switch (l) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Info: return " INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return " INFO";
}

std::string_view level_colour(LogLevel l) {
  switch (l) {
    case LogLevel::Error: return "\x1b[31m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Trace: return "\x1b[35m";
  }
  return "";
}

// Both "off" and an unknown word give nullopt; ok tells them apart. The match is exact and in
// lower case, so "INFO" is not a level.
std::optional<LogLevel> parse_level(std::string_view s, bool& ok) {
  ok = true;
  if (s == "error") return LogLevel::Error;
  if (s == "warn") return LogLevel::Warn;
  if (s == "info") return LogLevel::Info;
  if (s == "debug") return LogLevel::Debug;
  if (s == "trace") return LogLevel::Trace;
  if (s == "off") return std::nullopt;
  ok = false;
  return std::nullopt;
}

// Writes the whole buffer, going on after a short write and retrying after EINTR. The crash
// handler uses it too, so it must stay free of allocation and locks.
bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing counts as a failure; otherwise the loop could spin for ever.
    if (n == 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The text is escaped and copied here, so the field does not depend on the caller's buffer
// afterwards.
LogField::LogField(std::string_view n, std::string_view v) : name(n), value(debug_quote(v)) {}

namespace {

constexpr std::string_view kMessageField = "message";

// A rendered field as the message shows it: a quoted text is written as its
// own characters again, a number or boolean as it stands.
std::string message_text(std::string_view rendered) {
  // Numbers and booleans were rendered without quotes and are returned as they are. The size test
  // keeps a lone quote from counting as both the opening and the closing one.
  if (rendered.size() < 2 || rendered.front() != '"' || rendered.back() != '"') return std::string(rendered);
  rendered = rendered.substr(1, rendered.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as a plain character.
    if (rendered[i] != '\\' || i + 1 == rendered.size()) {
      out.push_back(rendered[i]);
      continue;
    }
    const char e = rendered[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // A control byte, its hex digits in braces.
        const auto close = rendered.find('}', i);
        if (i + 1 < rendered.size() && rendered[i + 1] == '{' && close != std::string_view::npos) {
          out.push_back(static_cast<char>(std::stoi(std::string(rendered.substr(i + 2, close - i - 2)), nullptr, 16)));
          // Leaves i on the brace; the loop's own increment then moves past it.
          i = close;
        } else {
          out.push_back(e);
        }
        break;
      }
      default: out.push_back(e);
    }
  }
  return out;
}

}  // namespace

// Builds one complete record with its newline. Colour adds only escape sequences around the stamp,
// level and target, each closed by a reset, so the text is the same for the console and the file.
std::string format_log_line(std::int64_t unix_micros, LogLevel level, std::string_view target,
                            std::string_view message, const std::vector<LogField>& fields,
                            bool colour) {
  std::string out;
  if (colour) out += "\x1b[2m";
  out += utc_stamp_micros(unix_micros);
  if (colour) out += "\x1b[0m";
  out.push_back(' ');
  if (colour) out += level_colour(level);
  out += level_text(level);
  if (colour) out += "\x1b[0m";
  out.push_back(' ');
  if (colour) out += "\x1b[2m";
  out += target;
  out.push_back(':');
  if (colour) out += "\x1b[0m";
  const LogField* message_field = nullptr;
  // With an empty message, the first field named "message" takes its place and is shown unquoted.
  // With a message given, such a field stays an ordinary name=value pair.
  if (message.empty())
    for (const auto& f : fields)
      if (f.name == kMessageField) {
        message_field = &f;
        break;
      }
  if (message_field) {
    out.push_back(' ');
    out += message_text(message_field->value);
  } else if (!message.empty()) {
    out.push_back(' ');
    out += message;
  }
  for (const auto& f : fields) {
    // Compared by address, not by name, so only the field already shown as the message is left
    // out. A second field called "message" is still printed.
    if (&f == message_field) continue;
    out.push_back(' ');
    out += f.name;
    out.push_back('=');
    out += f.value;
  }
  out.push_back('\n');
  return out;
}

// Splits on commas and keeps the order of the parts. "warn,zuvo_core=debug" gives an empty target
// at Warn and zuvo_core at Debug. Empty parts are skipped, but one malformed part rejects the
// whole text, as does a text with no directive in it.
std::optional<std::vector<LogDirective>> parse_log_directives(std::string_view text) {
  std::vector<LogDirective> out;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing comma, as in "info,", leads to one last
  // empty part and a normal end.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!part.empty()) {
      LogDirective d;
      auto eq = part.find('=');
      bool ok = true;
      if (eq == std::string_view::npos) {
        // Without an equals sign the part is tried as a level first. A misspelt level such as
        // "inof" is thus taken as a target, and enables just the targets that start with it.
        d.level = parse_level(part, ok);
        if (!ok) {
          // A bare target enables everything below it.
          d.target = std::string(part);
          d.level = LogLevel::Trace;
          ok = true;
        }
      } else {
        d.target = std::string(part.substr(0, eq));
        // "=info" is refused; a level for all targets is written without the equals sign.
        if (d.target.empty()) return std::nullopt;
        d.level = parse_level(part.substr(eq + 1), ok);
      }
      if (!ok) return std::nullopt;
      // Bare targets are checked here as well, so a part with a space or a slash in it makes the
      // parse fail.
      for (char c : d.target)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-'))
          return std::nullopt;
      out.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The longest directive that is a prefix of the target decides alone. With "warn,zuvo_core=debug",
// zuvo_core::agent passes at Debug while any other target needs Warn. Prefixes are compared as
// plain text, so "zuvo" also covers zuvo_core.
bool directives_enable(const std::vector<LogDirective>& directives, std::string_view target,
                       LogLevel level) {
  const LogDirective* best = nullptr;
  // The >= lets the later of two equal targets win: "zuvo=info,zuvo=off" ends as off. An empty
  // target matches with length 0 and so yields to a longer match.
  for (const auto& d : directives)
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
  // A target that no directive covers is disabled, just like one set to off.
  if (!best || !best->level) return false;
  // Relies on LogLevel growing with severity, Trace being the lowest; a reordered enum would turn
  // the filters round.
  return level >= *best->level;
}

bool file_filter_enables(std::string_view target, LogLevel level) {
  struct Row {
    std::string_view prefix;
    LogLevel lowest;
  };
  // The agent row is longer than zuvo_core, so zuvo_core::agent::x is written from Debug up while
  // zuvo_core::sync starts at Info. The prefixes are distinct, so the order of the rows does not
  // matter.
  static constexpr Row rows[] = {
      {"zuvo::", LogLevel::Info},           {"vault_migrate", LogLevel::Info},
      {"zuvo_core", LogLevel::Info},        {"zuvo_desktop_lib", LogLevel::Info},
      {"zuvo_format", LogLevel::Info},      {"protocol", LogLevel::Info},
      {"zuvo_core::agent", LogLevel::Debug},
  };
  const Row* best = nullptr;
  for (const auto& r : rows)
    if (target.starts_with(r.prefix) && (!best || r.prefix.size() > best->prefix.size())) best = &r;
  // Targets outside the table never reach the file, whatever their level.
  if (!best) return false;
  return level >= best->lowest;
}

// Goes to the top of each newly started log file. The two limits come from the constants, not from
// a sink's current settings.
std::string log_file_header() {
  std::string h = "# zuvo diagnostic log\n# log_format: 1\n# version: ";
  h += kVersionText;
  h += "\n# channel: ";
  h += kChannel;
  h += "\n# platform: ";
  h += kPlatform;
  h += "\n# max_file_bytes: " + std::to_string(kMaxLogFileBytes);
  h += "\n# retained_files: " + std::to_string(kRetainedLogFiles) + "\n";
  return h;
}

// Touches no file; the folder and the log are created by the first write that needs them.
DiagnosticLogSink::DiagnosticLogSink(fs::path dir, bool enabled) : dir_(std::move(dir)) {
  enabled_.store(enabled);
}

// Takes no lock, so no other thread may still be using the sink when it goes.
DiagnosticLogSink::~DiagnosticLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

// Number 1 is the newest rotated file; higher numbers are older.
fs::path DiagnosticLogSink::rotated(unsigned n) const {
  return dir_ / ("zuvo.log." + std::to_string(n));
}

// Opens zuvo.log for appending and sets size_ to match it. The caller must hold mutex_ and have no
// file open, as fd_ is overwritten. On failure fd_ is left alone, so the next write tries again.
bool DiagnosticLogSink::open_locked() {
  if (!create_private_folders(dir_)) return false;
  fs::path path = dir_ / "zuvo.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st{};
  // A file with content is continued, with its present size as the starting count. An empty or new
  // one gets the header first, and the header counts towards the limit.
  if (::fstat(fd, &st) == 0 && st.st_size != 0) {
    fd_ = fd;
    size_.store(static_cast<std::uint64_t>(st.st_size));
    return true;
  }
  std::string header = log_file_header();
  if (!write_all(fd, header.data(), header.size())) {
    ::close(fd);
    // fd_ was not set yet, so the sink does not keep a descriptor that has just been closed.
    return false;
  }
  fd_ = fd;
  size_.store(header.size());
  return true;
}

// Needs mutex_ held. Setting fd_ to -1 makes the next write reopen the file and makes a second
// close harmless.
void DiagnosticLogSink::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Appends under the lock, rotating first when the record would pass the limit. On a failed step
// the record is dropped and nothing is reported.
void DiagnosticLogSink::write(std::string_view record) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mutex_);
  // Asked again under the lock: set_enabled(false) may have closed the file since the first check,
  // and going on would reopen it.
  if (!enabled_.load()) return;
  if (fd_ < 0 && !open_locked()) return;
  // Tested before writing, so a record is never split over two files. A record larger than the
  // limit still goes whole into the fresh file, since there is no second check.
  if (size_.load() + record.size() > max_file_bytes_) {
    close_locked();
    auto exists = [](const fs::path& p) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link still counts as present and is
      // moved or removed like a file.
      return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
    };
    std::error_code ec;
    // Files move from the oldest to the newest so that none is overwritten. With 3 retained files,
    // zuvo.log.2 is removed, .1 becomes .2 and zuvo.log becomes .1, which leaves room for a new
    // zuvo.log.
    if (exists(rotated(retained_files_ - 1))) {
      fs::remove(rotated(retained_files_ - 1), ec);
      // The file is closed at this point, so leaving here drops the record. The next write reopens
      // zuvo.log, reads its size and tries the rotation again.
      if (ec) return;
    }
    for (unsigned n = retained_files_ - 1; n >= 2; --n) {
      if (exists(rotated(n - 1))) {
        fs::rename(rotated(n - 1), rotated(n), ec);
        if (ec) return;
      }
    }
    if (exists(dir_ / "zuvo.log")) {
      fs::rename(dir_ / "zuvo.log", rotated(1), ec);
      if (ec) return;
    }
    if (!open_locked()) return;
  }
  // The size grows only after a complete write; a reopen takes the true size from the file.
  if (write_all(fd_, record.data(), record.size())) size_.fetch_add(record.size());
}

void DiagnosticLogSink::set_enabled(bool enabled) {
  // Stored before the lock is taken, so a writer that gets the mutex after the close sees the sink
  // disabled. Enabling opens nothing; the next write does.
  enabled_.store(enabled);
  if (!enabled) {
    std::lock_guard lock(mutex_);
    close_locked();
    size_.store(0);
  }
}

// Goes on past a failure so that as many files as possible are removed, and keeps only the first
// error. A file that does not exist is no error.
std::optional<std::error_code> DiagnosticLogSink::erase() {
  std::optional<std::error_code> first;
  std::vector<fs::path> paths = {dir_ / "zuvo.log"};
  // Runs up to and including retained_files_, one number beyond what rotation fills.
  for (unsigned n = 1; n <= retained_files_; ++n) paths.push_back(rotated(n));
  for (const auto& p : paths) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && !first)
      first = std::error_code(errno, std::generic_category());
  }
  size_.store(0);
  return first;
}

std::vector<fs::path> DiagnosticLogSink::list_log_files() const {
  std::vector<fs::path> out;
  std::vector<fs::path> paths = {dir_ / "zuvo.log"};
  for (unsigned n = 1; n <= retained_files_; ++n) paths.push_back(rotated(n));
  for (const auto& p : paths) {
    struct stat st{};
    // Only a missing file is left out. One that cannot be examined for another reason is still
    // listed.
    if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) continue;
    out.push_back(p);
  }
  return out;
}

// ---- the collector ----

namespace {

// Filled in before it is published and not changed afterwards, so log_event reads the filter
// without a lock. console_mutex keeps lines of different threads from mixing.
struct Collector {
  std::FILE* console = stdout;
  bool colour = true;
  std::vector<LogDirective> console_filter;
  std::shared_ptr<DiagnosticLogSink> sink;
  std::mutex console_mutex;
};

// Null until init_logging has run. The installed collector is not freed, so threads may go on
// logging while the process exits.
std::atomic<Collector*> g_collector{nullptr};

}  // namespace

void init_logging(std::shared_ptr<DiagnosticLogSink> sink, std::FILE* console) {
  auto* c = new Collector;
  c->console = console;
  const char* no_color = std::getenv("NO_COLOR");
  // Any non-empty NO_COLOR turns colour off; a variable that is set but empty does not.
  c->colour = !(no_color && *no_color);
  std::optional<std::vector<LogDirective>> dirs;
  if (const char* env = std::getenv("ZUVO_LOG")) dirs = parse_log_directives(env);
  // An unset or unparsable ZUVO_LOG falls back to Info for all targets.
  c->console_filter = dirs ? *dirs : std::vector<LogDirective>{{"", LogLevel::Info}};
  c->sink = std::move(sink);
  Collector* expected = nullptr;
  // Only the first call installs its collector. A later one loses the exchange, and its collector
  // is deleted along with its hold on the sink.
  if (!g_collector.compare_exchange_strong(expected, c)) delete c;
}

// Repeats the two conditions of log_event, so both must change together. Before init_logging it
// answers false.
bool log_enabled(LogLevel level, std::string_view target) {
  Collector* c = g_collector.load();
  return c && (directives_enable(c->console_filter, target, level) ||
               (c->sink && c->sink->enabled() && file_filter_enables(target, level)));
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::vector<LogField> fields) {
  Collector* c = g_collector.load();
  if (!c) return;
  bool to_console = directives_enable(c->console_filter, target, level);
  bool to_file = c->sink && c->sink->enabled() && file_filter_enables(target, level);
  if (!to_console && !to_file) return;
  // Taken once, so the console line and the file line of an event carry the same stamp.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (to_console) {
    std::string line = format_log_line(micros, level, target, message, fields, c->colour);
    std::lock_guard lock(c->console_mutex);
    std::fwrite(line.data(), 1, line.size(), c->console);
    // Flushed after each line so that output is not left in the buffer if the process dies.
    std::fflush(c->console);
  }
  if (to_file) c->sink->write(format_log_line(micros, level, target, message, fields, false));
}

// ---- crash record ----

namespace {

// Everything the signal path needs is laid out before any crash.
constexpr std::size_t kPathMax = 4096;
char g_crash_path[kPathMax];
// The log folder and its parents as separate ready-made strings, outermost first, because building
// paths in a signal handler would allocate.
char g_dir_prefixes[32][kPathMax / 4];
int g_dir_prefix_count = 0;
char g_record_head[512];
std::size_t g_record_head_len = 0;
// Stays "unknown:0" for a crash by signal; panic replaces it before it aborts.
char g_location[kPathMax] = "unknown:0";
std::atomic<bool> g_hook_installed{false};
// Indexed by signal number, not by position in kCrashSignals.
struct sigaction g_previous[32];

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Writes v in decimal without a terminating zero and returns the length. It stands in for the
// library formatters, which are not async-signal-safe. 42 is collected as 2, 4 and then copied in
// reverse; the do loop gives 0 its one digit.
std::size_t format_u64(std::uint64_t v, char* out) {
  char tmp[24];
  std::size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Only async-signal-safe calls: mkdir, open, write, close, clock_gettime.
void write_crash_record() {
  // Results are ignored because the folders usually exist already; if one is really missing, the
  // open below fails and no record is written.
  for (int i = 0; i < g_dir_prefix_count; ++i) ::mkdir(g_dir_prefixes[i], 0700);
  // O_TRUNC replaces an earlier record, so the file describes only the latest crash.
  int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Room for the longest record: 512 bytes of head, 20 digits, 13 for the location label, 4095 of
  // location and a newline make 4641, below 4696.
  char buf[kPathMax + 600];
  std::size_t n = 0;
  std::memcpy(buf, g_record_head, g_record_head_len);
  n = g_record_head_len;
  struct timespec ts{};
  std::uint64_t secs = 0;
  // If the clock fails the time stays 0, which read_crash_record_time also uses for an unknown
  // time.
  if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec > 0) secs = static_cast<std::uint64_t>(ts.tv_sec);
  n += format_u64(secs, buf + n);
  const char loc[] = "\n# location: ";
  std::memcpy(buf + n, loc, sizeof loc - 1);
  n += sizeof loc - 1;
  std::size_t ll = 0;
  while (ll < sizeof g_location && g_location[ll]) ++ll;
  std::memcpy(buf + n, g_location, ll);
  n += ll;
  buf[n++] = '\n';
  write_all(fd, buf, n);
  ::close(fd);
}

void crash_signal_handler(int sig) {
  write_crash_record();
  // Hand over to the previous disposition so the usual report still happens.
  ::sigaction(sig, &g_previous[sig], nullptr);
  ::raise(sig);
}

std::terminate_handler g_previous_terminate = nullptr;

void terminate_handler() {
  write_crash_record();
  // The abort that follows must not write the record again; the previous
  // handler then gives the usual report of the uncaught exception.
  ::sigaction(SIGABRT, &g_previous[SIGABRT], nullptr);
  // If there is no previous handler, or it returns, the abort below still ends the process.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

// Adding "desktop" and taking the parent again gives the source root: /src/zuvo becomes
// /src/zuvo/desktop and then /src/zuvo. Worked out once and kept.
std::string build_dir_text() {
  static const std::string text = [] {
    fs::path desktop_dir = fs::path(ZUVO_SOURCE_ROOT) / "desktop";
    return desktop_dir.has_parent_path() ? desktop_dir.parent_path().string() : std::string();
  }();
  return text;
}

std::string crash_location_path(std::string_view file, std::string_view root) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  if (!root.empty()) {
    for (char sep : {'/', '\\'}) {
      // The separator must follow the root directly, so root /src/zuvo shortens
      // /src/zuvo/desktop/a.cc to desktop/a.cc but leaves /src/zuvo2/a.cc alone. The size test
      // makes sure something remains after the cut.
      if (file.size() > root.size() + 1 && file.starts_with(root) && file[root.size()] == sep)
        return std::string(file.substr(root.size() + 1));
    }
  }
  constexpr std::string_view marker = "/_deps/";
  // Outside the root, /b/_deps/lib/x.c becomes lib/x.c. A path that fits neither rule is returned
  // whole.
  if (auto pos = file.find(marker); pos != std::string_view::npos)
    return std::string(file.substr(pos + marker.size()));
  return std::string(file);
}

void install_crash_hook(const fs::path& log_dir) {
  // Only the first call has an effect; a later one with another folder is ignored. Without this,
  // the handlers would be saved as their own predecessors.
  if (g_hook_installed.exchange(true)) return;
  std::string crash = (log_dir / "crash.log").string();
  std::snprintf(g_crash_path, sizeof g_crash_path, "%s", crash.c_str());
  fs::path acc;
  g_dir_prefix_count = 0;
  // For /home/u/logs this stores /home, /home/u and /home/u/logs, the order in which mkdir needs
  // them. The root itself is skipped.
  for (const auto& part : log_dir) {
    acc /= part;
    if (acc == "/" || g_dir_prefix_count >= 32) continue;
    std::snprintf(g_dir_prefixes[g_dir_prefix_count++], sizeof g_dir_prefixes[0], "%s", acc.c_str());
  }
  std::string head = "# zuvo crash record\n# version: ";
  head += kVersionText;
  head += "\n# platform: ";
  head += kPlatform;
  // Must stay the last line of the head, since the handler appends the digits right after it.
  head += "\n# at_epoch_seconds: ";
  std::memcpy(g_record_head, head.data(), head.size());
  g_record_head_len = head.size();
  // Comes after the buffers are filled, because a signal may arrive as soon as the first handler
  // is set.
  for (int sig : kCrashSignals) {
    struct sigaction sa{};
    sa.sa_handler = crash_signal_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND puts back the default action on entry, so a second fault of the same kind
    // inside the handler ends the process instead of recursing. SA_NODEFER leaves the signal
    // unblocked, so the raise in the handler takes effect at once.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
  // The handler must not become its own predecessor, or it would call itself without end.
  if (auto previous = std::set_terminate(terminate_handler); previous != terminate_handler)
    g_previous_terminate = previous;
}

void write_crash_record_now() {
  if (g_hook_installed.load()) write_crash_record();
}

void panic(std::string_view message, std::source_location where) {
  // A build inside the source tree names files relative to the build folder.
  std::string file = where.file_name();
  // With build folder /src/zuvo/build, ../desktop/a.cc becomes /src/zuvo/desktop/a.cc, which
  // crash_location_path can then shorten to desktop/a.cc.
  if (!file.empty() && file[0] != '/' && ZUVO_BINARY_ROOT[0] == '/')
    file = (fs::path(ZUVO_BINARY_ROOT) / file).lexically_normal().string();
  std::string loc = crash_location_path(file, build_dir_text()) + ":" + std::to_string(where.line());
  // Set before the abort, since the SIGABRT handler copies g_location into the record.
  std::snprintf(g_location, sizeof g_location, "%s", loc.c_str());
  // The length is passed along because a string_view need not end in a zero byte.
  std::fprintf(stderr, "panicked at %s:\n%.*s\n", loc.c_str(), static_cast<int>(message.size()),
               message.data());
  std::abort();
}

std::optional<std::uint64_t> read_crash_record_time(const fs::path& log_dir) {
  // A record that is there but cannot be read (a folder in its place
  // included) still tells of a crash, at an unknown time.
  auto bytes = fs_sync::read_file(log_dir / "crash.log");
  if (!bytes) {
    const int code = bytes.error().os_code;
    // nullopt means there is no record, also when part of the folder path is not a folder. Other
    // failures give 0, a crash at an unknown time.
    if (code == ENOENT || code == ENOTDIR) return std::nullopt;
    return 0;
  }
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.pop_back();
    // The space after the colon belongs to the prefix: "# at_epoch_seconds:42" is no time line.
    constexpr std::string_view prefix = "# at_epoch_seconds: ";
    // The first time line decides, even when its number turns out to be unusable.
    if (line.starts_with(prefix)) {
      std::string_view rest = std::string_view(line).substr(prefix.size());
      auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
      // One plus sign is accepted: "+42" reads as 42, while "++42" fails at the digit check and
      // gives 0.
      if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
      if (rest.empty()) return 0;
      std::uint64_t v = 0;
      for (char c : rest) {
        if (c < '0' || c > '9') return 0;
        unsigned d = static_cast<unsigned>(c - '0');
        // Checks for overflow before multiplying. After 1844674407370955161 a final 5 still fits
        // and gives the 64-bit maximum; a final 6 is refused and the time counts as unknown.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
      }
      return v;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The record has no time line, as when writing it was cut short.
  return 0;
}

// A record that is already gone counts as removed.
std::optional<std::error_code> remove_crash_record(const fs::path& log_dir) {
  if (::unlink((log_dir / "crash.log").c_str()) != 0 && errno != ENOENT)
    return std::error_code(errno, std::generic_category());
  return std::nullopt;
}

// Comparing with std::errc matches by meaning, so codes of the system and of the generic category
// both work. EACCES and EPERM fall into one kind.
IoFailureKind io_failure_kind(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return IoFailureKind::PermissionDenied;
  if (ec == std::errc::no_such_file_or_directory) return IoFailureKind::NotFound;
  if (ec == std::errc::no_space_on_device) return IoFailureKind::NoSpace;
  return IoFailureKind::Other;
}

std::string_view io_failure_name(IoFailureKind kind) {
  switch (kind) {
    case IoFailureKind::PermissionDenied: return "PermissionDenied";
    case IoFailureKind::NotFound: return "NotFound";
    case IoFailureKind::NoSpace: return "NoSpace";
    case IoFailureKind::Other: return "Other";
  }
  return "Other";
}

}  // namespace zuvo::desktop
