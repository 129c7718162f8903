// One registration at the real person-phrase cost (Argon2id, 256 MiB, three
// passes, two lanes) against zuvo_test_server, on one event loop with
// another command: that command answers while the registration is still
// deriving, because every derivation runs on the blocking-task runner.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <asio/detached.hpp>

#include "../support/test_support.h"
#include "core/enrol/server_peer.h"
#include "core/person/person_vault.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/transport/endpoint_config.h"

namespace zuvo::sync {
namespace {

namespace fs = std::filesystem;

using person_test::DirProvider;

TEST(PersonCost, AnotherCommandAnswersWhileTheRealDerivationRuns) {
  ASSERT_EQ(person_phrase_kdf(), kPersonIdentityKdf);
  fs::path dir = sync_test::make_temp_dir("person-cost");
  ASSERT_TRUE(sync_test::make_certificates(dir, "DNS:localhost,IP:127.0.0.1"));
  enrol_test::TestServer server(dir);
  ASSERT_TRUE(server.up());
  std::ofstream(dir / "sync-config.json") << encode_sync_config_file({server.plain_url(), {}, {}});
  DirProvider paths(dir);
  VaultRuntimeState state;
  PersonContext ctx{paths, local_vault_io(), state};
  auto phrase = generate_person_phrase();
  ASSERT_TRUE(phrase);

  asio::io_context io;
  std::atomic<bool> registered{false};
  bool status_while_deriving = false;
  std::optional<Result<PersonIdentityResult, SyncCommandError>> outcome;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    outcome = co_await register_person(ctx, std::move(*phrase), true);
    registered = true;
  }, asio::detached);
  // Queued behind the registration's first step on the same loop.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto s = co_await person_status(ctx);
    EXPECT_TRUE(s);
    status_while_deriving = !registered;
  }, asio::detached);
  io.run();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE((*outcome)->approved);
  EXPECT_TRUE(status_while_deriving);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::sync
