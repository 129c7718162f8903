// A push the server took whose answer never reached the device: the device
// finds its own record of the store listed, takes it as the one the server
// holds, and the cycles after run clean. Nothing goes out again to be
// refused as stale and nothing is listed from the start, for every store
// kept as one record (themes, member names, device bindings, the
// attachments, chats and memory catalogs), also when the program was
// restarted in between.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/sharing/shared_vault.h"

namespace zuvo::sharing_test {
namespace {

json palette() {
  json p = json::object();
  for (const char* n : {"--paper", "--paper-2", "--paper-3", "--accent-on"}) p[n] = "#ffffff";
  for (const char* n : {"--ink-0", "--ink-1"}) p[n] = "#000000";
  p["--ink-2"] = "#444444";
  p["--ink-3"] = "#666666";
  for (const char* n : {"--line-1", "--line-2", "--line-3"}) p[n] = "#dddddd";
  for (const char* n : {"--accent", "--accent-hover", "--accent-press", "--danger", "--warning", "--success"})
    p[n] = "#003399";
  for (const char* n : {"--accent-soft", "--danger-soft", "--warning-soft", "--success-soft"}) p[n] = "#eeeeee";
  return p;
}

std::string turns(const char* text) {
  return json{{"turns", json::array({{{"id", "t1"}, {"role", "user"}, {"text", text}}})}}.dump();
}

class LostPushAnswer;

// One store, changed through the program on the device that pushes it.
struct Store {
  const char* name;
  bool restart;  // the program starts again between the lost answer and the next cycle
  // Done on the owner's device before its last clean sync; may be empty.
  std::function<void(LostPushAnswer&)> prepare;
  // Changes the store; the person whose device pushes the change.
  std::function<Person&(LostPushAnswer&)> change;
};
void PrintTo(const Store& s, std::ostream* os) { *os << s.name; }

// The cursor a pull's target asks from.
std::string cursor_of(const std::string& target) {
  const size_t at = target.find("cursor=");
  if (at == std::string::npos) return {};
  return target.substr(at + 7, target.find('&', at) - (at + 7));
}

class LostPushAnswer : public SharedVault, public ::testing::WithParamInterface<Store> {
 public:
  // O's vault shared with M, and R invited; every device cycles only when
  // the test says so.
  void share() {
    o_ = person("o", {"ZUVO_TEST_CLOCK=manual"});
    m_ = person("m", {"ZUVO_TEST_CLOCK=manual"});
    r_ = person("r", {"ZUVO_TEST_CLOCK=manual"});
    std::string ns;
    vaults_[&o_] = owner_vault(o_, ns);
    // With memory in the vault: a restart does not list everything once to
    // look for memory the server might hold.
    o_.device->ok("prefs|set_ai_enabled", {{"enabled", true}});
    o_.device->ok("memory|memory_write", {{"text", "Sails on Sundays"}});
    o_.device->create("# Plans\nthe owner's line");
    EXPECT_EQ(o_.device->sync()["state"], "idle");
    ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
    ASSERT_TRUE(invite(*o_.device, r_.code).contains("ok"));
    EXPECT_EQ(o_.device->sync()["state"], "idle");
    join(m_);
    for (int i = 0; i < 2; ++i)
      for (Person* p : {&o_, &m_}) EXPECT_EQ(p->device->sync()["state"], "idle");
  }
  // The person accepts the invite waiting for them, which binds their device.
  void join(Person& p) {
    json joined = accept(p, p.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    vaults_[&p] = joined["ok"]["vault_id"];
  }
  void restart(Person& p) {
    const std::string name = &p == &o_ ? "o" : &p == &m_ ? "m" : "r";
    p.device.reset();
    std::vector<std::string> env = kCheap;
    env.push_back("ZUVO_TEST_CLOCK=manual");
    p.device = std::make_unique<Device>(dir_ / name, std::move(env));
    p.device->ok("vault-unlock|unlock",
                 {{"vaultId", vaults_[&p]}, {"password", &p == &o_ ? kPassword : kMemberPassword}});
    if (p.device->ok("sync|sync_person_status")["identity_unlocked"] != true)
      p.device->ok("sync|sync_person_unlock", {{"phrase", p.phrase}});
  }
  Person& owner() { return o_; }
  Person& member() { return m_; }
  Person& newcomer() { return r_; }
  const fs::path& dir() const { return dir_; }

 private:
  std::map<Person*, std::string> vaults_;
};

// A small text file of that name imported as an attachment on the owner's device.
void import_attachment(LostPushAnswer& t, const std::string& name) {
  const fs::path file = t.dir() / name;
  synccycle_test::write_text(file, "high water at six\n" + name + "\n");
  t.owner().device->ok("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", file.string()}}}});
}

