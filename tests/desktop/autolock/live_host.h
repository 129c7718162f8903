// A zuvo_headless kept running for a test that looks at files or feeds one
// answer into the next line (a phrase, a token) between two lines.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuvo::headless_test {

// A line in, its answer out (event lines skipped).
class LiveHost {
 public:
  // `keyring`: inside a private D-Bus session with an unlocked
  // gnome-keyring, as vault creation needs; `env`: more variables.
  explicit LiveHost(const std::filesystem::path& root, bool keyring = false,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    const std::string program = std::string(ZUVO_BIN_DIR) + "/zuvo_headless";
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = ::open((root / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      close(in[1]);
      close(out[0]);
      setenv("HOME", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      setenv("ZUVO_LOG", "info", 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      if (keyring) {
        const std::string inner =
            "eval $(printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets) >/dev/null; exec " + program;
        execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", inner.c_str(), (char*)nullptr);
      } else {
        execl(program.c_str(), program.c_str(), (char*)nullptr);
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  // Ends the program (its exit persistence included) and waits for it.
  int finish() {
    if (to_) fclose(to_);
    to_ = nullptr;
    if (from_) fclose(from_);
    from_ = nullptr;
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  ~LiveHost() { finish(); }
  nlohmann::ordered_json call(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return send(nlohmann::ordered_json{{"cmd", "plugin:" + cmd}, {"args", std::move(args)}, {"window", "main"}});
  }
  nlohmann::ordered_json send(const nlohmann::ordered_json& line) {
    if (!to_ || !from_) return nlohmann::ordered_json();
    std::string text = line.dump() + "\n";
    fputs(text.c_str(), to_);
    fflush(to_);
    char* buf = nullptr;
    size_t cap = 0;
    nlohmann::ordered_json answer;
    while (getline(&buf, &cap, from_) > 0) {
      nlohmann::ordered_json j = nlohmann::ordered_json::parse(buf, nullptr, false);
      if (j.is_discarded() || j.contains("event")) continue;
      answer = std::move(j);
      break;
    }
    free(buf);
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace zuvo::headless_test
