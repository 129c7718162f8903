// The member's rotation step against zuvo_test_server answering the
// vault.meta fetch: what stops quietly (an older vault.meta generation, no
// sync token, epochs already in force), what is refused as a rollback, and
// the error each failure names in its one warning. The local vault.meta is
// never replaced by any of these.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../person/person_vault.h"
#include "../support/test_support.h"
#include "../unlock/vault_writer.h"
#include "core/enrol/server_peer.h"
#include "core/plugins/sync/membership/member_rotation.h"
#include "core/plugins/sync/state/sync_state.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "protocol/base64.h"
#include "protocol/vault_meta_v0_2.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;
using enrol_test::TestServer;
using nlohmann::json;
using person_test::DirProvider;
using test_support::LogCapture;
using test_support::run;

// Only log entries with exactly this message count in warned_errors, so an empty result there does
// not mean that nothing at all was logged.
constexpr std::string_view kNotAdopted = "a member group-key rotation was not adopted this cycle";

// Re-encodes a vault.meta with only its group-key epoch changed, so the served copy can be set
// behind, level with or ahead of the local one.
Bytes at_epoch(const Bytes& meta, uint64_t epoch) {
  auto ext = parse_vault_meta_ext(meta);
  EXPECT_TRUE(ext);
  ext->group_key_epoch = epoch;
  return *encode_vault_meta_gen8(*ext);
}

// A file that cannot be opened reads as empty, so comparing the result with local_ also catches a
// vault.meta that has gone missing.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class RotationStep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = sync_test::make_temp_dir("rotation-step");
    ASSERT_TRUE(sync_test::make_certificates(dir_, "DNS:localhost,IP:127.0.0.1"));
    server_ = std::make_unique<TestServer>(dir_);
    ASSERT_TRUE(server_->up());
    base_ = dir_ / "app";
    root_ = vault_root_in(base_, std::nullopt);
    fs::create_directories(root_);
    std::ofstream(base_ / "sync-config.json") << encode_sync_config_file({server_->plain_url(), {}, {}});
    // Kept in memory only: vault.meta is on disk once a test calls write_local. Against this epoch
    // 3, a served 2 is a rollback, 3 is level and 4 is newer.
    local_ = unlock_test::write_vault(unlock_test::Gen::ZUV8, "pw").meta;  // epoch 3
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before step() reads it.
  void write_local(const Bytes& meta) { std::ofstream(root_ / "vault.meta", std::ios::binary).write(
      reinterpret_cast<const char*>(meta.data()), static_cast<std::streamsize>(meta.size())); }
  void with_token() {
    const Bytes token(32, 0x5a);
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await save_sync_token(local_vault_io(), root_, token)); }());
  }
  void serve(int status, const Bytes& body = {}) {
    json rule = {{"method", "GET"}, {"path", "/vault.meta"}, {"status", status}, {"count", -1}};
    // Only a 200 carries a body; for any other status the argument is ignored.
    if (status == 200) rule["body_b64"] = base64_encode(body);
    server_->fault(rule);
  }
  RotationCatchUp step() {
    DirProvider paths(base_);
    VaultRuntimeState state;
    // Starts at a value no test here expects, so a run that never assigned the result would fail
    // the checks for Current.
    RotationCatchUp out = RotationCatchUp::Adopted;
    // The coroutine writes to this frame by reference, so run has to finish it before step()
    // returns.
    run([&]() -> asio::awaitable<void> { out = co_await run_member_rotation_step(paths, local_vault_io(), state); }());
    return out;
  }
  size_t meta_requests() {
    server_->settle_log();
    size_t n = 0;
    for (const auto& p : server_->logged_paths()) n += p == "/vault.meta";
    return n;
  }
  // Gives one error name per matching entry in log order, so comparing the vectors checks both how
  // many warnings there were and what they named.
  static std::vector<std::string> warned_errors(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.all())
      if (e.field("message") == kNotAdopted) out.emplace_back(e.field("error"));
    return out;
  }

  fs::path dir_, base_, root_;
  std::unique_ptr<TestServer> server_;
  Bytes local_;
};

// Each half removes one precondition while the other holds. The server offers epoch 4 throughout,
// so zero requests shows the step stopped by itself and not for lack of something newer.
TEST_F(RotationStep, AnOlderGenerationOrNoTokenStopsBeforeAnyRequest) {
  with_token();
  write_local(unlock_test::write_vault(unlock_test::Gen::ZUV5, "pw").meta);
  serve(200, at_epoch(local_, 4));
  LogCapture log;
  EXPECT_EQ(step(), RotationCatchUp::Current);
  write_local(local_);
  fs::remove(root_ / std::string(kSyncTokenFileName));
  EXPECT_EQ(step(), RotationCatchUp::Current);
  EXPECT_EQ(meta_requests(), 0u);
  EXPECT_TRUE(warned_errors(log).empty());
}

TEST_F(RotationStep, ALowerServerEpochIsRefusedAsARollbackAndNeverWritten) {
  with_token();
  write_local(local_);
  serve(200, at_epoch(local_, 2));
  LogCapture log;
  EXPECT_EQ(step(), RotationCatchUp::Current);
  // A rollback is reported through its own event, which is why the warning list stays empty.
  EXPECT_EQ(log.with_event("zuv6_epoch_rollback_refused").size(), 1u);
  EXPECT_TRUE(warned_errors(log).empty());
  EXPECT_EQ(read_file(root_ / "vault.meta"), local_);
}

TEST_F(RotationStep, EachFailureNamesItsErrorInOneWarning) {
  struct Case {
    const char* what;
    int status;
    // Used only when status is 200; the other rows put 0 as filler.
    uint64_t server_epoch;
    std::vector<std::string> warned;
  };
  const Case cases[] = {
      {"equal epochs, content epoch not behind", 200, 3, {}},
      {"404: no server copy", 404, 0, {}},
      {"403 to the fetch", 403, 0, {"Unauthenticated"}},
      {"401 to the fetch", 401, 0, {"Unauthenticated"}},
      {"500 to the fetch", 500, 0, {"Transport"}},
      // The default sync-state.json names no owner identity code.
      {"newer epoch, no owner identity code", 200, 4, {"NotEnrolled"}},
  };
  with_token();
  write_local(local_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's rule matches the same path, so it is dropped before the new one is
    // added.
    server_->clear_faults();
    serve(c.status, c.status == 200 ? at_epoch(local_, c.server_epoch) : Bytes{});
    LogCapture log;
    (void)step();
    EXPECT_EQ(warned_errors(log), c.warned);
    // vault.meta is written once before the loop, so this also confirms that the next case starts
    // from epoch 3.
    EXPECT_EQ(read_file(root_ / "vault.meta"), local_);
  }
}

}  // namespace
}  // namespace zuvo::sync
