// The probe progress callback.
#include "core/probe_progress.h"

#include <nlohmann/json.hpp>

namespace zuvo {

std::string serialize_probe_attempt(uint8_t attempt, uint8_t of) {
  // ordered_json keeps insertion order, and uint8_t prints as a number: 2 of 5 gives
  // {"attempt":2,"of":5}.
  return nlohmann::ordered_json{{"attempt", attempt}, {"of", of}}.dump();
}

std::function<void(uint8_t, uint8_t)> send_probe_attempt(std::shared_ptr<ProbeChannel> channel) {
  // The callable shares ownership of the channel; a null one drops each attempt.
  return [channel = std::move(channel)](uint8_t attempt, uint8_t of) {
    if (channel) (void)channel->send(serialize_probe_attempt(attempt, of));
  };
}

}  // namespace zuvo
