// The vault list's published flag comes from the vault's "sync-state.json"
// (or its sync token) through the real host: a fresh vault is not
// published, a recorded namespace or a stored token makes it published, and
// a state file that does not decode is left byte for byte as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string text_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(SyncStateHost, VaultListPublishedFlagReadsTheStateFile) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
    GTEST_SKIP() << "vault creation needs a keyring: dbus-run-session and gnome-keyring are not installed";
  const fs::path root = zuvo::headless_test::make_root("published-flag");
  zuvo::headless_test::HeadlessProcess host(root, {}, {}, true);
  json ticket = host.call("vault-creation|begin", {{"password", "published password 1"}});
  ASSERT_TRUE(ticket.contains("ok")) << ticket.dump() << zuvo::headless_test::read_log(root);
  json committed = host.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  const std::string id = committed["ok"];
  const fs::path vault = root / "data" / "quvant.desktop" / "vaults" / id;
  ASSERT_TRUE(fs::exists(vault / "vault.meta"));

  auto published = [&] {
    json list = host.call("vault-unlock|vault_list");
    EXPECT_TRUE(list.contains("ok") && list["ok"].size() == 1) << list.dump();
    return list["ok"][0]["published"];
  };
  EXPECT_EQ(published(), false);
  std::ofstream(vault / "sync-state.json") << R"({"namespace_hex":"00112233445566778899aabbccddeeff"})";
  EXPECT_EQ(published(), true);
  const std::string undecodable = R"({"namespace_hex":"0011","cursor":null})";
  std::ofstream(vault / "sync-state.json", std::ios::trunc) << undecodable;
  EXPECT_EQ(published(), false);
  EXPECT_EQ(text_of(vault / "sync-state.json"), undecodable);
  fs::remove(vault / "sync-state.json");
  std::ofstream(vault / "sync-token") << "00ff\n";
  EXPECT_EQ(published(), true);
  EXPECT_EQ(host.finish(), 0);
  ::zuvo::headless_test::remove_root(root);
}

}  // namespace