void import_theme(Device& d) { d.ok("themes|themes_import", {{"name", "Dusk"}, {"paletteJson", palette().dump()}}); }

const Store kStores[] = {
    {"Themes", false, nullptr,
     [](LostPushAnswer& t) -> Person& {
       import_theme(*t.owner().device);
       return t.owner();
     }},
    {"ThemesAfterARestart", true, nullptr,
     [](LostPushAnswer& t) -> Person& {
       import_theme(*t.owner().device);
       return t.owner();
     }},
    {"MemberNames", false, nullptr,
     [](LostPushAnswer& t) -> Person& {
       t.member().device->ok("member-names|member_names_set_mine", {{"name", "Mira"}});
       return t.member();
     }},
    {"DeviceBindings", false, nullptr,
     [](LostPushAnswer& t) -> Person& {
       t.join(t.newcomer());
       return t.newcomer();
     }},
    {"AttachmentsCatalog", false, [](LostPushAnswer& t) { import_attachment(t, "tide-table.txt"); },
     [](LostPushAnswer& t) -> Person& {
       import_attachment(t, "moon-phases.txt");
       return t.owner();
     }},
    {"ChatsCatalog", false,
     [](LostPushAnswer& t) {
       t.owner().device->ok("chats|chats_create", {{"firstTurnPayload", turns("harbour")}});
     },
     [](LostPushAnswer& t) -> Person& {
       Device& d = *t.owner().device;
       d.ok("chats|chats_rename", {{"conversationIdHex", d.ok("chats|chats_list")[0]["id"]}, {"newTitle", "Harbour"}});
       return t.owner();
     }},
    {"MemoryCatalog", false, nullptr,
     [](LostPushAnswer& t) -> Person& {
       t.owner().device->ok("memory|memory_write", {{"text", "Keeps bees"}});
       return t.owner();
     }},
};

TEST_P(LostPushAnswer, TheNextCycleTakesTheStoreAsPushed) {
  const Store& s = GetParam();
  share();
  ASSERT_FALSE(HasFatalFailure());
  if (s.prepare) {
    s.prepare(*this);
    ASSERT_EQ(owner().device->sync()["state"], "idle");
  }

  server_->fault({{"method", "POST"}, {"path", "/sync/push"}, {"drop", "after_commit"}, {"count", 1}});
  Person& p = s.change(*this);
  ASSERT_FALSE(HasFatalFailure());
  p.device->sync();
  const json rules = server_->control(sync::HttpMethod::Get, "/faults")["rules"];
  ASSERT_EQ(rules.size(), 1u);
  ASSERT_EQ(rules[0].value("hits", 0), 1);
  if (s.restart) restart(p);

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    server_->clear_log();
    EXPECT_EQ(p.device->sync()["state"], "idle");
    server_->settle_log();
    const json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
    for (const auto& r : log["requests"]) {
      EXPECT_NE(r.value("status", 0), 409) << r.dump();
      if (r.value("path", "") == "/sync/pull") {
        EXPECT_NE(cursor_of(r.value("target", "")), "0") << r.dump();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LostPushAnswer, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::sharing_test
