// Structured log events (level, target, ordered fields) with one
// replaceable sink. The shell installs its logger; tests capture events.
// LogLevel is the one level enum of the core and the shell.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvo {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

struct LogEvent {
  LogLevel level;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field, empty when absent.
  std::string_view field(std::string_view key) const;
};

using LogSink = void (*)(const LogEvent& event);
// Whether the sink takes an event of this level and target at all: asked
// before the event is built, so that an event nobody takes costs no copies.
// It may answer yes to more than the sink keeps, never to less.
using LogWants = bool (*)(LogLevel level, std::string_view target);
// Nullptr restores the default sink (warnings and errors to standard error).
// No `wants` hands the sink every event.
void set_log_sink(LogSink sink, LogWants wants = nullptr) noexcept;

void log_event(LogLevel level, std::string_view target,
               std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace zuvo
