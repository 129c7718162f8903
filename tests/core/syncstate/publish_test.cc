// Publishing a person-born vault: the bearer comes from "person-auth.json"
// as its one reader reads it, so a record the reader refuses sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/plugins/sync/state/publish.h"
#include "core/support/test_support.h"
#include "core/synctransport/person_vault_folder.h"
#include "core/synctransport/script_peer.h"
#include "core/unlock/vault_writer.h"

namespace zuvo::sync {
namespace {

using namespace sync_test;
using test_support::run;

TEST(SyncPublishPersonBearer, ARecordTheReaderRefusesReachesNoServer) {
  // The server's handler and the test body share these, so the counter is atomic and the request
  // text is guarded by the mutex.
  std::atomic<int> requests{0};
  std::mutex mu;
  std::string last_request;
  // Every request is refused: what counts is whether one was sent, and with
  // which bearer.
  LoopbackServer server([&](int fd, int) {
    // One connection may carry several requests, so the handler keeps reading until it receives an
    // empty one.
    for (;;) {
      std::string request = recv_request(fd);
      if (request.empty()) return;
      {
        std::lock_guard lock(mu);
        last_request = request;
      }
      // Counted before the reply goes out, so once the client has its 401 the request is already
      // in the total.
      ++requests;
      send_text(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    }
  });
  const PersonVaultFolder folder("http://127.0.0.1:" + std::to_string(server.port()),
                                 unlock_test::write_vault(unlock_test::Gen::ZUV7, "pw").meta);
  auto& io = local_vault_io();

  // A valid record first shows that the server is reached and the bearer is sent. Without this, a
  // count that stays unchanged later would prove nothing.
  folder.put_person_auth(kPersonAuthWithToken);
  auto published = run(publish_vault(folder, io, folder.vault()));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), SyncCommandError::Unauthenticated);
  auto due = run(publish_if_due(folder, io, folder.vault()));
  ASSERT_FALSE(due);
  EXPECT_EQ(due.error(), SyncCommandError::Unauthenticated);
  // Two calls make two requests, so a 401 is not retried. This is the baseline for the final
  // count.
  ASSERT_EQ(requests.load(), 2);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(last_request.find("ab12"), std::string::npos) << last_request;
  }

  // Each refused record must fail with Transport. Unauthenticated would mean that the server had
  // answered, and so that a request had been sent.
  for (const auto& refused : kRefusedPersonAuth) {
    SCOPED_TRACE(refused.name);
    folder.put_person_auth(refused.text);
    auto again = run(publish_vault(folder, io, folder.vault()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), SyncCommandError::Transport);
    auto due_again = run(publish_if_due(folder, io, folder.vault()));
    ASSERT_FALSE(due_again);
    EXPECT_EQ(due_again.error(), SyncCommandError::Transport);
  }
  // The total is checked after the loop, so a request sent for any of the refused records would
  // show here.
  EXPECT_EQ(requests.load(), 2) << "no request after the first two";
}

}  // namespace
}  // namespace zuvo::sync
