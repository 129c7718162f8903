// The MCP door of zuvo_headless, reached over its CLI socket as zuvo_mcp
// reaches it: every tool within one connection's grant, the refusals the
// grant, the switched-off verbs and the read budget give, the requests and
// last use the door leaves for the user, and the socket's life with the
// door switch, the lock and a peer of another uid.
#include <sys/stat.h>

#include <set>

#include "desktop/context/context.h"
#include "desktop/door/door.h"
#include "tests/desktop/mcp/door_client.h"
#include "tests/desktop/mcp/mcp_vault.h"

namespace zuvo::mcp_test {
namespace {

using headless_test::HeadlessProcess;

class DoorHost : public McpVault {
 protected:
  void store_door_prefs() {
    Prefs prefs = prefs::default_prefs();
    prefs.cli_enabled = true;
    prefs.saved_views.views = {status_board()};
    prefs.view_approvals["board"] = 3;
    prefs.mcp_connections["claude"] = exclude_grant({"Private"}, {"Inbox", "Moved"});
    prefs.mcp_connections["limited"] = exclude_grant({}, {}, {"note_read"});
    prefs.mcp_connections["reader"] = exclude_grant({}, {});
    store_prefs(prefs);
  }

  // A note made through the notes plug-in, and its index entry.
  std::string add_note(HeadlessProcess& host, const std::string& text, const std::optional<std::string>& folder,
                       json properties = json::array()) {
    json made = host.call("notes|note_create", {{"plaintext", text}});
    EXPECT_TRUE(made.contains("ok")) << made.dump();
    const std::string id = made.value("ok", "");
    json entry = index_entry(id, "t", folder);
    entry["properties"] = std::move(properties);
    EXPECT_TRUE(host.call("vault-indices|vault_indices_apply", entry).contains("ok"));
    return id;
  }
};

TEST_F(DoorHost, EveryToolWithinTheGrantAndItsRefusals) {
  store_door_prefs();
  HeadlessProcess host(root_);
  DoorClient claude(root_, "claude");
  EXPECT_EQ(reason_of(claude.call("vault_state")), "no answer") << "no socket before an unlock";
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));

  const std::string top = add_note(host, "# Top\nharbour crane at the quay\n", std::nullopt);
  const std::string inbox_text = "---\nfolder: Inbox\nstatus: open\n---\n# Mail\nharbour mail line\n";
  const std::string inbox = add_note(host, inbox_text, "Inbox");
  const std::string secret = add_note(host, "---\nfolder: Private\n---\n# Diary\nharbour secret\n", "Private");
  const std::string event = add_note(host, "---\nfolder: Inbox\nkind: event\nstart: 2026-03-02\n---\n# Dentist\n", "Inbox",
                                     json::array({{{"key", "kind"}, {"type", "text"}, {"value", "event"}},
                                                  {{"key", "start"}, {"type", "text"}, {"value", "2026-03-02"}}}));

  // The reads.
  auto state = claude.call("vault_state");
  ASSERT_EQ(reason_of(state), "ok") << state->dump();
  const json& s = (*state)["structuredContent"];
  EXPECT_EQ(s["appVersion"], desktop::kVersionText);
  EXPECT_EQ(s["noteCount"], 3) << s.dump();
  EXPECT_EQ(s["folderCount"], 2) << "the root and inbox/";
  EXPECT_EQ(s["excludedFolderCount"], 1);
  EXPECT_EQ(s["writeFolderCount"], 2);
  EXPECT_EQ(s["readOnly"], false);
  EXPECT_EQ((*state)["content"][0]["text"], s.dump()) << "the text carries the same result";

  auto list = claude.call("vault_list");
  EXPECT_EQ((*list)["structuredContent"]["items"].dump(), R"([{"folder":null,"count":1},{"folder":"inbox/","count":2}])");

