// Structured events of the vault session and the lifecycle plug-ins, and their sink.
#include "core/session/events.h"

#include <cstdio>

namespace zuvo::vault_unlock {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

// The reference may only be used while sink_mutex is held.
EventSink& sink() {
  static auto* s = new EventSink();  // lives for the whole process, as its lock does
  return *s;
}


}  // namespace

// Empty when no field of that name holds a string; a field of the same name with another type is
// passed over.
std::string Event::text(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name)
      if (auto* s = std::get_if<std::string>(&f.value)) return *s;
  return {};
}

bool Event::has(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return true;
  return false;
}

void set_event_sink(EventSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

void emit_event(Event event) {
  EventSink s;
  {
    std::lock_guard lock(sink_mutex());
    // Copied so that the sink runs without the lock: a sink may then emit events or replace the
    // sink itself without deadlocking.
    s = sink();
  }
  if (s) {
    s(event);
    return;
  }
  // Without a sink, warnings and errors go to standard error.
  if (event.level < EventLevel::Warn) return;
  // Indexed by the level's numeric value, so the order has to follow EventLevel.
  static constexpr const char* kLevel[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = std::string(kLevel[int(event.level)]) + " vault_unlock::commands: " + event.message;
  for (const auto& f : event.fields) {
    line += " " + f.name + "=";
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) line += v;
          else if constexpr (std::is_same_v<T, bool>) line += v ? "true" : "false";
          else line += std::to_string(v);
        },
        f.value);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Takes the place of the current sink. The stored function holds this, so the capture must stay at
// its address while installed.
EventCapture::EventCapture() {
  std::lock_guard lock(sink_mutex());
  sink() = [this](const Event& e) {
    std::lock_guard l(mu_);
    events_.push_back(e);
  };
}

// Leaves no sink at all rather than the earlier one, so later warnings and errors go to standard
// error.
EventCapture::~EventCapture() {
  std::lock_guard lock(sink_mutex());
  sink() = nullptr;
}

std::vector<Event> EventCapture::events() const {
  std::lock_guard l(mu_);
  return events_;
}

// Matches the message or a string field named "event", and returns copies in the order of arrival.
std::vector<Event> EventCapture::find(std::string_view key) const {
  std::lock_guard l(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.message == key || e.text("event") == key) out.push_back(e);
  return out;
}

void EventCapture::clear() {
  std::lock_guard l(mu_);
  events_.clear();
}

}  // namespace zuvo::vault_unlock
