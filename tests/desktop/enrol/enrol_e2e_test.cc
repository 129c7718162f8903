// Enrolment through zuvo_headless: two devices, each with its own folders
// and a real keyring, against zuvo_test_server over TLS with a test
// authority. Device A creates a vault and enrols it; device B joins the
// account and waits; A lists, approves and finally removes B.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/enrol/server_peer.h"
#include "core/plugins/sync/enrolment/enrol.h"
#include "core/plugins/sync/transport/sync_token.h"
#include "core/support/test_support.h"
#include "desktop/scratch_root.h"
#include "protocol/account_number.h"
#include "protocol/hex.h"

namespace zuvo::enrol_test {
namespace {

using ojson = nlohmann::ordered_json;

// Asks the shell whether a program is on the PATH. `command -v` exits 0 only when it finds one, so
// any other status, including a shell that could not start, counts as absent.
bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One zuvo_headless in a private D-Bus session with an unlocked keyring.
class Device {
 public:
  // Starts the program as a child whose stdin and stdout are pipes held here. The folders under
  // `root` outlive the object, so a later Device given the same root opens the same vaults with a
  // fresh process, in which they are locked again.
  Device(const fs::path& root, const fs::path& ca) : root_(root) {
    fs::create_directories(root / "run");
    // The XDG base directory rules want the runtime folder to be accessible to its owner alone.
    fs::permissions(root / "run", fs::perms::owner_all);
    const std::string program = std::string(ZUVO_BIN_DIR) + "/zuvo_headless";
    // The keyring password arrives through the inner pipe, so the daemon does not read from the
    // command stream. `eval` takes over the variables the daemon prints, and its own output goes
    // to /dev/null to keep stdout for answers. `exec` then replaces the shell, leaving the program
    // directly on the pipes.
    const std::string inner =
        "eval $(printf keyring-pw | gnome-keyring-daemon --unlock --components=secrets) >/dev/null; exec " + program;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Appending matters because several Devices are started on one root in turn, and each adds
      // to the same log.
      int err = ::open((root / "err.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
      // The child must give up its copy of the write end, or its own stdin would never reach end
      // of file when stop() closes the parent's side.
      close(in[1]);
      close(out[0]);
      // These changes are made after the fork, so they reach only the child. The test process
      // keeps its own home and has to trust the test authority separately.
      setenv("HOME", root.c_str(), 1);
      setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      setenv("ZUVO_TEST_TRUST_ANCHOR", ca.c_str(), 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", inner.c_str(), (char*)nullptr);
      // Reached only when the exec fails. `_exit` skips the exit handlers and the buffered output
      // that the fork copied from the test process.
      _exit(127);
    }
    // With the parent's copy of the write end closed, getline() in call() sees end of file once
    // the child side has gone, instead of waiting forever.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Device() { stop(); }
  // Closing the child's stdin is the only signal to finish, so it has to come before the wait. The
  // fields are reset afterwards, which lets the destructor run this a second time without effect.
  void stop() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    to_ = from_ = nullptr;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Sends one request as a line of JSON and waits for its answer. `cmd` is given without its
  // prefix: "sync|sync_enroll" goes out as "plugin:sync|sync_enroll". If the child closes its
  // output first, the result is null, for which contains("ok") is false.
  ojson call(const std::string& cmd, ojson args = ojson::object()) {
    ojson line{{"cmd", "plugin:" + cmd}, {"args", std::move(args)}, {"window", "main"}};
    // dump() without an indent stays on one line and escapes newlines inside strings, so an
    // argument such as a number ending in "\n" cannot split the request.
    std::string text = line.dump() + "\n";
    fputs(text.c_str(), to_);
    fflush(to_);
    char* buf = nullptr;
    size_t cap = 0;
    ojson answer;
    while (getline(&buf, &cap, from_) > 0) {
      ojson j = ojson::parse(buf, nullptr, false);
      // Lines that are not JSON and event messages are passed over; the first other line is taken
      // as the answer. Nothing pairs answers with requests, so calls must be made one at a time.
      if (j.is_discarded() || j.contains("event")) continue;
      answer = std::move(j);
      break;
    }
    // getline() allocates the buffer and may grow it, and it must be freed even when no line was
    // read.
    free(buf);
    return answer;
  }
  fs::path vault(const std::string& id) const { return root_ / "data" / "quvant.desktop" / "vaults" / id; }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

std::string read_all(const fs::path& p) { return sync_test::read_text(p); }

// Keeps only the permission bits, so a regular file with st_mode 0100600 gives 0600. A file that
// cannot be read by stat gives 0, which fails the comparison with 0600.
uint32_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Gives each test a temporary folder holding the certificates, the server's data and one subfolder
// per device.
class EnrolHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/packages.d/lifecycle.txt)";
    dir_ = sync_test::make_temp_dir("enrol-e2e");
    ASSERT_TRUE(sync_test::make_certificates(dir_, "DNS:localhost,IP:127.0.0.1"));
    fs::create_directories(dir_ / "server-data");
    server_ = std::make_unique<TestServer>(dir_, std::vector<std::string>{"--data", (dir_ / "server-data").string()});
    ASSERT_TRUE(server_->up());
  }
  void TearDown() override {
    // The server goes first, since its data folder lies inside the one removed next.
    server_.reset();
    test_scratch::remove_root(dir_);
  }
  fs::path ca() const { return dir_ / "ca.pem"; }
  fs::path dir_;
  std::unique_ptr<TestServer> server_;
};

// Each Device lives in its own block. Leaving the block waits for the process to end, so the test
// can then read or write that vault's files, or start another Device on the same folders. The
// strings declared outside the blocks carry ids and credentials from one step to the next.
TEST_F(EnrolHeadless, EnrolJoinApproveAndRemove) {
  const std::string password = "first password 1";
  std::string id_a, number, phrase, device_a;
  {
    Device a(dir_ / "a", ca());
    ojson ticket = a.call("vault-creation|begin", {{"password", password}});
    ASSERT_TRUE(ticket.contains("ok")) << ticket.dump();
    // Joins the words with single spaces, the form in which the phrase is later typed as a
    // credential.
    for (const auto& w : ticket["ok"]["phrase"]) phrase += (phrase.empty() ? "" : " ") + w.get<std::string>();
    number = ticket["ok"]["account_number"];
    ojson committed = a.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
    ASSERT_TRUE(committed.contains("ok")) << committed.dump();
    id_a = committed["ok"];

    // Nothing configured yet.
    EXPECT_EQ(a.call("sync|sync_enroll", {{"accountNumber", number}, {"credential", password},
                                          {"credentialKind", "password"}}),
              (ojson{{"error", {{"kind", "NotConfigured"}}}}));
    ASSERT_TRUE(a.call("sync|sync_set_endpoint", {{"endpointUrl", server_->tls_url()}}).contains("ok"));
    // An endpoint is set by now, so the answer changes from NotConfigured to a complaint about the
    // malformed number.
    EXPECT_EQ(a.call("sync|sync_enroll", {{"accountNumber", "not a number"}, {"credential", password},
                                          {"credentialKind", "password"}}),
              (ojson{{"error", {{"kind", "BadRequest"}}}}));

    // The spaces and newline around the number imitate a pasted value, which must still be
    // accepted.
    ojson enrolled = a.call("sync|sync_enroll", {{"accountNumber", "  " + number + "\n"}, {"credential", password},
                                                 {"credentialKind", "password"}});
    ASSERT_TRUE(enrolled.contains("ok")) << enrolled.dump();
    EXPECT_EQ(enrolled["ok"]["approved"], true);
    EXPECT_EQ(enrolled["ok"].begin().key(), "approved");
    fs::path token_file = a.vault(id_a) / "sync-token";
    ASSERT_TRUE(fs::exists(token_file));
    EXPECT_EQ(mode_of(token_file), 0600u);
    auto state = nlohmann::json::parse(read_all(a.vault(id_a) / "sync-state.json"));
    EXPECT_EQ(state["device_id_hex"], enrolled["ok"]["device_id_hex"]);
    auto hash = parse_account_number(number)->hash;
    EXPECT_EQ(state["account_hash_hex"], hex_lower(hash.span()));
    // vault.meta is on the server, byte for byte.
    {
      // The trust anchor set in Device reaches only the child, so this process needs its own
      // before it builds a transport to the server.
      TrustTestAuthority trust(ca());
      auto t = sync::build_sync_transport(server_->tls_url());
      auto meta = (*t)->request(sync::HttpMethod::Get, "/vault.meta?account=" + hex_lower(hash.span()), {}, std::nullopt);
      ASSERT_TRUE(meta);
      ASSERT_EQ(meta->status, 200);
      std::string local = read_all(a.vault(id_a) / "vault.meta");
      EXPECT_EQ(std::string(meta->body.begin(), meta->body.end()), local);
    }

    // Again with the recovery phrase: the same device of A's, with a fresh
    // token, and no second device on the server.
    const std::string first_token = read_all(token_file);
    ojson again = a.call("sync|sync_enroll", {{"accountNumber", number}, {"credential", phrase},
                                              {"credentialKind", "recovery"}});
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["approved"], true);
    EXPECT_EQ(again["ok"]["device_id_hex"], enrolled["ok"]["device_id_hex"]);
    EXPECT_NE(read_all(token_file), first_token);
    device_a = again["ok"]["device_id_hex"];

    // Status and settings.
    ojson status = a.call("sync|sync_account_status");
    ASSERT_TRUE(status["ok"].is_object()) << status.dump();
    // Still one after two enrolments, which shows from the server's side that the second one
    // reused the device.
    EXPECT_EQ(status["ok"]["device_count"], 1);
    EXPECT_EQ(status["ok"]["max_devices"], 16);
    EXPECT_EQ(status["ok"]["frozen"], false);
    // ojson keeps the keys in the order they were sent. A sorting json type would put
    // "device_count" ahead of "stored_bytes", so this pins the order on the wire.
    EXPECT_EQ(status["ok"].begin().key(), "stored_bytes");
    EXPECT_EQ(a.call("sync|sync_get_tor_routing"), (ojson{{"ok", {{"enabled", false}}}}));
    EXPECT_EQ(a.call("sync|sync_beta_terms_accepted", {{"version", "2026-01"}}), (ojson{{"ok", false}}));
    EXPECT_EQ(a.call("sync|sync_accept_beta_terms", {{"version", "2026-01"}}), (ojson{{"ok", nullptr}}));
    EXPECT_EQ(a.call("sync|sync_beta_terms_accepted", {{"version", "2026-01"}}), (ojson{{"ok", true}}));
    // The trailing space makes it a different version: acceptance is matched exactly, not trimmed.
    EXPECT_EQ(a.call("sync|sync_beta_terms_accepted", {{"version", "2026-01 "}}), (ojson{{"ok", false}}));
    EXPECT_EQ(a.call("sync|sync_verify_hold_begin"), (ojson{{"ok", nullptr}}));
    EXPECT_EQ(a.call("sync|sync_verify_hold_end"), (ojson{{"ok", nullptr}}));

    // The pairing code for B, read back from its picture.
    ojson qr = a.call("sync|sync_device_join_qr", {{"accountNumber", number}});
    ASSERT_TRUE(qr.contains("ok")) << qr.dump();
    EXPECT_EQ(qr["ok"]["ttl_secs"], 180);
    std::string payload = qr["ok"]["payload"];
    // "ZUQR3|a|" is 8 characters long, so the compared part is that prefix plus the whole server
    // address. What follows it in the payload is not fixed here.
    EXPECT_EQ(payload.substr(0, 8 + server_->tls_url().size()), "ZUQR3|a|" + server_->tls_url());
    // The picture is checked only where both tools are installed; the payload checks around it run
    // regardless.
    if (have("rsvg-convert") && have("zbarimg")) {
      std::ofstream(dir_ / "qr.svg") << qr["ok"]["svg"].get<std::string>();
      ASSERT_TRUE(sync_test::run_shell("rsvg-convert -w 600 -h 600 -b white -o " + (dir_ / "qr.png").string() + " " +
                                       (dir_ / "qr.svg").string()));
      ASSERT_EQ(std::system(("zbarimg --raw -q " + (dir_ / "qr.png").string() + " > " + (dir_ / "qr.txt").string()).c_str()), 0);
      std::string scanned = read_all(dir_ / "qr.txt");
      // zbarimg ends its output with a newline, so only the first line is compared.
      EXPECT_EQ(scanned.substr(0, scanned.find('\n')), payload);
    }
    ojson decoded = a.call("sync|sync_decode_join_qr", {{"scanned", " " + payload + "\n"}});
    ASSERT_TRUE(decoded.contains("ok")) << decoded.dump();
    EXPECT_EQ(decoded["ok"]["kind"], "account");
    EXPECT_EQ(decoded["ok"]["endpoint_url"], server_->tls_url());
    EXPECT_EQ(decoded["ok"]["fresh"], true);
    // The number after "ZUQR" is the version, and the error hands it back as `detail`: "ZUQR4"
    // gives 4.
    EXPECT_EQ(a.call("sync|sync_decode_join_qr", {{"scanned", "ZUQR4|a"}}),
              (ojson{{"error", {{"kind", "UnsupportedVersion"}, {"detail", 4}}}}));
    // 256 does not fit in one byte and would come back as 0 if it were narrowed to eight bits, so
    // the full number has to survive.
    EXPECT_EQ(a.call("sync|sync_decode_join_qr", {{"scanned", "ZUQR256|a"}}),
              (ojson{{"error", {{"kind", "UnsupportedVersion"}, {"detail", 256}}}}));
  }

