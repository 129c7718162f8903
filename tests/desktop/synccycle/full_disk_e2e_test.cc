// A device whose folders lie on a small filesystem that fills up: a pull
// whose attachment does not fit, a sync of a local edit and a cycle that
// must log in again answer "storage_full"; a join answers StorageFull and
// lists no half-made vault.
// Once space is freed the same device syncs on and nothing is lost.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <random>

#include "desktop/synccycle/two_devices.h"

namespace zuvo::synccycle_test {
namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Bytes no compressor shrinks, behind a GIF header.
std::string picture_bytes(size_t size) {
  std::string s = "GIF89a";
  std::mt19937_64 rng(7);
  while (s.size() < size) {
    uint64_t v = rng();
    s.append(reinterpret_cast<const char*>(&v), std::min<size_t>(8, size - s.size()));
  }
  return s;
}

class FullDisk : public TwoDevices {
 protected:
  void TearDown() override {
    // The devices end before their filesystem goes.
    a_.reset();
    b_.reset();
    c_.reset();
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    TwoDevices::TearDown();
  }
  // A small tmpfs under `name`'s data folder; skips where mounting is not
  // allowed (not root, no mount namespace rights).
  void small_disk(const std::string& name) {
    const fs::path data = dir_ / name / "data";
    fs::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    mounts_.push_back(data);
  }
  // Fills the filesystem of `name`'s data folder but for about `spare` bytes.
  void fill(const std::string& name, size_t spare) {
    const fs::path filler = dir_ / name / "data" / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    off_t total = ::lseek(fd, 0, SEEK_END);
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) total += n;
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(::ftruncate(fd, total > off_t(spare) ? total - off_t(spare) : 0), 0);
    ::close(fd);
  }
  void free_space(const std::string& name) { fs::remove(dir_ / name / "data" / "filler"); }
  std::string import(Device& d, const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    write_text(p, bytes);
    json r = d.ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", p.string()}}}});
    return r.is_object() ? r.value("id", std::string()) : std::string();
  }

  std::unique_ptr<Device> c_;
  std::vector<fs::path> mounts_;
};

TEST_F(FullDisk, APulledAttachmentThatDoesNotFitSaysTheDiskIsFull) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  small_disk("b");
  if (IsSkipped() || HasFatalFailure()) return;
  // B's loop stands still, so the attachment comes down only in the
  // cycle after the disk filled.
  join_b({"ZUVO_TEST_CLOCK=still"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(b_->sync()["state"], "idle");

  const std::string picture = picture_bytes(1 << 20);
  const std::string id = import(*a_, "harbour.gif", picture);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a_->sync()["state"], "idle");
  fill("b", 64 * 1024);
  ASSERT_FALSE(HasFatalFailure());
  const json full = b_->sync();
  EXPECT_EQ(full["state"], "error") << full.dump();
  EXPECT_EQ(full["detail"], "storage_full") << full.dump();

  free_space("b");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(slurp(b_->vault(id_b_) / "attachments" / id), slurp(a_->vault(id_a_) / "attachments" / id));
}

TEST_F(FullDisk, ASyncOfALocalEditOnAFullDiskSaysSoAndSendsItOnceThereIsRoom) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  small_disk("b");
  if (IsSkipped() || HasFatalFailure()) return;
  join_b();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(b_->sync()["state"], "idle");
  const std::string note = b_->create("# Written on B\n\nbefore the disk filled");
  fill("b", 0);
  ASSERT_FALSE(HasFatalFailure());
  const json full = b_->sync();
  EXPECT_EQ(full["state"], "error") << full.dump();
  EXPECT_EQ(full["detail"], "storage_full") << full.dump();
  EXPECT_EQ(b_->read(note), "# Written on B\n\nbefore the disk filled");

  free_space("b");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_EQ(a_->sync()["state"], "idle");
  EXPECT_EQ(a_->read(note), "# Written on B\n\nbefore the disk filled");
}

TEST_F(FullDisk, ACycleThatMustLogInAgainOnAFullDiskSaysSo) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  small_disk("b");
  if (IsSkipped() || HasFatalFailure()) return;
  join_b();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(b_->sync()["state"], "idle");
  // Without its stored token the device logs in again, and the new token
  // has nowhere to go.
  const fs::path token = b_->vault(id_b_) / "sync-token";
  ASSERT_TRUE(fs::exists(token));
  fs::remove(token);
  fill("b", 0);
  ASSERT_FALSE(HasFatalFailure());
  const json full = b_->sync();
  EXPECT_EQ(full["state"], "error") << full.dump();
  EXPECT_EQ(full["detail"], "storage_full") << full.dump();

  free_space("b");
  EXPECT_EQ(b_->sync()["state"], "idle");
  EXPECT_TRUE(fs::exists(token));
}

TEST_F(FullDisk, AJoinOnAFullDiskSaysSoAndLeavesNoVaultListed) {
  enrol_a();
  ASSERT_FALSE(HasFatalFailure());
  small_disk("c");
  if (IsSkipped() || HasFatalFailure()) return;
  server_->control(sync::HttpMethod::Post, "/account", {{"account_hash_hex", account_hex()}, {"auto_approve", true}});
  c_ = std::make_unique<Device>(dir_ / "c");
  const json join_args = {{"serverUrl", server_->plain_url()}, {"accountNumber", number_}, {"password", kPassword}};
  ASSERT_TRUE(c_->ok("vault-unlock|vault_list").is_array());
  fill("c", 0);
  ASSERT_FALSE(HasFatalFailure());
  const json refused = c_->call("sync|sync_join_account", join_args);
  EXPECT_EQ(refused["error"].dump(), R"({"kind":"StorageFull"})") << refused.dump();
  EXPECT_EQ(c_->ok("vault-unlock|vault_list").dump(), "[]");

  free_space("c");
  const json joined = c_->ok("sync|sync_join_account", join_args);
  ASSERT_TRUE(joined.is_object()) << joined.dump();
  const json listed = c_->ok("vault-unlock|vault_list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], joined["vault_id"]);
  EXPECT_EQ(listed[0]["status"]["kind"], "Exists");
}

}  // namespace
}  // namespace zuvo::synccycle_test
