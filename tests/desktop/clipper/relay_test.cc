// The local socket names, the frames and the relay: the names against known
// FNV-1a answers, the frame limits, and zuvo_clipper_host run as a process
// between a file standing for the browser and a stub listener.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "desktop/headless_driver.h"
#include "desktop/ipc/frame.h"
#include "desktop/ipc/local_socket.h"
#include "desktop/shell/assemble.h"

namespace fs = std::filesystem;
using namespace zuvo::ipc;

namespace {

// Builds the wire form by hand, independently of write_frame: a four-byte length, lowest byte
// first, then the payload. "abc" becomes 03 00 00 00 61 62 63, and a length of 1,048,576 becomes
// 00 00 10 00.
std::string frame(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  out.append(payload);
  return out;
}

// A pipe holding `bytes`, its write end closed: a source that then ends.
int source_of(const std::string& bytes) {
  // The whole text is written before anyone reads, so it must fit the pipe's buffer or this call
  // would block. The caller closes the returned descriptor.
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  EXPECT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(p[1]);
  return p[0];
}

// A file that cannot be opened reads as empty text.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(ClipperSocketNames, FnvKnownAnswersAndTheTwoNames) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);

  const std::string cli = cli_pipe_name("");
  EXPECT_EQ(cli, "zuvo-cli-cbf29ce484222325.sock");
  EXPECT_EQ(clipper_pipe_name(""), "zuvo-clipper-cbf29ce484222325.sock");
  EXPECT_EQ(clipper_pipe_name("foobar"), "zuvo-clipper-85944171f73967e8.sock");
  // Invalid UTF-8 is hashed as U+FFFD, one for each bad byte.
  EXPECT_EQ(cli_pipe_name("/home/\xff"), cli_pipe_name("/home/\xEF\xBF\xBD"));
  // The bad byte is replaced and not dropped, so the two folders keep different names.
  EXPECT_NE(cli_pipe_name("/home/\xff"), cli_pipe_name("/home/"));
  // Sixteen lowercase digits, also when the hash has leading zeros.
  for (const char* folder : {"a", "b", "/root/.local/share/quvant.desktop", "\xc3\xa9t\xc3\xa9"}) {
    const std::string n = cli_pipe_name(folder);
    // 9 characters of prefix, 16 digits and 5 for ".sock" make 30; the digits are cut out from
    // position 9 below.
    ASSERT_EQ(n.size(), std::string("zuvo-cli-").size() + 16 + 5) << n;
    for (char c : n.substr(9, 16)) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << n;
  }
}

TEST(ClipperSocketNames, FoldersFromTheEnvironmentAndPathLength) {
  // A null pointer means the variable is unset, which is a different case from an empty string. No
  // folder means that none can be derived.
  struct Case {
    const char* data;
    const char* home;
    const char* run;
    std::optional<std::string> folder;
    std::string socket_dir;
  };
  // XDG_DATA_HOME goes before HOME. The socket goes into XDG_RUNTIME_DIR when that is set and not
  // empty, otherwise into the application folder itself.
  const Case cases[] = {
      {"/d", "/h", "/r", "/d/quvant.desktop", "/r"},
      {"/d/", "/h", nullptr, "/d/quvant.desktop", "/d/quvant.desktop"},
      {nullptr, "/h", "", "/h/.local/share/quvant.desktop", "/h/.local/share/quvant.desktop"},
      {nullptr, nullptr, "/r", std::nullopt, ""},
      // An empty or relative folder counts as unset, and a "/" closing HOME
      // leaves the text as it is without it.
      {"", "/h/", "/r", "/h/.local/share/quvant.desktop", "/r"},
      {"d", "/h", "/r", "/h/.local/share/quvant.desktop", "/r"},
      {nullptr, "h", "/r", std::nullopt, ""},
  };
  const char* saved[3] = {std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), std::getenv("XDG_RUNTIME_DIR")};
  // Copies are needed because setenv and unsetenv may invalidate the pointers getenv returned.
  // After the loop those pointers only tell whether a variable was set, so that an unset one is
  // unset again and not left empty.
  const std::string kept[3] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "", saved[2] ? saved[2] : ""};
  auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const auto& c : cases) {
    put("XDG_DATA_HOME", c.data);
    put("HOME", c.home);
    put("XDG_RUNTIME_DIR", c.run);
    auto folder = app_folder_from_environment();
    EXPECT_EQ(folder, c.folder);
    // The desktop's listeners name their sockets after the same text.
    auto desktop_folder = zuvo::app_data_dir();
    EXPECT_EQ(folder, desktop_folder ? std::optional<std::string>(desktop_folder->string()) : std::nullopt);
    if (folder) {
      EXPECT_EQ(socket_folder(*folder), c.socket_dir);
    } else {
      EXPECT_EQ(clipper_socket_path_from_environment().error(), ENOENT);
    }
  }
  put("XDG_DATA_HOME", saved[0] ? kept[0].c_str() : nullptr);
  put("HOME", saved[1] ? kept[1].c_str() : nullptr);
  put("XDG_RUNTIME_DIR", saved[2] ? kept[2].c_str() : nullptr);

  const std::string name = clipper_pipe_name("x");
  // The 3 stands for two slashes and the closing NUL. With a 108-byte sun_path and a 34-character
  // name this gives 71 letters, and 1 + 71 + 1 + 34 = 107. One more letter leaves no room for the
  // NUL.
  const std::string fits(sizeof(sockaddr_un{}.sun_path) - 3 - name.size(), 'f');  // 107 bytes and the NUL
  EXPECT_EQ(*socket_path("/" + fits, name), "/" + fits + "/" + name);
  EXPECT_EQ(socket_path("/" + fits + "g", name).error(), ENAMETOOLONG) << "refused, never cut";
}

