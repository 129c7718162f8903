// Runs peers/scripted_server.py as a real process: a script of answers in,
// the port and the recorded request bytes out. The process is ended by its
// own id when the peer goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuvo::providers_test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& tag) {
  std::string tmpl = "/tmp/zuvo-" + tag + "-XXXXXX";
  const char* made = mkdtemp(tmpl.data());
  return made ? fs::path(made) : fs::path();
}

class ScriptedPeer {
 public:
  // `tls`: certificate and key files; empty for plain HTTP.
  explicit ScriptedPeer(const nlohmann::json& script, const std::string& host = "127.0.0.1",
                        std::vector<std::string> tls = {})
      : dir_(make_temp_dir("peer")) {
    fs::create_directories(dir_ / "record");
    std::ofstream(dir_ / "script.json") << script.dump();
    std::vector<std::string> args = {"python3",
                                     std::string(ZUVO_SOURCE_DIR) + "/tests/core/providers/peers/scripted_server.py",
                                     "--script", (dir_ / "script.json").string(), "--record",
                                     (dir_ / "record").string(), "--port-file", (dir_ / "port").string(),
                                     "--host", host};
    if (tls.size() == 2) args.insert(args.end(), {"--tls", tls[0], tls[1]});
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dir_ / "port");
    in >> port_;
  }
  ~ScriptedPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }
  size_t request_count() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "record")) n += e.path().extension() == ".req";
    return n;
  }
  // The bytes of request `n`, waiting up to 30 s for the peer to write them
  // (a loaded machine may take a while to send it).
  std::string request(size_t n) const {
    const fs::path p = dir_ / "record" / (std::to_string(n) + ".req");
    for (int i = 0; i < 3000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string body_of(const std::string& request) {
    auto at = request.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : request.substr(at + 4);
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zuvo::providers_test
