// Drives build/bin/zuvo_headless from host-level tests: a private root whose
// home, data, state and runtime folders the program uses, JSON lines in, one
// parsed record per output line back, and vault folders written into it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "desktop/scratch_root.h"

namespace zuvo::headless_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Put before every test window's program. Under Xvfb the only GL is Mesa's
// software rasterizer, and the web view's GPU painting threads have crashed
// inside it, ending the page's process in the middle of a run; test windows
// paint on the CPU instead.
inline constexpr const char* kTestWindowEnv = "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1";

// A file's whole bytes, for handing an attachment to the host.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes as the JSON array of numbers the host's commands take.
inline json byte_array(const std::string& s) {
  json a = json::array();
  for (unsigned char c : s) a.push_back(c);
  return a;
}

// A fresh folder "/tmp/zuvo-<tag>-XXXXXX".
inline fs::path make_root(const std::string& tag) {
  std::string tmpl = "/tmp/zuvo-" + tag + "-XXXXXX";
  const char* made = mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr) << tmpl;
  return made ? fs::path(made) : fs::path();
}

using test_scratch::read_log;
using test_scratch::remove_root;

// Runs the program once over `lines` with its folders below `root`; `env` is
// put before the program (e.g. "ZUVO_LOG=info"), `args` after it. Returns
// every output line, events included; stderr goes to `root`/err.log.
inline std::vector<json> run_lines(const fs::path& root, const std::vector<std::string>& lines,
                                   const std::string& env = "", const std::string& args = "") {
  fs::path in = root / "in.jsonl", out = root / "out.jsonl";
  {
    std::ofstream f(in);
    for (const auto& l : lines) f << l << "\n";
  }
  std::string cmd = "HOME=" + root.string() + " XDG_DATA_HOME=" + (root / "data").string() +
                    " XDG_STATE_HOME=" + (root / "state").string() + " XDG_RUNTIME_DIR=" +
                    (root / "run").string() + " " + (env.empty() ? "" : env + " ") + ZUVO_BIN_DIR +
                    "/zuvo_headless " + args + " < " + in.string() + " > " + out.string() + " 2> " +
                    (root / "err.log").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<json> result;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) result.push_back(json::parse(line));
  return result;
}

// The answers among output records: event lines dropped.
inline std::vector<json> answers_of(std::vector<json> records) {
  std::vector<json> answers;
  for (auto& r : records)
    if (!r.contains("event")) answers.push_back(std::move(r));
  return answers;
}

// One process over `calls`, its answers only.
inline std::vector<json> run_calls(const fs::path& root, const std::vector<json>& calls) {
  std::vector<std::string> lines;
  for (const auto& c : calls) lines.push_back(c.dump());
  return answers_of(run_lines(root, lines));
}

// A command line for the main window: `cmd` is "<plug-in>|<command>".
inline json call(const std::string& cmd, json args = json::object()) {
  return json{{"cmd", "plugin:" + cmd}, {"args", std::move(args)}, {"window", "main"}};
}


// The folder of vault `id_text` below `root`, created with `written`'s
// vault.meta in it.
inline fs::path add_vault(const fs::path& root, const std::string& id_text, const unlock_test::WrittenVault& written) {
  const fs::path dir = root / "data" / "quvant.desktop" / "vaults" / id_text;
  fs::create_directories(dir);
  std::ofstream f(dir / "vault.meta", std::ios::binary);
  f.write(reinterpret_cast<const char*>(written.meta.data()), static_cast<std::streamsize>(written.meta.size()));
  return dir;
}

// Polls until `done` answers true; false when two minutes went by first.
template <typename Done>
bool wait_for(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits, for at most two minutes, until no program holds the instance lock
// below `root`: a program asked to end may still be finishing a sync cycle,
// and one started meanwhile on the same folders would hand over to it and
// end.
inline void wait_for_instance_lock(const fs::path& root) {
  const fs::path lock = root / "run" / "quvant.desktop" / "instance.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(fd);  // the lock, if taken, goes with it
}

// The keyring daemons still running from an earlier program over `root`:
// those whose environment names its run folder.
inline std::vector<pid_t> keyring_daemons_of(const fs::path& root) {
  const std::string wanted = "XDG_RUNTIME_DIR=" + (root / "run").string();
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: a read that fails skips it.
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || !command.starts_with("gnome-keyring")) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(environ, var, '\0');)
      if (var == wanted) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
  }
  return out;
}