  // Device B joins the account: pending, no token.
  std::string id_b, device_b;
  {
    Device b(dir_ / "b", ca());
    // B sets no endpoint beforehand; the join carries the server address itself.
    ojson joined = b.call("sync|sync_join_account",
                          {{"serverUrl", server_->tls_url()}, {"accountNumber", number}, {"password", password}});
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(joined["ok"]["pending"], true);
    EXPECT_EQ(joined["ok"]["fingerprint"], nullptr);
    EXPECT_EQ(joined["ok"]["needs_password_reset"], false);
    id_b = joined["ok"]["vault_id"];
    device_b = joined["ok"]["device_id_hex"];
    EXPECT_FALSE(fs::exists(b.vault(id_b) / "sync-token"));
    auto state = nlohmann::json::parse(read_all(b.vault(id_b) / "sync-state.json"));
    EXPECT_EQ(state["device_id_hex"], device_b);
    EXPECT_EQ(b.call("sync|sync_list_devices"), (ojson{{"error", {{"kind", "NotEnrolled"}}}}));
  }
  // A wrong password leaves no container behind.
  {
    // A separate folder is used so that B's real vault, made above, cannot be mistaken for a
    // leftover.
    Device b(dir_ / "b2", ca());
    EXPECT_EQ(b.call("sync|sync_join_account",
                     {{"serverUrl", server_->tls_url()}, {"accountNumber", number}, {"password", "wrong password 9"}}),
              (ojson{{"error", {{"kind", "BadRequest"}}}}));
    fs::path vaults = dir_ / "b2" / "data" / "quvant.desktop" / "vaults";
    // Either outcome will do: the folder was never made, or it was made and holds nothing.
    EXPECT_TRUE(!fs::exists(vaults) || fs::is_empty(vaults));
  }

