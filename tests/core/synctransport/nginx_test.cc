// Connection reuse against Debian's nginx over plain HTTP and TLS.
#include <gtest/gtest.h>

#include <set>

#include "core/plugins/sync/transport/tls_transport.h"
#include "core/synctransport/process_peer.h"

namespace zuvo::sync {
namespace {

using namespace sync_test;

TEST(SyncNginx, ReusesOneConnectionPlainAndTls) {
  fs::path certs = make_temp_dir("nginx-certs");
  ASSERT_TRUE(make_certificates(certs, "DNS:localhost,IP:127.0.0.1"));
  ::setenv("ZUVO_TEST_TRUST_ANCHOR", (certs / "ca.pem").c_str(), 1);
  {
    NginxServer nginx(certs);
    ASSERT_TRUE(nginx.ready()) << nginx.diagnostics();
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(nginx.http_port()),
                                  "https://127.0.0.1:" + std::to_string(nginx.https_port())}) {
      auto t = build_sync_transport(url);
      ASSERT_TRUE(t) << url;
      // A mix of framings that all leave the connection reusable.
      for (int i = 0; i < 4; ++i) {
        auto hello = (*t)->request(HttpMethod::Get, "/hello", {}, "tok");
        ASSERT_TRUE(hello) << url;
        EXPECT_EQ(std::string(hello->body.begin(), hello->body.end()), "hello");
        auto head = (*t)->request(HttpMethod::Head, "/hello", {}, std::nullopt);
        ASSERT_TRUE(head) << url;
        EXPECT_TRUE(head->body.empty());
        auto none = (*t)->request(HttpMethod::Get, "/empty", {}, std::nullopt);
        ASSERT_TRUE(none) << url;
        EXPECT_EQ(none->status, 204);
        auto missing = (*t)->request(HttpMethod::Post, "/missing", Bytes{'{', '}'}, std::nullopt);
        ASSERT_TRUE(missing) << url;
        EXPECT_EQ(missing->status, 404);
      }
    }
    // 32 requests on exactly two connections, one per transport.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the log is written after each answer
    auto serials = nginx.connections();
    EXPECT_EQ(serials.size(), 32u) << nginx.access_log();
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), 2u) << nginx.access_log();
  }
  ::unsetenv("ZUVO_TEST_TRUST_ANCHOR");
  fs::remove_all(certs);
}

}  // namespace
}  // namespace zuvo::sync
