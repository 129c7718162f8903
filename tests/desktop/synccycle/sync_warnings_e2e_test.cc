// What a cycle logs and the status says when the server serves what it must
// not take: an agent record without the nonce its listing gave, a note copy
// that does not open, and no device-binding store to verify an unknown head
// signer with.
#include "desktop/synccycle/sync_steps.h"

#include <chrono>
#include <functional>
#include <thread>

#include "core/plugins/sync/state/sync_files.h"
#include "protocol/hex.h"

namespace zuvo::syncsteps_test {
namespace {

class WarningSteps : public AccountSteps {
 protected:
  std::string sealed(const std::string& id) { return sync_test::read_text(a_->vault(id_a_) / "notes" / (id + ".zuv")); }
  // The server serves `bytes` under the note, listed with `nonce_hex`.
  void serve(const std::string& note, const std::string& bytes, const std::string& nonce_hex) {
    server_->control(sync::HttpMethod::Post, "/tamper",
                     {{"account_hash_hex", account_hex()},
                      {"blob", {{"blob_id_hex", synccycle_test::bare_hex(note)}, {"nonce_hex", nonce_hex},
                                {"ciphertext_b64", base64_encode(ByteView(
                                                       reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))}}}});
  }
  static std::string nonce_of(const std::string& bytes) {
    return bytes.size() < 136 ? std::string() : hex_lower(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()) + 112, 24));
  }
};
class WarningPersonSteps : public PersonSteps {};

TEST_F(WarningSteps, AServedAgentRecordWithoutTheListedNonceIsSkippedWithTheSharedWarning) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  for (Device* d : {a_.get(), b_.get()})
    ASSERT_EQ(d->driver({{"driver", "ai_seed"}, {"ai_enabled", true}}), (json{{"ok", nullptr}}));
  auto personality = [](const char* text, int at) {
    return json{{"driver", "ai_seed"}, {"personality", json::array({{{"text", text}, {"updated_at", at}}})}};
  };
  ASSERT_EQ(a_->driver(personality("one", 1)), (json{{"ok", nullptr}}));
  a_->sync();
  b_->sync();
  // B is down while A pushes, so no cycle of its own takes the honest copy.
  b_.reset();
  ASSERT_EQ(a_->driver(personality("two", 2)), (json{{"ok", nullptr}}));
  a_->sync();
  server_->fault({{"method", "GET"}, {"path", "/sync/blob"}, {"serve", {{"other_nonce_at", 6}}}, {"count", -1}});
  b_ = std::make_unique<Device>(dir_ / "b");
  b_->ok("vault-unlock|unlock", {{"vaultId", id_b_}, {"password", kPassword}});
  b_->sync();
  EXPECT_TRUE(logged(dir_ / "b", "served bytes do not carry the advertised content_nonce; skipping with no local mutation"));
}