  // A sees B waiting and itself current, and approves B (given in upper case).
  {
    Device a(dir_ / "a", ca());
    // This is a new process, so the vault is locked again and must be opened before the device
    // commands work.
    ASSERT_EQ(a.call("vault-unlock|unlock", {{"vaultId", id_a}, {"password", password}}), (ojson{{"ok", nullptr}}));
    ojson listed = a.call("sync|sync_list_devices");
    ASSERT_TRUE(listed["ok"].is_array()) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 2u);
    int current = 0;
    for (const auto& d : listed["ok"]) {
      if (d["device_id_hex"] == device_b) {
        EXPECT_EQ(d["approved"], false);
      }
      if (d["is_current"] == true) {
        ++current;
        EXPECT_EQ(d["device_id_hex"], device_a);
      }
    }
    // The check inside the loop says nothing if no entry is current, so the count makes sure there
    // is exactly one.
    EXPECT_EQ(current, 1);
    std::string upper = device_b;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Dropping the first digit leaves an id one digit short. It must be refused, while the full id
    // in upper case is accepted just below.
    EXPECT_EQ(a.call("sync|sync_approve_device", {{"deviceIdHex", upper.substr(1)}}),
              (ojson{{"error", {{"kind", "BadRequest"}}}}));
    EXPECT_EQ(a.call("sync|sync_approve_device", {{"deviceIdHex", upper}}), (ojson{{"ok", nullptr}}));
  }

