// The real window under Xvfb: the page is served with its policy, a command
// from the page answers, an inline script is blocked, and the program exits;
// then the page is used on a vault.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"

namespace fs = std::filesystem;

TEST(ShellSmoke, WindowServesThePageAndAnswersCommands) {
  fs::path exe = fs::path(ZUVO_BIN_DIR) / "zuvo_desktop";
  if (!fs::exists(exe)) GTEST_SKIP() << "zuvo_desktop was not built (no GTK/WebKitGTK)";
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0)
    GTEST_SKIP() << "xvfb-run or dbus-run-session missing";
  char tmpl[] = "/tmp/zuvo-smoke-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  fs::path probe = root / "probe.json";
  std::string cmd = "cd " + root.string() + " && timeout 60 env HOME=" + root.string() +
                    " XDG_DATA_HOME=" + (root / "data").string() + " XDG_STATE_HOME=" +
                    (root / "state").string() + " XDG_RUNTIME_DIR=" + (root / "run").string() +
                    " ZUVO_SMOKE_PROBE=" + probe.string() + " xvfb-run -a dbus-run-session -- " +
                    exe.string() + " > out.log 2> err.log";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "the program exits cleanly";
  std::ifstream in(probe);
  ASSERT_TRUE(in) << "no probe output";
  auto r = nlohmann::json::parse(in);
  EXPECT_EQ(r["title"], "Zuvo");
  std::string csp = r["csp"];
  EXPECT_TRUE(csp.starts_with("default-src 'self'; img-src 'self' asset: attachment:")) << csp;
  EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), std::string::npos);
  EXPECT_EQ(r["invoke"], false) << r.dump();
  EXPECT_EQ(r["refused"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(r["inline_ran"], false);
  EXPECT_EQ(r["window_title"], "Zuvo") << r.dump();
  EXPECT_EQ(r["tray"], true);
  EXPECT_EQ(r["violation"], true);
  fs::remove_all(root);
}

namespace {

std::string headless_answer(const fs::path& root, const nlohmann::json& unlock, const nlohmann::json& call) {
  fs::path in = root / "in.jsonl", out = root / "headless.jsonl";
  std::ofstream(in) << unlock.dump() << "\n" << call.dump() << "\n";
  std::string cmd = "HOME=" + root.string() + " XDG_DATA_HOME=" + (root / "data").string() + " XDG_STATE_HOME=" +
                    (root / "state").string() + " XDG_RUNTIME_DIR=" + (root / "run").string() + " " +
                    ZUVO_BIN_DIR + "/zuvo_headless < " + in.string() + " > " + out.string() + " 2>> " +
                    (root / "headless.log").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out);
  std::string line, last;
  while (std::getline(f, line))
    if (line.find("\"event\"") == std::string::npos) last = line;
  return last;
}

}  // namespace

// The page itself: a vault made by the test is unlocked, its note listed,
// opened, edited and saved, and a second note created, all by clicks.
TEST(ShellSmoke, PageUnlocksAVaultAndSavesNotes) {
  fs::path exe = fs::path(ZUVO_BIN_DIR) / "zuvo_desktop";
  if (!fs::exists(exe)) GTEST_SKIP() << "zuvo_desktop was not built (no GTK/WebKitGTK)";
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0)
    GTEST_SKIP() << "xvfb-run or dbus-run-session missing";
  char tmpl[] = "/tmp/zuvo-smoke-notes-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);

  using zuvo::unlock_test::Gen;
  const std::string vault_id = zuvo::vault_id_to_string(*zuvo::new_uuid_v7());
  const fs::path vault = root / "data" / "quvant.desktop" / "vaults" / vault_id;
  fs::create_directories(vault);
  {
    auto v = zuvo::unlock_test::write_vault(Gen::ZUV5, "page password");
    std::ofstream f(vault / "vault.meta", std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.meta.data()), static_cast<std::streamsize>(v.meta.size()));
  }
  auto call = [](const std::string& cmd, nlohmann::json args) {
    return nlohmann::json{{"cmd", "plugin:" + cmd}, {"args", std::move(args)}, {"window", "main"}};
  };
  const auto unlock = call("vault-unlock|unlock", {{"vaultId", vault_id}, {"password", "page password"}});
  auto made = nlohmann::json::parse(headless_answer(root, unlock, call("notes|note_create", {{"plaintext", "# Mooring plan\nberth seven"}})));
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  const std::string note_id = made["ok"];

  const std::string steps = "const VAULT = " + nlohmann::json(vault_id).dump() + ", NOTE = " +
                            nlohmann::json(note_id).dump() + ", PASSWORD = 'page password';\n" + R"JS(
