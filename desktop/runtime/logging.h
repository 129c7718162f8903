// Structured log events, the console and file layers, the diagnostic log sink
// with its rotation, and the crash record written on a panic.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "protocol/result.h"

namespace zuvo::desktop {

// A named field: texts are written quoted, numbers and booleans bare.
struct LogField {
  LogField(std::string_view n, std::string_view v);
  LogField(std::string_view n, const char* v) : LogField(n, std::string_view(v)) {}
  LogField(std::string_view n, const std::string& v) : LogField(n, std::string_view(v)) {}
  LogField(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <typename T>
    requires std::is_integral_v<T>
  LogField(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
  std::string name;
  std::string value;  // already rendered
};

// One line: "<RFC 3339 UTC> <LEVEL> <target>: <message> <name=value>...\n".
std::string format_log_line(std::int64_t unix_micros, LogLevel level, std::string_view target,
                            std::string_view message, const std::vector<LogField>& fields,
                            bool colour);

// Level directives: "info", "warn,zuvo_core=debug"; nullopt when they do not parse.
struct LogDirective {
  std::string target;  // empty: every target
  std::optional<LogLevel> level;  // nullopt: off
};
std::optional<std::vector<LogDirective>> parse_log_directives(std::string_view text);
bool directives_enable(const std::vector<LogDirective>& directives, std::string_view target,
                       LogLevel level);
// The fixed table of the file layer; longest matching prefix decides.
bool file_filter_enables(std::string_view target, LogLevel level);

inline constexpr std::uint64_t kMaxLogFileBytes = 1048576;
inline constexpr unsigned kRetainedLogFiles = 3;

class DiagnosticLogSink {
 public:
  DiagnosticLogSink(std::filesystem::path dir, bool enabled);
  ~DiagnosticLogSink();
  DiagnosticLogSink(const DiagnosticLogSink&) = delete;
  DiagnosticLogSink& operator=(const DiagnosticLogSink&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t max_file_bytes() const { return max_file_bytes_; }
  unsigned retained_files() const { return retained_files_; }
  bool enabled() const { return enabled_.load(); }
  std::uint64_t size() const { return size_.load(); }

  // Appends one formatted record; never reports a failure.
  void write(std::string_view record);
  void set_enabled(bool enabled);
  // Removes zuvo.log and the rotated files; returns the first failure.
  std::optional<std::error_code> erase();
  std::vector<std::filesystem::path> list_log_files() const;

  // For tests: a smaller limit makes rotation cheap to reach.
  void set_max_file_bytes_for_testing(std::uint64_t n) { max_file_bytes_ = n; }

 private:
  bool open_locked();
  void close_locked();
  std::filesystem::path rotated(unsigned n) const;

  std::filesystem::path dir_;
  std::uint64_t max_file_bytes_ = kMaxLogFileBytes;
  unsigned retained_files_ = kRetainedLogFiles;
  std::mutex mutex_;
  int fd_ = -1;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<bool> enabled_{false};
};

std::string log_file_header();

// Installs the process collector once: the console layer on `console`
// (standard output normally) and, with a sink, the file layer.
void init_logging(std::shared_ptr<DiagnosticLogSink> sink, std::FILE* console = stdout);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::vector<LogField> fields = {});
// Whether log_event would write an event of this level and target anywhere.
bool log_enabled(LogLevel level, std::string_view target);

// Crash record.
void install_crash_hook(const std::filesystem::path& log_dir);
// Records the location and aborts; the abort writes the crash record.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());
#define ZUVO_PANIC(msg) ::zuvo::desktop::panic((msg), std::source_location::current())
// Writes the crash record now (a failure that is not a signal, such as an
// exception escaping a blocking job); nothing before install_crash_hook.
void write_crash_record_now();
// Strips the source root, or the part before the package-cache marker.
std::string crash_location_path(std::string_view file, std::string_view root);
std::string build_dir_text();
std::optional<std::uint64_t> read_crash_record_time(const std::filesystem::path& log_dir);
std::optional<std::error_code> remove_crash_record(const std::filesystem::path& log_dir);

enum class IoFailureKind { PermissionDenied, NotFound, NoSpace, Other };
IoFailureKind io_failure_kind(const std::error_code& ec);
std::string_view io_failure_name(IoFailureKind kind);

}  // namespace zuvo::desktop
