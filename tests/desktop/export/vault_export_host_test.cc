// The vault's Markdown export through the host: a vault made by the
// creation commands exports to the expected tree (diff -r) with modification
// times from "updated:"; a cancel, and a kill -9, leave the destination
// absent or complete and no staging folder after a finished run.
#include "tests/desktop/export/export_support.h"

#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "desktop/shell/assemble.h"

namespace zuvo::export_test {
namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST(VaultExportHost, CreatedVaultExportsTheExpectedTree) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon"))
    GTEST_SKIP() << "vault creation needs a keyring: dbus-run-session and gnome-keyring are not installed";
  const fs::path root = headless_test::make_root("vexport");
  HeadlessProcess host(root, {"ZUVO_LOG=debug"}, {}, true);
  // Creation takes two calls: begin gives a session token, and commit turns it into a vault,
  // answering with the vault's id. The vault is then unlocked as a separate step.
  json ticket = host.call("vault-creation|begin", {{"password", "export password 1"}});
  ASSERT_TRUE(ticket.contains("ok")) << ticket.dump() << headless_test::read_log(root);
  json committed = host.call("vault-creation|commit", {{"sessionToken", ticket["ok"]["session_token"]}});
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  const std::string vault_id = committed["ok"];
  ASSERT_TRUE(host.call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "export password 1"}}).contains("ok"));

  auto import = [&](const std::string& name, const std::string& bytes) {
    json r = host.call("attachments|attachment_import",
                       {{"source", {{"kind", "bytes"}, {"bytes", bytes_json(bytes)}, {"filename", name}}}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"].value("id", std::string());
  };
  auto create = [&](const std::string& text) {
    json r = host.call("notes|note_create", {{"plaintext", text}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.value("ok", std::string());
  };
  auto read = [&](const std::string& id) { return host.call("notes|note_read", {{"noteId", id}})["ok"].get<std::string>(); };

  const std::string a = import("scan.pdf", "%PDF one");
  const std::string b = import("scan.pdf", "%PDF two");
  std::string long_title;
  for (int i = 0; i < 100; ++i) long_title += "\xE2\x82\xAC";  // 300 bytes
  // This note and the next differ in title just by case, and their folders are the same once
  // repeated and trailing slashes are dropped, so their file names collide.
  const std::string upper = create("---\ntitle: Plan\nfolder: Projects/2024\nupdated: 2024-01-02T03:04:05Z\n---\nFirst ![[att:" +
                                   a + "|scan|w=640|h=480]] and ![[att:" + b + "]]\n");
  const std::string lower = create("---\ntitle: plan\nfolder: Projects//2024/\nupdated: 2024-02-03T04:05:06Z\n---\nSecond ![[att:" +
                                   a + "]]\n");
  // Its id is not kept, because a trashed note must appear in the summary's count and nowhere in
  // the tree.
  create("---\ntitle: Old\ntrashed: 2024-03-01T00:00:00Z\n---\ngone\n");
  const std::string longer = create("---\ntitle: " + long_title + "\n---\nlong\n");
  const std::string plain = create("just words\n");
  const std::string other = create("---\ntitle: Plan\nfolder: Other\n---\nelsewhere\n");

  // The expected tree: the repeated title is numbered in note-id order.
  const fs::path want = root / "expected";
  // The order of the two ids is read, not assumed. If the "Plan" id is smaller, the files are
  // "Plan.md" and "plan (1).md"; otherwise they are "plan.md" and "Plan (1).md".
  const bool upper_first = upper < lower;
  // The label "scan" is dropped, and the width and height join into "640x480".
  put(want / "Projects/2024" / (upper_first ? "Plan.md" : "Plan (1).md"),
      replace_all(replace_all(read(upper), "![[att:" + a + "|scan|w=640|h=480]]", "![[scan.pdf|640x480]]"),
                  "![[att:" + b + "]]", "![[scan (1).pdf]]"));
  put(want / "Projects/2024" / (upper_first ? "plan (1).md" : "plan.md"),
      replace_all(read(lower), "![[att:" + a + "]]", "![[scan.pdf]]"));
  // The title is cut to 252 bytes so that with ".md" the name is 255 bytes, the usual limit for a
  // file name on Linux. 252 is 84 characters of 3 bytes, so no character is split.
  put(want / (long_title.substr(0, 252) + ".md"), read(longer));
  // A note with no header has no title to use and falls back to "Untitled".
  put(want / "Untitled.md", read(plain));
  put(want / "Other" / "Plan.md", read(other));
  // Attachments from all folders go into one folder at the top of the tree, and the links name the
  // file without a path.
  put(want / "attachments" / "scan.pdf", "%PDF one");
  put(want / "attachments" / "scan (1).pdf", "%PDF two");

  const fs::path out = root / "out";
  fs::create_directories(out);
  // Empties the event list so that the phases collected below belong to this export.
  host.take_line_events();
  json summary = host.call("export|vault_export_markdown", {{"vaultId", vault_id}, {"destination", (out / "Vault").string()}});
  ASSERT_TRUE(summary.contains("ok")) << summary.dump() << headless_test::read_log(root);
  // Counted from the disk, since the number of snapshots that creation made is not fixed by the
  // test.
  size_t snapshot_files = 0;
  for (const auto& name : entries(root / "data/quvant.desktop/vaults" / vault_id / "snapshots"))
    snapshot_files += name.ends_with(".zuv");
  // Six notes were created and one is trashed, which leaves 5; an attachment linked from two notes
  // counts once. The json type here keeps member order and compares by it, so the order of the
  // fields is checked too.
  EXPECT_EQ(summary["ok"], (json{{"notes", 5}, {"attachments", 2}, {"folders", 3}, {"excluded_trashed", 1},
                                 {"excluded_snapshots", snapshot_files}, {"failed", 0}, {"trashed", 0}, {"snapshots", 0}}));
  // diff exits with 0 just when both trees hold the same names and bytes. It does not compare
  // times, so those are checked separately. Its report goes to stderr for the test log.
  const std::string diff = "diff -r '" + want.string() + "' '" + (out / "Vault").string() + "' >&2";
  EXPECT_EQ(std::system(diff.c_str()), 0);
  EXPECT_EQ(mtime_of(out / "Vault/Projects/2024" / (upper_first ? "Plan.md" : "Plan (1).md")), 1704164645);
  EXPECT_EQ(mtime_of(out / "Vault/Projects/2024" / (upper_first ? "plan (1).md" : "plan.md")), 1706933106);
  EXPECT_EQ(entries(out), std::vector<std::string>{"Vault"});  // no staging folder, no temporary

  // Besides checking the refusal, this call brings in the pending event lines, so it must come
  // before the events are taken.
  EXPECT_EQ(host.call("export|vault_export_markdown", {{"destination", (out / "Vault").string()}}),
            error_kind("DestinationAlreadyExists"));
  std::set<std::string> phases;  // the export's events came with the line after its answer
  for (const auto& e : host.take_line_events()) {
    if (e["event"] != "export://progress") continue;
    phases.insert(e["payload"]["phase"].get<std::string>());
    // Collecting the names in order pins both the set of fields and their sequence in the payload.
    std::vector<std::string> members;
    for (const auto& [key, value] : e["payload"].items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"done", "total", "phase"}));
  }
  EXPECT_EQ(phases, (std::set<std::string>{"attachments", "notes"}));
  // A word for a vault id falls back to the unlocked vault; a scope picks a folder.
  json scoped = host.call("export|vault_export_markdown",
                          {{"vaultId", "not-an-id"}, {"destination", (out / "Projects").string()}, {"scope", "Projects//"}});
  ASSERT_TRUE(scoped.contains("ok")) << scoped.dump();
  EXPECT_EQ(scoped["ok"]["notes"], 2);
  EXPECT_TRUE(fs::exists(out / "Projects" / "2024" / "plan.md") || fs::exists(out / "Projects" / "2024" / "plan (1).md"));
  ASSERT_EQ(host.call("vault-unlock|lock"), (json{{"ok", nullptr}}));
  EXPECT_EQ(host.call("export|vault_export_markdown", {{"destination", (out / "Locked").string()}}),
            error_kind("VaultNotUnlocked"));
  // The refused export of the locked vault must not have created its folder.
  EXPECT_EQ(entries(out), (std::vector<std::string>{"Projects", "Vault"}));
  host.finish();
  headless_test::remove_root(root);
}

// A vault of many sealed notes written here, so an export takes long enough
// for a cancel or a kill to land inside it.
class BigVault : public ::testing::Test {
 protected:
  static constexpr int kNotes = 3000;
  void SetUp() override {
    root_ = headless_test::make_root("vexport-big");
    id_ = vault_id_to_string(*new_uuid_v7());
    auto written = unlock_test::write_vault(unlock_test::Gen::ZUV1, "pw");
    vault_ = headless_test::add_vault(root_, id_, written);
    fs::create_directories(vault_ / "notes");
    for (int i = 0; i < kNotes; ++i) {
      // A different value goes into each id, the base plus i, so no two notes are made from the
      // same one.
      const notes::NoteId nid = notes::new_note_id_at(1'700'000'000'000ull + static_cast<uint64_t>(i));
      const std::string text = "---\ntitle: Note " + std::to_string(i) + "\n---\n" + std::string(512, 'x') + "\n";
      // Sealed directly with the items key and key id of the written vault, so the host can open
      // the notes after unlocking, without 3000 create calls.
      auto sealed = notes::encode_new_note(written.items_key.span(), written.items_key_id.bytes, nid,
                                           ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      ASSERT_TRUE(sealed);
      // The file is named after the id that the note was sealed with.
      put(vault_ / "notes" / (notes::note_id_text(nid) + ".zuv"), std::string(sealed->begin(), sealed->end()));
    }
    out_ = root_ / "out";
    fs::create_directories(out_);
  }
  void TearDown() override { headless_test::remove_root(root_); }
  fs::path root_, vault_, out_;
  std::string id_;
};

// The app runs inside the test process, so this thread can send the cancel while a worker thread
// is still inside the export.
TEST_F(BigVault, CancelDuringTheNotesLeavesNothing) {
  fs::create_directories(root_ / "run");
  // Must be set before the app is assembled, so that the app finds the test's own runtime folder
  // in its environment.
  setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  auto layer = std::make_unique<desktop::HeadlessWindowLayer>();
  // The pointer is taken before ownership moves into the app and is usable while the app lives.
  auto* windows = layer.get();
  desktop::AppFolders folders;
  folders.app_data = root_ / "data" / "quvant.desktop";
  folders.local_data = root_ / "state" / "quvant.desktop";
  folders.resources = ZUVO_BIN_DIR;
  auto app = desktop::assemble_app(std::move(layer), folders, {"zuvo_desktop"});
  ASSERT_TRUE(app) << app.error();
  auto invoke = [&](const std::string& cmd, json args) {
    desktop::InvokeRequest req;
    req.identifier = "plugin:" + cmd;
    req.args = std::move(args);
    return (*app)->invoke(req);
  };
  ASSERT_TRUE(invoke("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}}));
  // Cancelled before it ran: the next export clears the flag and completes.
  ASSERT_EQ(invoke("export|vault_export_cancel", json::object()), desktop::CommandResult(json(nullptr)));

  // The cancel goes out on the first progress record. On a loaded machine
  // that record can reach us after the export already finished; such a run
  // must be complete, and it is removed before the next try.
  bool cancelled = false;
  for (int attempt = 0; attempt < 6 && !cancelled; ++attempt) {
    // Drops records left from an earlier try, which would otherwise trigger the cancel before this
    // export reports anything.
    windows->take_delivered();
    const fs::path dest = out_ / ("tree-" + std::to_string(attempt));
    desktop::CommandResult result;
    // The worker writes the result through a reference, so it must not be read before the join.
    std::thread worker([&] { result = invoke("export|vault_export_markdown", {{"destination", dest.string()}}); });
    bool sent = false;
    // Ends once a cancel was sent or after 60 seconds with no progress event. One batch may hold
    // several records, so the inner test on sent keeps it to a single cancel.
    while (!sent && windows->wait_for_event("export://progress", std::chrono::seconds(60))) {
      for (const auto& d : windows->take_delivered())
        if (d.name == "export://progress" && !sent) {
          EXPECT_EQ(invoke("export|vault_export_cancel", json::object()), desktop::CommandResult(json(nullptr)));
          sent = true;
        }
    }
    // Joined before the assertion, because leaving the function with a running thread object would
    // terminate the program.
    worker.join();
    ASSERT_TRUE(sent);
    if (result) {
      EXPECT_EQ((*result)["notes"], kNotes);
      EXPECT_EQ(entries(out_), std::vector<std::string>{dest.filename().string()});
      fs::remove_all(dest);
      continue;
    }
    cancelled = true;
    EXPECT_EQ(result.error(), (json{{"kind", "Cancelled"}}));
    EXPECT_TRUE(entries(out_).empty());
  }
  ASSERT_TRUE(cancelled);

  // A cancel that took effect must not carry over into the next export.
  auto again = invoke("export|vault_export_markdown", {{"destination", (out_ / "tree").string()}});
  ASSERT_TRUE(again) << again.error().dump();
  EXPECT_EQ((*again)["notes"], kNotes);
  EXPECT_EQ(entries(out_), std::vector<std::string>{"tree"});
  app->reset();
}

TEST_F(BigVault, KillDuringTheExportLeavesTheDestinationAbsentOrComplete) {
  HeadlessProcess host(root_);
  ASSERT_TRUE(host.call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}}).contains("ok"));
  // The export line goes out without waiting for its answer; the process
  // is killed once the staging folder has notes in it.
  const fs::path staging_parent = out_;
  // call blocks until an answer comes, so it runs on its own thread while this one watches the
  // folder.
  std::thread sender([&] { host.call("export|vault_export_markdown", {{"destination", (out_ / "tree").string()}}); });
  pid_t pid = -1;
  for (int i = 0; i < 600 && pid < 0; ++i) {
    for (const auto& name : entries(staging_parent)) {
      const size_t at = name.find(".staging-");
      if (at == std::string::npos) continue;
      // The marker ".staging-" is 9 characters long and what follows is the process id: in
      // "tree.staging-1234" it starts at 4, so the number is read from 13. Waiting for more than
      // 10 entries puts the kill well inside the writing.
      if (entries(out_ / name).size() > 10) pid = std::stoi(name.substr(at + 9));
    }
    if (pid < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pid, 0) << "the export never started";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The sender still uses the host, so it has to end before the host is finished.
  sender.join();
  host.finish();
  // If the destination exists, it must be whole. The notes have no folder and no attachments, so
  // the top level holds exactly one file per note.
  if (fs::exists(out_ / "tree")) {
    EXPECT_EQ(entries(out_ / "tree").size(), static_cast<size_t>(kNotes));
  }
  // Whatever is beside the destination is the killed run's staging folder,
  // which the next export of that destination removes.
  for (const auto& name : entries(out_))
    EXPECT_TRUE(name == "tree" || name == "tree.staging-" + std::to_string(pid)) << name;
  // A finished tree would make the next export refuse its destination. The staging folder is left
  // in place on purpose, to show that the next run clears it.
  fs::remove_all(out_ / "tree");
  HeadlessProcess next(root_);
  ASSERT_TRUE(next.call("vault-unlock|unlock", {{"vaultId", id_}, {"password", "pw"}}).contains("ok"));
  ASSERT_TRUE(next.call("export|vault_export_markdown", {{"destination", (out_ / "tree").string()}}).contains("ok"));
  EXPECT_EQ(entries(out_), std::vector<std::string>{"tree"});
  EXPECT_EQ(entries(out_ / "tree").size(), static_cast<size_t>(kNotes));
}

}  // namespace
}  // namespace zuvo::export_test
