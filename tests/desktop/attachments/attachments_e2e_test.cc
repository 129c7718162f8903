// Attachments through the real command boundary: a vault written by the
// protocol codecs is unlocked by zuvo_headless and its attachments imported,
// read back, renamed, filed, listed, exported, scanned against real notes,
// cleaned up and deleted; then the "attachment" scheme of the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/paths.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "tests/desktop/headless_driver.h"
#include "desktop/context/context.h"
#include "desktop/host/window_layer.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/core_runtime.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;

// The scheme's refusals, as its log target receives them.
std::mutex g_scheme_mutex;
// Filled by keep_scheme_event and emptied by scheme_stages, both under g_scheme_mutex. It lives at
// namespace scope because the sink is a plain function and can carry no state of its own.
std::vector<LogEvent> g_scheme_events;
// Keeps events of the scheme's target only, so that other log output cannot disturb the exact
// comparisons made on scheme_stages().
void keep_scheme_event(const LogEvent& e) {
  if (e.target != "zuvo_desktop_lib::plugins::attachments::scheme") return;
  std::lock_guard lock(g_scheme_mutex);
  g_scheme_events.push_back(e);
}
// Returns level and stage in order of arrival and clears the store under the same lock, so each
// call reports just what came since the previous one. Calling it and ignoring the result discards
// earlier events.
std::vector<std::pair<LogLevel, std::string>> scheme_stages() {
  std::lock_guard lock(g_scheme_mutex);
  std::vector<std::pair<LogLevel, std::string>> out;
  for (const auto& e : g_scheme_events) out.emplace_back(e.level, std::string(e.field("stage")));
  g_scheme_events.clear();
  return out;
}

