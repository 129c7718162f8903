// The web clipper end to end: a scripted browser (browser_peer.mjs, node)
// drives zuvo_clipper_host, which relays to zuvo_headless holding a vault;
// the test plays the interface through the driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/headless_driver.h"
#include "desktop/ipc/local_socket.h"
#include "desktop/ui/window_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zuvo::headless_test::HeadlessProcess;

namespace {

// Asks the shell whether it can find the program and discards the output. Tests use it to skip
// themselves on machines that lack a tool.
bool have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0; }

// One run of the scripted browser over `steps`; its output lines one by one.
class BrowserPeer {
 public:
  // Writes the steps to a file named after the tag and starts node on it without waiting, so the
  // test can play the user while the peer waits for its replies. Peers alive at the same time
  // under one root need different tags, or the second would overwrite the first one's steps.
  BrowserPeer(const fs::path& root, const json& steps, const std::string& tag = "steps") {
    const fs::path file = root / (tag + ".json");
    std::ofstream(file) << steps.dump();
    // The environment points the relay at the test's own data and runtime folders. The socket's
    // path is derived from both, so without them the relay would look for a different program's
    // socket.
    const std::string cmd = "HOME=" + root.string() + " XDG_DATA_HOME=" + (root / "data").string() +
                            " XDG_RUNTIME_DIR=" + (root / "run").string() + " node " + ZUVO_SOURCE_DIR +
                            "/tests/desktop/clipper/browser_peer.mjs " + ZUVO_BIN_DIR + "/zuvo_clipper_host " +
                            file.string() + " 2>>" + (root / "peer.err").string();
    out_ = popen(cmd.c_str(), "r");
  }
  ~BrowserPeer() {
    // pclose waits for node to end. A peer whose request is still open therefore holds the test at
    // the end of its scope until that request is answered or given up.
    if (out_) pclose(out_);
  }
  // The next output line; null when the peer has ended.
  json line() {
    char* buf = nullptr;
    size_t cap = 0;
    json j;
    // Blocks until a line arrives. Text that is not JSON gives a discarded value, not null, so it
    // is not mistaken for the end of the output.
    if (out_ && getline(&buf, &cap, out_) > 0) j = json::parse(buf, nullptr, false);
    // getline allocates the buffer and may do so even when it fails, so it is freed on both paths.
    // Freeing null does nothing.
    free(buf);
    return j;
  }
  // Every remaining line.
  std::vector<json> rest() {
    std::vector<json> lines;
    // Returns once the peer has closed its output, so any decision the peer is waiting for must be
    // made before this call.
    for (json j = line(); !j.is_null(); j = line()) lines.push_back(std::move(j));
    return lines;
  }

 private:
  FILE* out_ = nullptr;
};

json clip(const std::string& extension, const std::string& token, json extra = json::object()) {
  json c{{"type", "clip"}, {"extensionId", extension}, {"token", token}, {"url", "https://example.org/tide"},
         {"title", "Tide tables"}, {"markdown", "# Tide tables\n\nHigh water at 06:12."}};
  // Members in extra are added to the request or replace the ones above. Tests use this to give a
  // clip a folder.
  for (auto& [k, v] : extra.items()) c[k] = v;
  return json{{"send", c}};
}

json error_reply(const std::string& code) { return json{{"reply", {{"type", "error"}, {"error", code}}}}; }

// The payload of the first event called `name` among `events`.
json payload_of(const json& events, const std::string& name) {
  // The result is null when no such event arrived, so callers check for an object before they use
  // its members.
  for (const auto& e : events)
    if (e["event"] == name) return e["payload"];
  return nullptr;
}

