// The time since the last user input on the X display, from the
// screen-saver extension. Owns its own connection to the display, so it is
// used from one thread at a time and never through the toolkit's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zuvo::desktop {

class X11IdleMonitor {
 public:
  // None when the display cannot be opened or lacks the extension.
  static std::unique_ptr<X11IdleMonitor> open(const std::string& display_name = "");
  ~X11IdleMonitor();
  X11IdleMonitor(const X11IdleMonitor&) = delete;
  X11IdleMonitor& operator=(const X11IdleMonitor&) = delete;
  // Milliseconds without input; none when the query fails.
  std::optional<uint64_t> idle_ms();

 private:
  explicit X11IdleMonitor(void* display) : display_(display) {}
  void* display_;  // Display*
};

}  // namespace zuvo::desktop
