// Removing a test's scratch folder when a browser or a keyring daemon the
// test started may still be writing into it or tidying its own sockets.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace zuvo::test_scratch {

// Removes a test root. A process the test started may still create or drop
// entries for a moment after it was told to stop, so an entry that vanishes
// or appears during the walk is tried again rather than thrown.
inline void remove_root(const std::filesystem::path& root) {
  if (root.empty()) return;
  std::error_code ec;
  for (int i = 0; i < 30 && std::filesystem::exists(root, ec); ++i) {
    std::filesystem::remove_all(root, ec);
    if (!ec) return;
    usleep(100000);
  }
}

}  // namespace zuvo::test_scratch