// Every test starts its own program on a fresh root. The usual order is to add the vaults, start
// the program, unlock one, switch the clipper on so that the listener opens, and only then start
// peers.
class ClipperBrowserPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("node")) GTEST_SKIP() << "node is needed for the scripted browser";
    root_ = zuvo::headless_test::make_root("clipper");
  }
  void TearDown() override {
    // TearDown runs even when SetUp has skipped the test. The root is then still empty, and there
    // is nothing to remove.
    if (!root_.empty()) ::zuvo::headless_test::remove_root(root_);
  }

  // Creates a vault that the given password opens and returns its new id as text, the form the
  // commands take. The tests call it before they start the program.
  std::string add_vault(const std::string& password) {
    const zuvo::VaultId id = *zuvo::new_uuid_v7();
    const std::string text = zuvo::vault_id_to_string(id);
    zuvo::headless_test::add_vault(root_, text, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, password));
    return text;
  }
  // A failed ASSERT leaves this helper but not the test that called it. The caller carries on with
  // a locked vault, so the first failure reported is the one to read.
  static void unlock(HeadlessProcess& app, const std::string& vault, const std::string& password) {
    auto r = app.call("vault-unlock|unlock", {{"vaultId", vault}, {"password", password}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
  }
  static void enable(HeadlessProcess& app) {
    auto r = app.call("clipper-pairing|clipper_install_set_enabled", {{"enabled", true}});
    ASSERT_EQ(r["ok"]["enabled"], true) << r.dump();
  }
  // Pairs `extension` as a person would: the request, the challenge, accept.
  std::string pair(HeadlessProcess& app, const std::string& extension) {
    BrowserPeer peer(root_, json::array({{{"send", {{"type", "pair"}, {"extensionId", extension}}}}}), "pair-" + extension);
    json pending_event = payload_of(app.events("clipper://pairing-pending"), "clipper://pairing-pending");
    EXPECT_TRUE(pending_event.is_object()) << "the pending pairing is announced";
    json pending = app.call("clipper-pairing|pairing_pending")["ok"];
    // The event and the query must describe the same request, because the interface may learn of
    // it from either one.
    EXPECT_EQ(pending["extension_id"], extension);
    EXPECT_EQ(pending["challenge"], pending_event["challenge"]);
    EXPECT_EQ(pending["request_id"], pending_event["request_id"]);
    EXPECT_EQ(pending["challenge"].get<std::string>().size(), 6u);
    json token = app.call("clipper-pairing|pairing_accept")["ok"];
    EXPECT_TRUE(token.is_string() && token.get<std::string>().size() == 64) << token.dump();
    // The peer has had no reply up to this point, so reading its line any earlier would block the
    // test.
    auto done = app.call("clipper-pairing|pairing_dispatch_complete",
                         {{"requestId", pending["request_id"]}, {"outcome", "accepted"}, {"token", token}});
    EXPECT_EQ(done, json({{"ok", nullptr}}));
    json reply = peer.line();
    EXPECT_EQ(reply, json({{"reply", {{"type", "paired"}, {"token", token}}}}));
    EXPECT_EQ(peer.line()["exit"], 0);
    // If the acceptance failed, the empty token makes later clips fail as unpaired instead of
    // raising a type error here.
    return token.is_string() ? token.get<std::string>() : std::string();
  }
  // The notes of the active vault.
  static json notes(HeadlessProcess& app) { return app.call("notes|note_list")["ok"]; }

  fs::path root_;
};

}  // namespace

TEST_F(ClipperBrowserPeer, PairThenClipReachTheVault) {
  const std::string vault = add_vault("correct horse");
  HeadlessProcess app(root_);
  unlock(app, vault, "correct horse");
  enable(app);
  const std::string token = pair(app, "ext-a");
  EXPECT_EQ(app.call("clipper-pairing|pairing_list_paired")["ok"].size(), 1u);

  // The peer sends the clip and then waits. Nothing is written until the interface has answered
  // the pending event read next.
  BrowserPeer peer(root_, json::array({clip("ext-a", token, {{"folder", "Web/Clips"}})}));
  json pending = payload_of(app.events("clipper://clip-pending"), "clipper://clip-pending");
  ASSERT_TRUE(pending.is_object());
  EXPECT_EQ(pending["extension_id"], "ext-a");
  EXPECT_EQ(pending["title"], "Tide tables");
  EXPECT_EQ(pending["url"], "https://example.org/tide");
  EXPECT_EQ(pending["folder"], "Web/Clips");
  EXPECT_EQ(app.call("clipper-pairing|clip_dispatch_complete", {{"requestId", pending["request_id"]}, {"outcome", "accepted"}}),
            json({{"ok", nullptr}}));
  // The completion answers the interface first, and the note's id travels to the browser instead.
  // Waiting for this line guarantees that the note exists before it is read below.
  json reply = peer.line();
  ASSERT_EQ(reply["reply"]["type"], "clipped") << reply.dump();
  const std::string note_id = reply["reply"]["note_id"];
  EXPECT_EQ(peer.line()["exit"], 0);

  json note = app.call("notes|note_read", {{"noteId", note_id}});
  ASSERT_TRUE(note["ok"].is_string()) << note.dump();
  const std::string text = note["ok"];
  EXPECT_NE(text.find("Tide tables"), std::string::npos) << text;
  EXPECT_NE(text.find("High water at 06:12."), std::string::npos) << text;
  EXPECT_NE(text.find("Web/Clips"), std::string::npos) << text;
  // A second completion of the same request finds nothing pending.
  EXPECT_EQ(app.call("clipper-pairing|clip_dispatch_complete", {{"requestId", pending["request_id"]}, {"outcome", "accepted"}}),
            json({{"ok", nullptr}}));
  // The second completion must not store the clip again, so there is still one note.
  EXPECT_EQ(notes(app).size(), 1u);
}