TEST(ClipperFrames, ReadLimitsAndEnds) {
  struct Case {
    std::string bytes;
    uint32_t limit;
    std::optional<FrameError> error;
    std::optional<std::string> payload;  // none: a clean end
  };
  // The length is little-endian, so index 3 weighs 16,777,216 and a 4 there gives exactly the
  // limit.
  std::string max_header(4, '\0');
  max_header[3] = 0x04;  // 67,108,864
  std::string over_header = max_header;
  over_header[0] = 0x01;  // 67,108,865
  // An end before the first header byte is clean; an end anywhere later is Truncated, be it after
  // 2 of 4 header bytes or after 2 of the 3 bytes of "abc". The limit itself is still allowed, so
  // 5 bytes against a limit of 4 is the smallest excess.
  const Case cases[] = {
      {frame(""), MAX_FRAME_BYTES, std::nullopt, std::string()},
      {frame("{\"a\":1}"), MAX_FRAME_BYTES, std::nullopt, std::string("{\"a\":1}")},
      {"", MAX_FRAME_BYTES, std::nullopt, std::nullopt},
      {std::string("\x05\x00", 2), MAX_FRAME_BYTES, FrameError::Truncated, std::nullopt},
      {frame("abc").substr(0, 6), MAX_FRAME_BYTES, FrameError::Truncated, std::nullopt},
      {over_header + "x", MAX_FRAME_BYTES, FrameError::Oversized, std::nullopt},
      // The largest length is accepted: what fails is the missing payload.
      {max_header, MAX_FRAME_BYTES, FrameError::Truncated, std::nullopt},
      {frame("12345"), 4, FrameError::Oversized, std::nullopt},
  };
  for (const auto& c : cases) {
    int fd = source_of(c.bytes);
    auto r = read_frame(fd, c.limit);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.bytes.size();
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.payload);
    }
    // The length is judged from the header alone, so the first payload byte must still be waiting
    // in the pipe.
    if (c.error == FrameError::Oversized) {
      char next;
      EXPECT_EQ(read(fd, &next, 1), 1) << "no payload byte was read";
    }
    close(fd);
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_TRUE(write_frame(p[1], "").has_value());
  ASSERT_TRUE(write_frame(p[1], "xyz").has_value());
  close(p[1]);
  char buf[16];
  // Both frames are already in the pipe, so one read returns them together: 4 bytes for the empty
  // frame plus 4 + 3 for "xyz".
  ASSERT_EQ(read(p[0], buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), frame("") + frame("xyz"));
  close(p[0]);
  EXPECT_STREQ(frame_error_text(FrameError::ReplyOversized), "reply_oversized");
}

