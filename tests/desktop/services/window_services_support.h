// Helpers of the window-service tests: a private folder, an application on
// the recording window layer, and the log lines written since a mark.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/host/window_layer.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/logging.h"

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

// Every log line of the process goes to one file; a capture reads what was
// written after it was made.
class LogCapture {
 public:
  LogCapture() {
    std::fflush(file());
    std::fseek(file(), 0, SEEK_END);
    start_ = std::ftell(file());
  }
  std::string text() const {
    std::fflush(file());
    std::fseek(file(), start_, SEEK_SET);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file())) > 0) out.append(buf, n);
    std::fseek(file(), 0, SEEK_END);
    return out;
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  int count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }
  static std::FILE* file() {
    static std::FILE* f = [] {
      setenv("NO_COLOR", "1", 1);
      setenv("ZUVO_LOG", "debug", 1);
      std::FILE* t = std::tmpfile();
      init_logging(nullptr, t);
      return t;
    }();
    return f;
  }

 private:
  long start_ = 0;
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