// The server serves, under a note that B changed and has not synced, bytes
// that do not open as that note (bytes of no note; another note's sealed
// copy with that copy's nonce listed). B keeps its edit, makes no conflict
// copy of what it cannot show, and its status and log say which note's
// copy does not open, every cycle until the server serves a copy that
// opens; then B's edit merges and goes out with no step of the person's.
TEST_F(WarningSteps, AServedNoteThatDoesNotOpenWaitsWithoutAConflictUntilItOpens) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Tides\n\nfirst line\n");
  const std::string other = a_->create("# Ferries\n\nsummer timetable\n");
  a_->sync();
  b_->sync();
  ASSERT_EQ(b_->read(note), "# Tides\n\nfirst line\n");
  // Only the test's cycles run.
  still(a_, "a", id_a_);
  still(b_, "b", id_b_);
  const std::string other_copy = sealed(other);
  std::string noise(400, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 131 + 7) % 251);
  struct Case {
    const char* what;
    std::string bytes, nonce_hex;
  };
  const Case cases[] = {{"bytes of no note", noise, std::string(48, 'a')},
                        {"another note's sealed copy", other_copy, nonce_of(other_copy)}};
  std::string text = "# Tides\n\nfirst line\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string right = sealed(note);
    ASSERT_FALSE(nonce_of(right).empty());
    text += std::string("edit beside ") + c.what + "\n";
    b_->update(note, text);
    serve(note, c.bytes, c.nonce_hex);
    for (int cycle = 0; cycle < 2; ++cycle) {
      const json status = b_->sync();
      EXPECT_EQ(status.value("state", ""), "error") << status.dump();
      EXPECT_NE(status.value("detail", "").find("server_copy_unreadable"), std::string::npos) << status.dump();
      EXPECT_NE(status.value("detail", "").find(note), std::string::npos) << status.dump();
      EXPECT_EQ(b_->settled_status().value("state", ""), "error");
      EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
      EXPECT_EQ(b_->read(note), text);
    }
    EXPECT_TRUE(logged(dir_ / "b", "the server's copy of a note cannot be opened"));
    // The right copy again, as a later version: B merges and pushes.
    serve(note, right, nonce_of(right));
    EXPECT_EQ(b_->sync().value("state", ""), "idle");
    EXPECT_EQ(b_->settled_status().value("state", ""), "idle");
    EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
    EXPECT_EQ(a_->sync().value("state", ""), "idle");
    EXPECT_EQ(a_->read(note), text);
    EXPECT_EQ(b_->read(note), text);
  }
}

