// Log events that the sink's filter refuses are never built or delivered;
// every event it takes arrives whole, and a sink without a filter takes all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"

namespace zuvo {
namespace {

std::vector<LogEvent> g_seen;

void capture(const LogEvent& e) { g_seen.push_back(e); }

bool wants_notes_info(LogLevel level, std::string_view target) {
  return level >= LogLevel::Info && target.starts_with("zuvo_core::notes");
}

struct SinkScope {
  ~SinkScope() {
    set_log_sink(nullptr);
    g_seen.clear();
  }
};

TEST(LogFilter, OnlyWhatTheFilterTakesReachesTheSink) {
  SinkScope scope;
  set_log_sink(capture, wants_notes_info);
  struct Case {
    LogLevel level;
    const char* target;
    bool delivered;
  };
  const Case cases[] = {
      {LogLevel::Debug, "zuvo_core::notes::commands", false},
      {LogLevel::Info, "zuvo_core::notes::commands", true},
      {LogLevel::Error, "zuvo_core::notes", true},
      {LogLevel::Error, "zuvo_core::search", false},
      {LogLevel::Trace, "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    g_seen.clear();
    log_event(c.level, c.target, {{"stage", "s"}, {"outcome", "o"}});
    ASSERT_EQ(g_seen.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) continue;
    EXPECT_EQ(g_seen[0].level, c.level);
    EXPECT_EQ(g_seen[0].target, c.target);
    EXPECT_EQ(g_seen[0].field("stage"), "s");
    EXPECT_EQ(g_seen[0].field("outcome"), "o");
  }
  // No filter: the sink takes every event.
  set_log_sink(capture);
  g_seen.clear();
  log_event(LogLevel::Trace, "other", {});
  log_event(LogLevel::Debug, "zuvo_core::search", {});
  EXPECT_EQ(g_seen.size(), 2u);
}

}  // namespace
}  // namespace zuvo
