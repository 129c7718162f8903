// A real sound server for the recording tests: its own daemon in the test's
// home and runtime folders, one pipe source as the default input that the
// test feeds with sox, and speech made by espeak-ng.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/headless_driver.h"

namespace zuvo::recording_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class SoundServer {
 public:
  // `home` is the program's home; its "run" folder becomes the runtime folder.
  SoundServer(const fs::path& home, uint32_t rate, uint32_t channels) : home_(home), rate_(rate), channels_(channels) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    fifo_ = home / "src.fifo";
    const std::string source = "module-pipe-source source_name=src file=" + fifo_.string() +
                               " format=s16le rate=" + std::to_string(rate) + " channels=" + std::to_string(channels);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int null = ::open("/dev/null", O_RDWR);
      int log = ::open((home / "pulse.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(log, 1);
      dup2(log, 2);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "-L",
             "module-native-protocol-unix", "-L", source.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(home / "run" / "pulse" / "native") && fs::exists(fifo_)) {
        ready_ = pactl("set-default-source src") == 0;
        if (ready_) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  int pactl(const std::string& args) const {
    const std::string cmd = "HOME=" + home_.string() + " XDG_RUNTIME_DIR=" + (home_ / "run").string() + " pactl " +
                            args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  // Filter sources on the default source until the server refuses one: the
  // source is still there and tells its format, but every record stream it
  // allows is taken, so no recording opens on it. Answers whether the server
  // refused one (4096 at most are tried).
  bool take_every_stream() const {
    const std::string cmd = "HOME=" + home_.string() + " XDG_RUNTIME_DIR=" + (home_ / "run").string() +
                            " sh -c 'for i in $(seq 4096); do pactl load-module module-remap-source master=src"
                            " source_name=taken$i >/dev/null 2>&1 || exit 0; done; exit 1'";
    return std::system(cmd.c_str()) == 0;
  }
  // Frees what take_every_stream took.
  bool free_streams() const { return pactl("unload-module module-remap-source") == 0; }
  // sox writes the raw samples of `raw` (s16le at the source's own rate and
  // channels) into the source's fifo.
  void feed(const fs::path& raw) const {
    const std::string cmd = "sox -t raw -r " + std::to_string(rate_) + " -e signed -b 16 -c " +
                            std::to_string(channels_) + " " + raw.string() + " -t raw " + fifo_.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The same, but a feed the source does not take within `limit_s` seconds
  // (no recording is reading it) is cut off: the answer is sox's status, 124
  // when it was cut off. `volume` scales the samples: two recordings that
  // each caught one whole feed of the same samples would be the same bytes,
  // which the attachments store once.
  int feed_within(const fs::path& raw, int limit_s, double volume = 1.0) const {
    const std::string cmd = "timeout -s KILL " + std::to_string(limit_s) + " sox -t raw -r " + std::to_string(rate_) +
                            " -e signed -b 16 -c " + std::to_string(channels_) + " " + raw.string() + " -t raw " +
                            fifo_.string() + " vol " + std::to_string(volume);
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
 private:
  fs::path home_, fifo_;
  uint32_t rate_, channels_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// espeak-ng's speech as raw mono s16le at `rate`, made in `dir`.
inline fs::path speech_raw(const fs::path& dir, const std::string& words, uint32_t rate) {
  const fs::path wav = dir / "speech.wav", raw = dir / ("speech-" + std::to_string(rate) + ".raw");
  const std::string cmd = "espeak-ng -w " + wav.string() + " '" + words + "' && sox " + wav.string() +
                          " -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c 1 " + raw.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return raw;
}

// The mono WAV file of raw s16le samples.
inline std::string wav_of(const std::string& samples, uint32_t rate) {
  std::string o;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [&](uint32_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>((v >> 8) & 0xFF);
  };
  o += "RIFF";
  put32(36 + static_cast<uint32_t>(samples.size()));
  o += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(rate);
  put32(rate * 2);
  put16(2);
  put16(16);
  o += "data";
  put32(static_cast<uint32_t>(samples.size()));
  return o + samples;
}

// Events seen by a running program, from answers' lines and between lines,
// in the order the program delivered them.
class EventWatch {
 public:
  explicit EventWatch(headless_test::HeadlessProcess& p) : p_(p) {}
  // Waits until an event `name` whose payload passes `pred` has come after
  // the last one of that name this returned. Each name has its own place:
  // events of two threads (a command and a capture thread) come in either
  // order, and waiting for one must not pass over the other.
  std::optional<json> wait(const std::string& name, const std::function<bool(const json&)>& pred = {},
                           int timeout_ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      collect();
      size_t& from = next_[name];
      for (size_t i = from; i < seen_.size(); ++i)
        if (seen_[i]["event"] == name && (!pred || pred(seen_[i]["payload"]))) {
          from = i + 1;
          return seen_[i];
        }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Everything seen so far.
  const std::vector<json>& all() {
    collect();
    return seen_;
  }
  size_t count(const std::string& name) {
    size_t n = 0;
    for (const auto& e : all()) n += e["event"] == name;
    return n;
  }

 private:
  // The event lines read while asking (printed after an earlier answer)
  // came before the events the answer carries.
  void collect() {
    json between = p_.events();
    for (auto& e : p_.take_line_events()) seen_.push_back(std::move(e));
    for (auto& e : between) seen_.push_back(std::move(e));
  }
  headless_test::HeadlessProcess& p_;
  std::vector<json> seen_;
  std::map<std::string, size_t> next_;
};

}  // namespace zuvo::recording_test