// The server's copy of a note B changed opens under no key B holds (it
// may be the note's, under a key B never had), with B's loop running as a
// person's does and no sync_now: B's edit waits, every later cycle of the
// loop names the note again, and B's status never says idle meanwhile. Once
// the server serves a copy that opens, the loop merges and sends the edit.
TEST_F(WarningSteps, ANoteWaitingForAKeyStaysNamedUnderTheLoopUntilItsEditGoesOut) {
  enrol_both();
  ASSERT_FALSE(HasFatalFailure());
  const std::string note = a_->create("# Tides\n\nfirst line\n");
  a_->sync();
  b_->sync();
  ASSERT_EQ(b_->read(note), "# Tides\n\nfirst line\n");
  const std::string right = sealed(note);
  ASSERT_FALSE(nonce_of(right).empty());
  std::string unopened = right;
  unopened.back() = static_cast<char>(unopened.back() ^ 0x5a);
  serve(note, unopened, nonce_of(unopened));
  const std::string text = "# Tides\n\nfirst line\nedited on B while the server's copy does not open\n";
  b_->update(note, text);

  const std::string waits = "the server's copy of a note changed here opens under no key this device holds";
  auto times_named = [&] {
    const std::string log = headless_test::read_log(dir_ / "b");
    size_t n = 0;
    for (size_t at = log.find(waits); at != std::string::npos; at = log.find(waits, at + 1)) ++n;
    return n;
  };
  auto named = [&](const json& status) {
    return status.value("state", "") == "error" &&
           status.value("detail", "").find(note) != std::string::npos;
  };
  // The loop's run after the edit names the note; its later runs (every
  // 30 s) name it again, and the status never says idle in between.
  std::string states;
  auto watch_until = [&](const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      const std::string state = b_->ok("sync|sync_status").value("state", "");
      if (states.empty() || !states.ends_with(" " + state)) states += " " + state;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  };
  ASSERT_TRUE(watch_until([&] { return times_named() > 0; }, 60)) << "B's states:" << states;
  const size_t first = times_named();
  states.clear();
  EXPECT_TRUE(watch_until([&] { return times_named() > first; }, 90)) << "no later cycle named it; B's states:" << states;
  EXPECT_EQ(states.find(" idle"), std::string::npos) << "B's states:" << states;
  EXPECT_TRUE(named(b_->settled_status())) << b_->ok("sync|sync_status").dump();
  EXPECT_EQ(b_->ok("sync|sync_pending_conflicts"), json::array());
  EXPECT_EQ(b_->read(note), text);

  // The right copy again, as a later version: B's loop merges and sends.
  serve(note, right, nonce_of(right));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(75);
  while (a_->read(note) != text && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(a_->read(note), text);
  EXPECT_EQ(b_->settled_status()["state"], "idle");
}

// A head signed by a device the owner has not met, while the server will
// not hand out the device-binding store: the refusal stands, and says so.
TEST_F(WarningPersonSteps, AnUnknownSignerWhoseBindingStoreCannotBeFetchedStaysRefused) {
  o_ = person("o");
  m_ = person("m");
  std::string ns;
  const std::string o_vault = owner_vault(o_, ns);
  o_.device->create("# Plans\n");
  o_.device->sync();
  ASSERT_TRUE(invite(*o_.device, m_.code).contains("ok"));
  o_.device->sync();
  json accepted = accept(m_, m_.device->ok("sync|sync_person_list_invites")[0]["invite_id_hex"], o_.code);
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  const std::string m_vault = accepted["ok"].value("vault_id", "");
  EXPECT_EQ(m_.device->sync()["state"], "idle");
  EXPECT_EQ(o_.device->sync()["state"], "idle");
  // O again on a still clock: only the test's cycles run there.
  o_.device.reset();
  std::vector<std::string> env = sharing_test::kCheap;
  env.push_back("ZUVO_TEST_CLOCK=manual");
  o_.device = std::make_unique<Device>(dir_ / "o", env);
  Device& o = *o_.device;
  o.ok("vault-unlock|unlock", {{"vaultId", o_vault}, {"password", kPassword}});
  if (o.ok("sync|sync_person_status")["identity_unlocked"] != true) o.ok("sync|sync_person_unlock", {{"phrase", o_.phrase}});

  // M's second device joins the vault and writes the server's head.
  x_.device = std::make_unique<Device>(dir_ / "m2", sharing_test::kCheap);
  Device& m2 = *x_.device;
  m2.ok("sync|sync_set_endpoint", {{"endpointUrl", server_->plain_url()}});
  m2.ok("sync|sync_person_join_device", {{"personIdHex", m_.person_id}, {"endpointUrl", server_->plain_url()}, {"phrase", m_.phrase}});
  const std::string m2_device = json::parse(file_text(dir_ / "m2" / "data" / "quvant.desktop" / "person-auth.json"))["device_id_hex"];
  m_.device->ok("sync|sync_approve_device", {{"deviceIdHex", m2_device}});
  ASSERT_EQ(m2.ok("sync|sync_person_claim_device")["approved"], true);
  ASSERT_TRUE(invite(o, m_.code).contains("ok"));
  EXPECT_EQ(o.sync()["state"], "idle");
  std::string invite_id;
  for (const auto& i : m2.ok("sync|sync_person_list_invites"))
    if (i["claimed"] == false) invite_id = i["invite_id_hex"];
  json joined = m2.call("sync|sync_member_join_vault", {{"inviteIdHex", invite_id}, {"vaultAccountHashHex", ns},
                                                        {"phrase", m_.phrase}, {"password", sharing_test::kMemberPassword}});
  ASSERT_TRUE(joined.contains("ok")) << joined.dump();
  m2.create("# From M2\n");
  EXPECT_EQ(m2.sync()["state"], "idle");

  sharing_test::RecordKeys keys = sharing_test::record_keys(m_.device->vault(m_vault), m_vault);
  ASSERT_TRUE(keys.ok);
  auto store = sync::device_bindings_sync_id(KeyTier{KeyTier::Kind::Group, keys.group_key.copy()});
  ASSERT_TRUE(store);
  server_->fault({{"method", "GET"}, {"path", "/sync/blob"}, {"query_contains", hex_lower(*store)}, {"status", 500},
                  {"count", -1}});
  json refused = o.call("sync|sync_now");
  EXPECT_FALSE(refused.contains("ok") && refused["ok"].value("state", "") == "idle") << refused.dump();
  EXPECT_TRUE(logged(dir_ / "o", "the device-binding store could not be fetched to verify a peer's head; the refusal stands"));
}

}  // namespace
}  // namespace zuvo::syncsteps_test