const $ = (q) => document.querySelector(q);
const wait = async (pred, what) => {
  for (const t0 = Date.now(); ;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() - t0 > 20000) throw new Error(`timed out: ${what}; status "${$('#status').textContent}"`);
    await new Promise((ok) => setTimeout(ok, 50));
  }
};
const read = () => window.__ZUVO_IPC__.invoke('plugin:notes|note_read', { noteId: NOTE });
const out = {};
(await wait(() => $(`#vault-list li[data-id="${VAULT}"]`), 'the vault listed')).click();
$('#password').value = PASSWORD;
$('#unlock').click();
const item = await wait(() => $(`#note-list li[data-id="${NOTE}"]`), 'the note listed');
out.title = item.textContent;
item.click();
const editor = $('#editor');
out.opened = await wait(() => editor.value, 'the note opened');
editor.value = out.opened + '\nedited on the page';
$('#save').click();
out.saved = await wait(async () => { const t = await read(); return t.endsWith('on the page') && t; }, 'the save');
$('#new-note').click();
editor.value = '# Harbour log\nwritten on the page';
$('#save').click();
await wait(() => document.querySelectorAll('#note-list li').length === 2, 'the new note listed');
out.titles = [...document.querySelectorAll('#note-list li')].map((li) => li.textContent).sort();
// Changed elsewhere after the page saved it: the page's next save is refused.
const other = [...document.querySelectorAll('#note-list li')].find((li) => li.textContent === 'Harbour log').dataset.id;
await window.__ZUVO_IPC__.invoke('plugin:notes|note_update', { noteId: other, plaintext: '# Harbour log\nchanged elsewhere' });
editor.value = '# Harbour log\nstale page edit';
$('#save').click();
out.conflict = await wait(() => $('#status').textContent.startsWith('BaseMismatch') && $('#status').textContent, 'the refused save');
out.kept = await window.__ZUVO_IPC__.invoke('plugin:notes|note_read', { noteId: other });
const before = $('#status').textContent;
$('#new-password').value = 'a long new vault password';
$('#begin-vault').click();
out.creation = await wait(() => (!$('#creation').hidden ? 'ticket' : $('#status').textContent !== before && $('#status').textContent), 'vault creation');
return out;
)JS";
  std::ofstream(root / "steps.js") << steps;
  fs::path probe = root / "probe.json";
  std::string cmd = "cd " + root.string() + " && timeout 90 env HOME=" + root.string() + " XDG_DATA_HOME=" +
                    (root / "data").string() + " XDG_STATE_HOME=" + (root / "state").string() +
                    " XDG_RUNTIME_DIR=" + (root / "run").string() + " ZUVO_SMOKE_PROBE=" + probe.string() +
                    " ZUVO_SMOKE_STEPS=" + (root / "steps.js").string() + " xvfb-run -a dbus-run-session -- " +
                    exe.string() + " > out.log 2> err.log";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "the program exits cleanly";
  std::ifstream in(probe);
  ASSERT_TRUE(in) << "no probe output";
  auto r = nlohmann::json::parse(in);
  ASSERT_TRUE(r.contains("steps")) << r.dump();
  const auto& s = r["steps"];
  EXPECT_EQ(s["title"], "Mooring plan");
  EXPECT_EQ(s["opened"], "# Mooring plan\nberth seven");
  EXPECT_EQ(s["saved"], "# Mooring plan\nberth seven\nedited on the page");
  EXPECT_EQ(s["titles"], nlohmann::json::array({"Harbour log", "Mooring plan"}));
  EXPECT_EQ(s["conflict"], "BaseMismatch");
  EXPECT_EQ(s["kept"], "# Harbour log\nchanged elsewhere");
  // Vault creation shows its ticket, or the error record while it cannot run.
  const std::string creation = s.value("creation", std::string());
  const bool record = !creation.empty() && std::isupper(static_cast<unsigned char>(creation[0])) &&
                      creation.substr(0, creation.find(':')).find(' ') == std::string::npos;
  EXPECT_TRUE(creation == "ticket" || record) << creation;

  // The edit is on disk, sealed: a new process reads it back.
  auto later = nlohmann::json::parse(headless_answer(root, unlock, call("notes|note_read", {{"noteId", note_id}})));
  EXPECT_EQ(later["ok"], "# Mooring plan\nberth seven\nedited on the page") << later.dump();
  for (const auto& e : fs::recursive_directory_iterator(vault)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("on the page"), std::string::npos) << e.path();
  }
  fs::remove_all(root);
}
