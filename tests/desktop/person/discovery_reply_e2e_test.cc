// The person's vault listing through zuvo_headless against zuvo_test_server
// answering "/b2b/vaults" with members the reply does not name: any valid
// JSON there is skipped, and JSON that is not valid makes the reply
// unreadable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/enrol/server_peer.h"
#include "core/plugins/sync/person/person_account.h"
#include "core/plugins/sync/transport/endpoint_config.h"
#include "desktop/headless_driver.h"

namespace zuvo::person_test {
namespace {

namespace fs = std::filesystem;
using headless_test::call;
using json = nlohmann::ordered_json;

TEST(PersonDiscoveryReply, SkippedMembersHoldAnyValidJsonAndOnlyValidJson) {
  const fs::path root = headless_test::make_root("discovery-reply");
  ASSERT_TRUE(sync_test::make_certificates(root, "DNS:localhost,IP:127.0.0.1"));
  auto server_process = std::make_unique<enrol_test::TestServer>(root);
  auto& server = *server_process;
  ASSERT_TRUE(server.up());
  const fs::path account = root / "data" / "quvant.desktop";
  fs::create_directories(account);
  PersonAuth auth;
  auth.person_id_hex = std::string(32, 'a');
  auth.device_id_hex = std::string(32, 'b');
  auth.registered = true;
  auth.token_hex = std::string(64, 'c');
  std::ofstream(account / "person-auth.json") << encode_person_auth(auth);
  std::ofstream(account / "sync-config.json") << sync::encode_sync_config_file({server.plain_url(), {}, {}});

  struct Case {
    const char* what;
    std::string skipped;  // the value of a member the reply and its row do not name
    bool readable;
  };
  const Case cases[] = {
      {"a fraction", "1.5", true},
      {"an exponent", "-2.5e-3", true},
      {"a surrogate pair", R"("\ud83d\ude00")", true},
      {"nesting past eight levels", "[[[[[[[[[[1]]]]]]]]]]", true},
      {"a raw control character", "\"a\x01z\"", false},
      {"a leading zero", "01", false},
  };
  // One answer a listing, in the order of the cases. A row whose account
  // is not hex is answered without a local match or an adoption.
  std::vector<json> calls;
  for (const auto& c : cases) {
    server.fault({{"method", "GET"},
                  {"path", "/b2b/vaults"},
                  {"status", 200},
                  {"body", R"({"vaults":[{"account_hash_hex":"not hex","x":)" + c.skipped +
                               R"(,"role":"member"}],"y":)" + c.skipped + "}"}});
    calls.push_back(call("sync|sync_person_list_vaults"));
  }
  const auto answers = headless_test::run_calls(root, calls);
  ASSERT_EQ(answers.size(), std::size(cases)) << headless_test::read_log(root);
  const json row = json::array({{{"account_hash_hex", "not hex"}, {"role", "member"}, {"vault_id", nullptr}}});
  for (size_t i = 0; i < answers.size(); ++i) {
    const json expected = cases[i].readable ? json{{"ok", row}} : json{{"error", {{"kind", "Transport"}}}};
    EXPECT_EQ(answers[i], expected) << cases[i].what;
  }
  server_process.reset();
  if (!HasFailure()) headless_test::remove_root(root);
}

}  // namespace
}  // namespace zuvo::person_test