// A keyring daemon of the program that ran before over the same folders
// removes its socket folder (run/keyring) as it ends, some time after its
// program did; a daemon started meanwhile loses its control socket, and the
// new program cannot read its device key. So a new one starts once the old
// daemon has ended, which is ended by force when it lingers.
inline void wait_for_old_keyring(const fs::path& root) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto left = keyring_daemons_of(root); !left.empty(); left = keyring_daemons_of(root)) {
    if (std::chrono::steady_clock::now() > deadline)
      for (pid_t p : left) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One zuvo_headless kept running, for tests that interleave lines with
// outside events (a peer process, a timer): folders below `root` as with
// run_lines, `env` as extra "NAME=value" entries. With `keyring` it runs in
// a private D-Bus session with an unlocked gnome-keyring (vault creation
// needs one).
class HeadlessProcess {
 public:
  explicit HeadlessProcess(const fs::path& root, std::vector<std::string> env = {},
                           std::vector<std::string> args = {}, bool keyring = false) {
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    wait_for_instance_lock(root);
    if (keyring) wait_for_old_keyring(root);
    const std::string program = std::string(ZUVO_BIN_DIR) + "/zuvo_headless";
    // A program killed at a timed moment may be written to a moment later:
    // the test sees the write fail, and its reads the end, instead of being
    // ended by the signal.
    static const bool kPipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)kPipeSignalIgnored;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored across exec
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = ::open((root / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      setenv("HOME", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (keyring) {
        static const char* kInKeyring =
            "eval $(printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets) >/dev/null; exec \"$@\"";
        std::vector<char*> wrapped{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"),
                                   const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kInKeyring),
                                   const_cast<char*>("sh")};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        execvp("dbus-run-session", wrapped.data());
        _exit(127);
      }
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;
  ~HeadlessProcess() { finish(); }

  bool running() const { return to_ && from_; }
  pid_t pid() const { return pid_; }

  // Sends one line without reading its answer.
  void post(const json& line) {
    if (!running()) return;
    const std::string text = line.dump() + "\n";
    fputs(text.c_str(), to_);
    fflush(to_);
  }

  // Sends one line; answers the next output line that is not an event line
  // (null when the program ended).
  json send(const json& line) {
    if (!running()) return nullptr;
    const std::string text = line.dump() + "\n";
    fputs(text.c_str(), to_);
    fflush(to_);
    return receive();
  }
  // The next output line that is not an event line, sending nothing: the
  // answer still owed to a line sent before, once an async line's answer
  // came in its place (null when the program ended).
  json receive() {
    if (!from_) return nullptr;
    char* buf = nullptr;
    size_t cap = 0;
    json answer;
    while (getline(&buf, &cap, from_) > 0) {
      json j = json::parse(buf, nullptr, false);
      if (j.is_discarded()) continue;
      if (j.contains("event")) {
        line_events_.push_back(std::move(j));
        continue;
      }
      answer = std::move(j);
      break;
    }
    free(buf);
    return answer;
  }
  // Sends a command line without waiting for its answer (for a test that
  // ends the program while the command runs).
  void post(const std::string& cmd, json args = json::object()) {
    if (!running()) return;
    const std::string text = headless_test::call(cmd, std::move(args)).dump() + "\n";
    fputs(text.c_str(), to_);
    fflush(to_);
  }
  // The zuvo_headless process itself: under the keyring wrapper, the
  // wrapper's child of that name (-1 when none is found).
  pid_t program_pid() const {
    if (pid_ <= 0) return -1;
    pid_t target = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Any process may end while its stat is read (the read then fails with
      // ESRCH), so the read never throws: such a process is skipped.
      std::string line;
      const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[1024];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n <= 0) continue;
      line.assign(buf, static_cast<size_t>(n));
      size_t close = line.rfind(')');
      if (close == std::string::npos || line.substr(line.find('(') + 1, close - line.find('(') - 1) != "zuvo_headless")
        continue;
      const pid_t p = static_cast<pid_t>(std::stol(name));
      long parent = 0;
      char state = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
      if (p == pid_ || parent == pid_) target = p;
    }
    return target;
  }
  // Ends zuvo_headless itself with SIGKILL; answers whether one was found.
  bool kill_program() {
    const pid_t target = program_pid();
    return target > 0 && ::kill(target, SIGKILL) == 0;
  }
  // Whether the program has written output not read yet, after waiting up
  // to `timeout_ms` for it: a test that posted a line sees its answer come
  // without reading it. The lines read so far must have left nothing
  // buffered (an "events" line read last leaves nothing behind).
  bool output_waiting(int timeout_ms) {
    if (!from_) return false;
    pollfd p{fileno(from_), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  // A command for the main window; answers its {"ok"} or {"error"} record.
  json call(const std::string& cmd, json args = json::object()) {
    return send(headless_test::call(cmd, std::move(args)));
  }
  // The events delivered between lines, after waiting (up to `timeout_ms`)
  // for one called `wait_for` when that is not empty.
  json events(const std::string& wait_for = "", int timeout_ms = 30000) {
    json line{{"driver", "events"}};
    if (!wait_for.empty()) {
      line["wait_for"] = wait_for;
      line["timeout_ms"] = timeout_ms;
    }
    json answer = send(line);
    return answer.contains("events") ? answer["events"] : json::array();
  }
  // The event lines that followed answers so far (moved out); those after
  // the last answer are read with the next line's answer.
  std::vector<json> take_line_events() { return std::exchange(line_events_, {}); }

  // Closes the program's input and waits for it; answers its exit status.
  int finish() {
    if (to_) fclose(std::exchange(to_, nullptr));
    if (from_) fclose(std::exchange(from_, nullptr));
    int status = ended_status_;
    if (pid_ > 0) waitpid(std::exchange(pid_, -1), &status, 0);
    return status;
  }
  // Closes its input, as a person quitting does, and goes on at once.
  void close_input() {
    if (to_) fclose(std::exchange(to_, nullptr));
  }
  // Its wait status once it has ended; nothing while it runs.
  std::optional<int> ended() {
    if (pid_ <= 0) return ended_status_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    ended_status_ = status;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int ended_status_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::vector<json> line_events_;
};

}  // namespace zuvo::headless_test