  auto found = claude.call("note_search", {{"query", "harbour"}});
  ASSERT_EQ(reason_of(found), "ok") << found->dump();
  std::set<std::string> ids;
  for (const auto& item : (*found)["structuredContent"]["items"]) {
    ids.insert(item["noteId"].get<std::string>());
    EXPECT_NE(item["excerpt"].get<std::string>().find("harbour"), std::string::npos) << item.dump();
    EXPECT_EQ(item["excerpt"].get<std::string>().find('\n'), std::string::npos);
  }
  EXPECT_EQ(ids, (std::set<std::string>{top, inbox})) << "the excluded folder's note is not found";
  auto cut = claude.call("note_search", {{"query", "harbour"}, {"limit", 1}});
  EXPECT_EQ((*cut)["structuredContent"]["items"].size(), 1u);
  EXPECT_EQ((*cut)["structuredContent"]["truncated"], true);
  EXPECT_EQ((*cut)["structuredContent"]["totalCount"], 2);
  auto in_folder = claude.call("note_search", {{"query", "harbour"}, {"folder", "inbox"}, {"limit", 900}});
  ASSERT_EQ((*in_folder)["structuredContent"]["items"].size(), 1u) << in_folder->dump();
  EXPECT_EQ((*in_folder)["structuredContent"]["items"][0]["folder"], "Inbox");
  EXPECT_EQ((*in_folder)["structuredContent"]["items"][0]["folderKey"], "inbox/");
  EXPECT_EQ(reason_of(claude.call("note_search", {{"query", "harbour"}, {"folder", "Private"}})), "folder_out_of_scope");
  EXPECT_EQ(reason_of(claude.call("note_search", {{"query", "harbour"}, {"limit", 0}})), "invalid_arguments");

  std::string upper = inbox;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto read = claude.call("note_read", {{"note_id", upper}});
  ASSERT_EQ(reason_of(read), "ok") << read->dump();
  EXPECT_EQ((*read)["structuredContent"]["noteId"], inbox);
  EXPECT_EQ((*read)["structuredContent"]["body"], inbox_text);
  auto refused = claude.call("note_read", {{"note_id", secret}});
  EXPECT_EQ(reason_of(refused), "folder_out_of_scope");
  EXPECT_FALSE(refused->contains("structuredContent")) << "a refusal never breaks the tool's output schema";
  EXPECT_EQ(reason_of(claude.call("note_read", {{"note_id", "not-an-id"}})), "invalid_note_id");
  EXPECT_EQ(reason_of(claude.call("note_read")), "invalid_arguments");

  auto views = claude.call("view_list");
  EXPECT_EQ((*views)["structuredContent"]["items"].dump(),
            R"([{"id":"board","name":"Board","kind":"board","approved":true,"writableFields":["status"]}])");

  auto days = claude.call("calendar_read", {{"from", "2026-03-01"}, {"to", "2026-03-31"}, {"limit", 700}});
  ASSERT_EQ(reason_of(days), "ok") << days->dump();
  ASSERT_EQ((*days)["structuredContent"]["items"].size(), 1u) << days->dump();
  EXPECT_EQ((*days)["structuredContent"]["items"][0]["noteId"], event);
  const std::vector<std::pair<json, std::string>> bad_windows = {
      {{{"from", "2026-02-30"}, {"to", "2026-03-01"}}, "invalid_date"},
      {{{"from", "2026-3-1"}, {"to", "2026-03-01"}}, "invalid_date"},
      {{{"from", "2026-03-01"}, {"to", "2027-03-03"}}, "window_too_wide"},
      {{{"from", "2026-03-02"}, {"to", "2026-03-01"}}, "invalid_window"},
      {{{"from", "2026-03-01"}, {"to", "2026-03-02"}, {"zone", "Mars/Olympus"}}, "calendar_zone_unreadable"}};
  for (const auto& [args, reason] : bad_windows) EXPECT_EQ(reason_of(claude.call("calendar_read", args)), reason) << args.dump();
  EXPECT_EQ(reason_of(claude.call("calendar_read", {{"from", "2026-03-01"}, {"to", "2027-03-02"}, {"zone", nullptr}})),
            "ok") << "366 days after from is allowed";
  EXPECT_EQ(reason_of(claude.call("calendar_read", {{"from", "2026-03-01"}, {"to", "2026-03-01"}, {"zone", "Europe/Berlin"}})),
            "ok");

