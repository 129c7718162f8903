// A test's window run (xvfb-run and its Xvfb, the session bus, the window
// manager, the program) as one process group in a session of its own, so
// that everything it started ends with it, however it ends: by itself, at
// its time-out, or with the test process. `timeout` leads the group as its
// watchdog: it outlives a killed test process just long enough to end the
// group (it is told by the parent-death signal), and forwards what it is
// sent to every member.
// Start and finish a group on one thread: the parent-death signal follows
// the thread that started it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zuvo::window_test {

struct LiveProcess {
  pid_t pid = 0;
  std::string command;  // its command line, words joined by spaces
};

// What a file under /proc holds; empty where it cannot be read. Read with
// plain system calls: a process that ends while it is read answers ESRCH,
// which a stream turns into an exception.
inline std::string proc_file(const std::filesystem::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.clear();
    break;
  }
  ::close(fd);
  return out;
}

// The processes that have not ended (zombies have) for which
// `keep(folder under /proc, process group)` holds.
template <typename Keep>
std::vector<LiveProcess> live_processes(Keep keep) {
  namespace fs = std::filesystem;
  std::vector<LiveProcess> out;
  std::error_code ec;
  // Stepped with an error code: processes come and go under the walk.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and ')'.
    const std::string stat = proc_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || state == 'X' || !keep(e.path(), static_cast<pid_t>(pgrp))) continue;
    std::string words = proc_file(e.path() / "cmdline");
    for (char& c : words)
      if (c == '\0') c = ' ';
    while (!words.empty() && words.back() == ' ') words.pop_back();
    out.push_back({static_cast<pid_t>(std::stol(name)), words});
  }
  return out;
}

inline std::vector<LiveProcess> live_members(pid_t pgid) {
  return live_processes([pgid](const std::filesystem::path&, pid_t pgrp) { return pgrp == pgid; });
}

struct GroupEnded {
  int status = -1;         // the wait status of the command, as std::system answers it
  bool timed_out = false;  // its time-out struck and ended it
  std::vector<LiveProcess> survived;  // members left even after they were killed: none, or a fault
};

class ProcessGroup {
 public:
  // Runs `command` with /bin/sh, leading a group of its own.
  static std::optional<ProcessGroup> start(const std::string& command, std::chrono::seconds timeout) {
    // Later than the test's own deadline: it matters only when the test
    // process cannot end the group itself.
    const std::string backstop = std::to_string(timeout.count() + 30);
    std::vector<std::string> words = {"timeout", "-k", "10", backstop, "/bin/sh", "-c", command};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::setsid();
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return ProcessGroup(pid, std::chrono::steady_clock::now() + timeout);
  }

  ProcessGroup(ProcessGroup&& o) noexcept : pid_(o.pid_), deadline_(o.deadline_) { o.pid_ = 0; }
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  ProcessGroup& operator=(ProcessGroup&&) = delete;
  ~ProcessGroup() {
    if (pid_) finish_by(std::chrono::steady_clock::now());
  }

  // Waits for the command to end, until its time-out at the latest, then
  // ends every process left in its group.
  GroupEnded finish() { return finish_by(deadline_); }
  // As if its time-out struck now.
  GroupEnded stop_now() { return finish_by(std::chrono::steady_clock::now()); }

 private:
  ProcessGroup(pid_t pid, std::chrono::steady_clock::time_point deadline) : pid_(pid), deadline_(deadline) {}

  // Whether the leader has ended, without reaping it: while it is a zombie
  // its pid names this group and no other.
  bool leader_ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }
  bool leader_ended_by(std::chrono::steady_clock::time_point until) const {
    for (;;) {
      if (leader_ended()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until no member of the group is left, or `until`.
  std::vector<LiveProcess> drained_by(std::chrono::steady_clock::time_point until) const {
    for (;;) {
      auto left = live_members(pid_);
      if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  GroupEnded finish_by(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    GroupEnded ended;
    if (!leader_ended_by(deadline)) {
      ended.timed_out = true;
      // Told as a terminal tells its jobs, so the program saves and Xvfb
      // frees its display; killed below if it lingers.
      ::kill(-pid_, SIGTERM);
    }
    // Members end on their own after the command (xvfb-run tells its Xvfb
    // to go, but does not wait for it); what is left then is killed.
    if (!drained_by(std::chrono::steady_clock::now() + 10s).empty()) {
      ::kill(-pid_, SIGKILL);
      ended.survived = drained_by(std::chrono::steady_clock::now() + 10s);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended.status = status;
    pid_ = 0;
    return ended;
  }

  pid_t pid_;
  std::chrono::steady_clock::time_point deadline_;
};

// `command` run to its end, or ended at `timeout`, with all it started.
inline GroupEnded run_group(const std::string& command, std::chrono::seconds timeout) {
  auto group = ProcessGroup::start(command, timeout);
  if (!group) return {};
  return group->finish();
}

}  // namespace zuvo::window_test
