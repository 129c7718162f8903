// What the tests of hostile attachments through zuvo_headless share: files
// of the source tree, the child's memory as the kernel counts it, and the
// OCR engine that loads on a worker after the program starts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/headless_driver.h"

namespace zuvo::headless_test {

inline std::string source_path(const std::string& rel) { return std::string(ZUVO_SOURCE_DIR) + "/" + rel; }

// A field of /proc/<pid>/status in KiB; 0 when absent.
inline uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// Sets the process's peak resident size back to its current one.
inline bool reset_peak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// The child's environment with the OCR models of `models`. Under the address
// sanitizer freed blocks wait in a quarantine of 256 MiB, which would be
// counted as held; the child keeps a small one.
inline std::vector<std::string> ocr_child_env_small_quarantine(const fs::path& models) {
  std::vector<std::string> env{"ZUVO_TEST_OCR_MODELS=" + models.string()};
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back("ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                "quarantine_size_mb=8:thread_local_quarantine_size_kb=256");
  return env;
}

// Reads the image `probe` until the OCR engine, loading on a worker after
// start, reads it ("ok"), for at most ten seconds; the last answer.
inline json read_once_ocr_ready(HeadlessProcess& app, const std::string& probe) {
  json ready;
  for (int i = 0; i < 200 && ready["ok"]["status"] != "ok"; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready = app.call("attachments|attachment_extract_ephemeral",
                     {{"source", {{"kind", "bytes"}, {"bytes", byte_array(probe)}, {"filename", "probe.png"}}}});
  }
  return ready;
}

}  // namespace zuvo::headless_test
