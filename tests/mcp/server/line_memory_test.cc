// zuvo_mcp keeps nothing of a line once it has answered it: a tool call's
// arguments may carry a note's text, and a shorter line read after a longer
// one must not leave the longer one's tail in the reader's buffers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "process_memory_scan.h"

namespace {

class McpProcess {
 public:
  explicit McpProcess(const std::string& root) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("HOME", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
      const std::string program = std::string(ZUVO_BIN_DIR) + "/zuvo_mcp";
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~McpProcess() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Sends a line and answers the reply line.
  std::string exchange(const std::string& line) {
    const std::string text = line + "\n";
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    std::string reply;
    char c = 0;
    while (read(from_, &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST(McpLineMemory, ALongerLinesWordsAreGoneOnceAShorterOneIsAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed blocks unzeroed in its quarantine";
#endif
  char root[] = "/tmp/zuvo-mcp-memory-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  zuvo::test::Markers markers;
  const std::string word = markers.next();
  McpProcess mcp(root);
  ASSERT_GT(mcp.pid(), 0);
  // No door answers here: the call ends without reaching a desktop program.
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"note_create",)"
                           R"("arguments":{"title":"Plans","body":")" +
                           std::string(300, '.') + " " + word + R"("}}})";
  EXPECT_NE(mcp.exchange(call), "");
  EXPECT_NE(mcp.exchange(R"({"jsonrpc":"2.0","id":2,"method":"ping"})").find("\"id\":2"), std::string::npos);
  const zuvo::test::MemoryScan scan = zuvo::test::scan_process_memory(mcp.pid(), markers.all());
  ASSERT_EQ(scan.error, "");
  EXPECT_GT(scan.bytes_read, 0u);
  EXPECT_EQ(scan.total_copies(), 0) << scan.describe();
  std::string remove = std::string("rm -rf ") + root;
  EXPECT_EQ(std::system(remove.c_str()), 0);
}

}  // namespace
