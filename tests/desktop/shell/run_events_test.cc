// Tests of the run-event handler and the save at exit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "desktop/shell/run_events.h"

using namespace zuvo::desktop;

namespace {
pid_t spawn(const char* script) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}
}  // namespace

TEST(ShellRunEvents, StopTerminatesTheSidecarAndClosesItsPipes) {
  auto gate = new_tor_routing_gate();
  TorSidecarSupervisor s(gate);
  s.phase = SidecarPhase::Ready;
  zuvo::sync::publish_tor_sidecar_state(*gate, zuvo::sync::TorSidecarState::Ready, 9150);
  s.proxy_port = 9150;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  s.child = SidecarChild{spawn("exec sleep 30"), fds[0], fds[1], -1};
  auto start = std::chrono::steady_clock::now();
  stop_tor_sidecar(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(s.phase, SidecarPhase::Stopped);
  EXPECT_EQ(gate->state, zuvo::sync::TorSidecarState::Stopped);
  EXPECT_FALSE(s.proxy_port);
  EXPECT_FALSE(s.child);
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "pipe closed";
  EXPECT_EQ(s.start_generation.load(), 1u);
  stop_tor_sidecar(s);  // the second stop at exit finds nothing
  EXPECT_EQ(s.start_generation.load(), 2u);
}

TEST(ShellRunEvents, ASidecarThatIgnoresTerminationIsWaitedForFiveSeconds) {
  TorSidecarSupervisor s(nullptr);
  pid_t pid = spawn("trap '' TERM; sleep 8 & wait; sleep 8");
  usleep(100000);
  s.child = SidecarChild{pid, -1, -1, -1};
  auto start = std::chrono::steady_clock::now();
  stop_tor_sidecar(s);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(6500));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ShellRunEvents, AttachmentRefsReplaceAndRemove) {
  AttachmentRefRegistry r;
  apply_note_attachment_refs(r, "n1", {"b", "a", "b", "a", "a"});
  EXPECT_EQ(r.refs.at("n1"), (std::set<std::string>{"a", "b"}));
  apply_note_attachment_refs(r, "n1", {"c"});
  EXPECT_EQ(r.refs.at("n1"), (std::set<std::string>{"c"}));
  apply_note_attachment_refs(r, "n1", {});
  EXPECT_FALSE(r.refs.contains("n1"));
}