  // B's next login (the sync cycle's fresh login, driven here) gives B its token.
  fs::path vault_b = dir_ / "b" / "data" / "quvant.desktop" / "vaults" / id_b;
  {
    TrustTestAuthority trust(ca());
    Bytes meta_bytes;
    {
      std::string m = read_all(vault_b / "vault.meta");
      meta_bytes.assign(m.begin(), m.end());
    }
    auto meta = parse_vault_meta(meta_bytes);
    ASSERT_TRUE(meta);
    // The key comes from B's own copy of vault.meta and the password, as no B process is running
    // at this point.
    auto root_key = sync::derive_credential_key(sync::LabelVersion::V0_2, *meta, sync::CredentialKind::Password, password);
    ASSERT_TRUE(root_key);
    // The root key is moved into the login and must not be used afterwards.
    auto token = sync::cycle_relogin_task(server_->tls_url(), std::move(*root_key), meta->vault_id.span(),
                                          *parse_hex_16(device_b));
    ASSERT_TRUE(token);
    // Stored where B's next process will look for it. Before this, listing devices from B ended in
    // NotEnrolled.
    ASSERT_TRUE(test_support::run(sync::save_sync_token(local_vault_io(), vault_b, *token)));
  }
  {
    Device b(dir_ / "b", ca());
    ASSERT_EQ(b.call("vault-unlock|unlock", {{"vaultId", id_b}, {"password", password}}), (ojson{{"ok", nullptr}}));
    ojson listed = b.call("sync|sync_list_devices");
    ASSERT_TRUE(listed["ok"].is_array()) << listed.dump();
    for (const auto& d : listed["ok"]) EXPECT_EQ(d["is_current"], d["device_id_hex"] == device_b);
  }

