#include "core/test_kill_switch.h"

#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace zuvo {

#ifdef ZUVO_TEST_HOOKS
void test_kill_point(std::string_view point) {
  const char* spec = std::getenv("ZUVO_TEST_REMOVAL_STOP");
  if (!spec) return;
  std::string_view s(spec);
  if (!s.starts_with("kill:")) return;
  s.remove_prefix(5);
  unsigned long wanted = 1;
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    wanted = std::strtoul(std::string(s.substr(colon + 1)).c_str(), nullptr, 10);
    s = s.substr(0, colon);
  }
  if (s != point) return;
  static std::mutex mutex;
  static std::map<std::string, unsigned long, std::less<>> hits;
  std::lock_guard lock(mutex);
  if (++hits[std::string(point)] == wanted) ::raise(SIGKILL);
}
#endif

}  // namespace zuvo
