// The PIN set-up reads vault.meta off the command loop, through
// zuvo_headless: vault.meta is a pipe the test holds open without writing,
// so the set-up's read waits in the kernel; the host still answers another
// command meanwhile, and once the bytes are written the set-up completes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"
#include "tests/desktop/providers/async_headless.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// The write end of a pipe standing for vault.meta: opened once a reader
// waits on the pipe, and fed the real bytes when released (by the test,
// or by the time-out of a host that never answers, so the run ends).
class HeldMeta {
 public:
  HeldMeta(fs::path fifo, std::string bytes) : fifo_(std::move(fifo)), bytes_(std::move(bytes)) {}
  ~HeldMeta() {
    release();
    if (watchdog_.joinable()) watchdog_.join();
  }
  // Polls until a reader has the pipe open; false when a minute went by.
  bool wait_for_reader() {
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;  // ENXIO: nobody reads it yet
      std::lock_guard lock(mutex_);
      fd_ = fd;
      watchdog_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::minutes(1), [this] { return fd_ < 0; })) {
          timed_out_ = true;
          feed(lock);
        }
      });
      return true;
    }
    return false;
  }
  void release() {
    std::unique_lock lock(mutex_);
    feed(lock);
  }
  bool timed_out() {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  void feed(std::unique_lock<std::mutex>&) {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETFL, 0);
    for (size_t done = 0; done < bytes_.size();) {
      ssize_t n = ::write(fd_, bytes_.data() + done, bytes_.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd_);
    fd_ = -1;
    cv_.notify_all();
  }

  fs::path fifo_;
  std::string bytes_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int fd_ = -1;
  bool timed_out_ = false;
  std::thread watchdog_;
};

TEST(QuickUnlockSetupHost, TheHostAnswersWhileTheSetupsVaultMetaReadIsHeld) {
  const fs::path root = headless_test::make_root("qu-setup-held");
  const std::string id = vault_id_to_string(*new_uuid_v7());
  const fs::path vault = headless_test::add_vault(root, id, write_vault(Gen::ZUV5, "pw"));
  const fs::path meta = vault / "vault.meta";
  const std::string bytes = [&] {
    std::ifstream in(meta, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_FALSE(bytes.empty());
  {
    providers_test::AsyncHeadless host(root, {"ZUVO_LOG=debug"});
    ASSERT_TRUE(host.send(call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw"}})).contains("ok"));
    fs::remove(meta);
    ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);
    HeldMeta held(meta, bytes);
    json setup = call("quick-unlock|quick_unlock_setup_pin", {{"pin", "246810"}});
    setup["async"] = "setup";
    host.post(setup);
    ASSERT_TRUE(held.wait_for_reader()) << headless_test::read_log(root);

    // The set-up now waits on the pipe's bytes.
    const json status = host.send(call("quick-unlock|quick_unlock_status", {{"vaultId", id}}));
    EXPECT_FALSE(held.timed_out()) << "the host answered only once the vault.meta read was released";
    EXPECT_EQ(status, (json{{"ok", {{"configured", false}, {"method", nullptr}, {"available", false}}}}));
    held.release();
    EXPECT_EQ(host.async_answer("setup"), (json{{"async", "setup"}, {"ok", nullptr}}));

    fs::remove(meta);
    std::ofstream(meta, std::ios::binary) << bytes;
    EXPECT_EQ(host.send(call("quick-unlock|quick_unlock_status", {{"vaultId", id}})),
              (json{{"ok", {{"configured", true}, {"method", "pin"}, {"available", true}}}}));
  }
  headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::unlock_test