namespace {

// A listener at the clipper socket of `root`'s folders that answers each
// request frame with reply(request), or closes when that answers none.
class StubListener {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string&)>;
  // Builds the path from the same folders that run_host puts in the child's environment; if the
  // two drift apart, the host finds no listener. With accept false no thread starts, and
  // connections stay in the backlog.
  StubListener(const fs::path& root, Reply reply, int backlog = 8, bool accept = true) {
    fs::create_directories(root / "run");
    // Dereferenced unchecked, so the root must be short enough for the whole path to fit a socket
    // address.
    path_ = *socket_path((root / "run").string(), clipper_pipe_name((root / "data" / "quvant.desktop").string()));
    auto fd = listen_local(path_, backlog);
    EXPECT_TRUE(fd.has_value()) << (fd ? 0 : fd.error());
    if (fd) fd_ = std::move(*fd);
    // Started in the body and not in the initializer list: stop_, connections_ and mutex_ are
    // declared after thread_, and serve uses them at once.
    if (accept) thread_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
  }
  ~StubListener() {
    stop_ = true;
    // Wakes the thread out of a blocking accept, which then fails and ends serve. The descriptor
    // is closed only after the join, so its number cannot be reused under the thread. A connection
    // still open would keep the join waiting, so the host must have ended first.
    shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  // Serves one connection at a time and answers its frames in order, until the peer ends, a frame
  // fails or reply returns none.
  void serve(const Reply& reply) {
    while (!stop_) {
      int c = accept(fd_.get(), nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      for (;;) {
        auto req = read_frame(c, MAX_FRAME_BYTES);
        // The first test catches a read error, the second a clean end; an empty frame is neither
        // and is answered like the others.
        if (!req || !*req) break;
        {
          // Held only while recording, so reply runs without the lock. The request is stored
          // before it is answered and therefore counts even when no answer follows.
          std::lock_guard lock(mutex_);
          requests_.push_back(**req);
        }
        auto answer = reply(**req);
        if (!answer || !write_frame(c, *answer)) break;
      }
      close(c);
    }
  }
  std::string path_;
  Fd fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

struct HostRun {
  // The raw status from waitpid, which also tells death by a signal from an exit; read it through
  // exited_zero.
  int status = -1;
  std::string out;
  double seconds = 0;
};

// Runs `program` (default zuvo_clipper_host) with `input` on standard input
// and its folders below `root`; `closed_stdout` hands it a pipe whose reader
// is gone.
HostRun run_host(const fs::path& root, const std::string& input, std::vector<std::string> args = {},
                 bool closed_stdout = false, std::string program = "zuvo_clipper_host") {
  // Files and not pipes, because the parent reads the output only after the child has ended. A
  // reply of 1 MiB would fill a pipe, and each side would then wait for the other.
  const fs::path in = root / "host.in", out = root / "host.out";
  // The temporary stream is closed at the end of this statement, so the input is complete on disk
  // before the fork.
  std::ofstream(in, std::ios::binary) << input;
  const std::string exe = std::string(ZUVO_BIN_DIR) + "/" + program;
  int dead[2] = {-1, -1};
  if (closed_stdout) {
    EXPECT_EQ(pipe(dead), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(in.c_str(), O_RDONLY);
    int o = closed_stdout ? dead[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child's own copy of the read end would count as a reader, and its writes would then not
    // fail.
    if (closed_stdout) close(dead[0]);
    dup2(i, 0);
    dup2(o, 1);
    int e = open((root / "host.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(e, 2);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    // An ignored signal stays ignored across execv. With the default action restored, the host has
    // to cope with a closed output by itself.
    std::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. It leaves without running the test process's exit handlers or
    // flushing its copied buffers, and 127 makes exited_zero false.
    _exit(127);
  }
  // The parent's copies must go too, or its read end would keep the pipe alive.
  if (closed_stdout) {
    close(dead[0]);
    close(dead[1]);
  }
  HostRun r;
  waitpid(pid, &r.status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!closed_stdout) r.out = read_all(out);
  if (program == "zuvo_clipper_host") {
    EXPECT_EQ(read_all(root / "host.err"), "") << "standard error is never written";
  }
  return r;
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class ClipperRelay : public ::testing::Test {
 protected:
  // Each test gets its own root. A StubListener local to a test body is gone before TearDown
  // removes the folder holding its socket.
  void SetUp() override { root_ = zuvo::headless_test::make_root("relay"); }
  void TearDown() override { ::zuvo::headless_test::remove_root(root_); }
  fs::path root_;
};

}  // namespace

TEST_F(ClipperRelay, FramesPassUnchangedBothWaysOneExchangeAtATime) {
  StubListener stub(root_, [](const std::string& req) { return std::optional<std::string>("re:" + req); });
  // The length is given because the text starts with a NUL, at which a plain C string would end.
  const std::string binary("\x00\xff{\"k\":\"\xc3\xa9\"}\n", 13);
  auto r = run_host(root_, frame("{\"type\":\"a\"}") + frame("") + frame(binary), {"chrome-extension://x/", "--parent-window=0"});
  EXPECT_TRUE(exited_zero(r.status));
  EXPECT_EQ(stub.requests(), (std::vector<std::string>{"{\"type\":\"a\"}", "", binary}));
  EXPECT_EQ(r.out, frame("re:{\"type\":\"a\"}") + frame("re:") + frame("re:" + binary));
}

TEST_F(ClipperRelay, ReplyCapOfTheBrowserSide) {
  // The request text is the wanted reply length, so "5" is answered with five letters.
  StubListener stub(root_, [](const std::string& req) { return std::optional<std::string>(std::string(std::stoul(req), 'r')); });
  auto r = run_host(root_, frame("1048576") + frame("1048577") + frame("5"));
  EXPECT_TRUE(exited_zero(r.status));
  EXPECT_EQ(r.out, frame(std::string(1'048'576, 'r'))) << "the 1,048,577-byte reply is dropped and the relay ends";
  // The third request is never forwarded: the relay has ended after the second reply, one byte
  // over the cap.
  EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(ClipperRelay, BrokenBrowserFramesEndTheRelayWithNothingForwarded) {
  std::string big(4, '\0');
  big[0] = 0x01;
  big[3] = 0x04;  // 67,108,865
  // In order: a length one over the limit, half a header, no input at all, and a header promising
  // 3 bytes with only 1 following.
  const std::string inputs[] = {big + "payload", std::string("\x02\x00", 2), "", frame("abc").substr(0, 5)};
  StubListener stub(root_, [](const std::string&) { return std::optional<std::string>("never"); });
  for (const auto& input : inputs) {
    auto r = run_host(root_, input);
    EXPECT_TRUE(exited_zero(r.status));
    EXPECT_EQ(r.out, "");
  }
  // One listener serves all four runs, so an empty list covers every input.
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(ClipperRelay, NoListenerEndsAtTheFirstAttempt) {
  // No socket file at all (ENOENT), then a stale one nobody listens on
  // (ECONNREFUSED): both give up without waiting.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      fs::create_directories(root_ / "run");
      const std::string path =
          *socket_path((root_ / "run").string(), clipper_pipe_name((root_ / "data" / "quvant.desktop").string()));
      Fd s(socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Fits because socket_path has already refused any path too long for sun_path.
      std::strcpy(addr.sun_path, path.c_str());
      // bind alone creates the file. The descriptor closes at the end of this block, before the
      // host runs, and nothing unlinks the file, so a connect to it is refused.
      ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto r = run_host(root_, frame("{}"));
    EXPECT_TRUE(exited_zero(r.status));
    EXPECT_EQ(r.out, "");
    // One wait between attempts lasts 500 ms, so ending sooner shows that there was no second
    // attempt.
    EXPECT_LT(r.seconds, 0.5) << "no wait before giving up";
  }
}

TEST_F(ClipperRelay, FullBacklogIsTriedFiveTimes) {
  StubListener stub(root_, nullptr, 0, false);
  // Fill the backlog: connections nobody accepts.
  std::vector<Fd> waiting;
  // 64 is only an upper bound; the loop stops at the first connect that finds the backlog full.
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that a full backlog gives EAGAIN at once and does not hang the test.
    Fd c(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stub.path().c_str());
    if (connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    waiting.push_back(std::move(c));
  }
  auto r = run_host(root_, frame("{}"));
  EXPECT_TRUE(exited_zero(r.status));
  EXPECT_EQ(r.out, "");
  // Five attempts have four gaps between them, 4 x 0.5 s = 2 s, with no wait after the last. The
  // upper bound leaves room for a slow machine.
  EXPECT_GE(r.seconds, 2.0) << "four waits of 500 ms";
  EXPECT_LT(r.seconds, 10.0);
}

TEST_F(ClipperRelay, ClosedBrowserOutputIsAnOrdinaryEnd) {
  StubListener stub(root_, [](const std::string&) { return std::optional<std::string>("reply"); });
  // The reply meets a pipe without a reader. The host must take that as a write error and exit
  // with 0; a SIGPIPE would make WIFEXITED false.
  auto r = run_host(root_, frame("{}") + frame("{}"), {}, true);
  EXPECT_TRUE(exited_zero(r.status)) << "exit status " << r.status << ", not a signal";
}

TEST_F(ClipperRelay, EmptyInputOpensAndWritesNothing) {
  StubListener stub(root_, [](const std::string&) { return std::optional<std::string>("reply"); });
  auto r = run_host(root_, "");
  EXPECT_TRUE(exited_zero(r.status));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(ClipperRelay, NoApplicationFolderExitsAtOnce) {
  const fs::path out = root_ / "none.out";
  // /dev/zero never ends, and its zeros read as an endless run of empty frames, so the command
  // returns only if the host leaves before relaying. Both output streams go into the one file
  // checked below.
  const std::string cmd = "env -u XDG_DATA_HOME -u HOME " + std::string(ZUVO_BIN_DIR) + "/zuvo_clipper_host < /dev/zero > " +
                          out.string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_all(out), "");
}

TEST_F(ClipperRelay, SocketOfAnotherUidIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a socket's owner needs root";
  StubListener stub(root_, [](const std::string&) { return std::optional<std::string>("reply"); });
  // The listener still runs and would answer; only the owner of the socket file differs from the
  // host's user.
  ASSERT_EQ(chown(stub.path().c_str(), 65534, 65534), 0);
  auto r = run_host(root_, frame("{}"));
  EXPECT_TRUE(exited_zero(r.status));
  EXPECT_EQ(r.out, "");
  // The counter rises on accept, before any frame is read, so zero says more than that no request
  // was sent.
  EXPECT_EQ(stub.connections(), 0);
}

// The desktop program's switch: only the whole argument after the program
// path selects the relay.
TEST(ClipperRelaySwitch, ScanTable) {
  using zuvo::desktop::has_native_messaging_switch;
  struct Case {
    std::vector<std::string> args;
    bool relay;
  };
  // The first element is the program path and is skipped, which is why the switch standing alone
  // there does not count. After it any position will do, but case, spacing and length must match
  // exactly.
  const Case cases[] = {
      {{"zuvo", "--native-messaging-host"}, true},
      {{"zuvo", "--a", "--native-messaging-host", "b"}, true},
      {{"zuvo", "--native-messaging-host=1"}, false},
      {{"zuvo", "--Native-Messaging-Host"}, false},
      {{"zuvo", "--native-messaging-hos"}, false},
      {{"zuvo", " --native-messaging-host"}, false},
      {{"--native-messaging-host"}, false},
      {{"zuvo"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_native_messaging_switch(c.args), c.relay) << testing::PrintToString(c.args);
}

TEST_F(ClipperRelay, DesktopRelayModeRunsTheSameRelayAndNothingElse) {
  StubListener stub(root_, [](const std::string& req) { return std::optional<std::string>("re:" + req); });
  const std::string line = "{\"cmd\":\"plugin:deep-link|get_current\"}\n";
  auto relay = run_host(root_, frame("{}"), {"first", "--native-messaging-host", "last"}, false, "zuvo_headless");
  EXPECT_TRUE(exited_zero(relay.status));
  EXPECT_EQ(relay.out, frame("re:{}"));
  // Has to come before the second run, which shares this root as its HOME and starts the
  // application for real.
  EXPECT_FALSE(fs::exists(root_ / ".local" / "state")) << "no log folder: no application was built";
  // A near miss of the switch must not select the relay, so standard input is read as a command
  // line and not as a frame.
  auto normal = run_host(root_, line, {"--native-messaging-host=1"}, false, "zuvo_headless");
  EXPECT_TRUE(exited_zero(normal.status));
  EXPECT_NE(normal.out.find("\"ok\""), std::string::npos) << "an ordinary start answers the line";
}