  // A removes B: B's next request is refused as revoked.
  {
    Device a(dir_ / "a", ca());
    // The same call is made before and after the unlock, so the lock alone accounts for the
    // different results.
    EXPECT_EQ(a.call("sync|sync_remove_device", {{"deviceIdHex", device_b}}),
              (ojson{{"error", {{"kind", "Internal"}}}}));  // locked
    ASSERT_EQ(a.call("vault-unlock|unlock", {{"vaultId", id_a}, {"password", password}}), (ojson{{"ok", nullptr}}));
    EXPECT_EQ(a.call("sync|sync_remove_device", {{"deviceIdHex", device_b}}), (ojson{{"ok", nullptr}}));
  }
  {
    // Emptied before B starts, so the log read below holds no earlier, successful device listing.
    server_->clear_log();
    Device b(dir_ / "b", ca());
    ASSERT_EQ(b.call("vault-unlock|unlock", {{"vaultId", id_b}, {"password", password}}), (ojson{{"ok", nullptr}}));
    EXPECT_EQ(b.call("sync|sync_list_devices"), (ojson{{"error", {{"kind", "Unauthenticated"}}}}));
    // For the removed device, status answers with null instead of an error, unlike the listing
    // above.
    EXPECT_EQ(b.call("sync|sync_account_status"), (ojson{{"ok", nullptr}}));
    json log = server_->control(sync::HttpMethod::Get, "/log?since=0");
    bool refused = false;
    for (const auto& r : log["requests"]) {
      // Each matching request overwrites the flag, so the last one to this path decides.
      if (r["path"] == "/auth/devices") refused = r["status"] == 401;
    }
    EXPECT_TRUE(refused);
    // The server names the refusal.
    TrustTestAuthority trust(ca());
    auto t = sync::build_sync_transport(server_->tls_url());
    // The refusal did not delete B's token file, so the same token can be sent by hand to see the
    // server's own wording, which the program reports only as Unauthenticated.
    auto bearer = hex_lower(*test_support::run(sync::load_sync_token(local_vault_io(), vault_b)).value());
    auto answer = (*t)->request(sync::HttpMethod::Get, "/auth/devices", {}, bearer);
    ASSERT_TRUE(answer);
    EXPECT_NE(std::string(answer->body.begin(), answer->body.end()).find("device_revoked"), std::string::npos);

    // Enrolling B again: the server refuses the removed id, so a new one
    // waits for approval, and the removed device's token goes with its id.
    ojson again = b.call("sync|sync_enroll", {{"accountNumber", number}, {"credential", password},
                                              {"credentialKind", "password"}});
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["approved"], false);
    EXPECT_NE(again["ok"]["device_id_hex"], device_b);
    EXPECT_EQ(nlohmann::json::parse(read_all(vault_b / "sync-state.json"))["device_id_hex"],
              again["ok"]["device_id_hex"]);
    EXPECT_FALSE(fs::exists(vault_b / "sync-token"));
  }

  // A join with the recovery phrase asks for a new password.
  {
    Device c(dir_ / "c", ca());
    // The phrase travels in the "password" argument, and `credentialKind` says how to read it. B's
    // join left that out and was treated as a password join.
    ojson joined = c.call("sync|sync_join_account", {{"serverUrl", server_->tls_url()},
                                                      {"accountNumber", number},
                                                      {"password", phrase},
                                                      {"credentialKind", "recovery"}});
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    EXPECT_EQ(joined["ok"]["needs_password_reset"], true);
    EXPECT_EQ(joined["ok"]["pending"], true);
  }

  // The server's folder never held the password, the phrase, or the root key.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "server-data"))
    if (e.is_regular_file()) all += read_all(e.path());
  // Without any text to search, the checks below would pass without proving anything.
  ASSERT_FALSE(all.empty());
  for (const std::string& secret : {password, phrase}) {
    EXPECT_EQ(all.find(secret), std::string::npos);
    // The secret is also searched for as lower-case hex, in case it was stored encoded: "first"
    // would appear as 6669727374.
    EXPECT_EQ(all.find(hex_lower(ByteView(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()))),
              std::string::npos);
  }
}

}  // namespace
}  // namespace zuvo::enrol_test