  // Files: one at the top level, one in the excluded folder.
  const json quay = json::array({'q', 'u', 'a', 'y'}), dear = json::array({'d', 'e', 'a', 'r'});
  json shown = host.call("attachments|attachment_import",
                         {{"source", {{"kind", "bytes"}, {"bytes", quay}, {"filename", "Quay.txt"}}}, {"createdAt", 1000}});
  json hidden = host.call("attachments|attachment_import",
                          {{"source", {{"kind", "bytes"}, {"bytes", dear}, {"filename", "diary.txt"}}}, {"createdAt", 1001}});
  ASSERT_TRUE(shown.contains("ok") && hidden.contains("ok")) << shown.dump() << hidden.dump();
  const std::string shown_id = shown["ok"]["id"], hidden_id = hidden["ok"]["id"];
  ASSERT_TRUE(host.call("attachments|attachment_set_folders",
                        {{"assignments", json::array({{{"id", hidden_id}, {"folder", "Private"}}})}})
                  .contains("ok"));
  auto files = claude.call("attachment_list", {{"name_contains", "QUA"}});
  ASSERT_EQ(reason_of(files), "ok") << files->dump();
  EXPECT_EQ((*files)["structuredContent"]["items"].dump(), json::array({{{"id", shown_id}, {"filename", "Quay.txt"}, {"folder", nullptr}}}).dump());
  EXPECT_EQ((*claude.call("attachment_list"))["structuredContent"]["totalCount"], 1) << "the excluded file is not listed";
  EXPECT_EQ(reason_of(claude.call("attachment_list", {{"folder", "private/"}})), "folder_out_of_scope");
  EXPECT_EQ(reason_of(claude.call("attachment_read", {{"attachment_id", hidden_id}})), "folder_out_of_scope");
  auto text = claude.call("attachment_read", {{"attachment_id", shown_id}});
  ASSERT_EQ(reason_of(text), "ok") << text->dump();
  EXPECT_TRUE((*text)["structuredContent"]["text"].is_string() || (*text)["structuredContent"]["text"].is_null());

  // The writes.
  auto created = claude.call("note_create", {{"folder", "Inbox"}, {"title", "From the assistant"}, {"body", "fresh words"}});
  ASSERT_EQ(reason_of(created), "ok") << created->dump();
  const std::string fresh = (*created)["structuredContent"]["noteId"];
  const std::string fresh_text = host.call("notes|note_read", {{"noteId", fresh}})["ok"];
  EXPECT_NE(fresh_text.find("folder: Inbox"), std::string::npos) << fresh_text;
  EXPECT_NE(fresh_text.find("fresh words"), std::string::npos) << fresh_text;
  EXPECT_EQ(reason_of(claude.call("note_create", {{"folder", "Elsewhere"}, {"title", "Plan"}, {"body", "x"}})),
            "folder_not_writable");
  EXPECT_EQ(reason_of(claude.call("note_create", {{"folder", "Private"}, {"title", "Plan"}, {"body", "x"}})),
            "folder_not_writable");
  EXPECT_EQ(reason_of(claude.call("note_create", {{"folder", "../up"}, {"title", "Plan"}, {"body", "x"}})), "invalid_folder");

  EXPECT_EQ(reason_of(claude.call("note_append", {{"note_id", inbox}, {"markdown", "appended line"}})), "ok");
  EXPECT_EQ(reason_of(claude.call("note_append", {{"note_id", top}, {"markdown", "x"}})), "folder_not_writable");
  EXPECT_EQ(reason_of(claude.call("note_edit", {{"note_id", inbox}, {"source", "line"}, {"replacement", "row"}})),
            "source_not_unique");
  EXPECT_EQ(reason_of(claude.call("note_edit", {{"note_id", inbox}, {"source", "absent"}, {"replacement", "row"}})),
            "source_not_found");
  EXPECT_EQ(reason_of(claude.call("note_edit", {{"note_id", inbox}, {"source", "mail line"}, {"replacement", "post line"}})),
            "ok");
  const auto set = [&](const std::string& view, const std::string& field, json expected) {
    json args = {{"note_id", inbox}, {"view_id", view}, {"field", field}, {"value", "done"}};
    if (!expected.is_null()) args["expected_value"] = expected;
    return reason_of(claude.call("note_set_field", args));
  };
  EXPECT_EQ(set("board", "status", "open"), "ok");
  EXPECT_EQ(set("board", "status", "open"), "value_mismatch") << "it holds done now";
  EXPECT_EQ(set("board", "folder", nullptr), "field_refused");
  EXPECT_EQ(set("board", "trashed", nullptr), "field_refused");
  EXPECT_EQ(set("board", "priority", nullptr), "field_not_declared");
  EXPECT_EQ(set("nowhere", "status", "done"), "view_not_approved");
  EXPECT_EQ(host.call("notes|note_read", {{"noteId", inbox}})["ok"],
            "---\nfolder: Inbox\nstatus: done\n---\n# Mail\nharbour post line\nappended line");