// Reads in binary so that blobs compare byte for byte. A file that cannot be opened gives an empty
// string, which lets the failure messages quote err.log even if there is none.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every run() is a process of its own, so whatever one run leaves for the next has to come from
// the files under root_. The scheme test instead assembles the app inside the test process, over
// the same folders.
class AttachmentsBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("att-e2e");
    id_text_ = vault_id_to_string(*new_uuid_v7());
    vault_ = headless_test::add_vault(root_, id_text_, write_vault(Gen::ZUV8, "correct horse"));
  }
  void TearDown() override { ::zuvo::headless_test::remove_root(root_); }

  // Puts an unlock in front of the calls and removes its answer again, so result i belongs to
  // calls[i]. An empty list is still useful: it unlocks the vault and does nothing else.
  std::vector<json> run(const std::vector<json>& calls) {
    std::vector<json> lines{call("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "correct horse"}})};
    lines.insert(lines.end(), calls.begin(), calls.end());
    std::vector<json> answers = headless_test::run_calls(root_, lines);
    EXPECT_FALSE(answers.empty());
    // The EXPECT macros do not leave the function, and the ASSERT ones cannot be used where a
    // value is returned, so this check is what keeps answers[0] off an empty vector.
    if (!answers.empty()) {
      EXPECT_FALSE(answers[0].contains("error")) << answers[0].dump();
      answers.erase(answers.begin());
    }
    return answers;
  }

  fs::path root_, vault_;
  std::string id_text_;
};

TEST_F(AttachmentsBoundary, ImportReadManageAndCleanUpThroughTheDriver) {
  // Both contents contain "lighthouse", and the source's name and text contain "ledger"; the scan
  // at the end of the test searches the vault for these words. The source file and the exports
  // folder are made directly under root_, not under vault_, so their plaintext stays out of that
  // scan.
  const std::string secret = "%PDF-1.7 the lighthouse keeper's private ledger";
  const std::string gif = "GIF89a lighthouse picture";
  const fs::path src = root_ / "ledger copy.pdf";
  std::ofstream(src, std::ios::binary) << secret;
  const fs::path out_dir = root_ / "exports";
  fs::create_directories(out_dir);
  json bytes = json::array();
  // Going through unsigned char keeps a byte above 127 from turning into a negative number in the
  // JSON array.
  for (unsigned char c : gif) bytes.push_back(c);

  auto a = run({
      call("attachments|attachment_import", {{"source", {{"kind", "path"}, {"path", src.string()}}}, {"createdAt", 1000}}),
      call("attachments|attachment_import", {{"source", {{"kind", "bytes"}, {"bytes", bytes}, {"filename", "pic.gif"}}},
                                            {"createdAt", 1000}}),
      call("attachments|attachment_import",
           {{"source", {{"kind", "bytes_b64"}, {"bytes_b64", "R0lGODlhIGxpZ2h0aG91c2UgcGljdHVyZQ=="}}}}),
      call("attachments|catalog_list", json::object()),
  });
  ASSERT_EQ(a.size(), 4u) << read_text(root_ / "err.log");
  for (const auto& r : a) ASSERT_FALSE(r.contains("error")) << r.dump();
  const std::string pdf_id = a[0]["ok"]["id"], gif_id = a[1]["ok"]["id"];
  EXPECT_EQ(a[0]["ok"]["filename"], "ledger copy.pdf");
  EXPECT_EQ(a[0]["ok"]["content_type"], "application/pdf");
  EXPECT_EQ(a[2]["ok"]["id"], gif_id);  // the same bytes through Base64
  EXPECT_EQ(a[2]["ok"]["deduplicated"], true);
  // Three imports leave two rows, because the third resolved to the id of the second.
  ASSERT_EQ(a[3]["ok"].size(), 2u);

  // A new process: read back, rename, file, export; then notes refer to one.
  auto b = run({
      call("attachments|attachment_read_text", {{"id", pdf_id}}),
      call("attachments|attachment_rename", {{"id", pdf_id}, {"filename", "  Ledger.pdf "}}),
      call("attachments|attachment_set_folders", {{"assignments", {{{"id", pdf_id}, {"folder", "archive//2024"}}}}}),
      call("attachments|attachment_export", {{"id", pdf_id}, {"destination", (out_dir / "ledger.pdf").string()},
                                             {"overwrite", false}}),
      call("notes|note_create", {{"plaintext", "# Lighthouse\n![[att:" + gif_id + "|picture]]"}}),
      call("attachments|attachment_unused_list", json::object()),
      call("attachments|catalog_list", json::object()),
  });
  ASSERT_EQ(b.size(), 7u) << read_text(root_ / "err.log");
  for (const auto& r : b) ASSERT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(b[0]["ok"]["text"], secret);
  EXPECT_EQ(read_text(out_dir / "ledger.pdf"), secret);
  ASSERT_EQ(b[5]["ok"].size(), 1u) << b[5].dump();  // the picture is in a note
  EXPECT_EQ(b[5]["ok"][0]["id"], pdf_id);
  // Rename trims the surrounding spaces of "  Ledger.pdf ". Filing normalises the path:
  // "archive//2024" loses its empty segment and gains a closing slash, giving "archive/2024/".
  for (const auto& row : b[6]["ok"]) {
    if (row["id"] != pdf_id) continue;
    EXPECT_EQ(row["filename"], "Ledger.pdf");
    EXPECT_EQ(row["folder"], "archive/2024/");
  }

  // Cleanup keeps the referenced picture; delete removes it on request.
  auto c = run({
      call("attachments|attachment_clean_unused", {{"ids", {pdf_id, gif_id}}}),
      call("attachments|attachment_delete", {{"id", gif_id}}),
      call("attachments|catalog_list", json::object()),
      call("attachments|attachment_read_text", {{"id", pdf_id}}),
  });
  ASSERT_EQ(c.size(), 4u) << read_text(root_ / "err.log");
  ASSERT_FALSE(c[0].contains("error")) << c[0].dump();
  // Compared as text, so the order of the keys counts too. Both ids were asked for, but the
  // picture is still embedded in the note and is skipped. The reclaimed size is the length of the
  // PDF's plaintext, 47 bytes.
  EXPECT_EQ(c[0]["ok"].dump(), R"({"deleted":1,"skipped":1,"bytes_reclaimed":)" + std::to_string(secret.size()) + "}");
  EXPECT_FALSE(c[1].contains("error")) << c[1].dump();
  EXPECT_EQ(c[2]["ok"], json::array());
  EXPECT_TRUE(c[3].contains("error"));
  // A blob's file is named by its attachment id, so its absence shows that cleanup and deletion
  // reach the disk as well as the catalog.
  EXPECT_FALSE(fs::exists(vault_ / "attachments" / pdf_id));
  EXPECT_FALSE(fs::exists(vault_ / "attachments" / gif_id));

  // No attachment plaintext in any file under the vault folder.
  for (const auto& e : fs::recursive_directory_iterator(vault_)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes_on_disk = read_text(e.path());
    EXPECT_EQ(bytes_on_disk.find("lighthouse"), std::string::npos) << e.path();
    EXPECT_EQ(bytes_on_disk.find("ledger"), std::string::npos) << e.path();
  }
}

TEST_F(AttachmentsBoundary, UnlockSweepsStrayBlobsOnlyWithADecodableCatalog) {
  json bytes = json::array();
  for (unsigned char c : std::string("GIF89a kept")) bytes.push_back(c);
  auto a = run({call("attachments|attachment_import", {{"source", {{"kind", "bytes"}, {"bytes", bytes}}}})});
  ASSERT_EQ(a.size(), 1u);
  const std::string kept = a[0]["ok"]["id"];
  // As long as a real id, so the file looks like a blob that the catalog does not know.
  const std::string stray(64, '5');
  std::ofstream(vault_ / "attachments" / stray) << "left over";
  // The unlock alone triggers the sweep; no attachment command is sent.
  run({});
  EXPECT_TRUE(fs::exists(vault_ / "attachments" / kept));
  EXPECT_FALSE(fs::exists(vault_ / "attachments" / stray));
  // Without the catalog nothing is swept.
  std::ofstream(vault_ / "attachments" / stray) << "left over";
  // With the catalog gone, the kept blob is as unlisted as the stray one. A sweep that took a
  // missing catalog for an empty one would delete both, so both have to survive.
  fs::remove(vault_ / "vault.attachments");
  run({});
  EXPECT_TRUE(fs::exists(vault_ / "attachments" / kept));
  EXPECT_TRUE(fs::exists(vault_ / "attachments" / stray));
}

// The scheme handler of the host, in process, after an unlock.
TEST_F(AttachmentsBoundary, SchemeServesOwnOriginRangesAndSafeSvg) {
  const fs::path run_dir = root_ / "run";
  fs::create_directories(run_dir);
  // Set before the app is assembled, so that it finds a runtime directory inside the test's root
  // and not the user's own.
  setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  desktop::AppFolders folders;
  // These lead the app to the fixture's root, where SetUp put the vault that is unlocked further
  // down.
  folders.app_data = root_ / "data" / "quvant.desktop";
  folders.local_data = root_ / "state";
  auto app = desktop::assemble_app(std::make_unique<desktop::HeadlessWindowLayer>(), folders, {"zuvo_desktop"});
  ASSERT_TRUE(app) << app.error();
  desktop::App& a = **app;
  auto invoke = [&](const std::string& cmd, json args) {
    desktop::InvokeRequest r;
    r.identifier = "plugin:" + cmd;
    r.args = desktop::Json::parse(args.dump());
    return a.invoke(r);
  };
  // Gives an empty string if the import is refused. No filename is passed, so the content types
  // checked below follow from the bytes alone.
  auto import = [&](const std::string& content) {
    desktop::Json b = desktop::Json::array();
    for (unsigned char c : content) b.push_back(c);
    auto r = invoke("attachments|attachment_import", {{"source", {{"kind", "bytes"}, {"bytes", json::parse(b.dump())}}}});
    return r ? (*r)["id"].get<std::string>() : std::string();
  };
  // The defaults describe a request that is served: the app's own origin, no range, the main web
  // view. Each check below changes what it is about. An origin of nullopt means that the header is
  // absent, which is not the same as the text "null".
  auto serve = [&](const std::string& uri, std::optional<std::string> origin = std::string(desktop::kAssetOrigin),
                   std::optional<std::string> range = std::nullopt, std::string webview = "main") {
    return desktop::attachment_scheme_handler(a, {std::move(webview), uri, std::move(origin), std::move(range)});
  };
  using Stages = std::vector<std::pair<LogLevel, std::string>>;
  set_log_sink(&keep_scheme_event);
  // Discards what was kept before this point, so the next comparison sees only the refusal that
  // follows.
  scheme_stages();
  // Locked: refused.
  EXPECT_EQ(serve("attachment://localhost/" + std::string(64, 'a')).status, 403);
  // The id is well formed but unknown; the answer is 403 and not 404 because the slot is checked
  // before any lookup.
  EXPECT_EQ(scheme_stages(), (Stages{{LogLevel::Debug, "scheme_slot_check"}}));
  ASSERT_TRUE(invoke("vault-unlock|unlock", {{"vaultId", id_text_}, {"password", "correct horse"}}));

  // The length is given because the header contains zero bytes; without it the string would end
  // after "RIFF\x10". The resize then pads the 16 bytes to 4096, the total that Content-Range
  // reports.
  std::string wav("RIFF\x10\0\0\0WAVEfmt ", 16);
  wav.resize(4096, 'w');
  const std::string wav_id = import(wav);
  ASSERT_EQ(wav_id.size(), 64u);
  auto whole = serve("attachment://localhost/" + wav_id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "audio/wav");
  EXPECT_EQ(whole.header("Access-Control-Allow-Origin"), desktop::kAssetOrigin);
  EXPECT_EQ(whole.body.size(), 4096u);
  // Here the id is in the host and not in the path. Both ends of a byte range are inclusive, so
  // 100-199 is 100 bytes, the same as substr(100, 100).
  auto part = serve("attachment://" + wav_id + ".localhost/", std::string(desktop::kAssetOrigin), "bytes=100-199");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/4096");
  EXPECT_EQ(std::string(part.body.begin(), part.body.end()), wav.substr(100, 100));
  // Requests without an Origin header (element loads) are served too.
  EXPECT_EQ(serve("attachment://localhost/" + wav_id, std::nullopt).status, 200);

  // Other origins and other web views are refused.
  EXPECT_EQ(serve("attachment://localhost/" + wav_id, std::string("https://evil.example")).status, 403);
  // Browsers send the literal "null" for an opaque origin, such as a sandboxed frame; it must not
  // pass for a missing header.
  EXPECT_EQ(serve("attachment://localhost/" + wav_id, std::string("null")).status, 403);
  EXPECT_EQ(serve("attachment://localhost/" + wav_id, std::string(desktop::kAssetOrigin), std::nullopt, "popup").status,
            403);
  EXPECT_EQ(serve("attachment://localhost/" + wav_id, std::string(desktop::kAssetOrigin), std::nullopt, "note-7").status,
            200);
  // Drops the refusals logged so far, so that the comparison below holds exactly the two requests
  // that come next.
  scheme_stages();
  // Differs from the accepted "main" only in case, so labels are compared exactly. This refusal is
  // logged as a warning, while the missing id after it is only a debug event.
  EXPECT_EQ(serve("attachment://localhost/" + wav_id, std::string(desktop::kAssetOrigin), std::nullopt, "Main").status,
            403);
  EXPECT_EQ(serve("attachment://localhost/").status, 400);
  EXPECT_EQ(scheme_stages(), (Stages{{LogLevel::Warn, "scheme_label_check"}, {LogLevel::Debug, "scheme_id_parse"}}));
  set_log_sink(nullptr);
  // A well-formed id that no attachment has gives 404, while the same letter in upper case gives
  // 403: ids are lower case, and another spelling is refused, not reported as missing.
  EXPECT_EQ(serve("attachment://localhost/" + std::string(64, 'b')).status, 404);
  EXPECT_EQ(serve("attachment://localhost/" + std::string(64, 'B')).status, 403);

  // The onload handler is script that would run if the image were opened as a document. The type
  // is still served as SVG, and the policy header is what restricts it.
  const std::string svg_id = import("<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>");
  auto svg = serve("attachment://localhost/" + svg_id);
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  EXPECT_NE(svg.header("Content-Security-Policy").find("default-src 'none'"), std::string_view::npos);
  const std::string pdf_id = import("%PDF-1.4 doc");
  EXPECT_EQ(serve("attachment://localhost/" + pdf_id).header("Content-Type"), "application/pdf");
  // The environment belongs to the whole process, so the variable would otherwise be seen by later
  // tests in the same binary.
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace zuvo::unlock_test
