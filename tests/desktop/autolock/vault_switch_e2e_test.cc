// Unlocking a second vault locks the first one properly: afterwards only the
// second is Unlocked, nothing of the first answers through the commands,
// nothing of it is written any more, and both open again intact.
#include <gtest/gtest.h>


#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// Every file below `dir` with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()] =
        std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  return out;
}

class VaultSwitchHost : public ::testing::Test {
 protected:
  void SetUp() override { root_ = headless_test::make_root("vault-switch"); }
  void TearDown() override { fs::remove_all(root_); }

  std::vector<json> run(const std::vector<json>& calls) {
    auto answers = headless_test::run_calls(root_, calls);
    EXPECT_EQ(answers.size(), calls.size()) << headless_test::read_log(root_);
    answers.resize(calls.size());
    return answers;
  }
  json unlock(const std::string& id) { return call("vault-unlock|unlock", {{"vaultId", id}, {"password", "pw " + id}}); }
  std::string add(uint8_t seed, fs::path* dir) {
    const std::string id = vault_id_to_string(*new_uuid_v7());
    *dir = headless_test::add_vault(root_, id, write_vault(Gen::ZUV5, "pw " + id, smallest_kdf(), seed));
    return id;
  }
  static json kind_of(const std::string& id) { return call("vault-unlock|vault_slot_kind", {{"vaultId", id}}); }

  fs::path root_;
};

TEST_F(VaultSwitchHost, UnlockingBLocksAAndLeavesNothingOfItBehind) {
  fs::path dir_a, dir_b;
  const std::string a = add(1, &dir_a), b = add(7, &dir_b);
  const std::string text_a = "# Alder\n\nthe alder grove", text_b = "# Birch\n\nthe birch wood";

  // One process: a note in A, the switch, then work in B only.
  std::string note_a, note_b;
  std::map<std::string, std::string> at_switch;
  {
    headless_test::HeadlessProcess host(root_, {"ZUVO_LOG=info"});
    ASSERT_FALSE(host.send(unlock(a)).contains("error"));
    json created = host.send(call("notes|note_create", {{"plaintext", text_a}}));
    ASSERT_TRUE(created["ok"].is_string()) << created.dump();
    note_a = created["ok"].get<std::string>();
    ASSERT_FALSE(host.send(unlock(b)).contains("error"));
    at_switch = tree_of(dir_a);
    // A was locked as the lock command locks it: its search index, which
    // holds the new note, went to disk before its keys were dropped.
    EXPECT_TRUE(at_switch.contains("vault.search")) << "A's search index was not persisted at the switch";
    EXPECT_EQ(host.send(kind_of(a))["ok"], "Empty");
    EXPECT_EQ(host.send(kind_of(b))["ok"], "Unlocked");
    EXPECT_EQ(host.send(call("vault-unlock|vault_active_id"))["ok"], b);
    json listed = host.send(call("notes|note_list"));
    EXPECT_FALSE(listed.contains("error")) << listed.dump();
    EXPECT_EQ(listed.dump().find(note_a), std::string::npos) << listed.dump();
    json read = host.send(call("notes|note_read", {{"noteId", note_a}}));
    EXPECT_TRUE(read.contains("error")) << "A's note is not readable through B: " << read.dump();
    json found = host.send(call("notes|note_search", {{"query", "alder"}}));
    EXPECT_EQ(found.dump().find(note_a), std::string::npos) << found.dump();
    created = host.send(call("notes|note_create", {{"plaintext", text_b}}));
    ASSERT_TRUE(created["ok"].is_string()) << created.dump();
    note_b = created["ok"].get<std::string>();
    EXPECT_EQ(host.finish(), 0) << headless_test::read_log(root_);
  }
  // Nothing of A was written after the switch, the exit included.
  EXPECT_EQ(tree_of(dir_a), at_switch);
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("vault_switch"), std::string::npos) << log;

  // Both open again with their notes.
  auto again = run({unlock(a), call("notes|note_read", {{"noteId", note_a}}), unlock(b),
                    call("notes|note_read", {{"noteId", note_b}}), kind_of(a)});
  ASSERT_FALSE(again[1].contains("error")) << again[1].dump();
  EXPECT_NE(again[1]["ok"].dump().find("alder grove"), std::string::npos) << again[1].dump();
  ASSERT_FALSE(again[3].contains("error")) << again[3].dump();
  EXPECT_NE(again[3]["ok"].dump().find("birch wood"), std::string::npos) << again[3].dump();
  EXPECT_EQ(again[4]["ok"], "Empty");
}

// A recovery by phrase of one vault outlives a lock of another and a switch
// between two others, and then completes.
TEST_F(VaultSwitchHost, ALockOrSwitchElsewhereLeavesARecoveryToComplete) {
  if (std::system("command -v dbus-run-session >/dev/null 2>&1 && command -v gnome-keyring-daemon >/dev/null 2>&1"))
    GTEST_SKIP() << "vault creation needs a keyring: dbus-run-session and gnome-keyring are not installed";
  fs::path dir_a, dir_c;
  const std::string a = add(1, &dir_a), c = add(5, &dir_c);
  headless_test::HeadlessProcess host(root_, {}, {}, true);
  json ticket = host.call("vault-creation|begin", {{"password", "first password 1"}});
  ASSERT_TRUE(ticket.contains("ok")) << ticket.dump() << headless_test::read_log(root_);
  std::string phrase;
  for (const auto& w : ticket["ok"]["phrase"]) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
  json committed = host.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  const std::string b = committed["ok"];
  ASSERT_EQ(host.call("vault-unlock|lock"), (json{{"ok", nullptr}}));
  ASSERT_EQ(host.call("vault-recover|recover_with_phrase", {{"vaultId", b}, {"phrase", phrase}}), (json{{"ok", nullptr}}));

  ASSERT_EQ(host.send(unlock(a)), (json{{"ok", nullptr}}));
  ASSERT_EQ(host.call("vault-unlock|lock"), (json{{"ok", nullptr}}));
  EXPECT_EQ(host.send(kind_of(b))["ok"], "Recovering");
  ASSERT_EQ(host.send(unlock(a)), (json{{"ok", nullptr}}));
  ASSERT_EQ(host.send(unlock(c)), (json{{"ok", nullptr}}));
  EXPECT_EQ(host.send(kind_of(a))["ok"], "Empty");
  EXPECT_EQ(host.send(kind_of(b))["ok"], "Recovering");
  EXPECT_EQ(host.call("vault-recover|complete_recovery", {{"vaultId", b}, {"newPassword", "second password 2"}}),
            (json{{"ok", nullptr}}));
  EXPECT_EQ(host.send(kind_of(b))["ok"], "Unlocked");
  EXPECT_EQ(host.send(kind_of(c))["ok"], "Empty");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace zuvo::unlock_test