  EXPECT_EQ(reason_of(claude.call("note_move", {{"note_id", top}, {"folder", "Moved"}})), "folder_not_writable")
      << "the folder it leaves must be writable too";
  EXPECT_EQ(reason_of(claude.call("note_move", {{"note_id", inbox}, {"folder", "Elsewhere"}})), "folder_not_writable");
  EXPECT_EQ(reason_of(claude.call("note_move", {{"note_id", inbox}, {"folder", "Moved"}})), "ok");
  EXPECT_EQ(host.call("notes|note_read", {{"noteId", inbox}})["ok"],
            "---\nfolder: Moved\nstatus: done\n---\n# Mail\nharbour post line\nappended line");

  // Other connections: none, or one with a verb switched off.
  DoorClient stranger(root_, "stranger"), limited(root_, "limited");
  EXPECT_EQ(reason_of(stranger.call("vault_state")), "ok") << "vault_state answers the release check for anyone";
  EXPECT_EQ(reason_of(stranger.call("note_read", {{"note_id", top}})), "no_grant");
  EXPECT_EQ(reason_of(limited.call("note_read", {{"note_id", top}})), "verb_disabled");
  EXPECT_EQ(reason_of(limited.call("note_search", {{"query", "harbour"}})), "ok");
  EXPECT_EQ(reason_of(claude.call("Note_Read", {{"note_id", top}})), "unknown_tool");