TEST_F(ClipperBrowserPeer, RefusedRequestsWriteNothing) {
  const std::string a = add_vault("pw-a");
  const std::string b = add_vault("pw-b");
  HeadlessProcess app(root_);
  unlock(app, a, "pw-a");
  enable(app);
  const std::string token = pair(app, "ext-a");

  // Malformed and unpaired requests, one connection.
  const std::string over_cap(8 * 1024 * 1024 + 1, 'x');
  // Each step gets exactly one reply, in order, and none of them ends the connection. The
  // oversized frame shows this best: its 8 MiB and one byte must be consumed, or the pair request
  // after it would be read from the wrong place and not answered.
  BrowserPeer bad(root_, json::array({
                             {{"text", "not json"}},
                             {{"text", std::string(600, '[') + std::string(600, ']')}},
                             {{"send", {{"type", "clip"}, {"extensionId", "ext-a"}}}},
                             {{"send", {{"type", "fly"}}}},
                             {{"send", {{"extensionId", "ext-a"}}}},
                             {{"raw_hex", "00000000"}},
                             clip("ext-a", std::string(64, '0')),
                             clip("ext-a", token.substr(0, 63)),
                             clip("ext-b", token),
                             clip("ext-a", token, {{"folder", "../outside"}}),
                             clip("ext-a", token, {{"folder", "/etc"}}),
                             clip("ext-a", token, {{"folder", "a\\b"}}),
                             {{"header", over_cap.size()}, {"bytes", over_cap.size()}},
                             {{"send", {{"type", "pair"}}}},
                         }),
                 "bad");
  // Entry i answers step i. The 600 nested brackets are well-formed JSON but are refused as
  // not_json for their depth. Four zero bytes announce an empty frame. A token cut to 63
  // characters fails, and so does a valid token sent under another extension's id, because a token
  // belongs to the extension it was issued to.
  const std::vector<json> expected = {
      error_reply("not_json"),      error_reply("not_json"),       error_reply("missing_member"), error_reply("unknown_type"),
      error_reply("missing_member"), error_reply("empty_frame"),   error_reply("not_paired"),
      error_reply("not_paired"),    error_reply("not_paired"),     error_reply("invalid_folder"),
      error_reply("invalid_folder"), error_reply("invalid_folder"), error_reply("oversized"),
      error_reply("missing_member"),
  };
  auto lines = bad.rest();
  // One line more than the replies: the peer ends its output with a line holding the exit code.
  ASSERT_EQ(lines.size(), expected.size() + 1) << json(lines).dump();
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  EXPECT_EQ(lines.back()["exit"], 0);

  // Frames the relay itself refuses end it, forwarding nothing.
  for (const json& steps : {json::array({{{"header", 67108865}, {"bytes", 16}, {"reply", false}}}),
                            json::array({{{"raw_hex", "0500"}, {"reply", false}}})}) {
    // The first header announces one byte more than 64 MiB, and the second sends two of a header's
    // four bytes. Between 8 and 64 MiB the relay passes a frame on and the program answers it.
    // Beyond that the relay stops by itself, so the browser sees an end and no error.
    BrowserPeer cut(root_, steps, "cut");
    auto end = cut.rest();
    ASSERT_EQ(end.size(), 1u) << json(end).dump();
    EXPECT_EQ(end[0]["exit"], 0);
    EXPECT_EQ(end[0]["extra"], 0) << "no reply";
  }

  // A revoked pairing no longer clips.
  EXPECT_EQ(app.call("clipper-pairing|pairing_revoke", {{"extensionId", "ext-a"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(BrowserPeer(root_, json::array({clip("ext-a", token)}), "revoked").line(), error_reply("not_paired"));

  // A locked vault: "locked". Then another vault unlocked: the first
  // vault's token is unknown there.
  const std::string token2 = pair(app, "ext-a");
  EXPECT_FALSE(app.call("vault-unlock|lock").contains("error"));
  // A token cannot be checked while no vault is open, so the answer is "locked" and says nothing
  // about the pairing.
  EXPECT_EQ(BrowserPeer(root_, json::array({clip("ext-a", token2)}), "locked").line(), error_reply("locked"));
  unlock(app, b, "pw-b");
  EXPECT_EQ(BrowserPeer(root_, json::array({clip("ext-a", token2)}), "other").line(), error_reply("not_paired"));
  EXPECT_EQ(app.call("clipper-pairing|pairing_list_paired")["ok"], json::array()) << "the list is the unlocked vault's";
  // A decision now is stored into this vault, from this vault's own list.
  EXPECT_EQ(app.call("clipper-pairing|pairing_revoke", {{"extensionId", "ext-z"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(notes(app), json::array());
  // Refused clips must not even be announced, or the user would be asked about a request that
  // cannot succeed.
  EXPECT_TRUE(app.events().empty() || payload_of(app.events(), "clipper://clip-pending").is_null());

  // Back in the first vault its pairing is still there, and no clip wrote.
  EXPECT_FALSE(app.call("vault-unlock|lock").contains("error"));
  unlock(app, a, "pw-a");
  json listed = app.call("clipper-pairing|pairing_list_paired")["ok"];
  // One pairing remains: the first was revoked and the second came after it. An empty list would
  // mean that the other vault's list had replaced this one.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["extension_id"], "ext-a");
  EXPECT_EQ(notes(app), json::array());
  EXPECT_FALSE(app.call("vault-unlock|lock").contains("error"));
  unlock(app, b, "pw-b");
  EXPECT_EQ(app.call("clipper-pairing|pairing_list_paired")["ok"], json::array()) << "the second vault never gained it";
}

TEST_F(ClipperBrowserPeer, DeclinedAndRejectedOutcomesReachThePeer) {
  const std::string vault = add_vault("pw");
  HeadlessProcess app(root_);
  unlock(app, vault, "pw");
  enable(app);
  // Rejected by the user: the pending pairing goes, the peer is told.
  {
    BrowserPeer peer(root_, json::array({{{"send", {{"type", "pair"}, {"extensionId", "ext-r"}}}}}), "reject");
    json ev = payload_of(app.events("clipper://pairing-pending"), "clipper://pairing-pending");
    ASSERT_TRUE(ev.is_object());
    EXPECT_EQ(app.call("clipper-pairing|pairing_reject"), json({{"ok", nullptr}}));
    // Rejecting clears the pending pairing, but the peer hears of it through this completion. The
    // token is ignored for this outcome, so even "zz" is accepted as an argument.
    EXPECT_EQ(app.call("clipper-pairing|pairing_dispatch_complete", {{"requestId", ev["request_id"]}, {"outcome", "rejected"}, {"token", "zz"}}),
              json({{"ok", nullptr}}));
    EXPECT_EQ(peer.line(), error_reply("rejected"));
  }
  // "accepted" with a token the acceptance never stored is not trusted.
  {
    BrowserPeer peer(root_, json::array({{{"send", {{"type", "pair"}, {"extensionId", "ext-f"}}}}}), "forged");
    json ev = payload_of(app.events("clipper://pairing-pending"), "clipper://pairing-pending");
    ASSERT_TRUE(ev.is_object());
    // No acceptance came before this, so the program holds no token to match the one given. The
    // peer gets an error in place of a pairing, and the pending request is dropped as well, so a
    // later acceptance finds nothing to act on.
    app.call("clipper-pairing|pairing_dispatch_complete",
             {{"requestId", ev["request_id"]}, {"outcome", "accepted"}, {"token", std::string(64, 'a')}});
    EXPECT_EQ(peer.line(), error_reply("token_mismatch"));
    EXPECT_EQ(app.call("clipper-pairing|pairing_pending")["ok"], nullptr) << "the request's pending pairing is gone";
    EXPECT_EQ(app.call("clipper-pairing|pairing_list_paired")["ok"], json::array());
  }
  // A clip the user declines, or answers "locked", writes nothing.
  const std::string token = pair(app, "ext-c");
  // The outcome also serves as the peer's tag, which gives each round its own steps file.
  for (const char* outcome : {"declined", "locked"}) {
    BrowserPeer peer(root_, json::array({clip("ext-c", token)}), outcome);
    json ev = payload_of(app.events("clipper://clip-pending"), "clipper://clip-pending");
    ASSERT_TRUE(ev.is_object());
    app.call("clipper-pairing|clip_dispatch_complete", {{"requestId", ev["request_id"]}, {"outcome", outcome}});
    // Both outcomes reach the browser as error codes of the same name. "locked" from the user is
    // the same code the program sends by itself when no vault is open.
    EXPECT_EQ(peer.line(), error_reply(std::string(outcome) == "locked" ? "locked" : "declined"));
  }
  EXPECT_EQ(notes(app), json::array());
}

TEST_F(ClipperBrowserPeer, ExitWhileARequestWaitsEndsItAtOnce) {
  const std::string vault = add_vault("pw");
  auto app = std::make_unique<HeadlessProcess>(root_);
  unlock(*app, vault, "pw");
  enable(*app);
  // Nobody answers this pairing, so its request is still waiting inside the program when the exit
  // begins.
  BrowserPeer peer(root_, json::array({{{"send", {{"type", "pair"}, {"extensionId", "ext-w"}}}}}), "waiting");
  ASSERT_TRUE(payload_of(app->events("clipper://pairing-pending"), "clipper://pairing-pending").is_object());
  const auto start = std::chrono::steady_clock::now();
  // The exit has to wake the waiting request and still end with code 0. The limit of 60 seconds is
  // half the dispatch's own wait, which leaves slow machines room but still catches an exit that
  // sits the wait out.
  EXPECT_EQ(app->finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "not the 120 s of the dispatch";
  // The peer's output ends because the program's exit closes its connection. Whether an error line
  // comes before the exit line is left open.
  auto lines = peer.rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["exit"], 0);
  EXPECT_FALSE(fs::exists(*zuvo::ipc::socket_path((root_ / "run").string(),
                                                  zuvo::ipc::clipper_pipe_name((root_ / "data" / "quvant.desktop").string()))))
      << "the socket goes with the program";
}

TEST_F(ClipperBrowserPeer, PeerOfAnotherUidIsClosedWithoutAReply) {
  // Switching to another uid takes root, so on an ordinary account this test skips.
  if (geteuid() != 0 || !have("setpriv")) GTEST_SKIP() << "needs root and setpriv to run a peer as another uid";
  const std::string vault = add_vault("pw");
  HeadlessProcess app(root_);
  unlock(app, vault, "pw");
  enable(app);
  // Loosen the folders so the other uid can reach the socket at all: its
  // credentials are what must stop it.
  const std::string path = *zuvo::ipc::socket_path((root_ / "run").string(),
                                                   zuvo::ipc::clipper_pipe_name((root_ / "data" / "quvant.desktop").string()));
  ASSERT_TRUE(fs::exists(path));
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root_ / "run", fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  // Connecting to a Unix socket on Linux needs write permission on its file, which the listener
  // grants to the owner alone.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  // Sends a well-formed pair request: the JSON length as four little-endian bytes, then the JSON.
  // From the right user it would open a pairing. On close the script prints whether it connected
  // and how many bytes came back. It is placed inside double quotes in a shell command, so it uses
  // single quotes throughout.
  const std::string script =
      "const s=require('net').connect(process.argv[1]);let n=0,c=false;"
      "s.on('connect',()=>{c=true;const p=Buffer.from(JSON.stringify({type:'pair',extensionId:'intruder'}));"
      "const h=Buffer.alloc(4);h.writeUInt32LE(p.length);s.write(Buffer.concat([h,p]));});"
      "s.on('data',d=>n+=d.length);s.on('error',()=>{});s.on('close',()=>console.log(JSON.stringify({connected:c,bytes:n})));";
  const std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups node -e \"" + script + "\" " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[256] = {0};
  // The script prints its one line after the connection has closed, so this read also waits for
  // the program to act.
  ASSERT_TRUE(fgets(buf, sizeof buf, p));
  pclose(p);
  // Both values matter. Without connected being true, a peer stopped by file permissions would
  // also have received 0 bytes, and the credential check would have gone untested.
  EXPECT_EQ(json::parse(buf), json({{"connected", true}, {"bytes", 0}})) << "it got in, and was closed unanswered";
  EXPECT_EQ(app.call("clipper-pairing|pairing_pending")["ok"], nullptr) << "nothing of it reached the registry";
  EXPECT_TRUE(payload_of(app.events(), "clipper://pairing-pending").is_null());
}

TEST_F(ClipperBrowserPeer, InstallSwitchWritesAndRemovesTheManifests) {
  // A manifest is installed for browsers whose own folder exists. These two stand for installed
  // browsers, and the Google Chrome folder is deliberately left out for the check further down.
  fs::create_directories(root_ / ".config" / "chromium");
  fs::create_directories(root_ / ".mozilla");
  HeadlessProcess app(root_);
  json before = app.call("clipper-pairing|clipper_install_status")["ok"];
  EXPECT_EQ(before["enabled"], false);
  EXPECT_EQ(before["installed_browsers"], json::array());
  EXPECT_TRUE(before["host_path"].is_string());
  const fs::path flag = root_ / "data" / "quvant.desktop" / "clipper-install.json";

  json on = app.call("clipper-pairing|clipper_install_set_enabled", {{"enabled", true}})["ok"];
  EXPECT_EQ(on["enabled"], true);
  // The chromium folder is reported as "chrome", and Firefox comes first. The order counts in this
  // comparison.
  EXPECT_EQ(on["installed_browsers"], json({"firefox", "chrome"}));
  // 16 bytes is exactly {"enabled":true} with no newline. With false it is 17, as checked after
  // switching off.
  EXPECT_EQ(fs::file_size(flag), 16u);
  const fs::path chromium = root_ / ".config" / "chromium" / "NativeMessagingHosts" / "quvant.clipper.json";
  const fs::path firefox = root_ / ".mozilla" / "native-messaging-hosts" / "quvant.clipper.json";
  json chrome_manifest = json::parse(std::ifstream(chromium));
  EXPECT_EQ(chrome_manifest["name"], "quvant.clipper");
  EXPECT_EQ(chrome_manifest["type"], "stdio");
  EXPECT_EQ(fs::path(chrome_manifest["path"].get<std::string>()).filename(), "zuvo_clipper_host");
  // The browser starts the program named here, so the path has to lead to a real file.
  EXPECT_TRUE(fs::exists(chrome_manifest["path"].get<std::string>()));
  ASSERT_EQ(chrome_manifest["allowed_origins"].size(), 1u);
  // rfind with position 0 matches at the start alone, so this asks whether the origin begins with
  // the scheme.
  EXPECT_EQ(chrome_manifest["allowed_origins"][0].get<std::string>().rfind("chrome-extension://", 0), 0u);
  // The manifest has to name one particular extension. A wildcard would open the host to others.
  EXPECT_EQ(chrome_manifest["allowed_origins"][0].get<std::string>().find('*'), std::string::npos);
  json firefox_manifest = json::parse(std::ifstream(firefox));
  // Firefox lists extension ids under allowed_extensions, while Chrome uses allowed_origins. Each
  // manifest has to carry the member its own browser reads.
  ASSERT_EQ(firefox_manifest["allowed_extensions"].size(), 1u);
  EXPECT_FALSE(firefox_manifest.contains("allowed_origins"));
  EXPECT_FALSE(fs::exists(root_ / ".config" / "google-chrome")) << "no folder for a browser that is not there";
  const std::string socket = *zuvo::ipc::socket_path((root_ / "run").string(),
                                                     zuvo::ipc::clipper_pipe_name((root_ / "data" / "quvant.desktop").string()));
  struct stat st{};
  ASSERT_EQ(lstat(socket.c_str(), &st), 0) << "the listener is open";
  // Only the owner may read or write the socket, so other accounts are stopped by the file mode
  // before the credential check is reached.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Switching off has to undo everything: both manifests and the socket go. The flag file stays
  // and records false, so the choice survives a restart.
  json off = app.call("clipper-pairing|clipper_install_set_enabled", {{"enabled", false}})["ok"];
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["installed_browsers"], json::array());
  EXPECT_EQ(fs::file_size(flag), 17u);
  EXPECT_FALSE(fs::exists(chromium));
  EXPECT_FALSE(fs::exists(firefox));
  EXPECT_FALSE(fs::exists(socket)) << "the listener is closed";
  // A value that is not a boolean must give an error. A missing "error" member would read as null
  // and fail this check.
  EXPECT_EQ(app.call("clipper-pairing|clipper_install_set_enabled", {{"enabled", "yes"}})["error"].is_null(), false);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(ClipperBrowserPeer, AManifestThatCannotBeWrittenLeavesTheListenerAsTheStoredSwitch) {
  fs::create_directories(root_ / ".mozilla");
  // A plain file under the name of the needed folder makes the write fail even for root, which
  // changed permissions would not.
  std::ofstream(root_ / ".mozilla" / "native-messaging-hosts") << "a file where the folder goes";
  HeadlessProcess app(root_);
  const std::string socket = *zuvo::ipc::socket_path((root_ / "run").string(),
                                                     zuvo::ipc::clipper_pipe_name((root_ / "data" / "quvant.desktop").string()));
  json failed = app.call("clipper-pairing|clipper_install_set_enabled", {{"enabled", true}});
  EXPECT_EQ(failed["error"], json({{"kind", "WriteFailed"}})) << failed.dump();
  // The command failed, yet the switch reads as on: it is stored even when a manifest cannot be
  // written. The listener follows the stored value, so the status and the socket agree.
  EXPECT_EQ(app.call("clipper-pairing|clipper_install_status")["ok"]["enabled"], true);
  EXPECT_TRUE(fs::exists(socket)) << "the switch is stored as on, so the listener is open";
  // The obstacle is still in place, and switching off must succeed all the same. Otherwise the
  // user could not leave the half-installed state.
  json off = app.call("clipper-pairing|clipper_install_set_enabled", {{"enabled", false}});
  EXPECT_EQ(off["ok"]["enabled"], false) << off.dump();
  EXPECT_FALSE(fs::exists(socket)) << "the listener is closed";
  EXPECT_EQ(app.finish(), 0);
}

// A real browser: Debian's chromium under Xvfb loads the unpacked test
// extension (fixed key, so the id the manifests admit), finds the host
// manifest, pairs and clips once.
TEST(ClipperBrowserSmoke, ChromiumPairsAndClipsOnce) {
  if (!have("chromium") || !have("xvfb-run")) GTEST_SKIP() << "needs chromium and xvfb-run";
  const fs::path root = zuvo::headless_test::make_root("clipper-smoke");
  // Must exist before the switch is turned on, since a browser without a folder gets no manifest.
  // There is no Firefox folder, so "chrome" is the one entry expected below.
  fs::create_directories(root / ".config" / "chromium");
  const zuvo::VaultId id = *zuvo::new_uuid_v7();
  const std::string vault = zuvo::vault_id_to_string(id);
  zuvo::headless_test::add_vault(root, vault, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "pw"));
  HeadlessProcess app(root);
  ASSERT_FALSE(app.call("vault-unlock|unlock", {{"vaultId", vault}, {"password", "pw"}}).contains("error"));
  ASSERT_EQ(app.call("clipper-pairing|clipper_install_set_enabled", {{"enabled", true}})["ok"]["installed_browsers"],
            json({"chrome"}));

  const std::string extension = std::string(ZUVO_SOURCE_DIR) + "/tests/desktop/clipper/extension";
  // The child sets its environment, sends its output to a log and becomes the browser. It shares
  // the test's root, so it finds the manifest installed above and the program's socket.
  pid_t browser = fork();
  if (browser == 0) {
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    const int log = ::open((root / "chromium.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 1);
    dup2(log, 2);
    // Makes the child the leader of a new process group. xvfb-run starts the X server and chromium
    // as further processes, and the group lets one signal reach them together.
    setpgid(0, 0);
    const std::string load = "--load-extension=" + extension;
    const std::string only = "--disable-extensions-except=" + extension;
    execlp("xvfb-run", "xvfb-run", "-a", "chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
           "--disable-gpu", "--disable-dev-shm-usage", "--password-store=basic", load.c_str(), only.c_str(),
           "about:blank", (char*)nullptr);
    // Reached only if the program could not be started. _exit leaves at once, without running the
    // test program's exit handlers a second time in the child.
    _exit(127);
  }
  // Two minutes, because the browser has to start and load its extension first. From here until
  // the browser is stopped the checks are EXPECT and not ASSERT: leaving the test early would
  // leave the browser running.
  json pairing = payload_of(app.events("clipper://pairing-pending", 120000), "clipper://pairing-pending");
  bool clipped = false;
  if (pairing.is_object()) {
    // The id follows from the key in the test extension. Changing that key changes the id, and the
    // manifest would no longer admit the extension.
    EXPECT_EQ(pairing["extension_id"], "glkhilgbokfcdehioamnbphoedliacfd");
    json token = app.call("clipper-pairing|pairing_accept")["ok"];
    app.call("clipper-pairing|pairing_dispatch_complete",
             {{"requestId", pairing["request_id"]}, {"outcome", "accepted"}, {"token", token}});
    json clip = payload_of(app.events("clipper://clip-pending", 60000), "clipper://clip-pending");
    if (clip.is_object()) {
      EXPECT_EQ(clip["title"], "Smoke clip");
      app.call("clipper-pairing|clip_dispatch_complete", {{"requestId", clip["request_id"]}, {"outcome", "accepted"}});
      // The note is written after the answer to the completion; look again
      // until it is there.
      for (int i = 0; i < 300 && !clipped; ++i) {
        // Up to 300 looks with a pause of 0.1 s between them, about 30 seconds. A list that is not
        // yet an array counts as not written.
        json notes = app.call("notes|note_list")["ok"];
        clipped = notes.is_array() && notes.size() == 1;
        if (!clipped) usleep(100000);
      }
    }
  }
  // The negative number signals the whole group, and waitpid then collects the child so that no
  // zombie remains.
  kill(-browser, SIGTERM);
  waitpid(browser, nullptr, 0);
  EXPECT_TRUE(pairing.is_object()) << "chromium never reached the listener; see " << (root / "chromium.log");
  EXPECT_TRUE(clipped);
  EXPECT_EQ(app.finish(), 0);
  // After a failure the root is kept, and with it the browser's log.
  if (clipped) zuvo::headless_test::remove_root(root);
}

// The page in the real window answers a scripted browser: the pairing
// dialog with its challenge, the clip dialog, then the settings page's
// list and revocation.
TEST(ClipperPageSmoke, PairingAndClipDialogsAndTheSettingsPage) {
  std::string why;
  if (!zuvo::window_test::window_available(&why)) GTEST_SKIP() << why;
  if (!have("node")) GTEST_SKIP() << "node is needed for the scripted browser";
  const fs::path root = zuvo::headless_test::make_root("clipper-page");
  const std::string vault = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  zuvo::headless_test::add_vault(root, vault, zuvo::unlock_test::write_vault(zuvo::unlock_test::Gen::ZUV5, "page pw"));
  // The switch is stored as on before the program first starts, so the listener opens without
  // anyone using the settings page.
  std::ofstream(root / "data" / "quvant.desktop" / "clipper-install.json") << R"({"enabled":true})";
  const std::string socket = *zuvo::ipc::socket_path((root / "run").string(),
                                                     zuvo::ipc::clipper_pipe_name((root / "data" / "quvant.desktop").string()));
  std::vector<json> peer_lines;
  // run_window returns when the window has finished, so the browser has to act from a second
  // thread in the meantime. It looks for the socket every 0.1 s, at most 1800 times, which is
  // about three minutes.
  std::thread peer([&] {
    // The browser connects once the program listens.
    for (int i = 0; i < 1800 && !fs::exists(socket); ++i) usleep(100000);
    // The steps are written before any token exists. "$token" has to be replaced with the token
    // from the pairing reply while the steps run, and the clip would be refused as not paired
    // otherwise.
    BrowserPeer p(root, json::array({{{"send", {{"type", "pair"}, {"extensionId", "ext-page"}}}},
                                     clip("ext-page", "$token")}));
    peer_lines = p.rest();
  });
  // Becomes the opening lines of the page script. Dumping the id as JSON gives a properly quoted
  // JavaScript string.
  const std::string params = "const VAULT = " + json(vault).dump() + ", PASSWORD = 'page pw';";
  auto run = zuvo::window_test::run_window(root, "clipper.js", params, zuvo::window_test::shots_dir("clipper"));
  if (!fs::exists(socket)) {
    // The window never listened: let the waiting browser give up.
    std::ofstream(socket) << "";
  }
  // The join has to come before the first ASSERT, because returning from the test with the thread
  // still joinable would end the whole process. It also makes peer_lines complete before the
  // checks read it.
  peer.join();
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(run.probe.contains("steps")) << run.probe.dump();
  // The values were collected by the page script while it worked through the dialogs, so these
  // checks compare what the page showed with what the browser sent.
  const auto& s = run.probe["steps"];
  EXPECT_EQ(s["extension"], "ext-page");
  EXPECT_EQ(s["challenge"].get<std::string>().size(), 6u);
  EXPECT_EQ(s["clipTitle"], "Tide tables");
  EXPECT_NE(s["note"].get<std::string>().find("High water at 06:12."), std::string::npos);
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["paired"], "ext-page");
  // The text of an empty list, which shows that the page updated itself after the revocation.
  EXPECT_EQ(s["afterRevoke"], "No paired extension.");
  // Two replies and the exit line. The peer's view is checked as well, since the page could show
  // success while the browser received an error.
  ASSERT_EQ(peer_lines.size(), 3u) << json(peer_lines).dump();
  EXPECT_EQ(peer_lines[0]["reply"]["type"], "paired");
  EXPECT_EQ(peer_lines[1]["reply"]["type"], "clipped");
  EXPECT_EQ(peer_lines[2]["exit"], 0);
  // A failed run keeps its root for inspection. An ASSERT that returns earlier has the same
  // effect.
  if (!HasFailure()) ::zuvo::headless_test::remove_root(root);
}
