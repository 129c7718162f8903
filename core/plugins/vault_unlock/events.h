// Structured events of the vault-unlock plug-in: a level, a message and
// ordered fields. A process-wide sink receives them; tests install a capture.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zuvo::vault_unlock {

enum class EventLevel { Debug, Info, Warn, Error };

using EventValue = std::variant<std::string, int64_t, uint64_t, bool>;

struct EventField {
  std::string name;
  EventValue value;
};

struct Event {
  EventLevel level;
  std::string message;
  std::vector<EventField> fields;

  // The text of a field, or empty when absent or not text.
  std::string text(std::string_view name) const;
  bool has(std::string_view name) const;
};

using EventSink = std::function<void(const Event&)>;

// Replaces the sink (nullptr: events go to stderr at Warn and above).
void set_event_sink(EventSink sink);
void emit_event(Event event);

// Collects every event while alive; restores the previous sink afterwards.
class EventCapture {
 public:
  EventCapture();
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  std::vector<Event> events() const;
  // Events whose message, or whose field "event", equals `key`.
  std::vector<Event> find(std::string_view key) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Short builders: log(EventLevel::Error, "msg", {{"stage", "x"}, ...}).
inline void log_event(EventLevel level, std::string message,
                      std::vector<EventField> fields = {}) {
  emit_event(Event{level, std::move(message), std::move(fields)});
}

}  // namespace zuvo::vault_unlock