  // What the door left for the user.
  json view = host.call("mcp|mcp_external_access")["ok"];
  json claude_view;
  for (const auto& c : view["connections"])
    if (c["name"] == "claude") claude_view = c;
  EXPECT_TRUE(claude_view["lastUsedAt"].is_number_unsigned()) << claude_view.dump();
  EXPECT_LT(claude_view["lastUsedAt"].get<uint64_t>(), 100'000'000'000ull) << "whole seconds";
  std::set<std::tuple<std::string, std::string, std::string>> asked;
  for (const auto& r : view["writeRequests"])
    asked.insert({r["folder"].get<std::string>(), r["verb"].get<std::string>(), r["kind"].get<std::string>()});
  EXPECT_TRUE(asked.contains({"Elsewhere", "note_create", "write"})) << view["writeRequests"].dump();
  EXPECT_TRUE(asked.contains({"Private", "note_read", "read"})) << view["writeRequests"].dump();
  EXPECT_FALSE(asked.contains({"Private", "note_create", "write"})) << "a write into an excluded folder asks nothing";
  EXPECT_EQ(view["writeRequests"].size(), asked.size()) << "each asked once";
  json bridge = host.call("cli-bridge|cli_access_state")["ok"];
  EXPECT_TRUE(bridge["last_used_secs_ago"].is_number()) << bridge.dump();

  // The switch and the lock close the socket.
  ASSERT_TRUE(host.call("prefs|set_cli_enabled", {{"enabled", false}}).contains("ok"));
  EXPECT_EQ(reason_of(claude.call("vault_state")), "no answer");
  EXPECT_FALSE(DoorClient(root_, "claude").connect());
  ASSERT_TRUE(host.call("prefs|set_cli_enabled", {{"enabled", true}}).contains("ok"));
  EXPECT_EQ(reason_of(claude.call("vault_state")), "ok");
  ASSERT_TRUE(host.call("vault-unlock|lock").contains("ok"));
  EXPECT_EQ(reason_of(claude.call("vault_state")), "no answer");
  EXPECT_FALSE(DoorClient(root_, "claude").connect());
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(DoorHost, TheThreeHundredAndFirstReadInAWindowIsRefused) {
  store_door_prefs();
  HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  const std::string note = add_note(host, "# One\nbody\n", std::nullopt);
  DoorClient reader(root_, "reader");
  for (int i = 0; i < 300; ++i) ASSERT_EQ(reason_of(reader.call("note_read", {{"note_id", note}})), "ok") << i;
  EXPECT_EQ(reason_of(reader.call("note_read", {{"note_id", note}})), "read_budget_exhausted");
  auto found = reader.call("note_search", {{"query", "body"}});
  EXPECT_EQ((*found)["structuredContent"]["items"].size(), 0u);
  EXPECT_EQ((*found)["structuredContent"]["truncated"], true) << "the budget cut it";
  EXPECT_EQ(reason_of(DoorClient(root_, "claude").call("note_read", {{"note_id", note}})), "ok")
      << "each connection has its own budget";
  EXPECT_EQ(host.finish(), 0);
}

// The grant was made for the precomposed name; the client sends it
// decomposed (an "e" and a combining acute accent).
TEST_F(DoorHost, ANameInAnotherNormalisationFormIsTheSameConnection) {
  const std::string composed = "caf\xC3\xA9", decomposed = "cafe\xCC\x81";
  Prefs prefs = prefs::default_prefs();
  prefs.cli_enabled = true;
  prefs.mcp_connections[composed] = exclude_grant({}, {"Inbox"});
  store_prefs(prefs);
  HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  DoorClient client(root_, decomposed);
  EXPECT_EQ(reason_of(client.call("vault_list")), "ok");
  EXPECT_EQ(reason_of(client.call("note_create", {{"folder", "Inbox"}, {"title", "Plan"}, {"body", "x"}})), "ok");
  EXPECT_EQ(reason_of(client.call("note_create", {{"folder", "Elsewhere"}, {"title", "Plan"}, {"body", "x"}})),
            "folder_not_writable");

  // The last use and the request are the stored grant's, under its name.
  const json stored = host.call("prefs|prefs_read")["ok"];
  ASSERT_EQ(stored["mcp_connections"].size(), 1u) << stored["mcp_connections"].dump();
  ASSERT_TRUE(stored["mcp_connections"].contains(composed)) << stored["mcp_connections"].dump();
  EXPECT_TRUE(stored["mcp_connections"][composed]["last_used_at"].is_number_unsigned())
      << stored["mcp_connections"].dump();
  ASSERT_EQ(stored["mcp_write_requests"].size(), 1u) << stored["mcp_write_requests"].dump();
  EXPECT_EQ(stored["mcp_write_requests"][0]["connection"], composed);
  EXPECT_EQ(stored["mcp_write_requests"][0]["folder"], "Elsewhere");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(DoorHost, MalformedRequestsAreRefusedAndTheDoorStaysUp) {
  store_door_prefs();
  HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  auto fd = ipc::connect_local(door_socket(root_), 1);
  ASSERT_TRUE(fd);
  for (const char* bad : {R"({"cmd":1,"tool":"vault_state","connection":"claude","arguments":{}})",
                          R"({"cmd":"mcp_call","tool":["vault_state"],"connection":"claude","arguments":{}})",
                          R"({"cmd":"mcp_call","tool":"vault_state","connection":"claude","arguments":[]})", "[]",
                          "not json", ""}) {
    ASSERT_TRUE(ipc::write_frame(fd->get(), bad));
    auto reply = ipc::read_frame(fd->get(), ipc::MAX_FRAME_BYTES);
    ASSERT_TRUE(reply && *reply) << bad;
    EXPECT_EQ(reason_of(json::parse(**reply)), "invalid_request") << bad;
  }
  // Over the cap: skipped unread and refused once, the stream still in step.
  ASSERT_TRUE(ipc::write_frame(fd->get(), std::string(desktop::kDoorMaxFrameBytes + 1, ' ')));
  auto big = ipc::read_frame(fd->get(), ipc::MAX_FRAME_BYTES);
  ASSERT_TRUE(big && *big);
  EXPECT_EQ(reason_of(json::parse(**big)), "request_too_large");
  EXPECT_EQ(reason_of(DoorClient(root_, "claude").call("vault_state")), "ok");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(DoorHost, APeerOfAnotherUidGetsNoAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a client as nobody";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv missing";
  store_door_prefs();
  HeadlessProcess host(root_);
  ASSERT_TRUE(host.send(unlock_line()).contains("ok"));
  const std::string socket = door_socket(root_);
  // Open the way to the socket, so that only the listener's peer check stands.
  ::chmod(root_.c_str(), 0711);
  ::chmod((root_ / "run").c_str(), 0711);
  ::chmod(socket.c_str(), 0666);
  const std::string client =
      "import socket,struct,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "try:\n s.connect(sys.argv[1])\nexcept OSError as e:\n print('refused',e.errno); sys.exit(0)\n"
      "m=b'{\"arguments\":{},\"cmd\":\"mcp_call\",\"connection\":\"claude\",\"tool\":\"vault_state\"}'\n"
      "try:\n s.sendall(struct.pack('<I',len(m))+m); d=s.recv(4)\nexcept OSError:\n d=b''\n"
      "print('answered' if d else 'closed')\n";
  const fs::path script = root_ / "client.py";
  std::ofstream(script) << client;
  ::chmod(script.c_str(), 0644);
  const std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 " + script.string() + " " +
                          socket + " > " + (root_ / "foreign.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(root_ / "foreign.txt");
  const std::string said((std::istreambuf_iterator<char>(out)), {});
  EXPECT_EQ(said, "closed\n") << "connected, then closed without an answer";
  EXPECT_EQ(reason_of(DoorClient(root_, "claude").call("vault_state")), "ok") << "our own uid is still served";
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace zuvo::mcp_test
