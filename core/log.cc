// Structured log events and the replaceable sink they go to.
#include "core/log.h"

#include <atomic>
#include <cstdio>

namespace zuvo {
namespace {

// Null means that default_sink takes the events.
std::atomic<LogSink> g_sink{nullptr};
std::atomic<LogWants> g_wants{nullptr};

const char* level_name(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "?";
}

// Fields follow in the order the caller gave them, as in "WARN net reason=down".
void default_sink(const LogEvent& e) {
  if (e.level < LogLevel::Warn) return;
  std::string line = std::string(level_name(e.level)) + " " + e.target;
  for (auto& [k, v] : e.fields) line += " " + k + "=" + v;
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

// With a repeated key the first field wins. The view points into this event's own strings and ends
// with them.
std::string_view LogEvent::field(std::string_view key) const {
  for (auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

void set_log_sink(LogSink sink, LogWants wants) noexcept {
  // The filter first: a logger that sees the new sink sees its filter.
  g_wants.store(wants, std::memory_order_relaxed);
  g_sink.store(sink, std::memory_order_release);
}

void log_event(LogLevel level, std::string_view target,
               std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  // Loaded once, so the filter choice and the call below agree on one sink even if another thread
  // swaps it in between. The acquire pairs with the release in set_log_sink, so the filter stored
  // before that sink is visible here.
  const LogSink sink = g_sink.load(std::memory_order_acquire);
  if (!sink) {
    if (level < LogLevel::Warn) return;  // what the default sink drops
  } else if (const LogWants wants = g_wants.load(std::memory_order_relaxed); wants && !wants(level, target)) {
    return;
  }
  LogEvent e{level, std::string(target), {}};
  e.fields.reserve(fields.size());
  for (auto& [k, v] : fields) e.fields.emplace_back(std::string(k), std::string(v));
  (sink ? sink : default_sink)(e);
}

}  // namespace zuvo
