// Helpers of the window-service tests: a private folder, an application on
// the recording window layer, and the log lines written since a mark.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "desktop/host/window_layer.h"
#include "desktop/runtime/logging.h"
#include "desktop/shell/assemble.h"

namespace zuvo::desktop::testing {

struct TempFolder {
  TempFolder() {
    char tmpl[] = "/tmp/zuvo-winsvc-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Every log line of the process is appended to one file; a capture reads,
// through its own handle, what was written after it was made.
class LogCapture {
 public:
  LogCapture() {
    std::fflush(file());
    std::error_code ec;
    start_ = std::filesystem::file_size(path(), ec);
  }
  std::string text() const {
    std::fflush(file());
    std::ifstream in(path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  int count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }
  static const std::string& path() {
    static const std::string p = [] {
      char tmpl[] = "/tmp/zuvo-winsvc-log-XXXXXX";
      int fd = mkstemp(tmpl);
      if (fd >= 0) ::close(fd);
      return std::string(tmpl);
    }();
    return p;
  }
  static std::FILE* file() {
    static std::FILE* f = [] {
      setenv("NO_COLOR", "1", 1);
      setenv("ZUVO_LOG", "debug", 1);
      std::FILE* out = std::fopen(path().c_str(), "a");
      std::atexit([] { std::remove(path().c_str()); });
      init_logging(nullptr, out);
      return out;
    }();
    return f;
  }

 private:
  std::uintmax_t start_ = 0;
};

// An application on the recording layer, with its folders below `root`.
struct TestApp {
  explicit TestApp(const std::filesystem::path& root, std::vector<std::string> args = {"zuvo_desktop"}) {
    LogCapture::file();
    std::filesystem::create_directories(root / "run");
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    auto layer = std::make_unique<HeadlessWindowLayer>();
    windows = layer.get();
    AppFolders folders;
    folders.app_data = root / "data";
    folders.local_data = root / "state";
    auto built = assemble_app(std::move(layer), folders, std::move(args));
    if (!built) ADD_FAILURE() << built.error();
    else app = std::move(*built);
  }
  std::unique_ptr<App> app;
  HeadlessWindowLayer* windows = nullptr;

  // Events delivered to the main window, by name.
  int delivered(const std::string& name) const {
    int n = 0;
    for (const auto& d : windows->delivered)
      if (d.window == "main" && d.name == name) ++n;
    return n;
  }
};

}  // namespace zuvo::desktop::testing
