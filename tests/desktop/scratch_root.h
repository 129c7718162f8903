// Removing a test's scratch folder when a browser or a keyring daemon the
// test started may still be writing into it or tidying its own sockets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace zuvo::test_scratch {

// What the last host run below `root` wrote to stderr.
inline std::string read_log(const std::filesystem::path& root) {
  std::ifstream f(root / "err.log");
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Removes a test root. A process the test started may still create or drop
// entries for a moment after it was told to stop, so an entry that vanishes
// or appears during the walk is tried again rather than thrown. When the
// test has failed, the end of the host's standard error (`root`/err.log) is
// printed first: the folder and the log go with it.
inline void remove_root(const std::filesystem::path& root) {
  if (root.empty()) return;
  if (::testing::Test::HasFailure()) {
    std::string log = read_log(root);
    constexpr size_t kTail = 16 * 1024;
    if (log.size() > kTail) log.erase(0, log.size() - kTail);
    if (!log.empty()) std::fprintf(stderr, "--- end of %s/err.log ---\n%s\n---\n", root.c_str(), log.c_str());
  }
  std::error_code ec;
  for (int i = 0; i < 30 && std::filesystem::exists(root, ec); ++i) {
    std::filesystem::remove_all(root, ec);
    if (!ec) return;
    usleep(100000);
  }
}

}  // namespace zuvo::test_scratch
