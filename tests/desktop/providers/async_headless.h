// One zuvo_headless kept running whose answers are read one by one, for
// tests that start a command with "async" and act while it runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuvo::providers_test {

// Starts zuvo_headless with its input and output on pipes and talks to it in lines of JSON.
// Everything it prints is read through next(), which sets events aside. send() and async_answer()
// build on that and keep async answers that arrive early until someone asks for them. Reads block
// and nothing here takes a lock, so use it from one thread.
class AsyncHeadless {
 public:
  AsyncHeadless(const std::filesystem::path& root, std::vector<std::string> env) {
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    int in[2], out[2];
    // Close-on-exec keeps the child from holding its own copy of the pipe ends. With a spare write
    // end open in the child, its input would never end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int err = ::open((root / "err.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
      setenv("HOME", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      for (auto& e : env) putenv(e.data());
      const std::string program = std::string(ZUVO_BIN_DIR) + "/zuvo_headless";
      execl(program.c_str(), program.c_str(), nullptr);
      // Reached when exec fails. _exit skips the exit handlers and stream buffers copied from the
      // test process.
      _exit(127);
    }
    env_ = std::move(env);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~AsyncHeadless() {
    // Closing the input tells the child to end. This must come before waitpid, which would
    // otherwise wait for a process that is itself waiting for input.
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  AsyncHeadless(const AsyncHeadless&) = delete;
  AsyncHeadless& operator=(const AsyncHeadless&) = delete;

  void post(const nlohmann::ordered_json& line) {
    const std::string text = line.dump() + "\n";
    fputs(text.c_str(), to_);
    // Without the flush the line could stay in the buffer while the caller blocks waiting for its
    // answer.
    fflush(to_);
  }
  // The next line that is not an event.
  nlohmann::ordered_json next() {
    char* buf = nullptr;
    size_t cap = 0;
    nlohmann::ordered_json answer;
    while (getline(&buf, &cap, from_) > 0) {
      auto j = nlohmann::ordered_json::parse(buf, nullptr, false);
      if (j.is_discarded()) continue;
      if (j.contains("event")) {
        events_.push_back(std::move(j));
        continue;
      }
      answer = std::move(j);
      break;
    }
    // getline allocates the buffer and reuses it for further lines, so one free after the loop is
    // enough.
    free(buf);
    return answer;
  }
  // Sends `line`; answers {its answer, the async answers read meanwhile}.
  nlohmann::ordered_json send(const nlohmann::ordered_json& line) {
    post(line);
    for (;;) {
      auto a = next();
      // Null is returned as well, or the loop would never end after the child has gone.
      if (a.is_null() || !a.contains("async")) return a;
      async_.push_back(std::move(a));
    }
  }
  // The event lines read so far.
  const std::vector<nlohmann::ordered_json>& events() const { return events_; }
  // The answer of async line `id`, waiting for it.
  nlohmann::ordered_json async_answer(const nlohmann::ordered_json& id) {
    for (;;) {
      // Looks through the stored answers first, since send() may already have read this one;
      // reading on would then wait for a line that never comes.
      for (auto it = async_.begin(); it != async_.end(); ++it)
        if ((*it)["async"] == id) {
          auto a = *it;
          async_.erase(it);
          return a;
        }
      auto a = next();
      if (a.is_null()) return a;
      async_.push_back(std::move(a));
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::vector<std::string> env_;
  std::vector<nlohmann::ordered_json> async_;
  std::vector<nlohmann::ordered_json> events_;
};

}  // namespace zuvo::providers_test
