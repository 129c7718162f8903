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


// A copy of a device's or the server's folder; sockets and other special
// files of the keyring session are left out, and so is whatever the
// session's daemon removes while the copy runs.
inline void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    const fs::file_status status = it->symlink_status(gone);
    if (gone || fs::is_symlink(status)) continue;
    const fs::path target = to / it->path().filename();
    if (fs::is_directory(status)) copy_tree(it->path(), target);
    else if (fs::is_regular_file(status)) fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, gone);
  }
}

}  // namespace zuvo::test_scratch
