// Tests of the run-event handler and the save at exit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/paths.h"
#include "core/plugins/attachments/ref_registry.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/host/clock.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/auto_lock_task.h"
#include "desktop/shell/core_runtime.h"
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

// True once `pid` ignores SIGTERM (its SigIgn mask in /proc), within 10 s:
// a shell under load may take a while to reach its trap.
bool ignores_term(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigIgn:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) return true;
    usleep(10000);
  }
  return false;
}
}  // namespace

TEST(ShellRunEvents, StopTerminatesTheSidecarAndClosesItsPipes) {
  auto gate = new_tor_routing_gate();
  TorSidecarSupervisor s(gate);
  s.phase = SidecarPhase::Ready;
  zuvo::net::publish_tor_sidecar_state(*gate, zuvo::net::TorSidecarState::Ready, 9150);
  s.proxy_port = 9150;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  s.child = SidecarChild{spawn("exec sleep 30"), fds[0], fds[1], -1};
  auto start = std::chrono::steady_clock::now();
  stop_tor_sidecar(s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(s.phase, SidecarPhase::Stopped);
  EXPECT_EQ(gate->state, zuvo::net::TorSidecarState::Stopped);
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
  if (!ignores_term(pid)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the sidecar's shell never set its trap";
  }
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
  zuvo::attachments::AttachmentRefRegistry r;
  zuvo::attachments::apply_note_attachment_refs(r, "n1", {"b", "a", "b", "a", "a"});
  EXPECT_EQ(r.refs.at("n1"), (std::set<std::string>{"a", "b"}));
  zuvo::attachments::apply_note_attachment_refs(r, "n1", {"c"});
  EXPECT_EQ(r.refs.at("n1"), (std::set<std::string>{"c"}));
  zuvo::attachments::apply_note_attachment_refs(r, "n1", {});
  EXPECT_FALSE(r.refs.contains("n1"));
}

namespace {

namespace fs = std::filesystem;

// The program's exit while the auto-lock task is inside a pass, asking the
// display's idle time: the answer (ten minutes) sends the pass on to warn the
// windows, which it must do on a living application. Answers the exit status
// for the parent: 0 when the warning came before the application went.
[[noreturn]] void exit_during_an_auto_lock_pass() {
  char tmpl[] = "/tmp/zuvo-exit-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  const auto id = *zuvo::new_uuid_v7();
  const fs::path vault = root / "data" / "vaults" / zuvo::vault_id_to_string(id);
  fs::create_directories(vault);
  auto written = zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "correct horse");
  std::ofstream(vault / "vault.meta", std::ios::binary)
      .write(reinterpret_cast<const char*>(written.meta.data()), static_cast<std::streamsize>(written.meta.size()));

  auto layer = std::make_unique<HeadlessWindowLayer>();
  HeadlessWindowLayer* windows = layer.get();
  std::promise<void> asked;
  std::atomic<bool> answer{false}, asked_once{false};
  windows->idle_source = [&]() -> std::optional<std::uint64_t> {
    if (!asked_once.exchange(true)) asked.set_value();
    while (!answer.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 600000;
  };
  auto clock = std::make_shared<ManualClock>();
  AppFolders folders;
  folders.app_data = root / "data";
  auto app = assemble_app(std::move(layer), folders, {"zuvo_desktop"}, clock);
  if (!app) std::exit(2);
  InvokeRequest unlock;
  unlock.identifier = "plugin:vault-unlock|unlock";
  unlock.args = {{"vaultId", zuvo::vault_id_to_string(id)}, {"password", "correct horse"}};
  if (!(*app)->invoke(unlock)) std::exit(3);
  // Its first pass is due at once.
  start_auto_lock_task(**app);
  asked.get_future().wait();

  // The idle time is answered once the exit has stopped the loop, or else
  // once the application is gone (where the pass would meet freed memory).
  std::atomic<bool> gone{false};
  std::thread display([&] {
    while (!core_io().stopped() && !gone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answer.store(true);
  });
  end_run(**app);
  bool warned = false;
  for (const auto& d : windows->take_delivered()) warned |= d.name == "vault-lock-imminent";
  app->reset();
  gone.store(true);
  display.join();
  // Until the pass waits out the warning's grace: had the application gone
  // first, this is where the pass would be running on without it.
  clock->advance(0);
  fs::remove_all(root);
  std::exit(warned ? 0 : 4);
}

}  // namespace

// In a process of its own: the core loop stops for good there.
TEST(ShellRunEventsDeathTest, TheApplicationGoesOnlyAfterTheBackgroundStepItIsIn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_during_an_auto_lock_pass(), ::testing::ExitedWithCode(0), "");
}
