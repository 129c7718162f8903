// Model downloads through zuvo_headless from a scripted TLS peer standing in
// for the model download host: the generated tag model in each framing with
// its throttled progress, the failures a host can cause, cancelling, a
// repeated download id, Tor routing failing closed, and a host killed at
// each install step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/providers/scripted_peer.h"
#include "core/providers/test_ca.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/providers/async_headless.h"
#include "tests/desktop/headless_driver.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using pj = nlohmann::json;

namespace zuvo::unlock_test {
namespace {

using headless_test::call;
using providers_test::ScriptedPeer;

constexpr uint64_t kTotal = 353370112;
constexpr uint64_t kTokenizer = 2048;
// Derived so that the two files add up to the total the last progress event must show: 353370112 -
// 2048 = 353368064 bytes for the model.
constexpr uint64_t kModel = kTotal - kTokenizer;

json download(const std::string& id, const std::string& artifact = "tag") {
  return call("local-inference|download_model", {{"artifact", artifact}, {"downloadId", id}});
}

// Each test gets its own root folder and certificates. The peer reaches the host only through
// environment variables, and since installs live on disk under the root, several host runs in one
// test see each other's results.
class ModelDownloadHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = headless_test::make_root("model-dl");
    certs_ = providers_test::make_test_certificates(root_);
  }
  void TearDown() override { headless_test::remove_root(root_); }
  // Both settings are needed: one names the test CA the host is to trust, the other maps the
  // download host name to the peer's port on loopback. The form is a shell prefix, "A=x B=y", so
  // more assignments can be appended after a space.
  std::string env(const ScriptedPeer& peer) const {
    return "ZUVO_TEST_TRUST_ANCHOR=" + certs_.ca.string() + " ZUVO_TEST_PROVIDER_PEERS=models.zuvo.test=127.0.0.1:" +
           std::to_string(peer.port());
  }
  // The same two settings as env(), one per element for AsyncHeadless. A change to either form
  // belongs in both.
  std::vector<std::string> env_list(const ScriptedPeer& peer) const {
    return {"ZUVO_TEST_TRUST_ANCHOR=" + certs_.ca.string(),
            "ZUVO_TEST_PROVIDER_PEERS=models.zuvo.test=127.0.0.1:" + std::to_string(peer.port())};
  }
  // Returns every line the host wrote, progress events included, so the result can be longer than
  // the list of calls. Use answers_of() before indexing by call.
  std::vector<json> run(const std::vector<json>& calls, const std::string& env) const {
    std::vector<std::string> lines;
    for (const auto& c : calls) lines.push_back(c.dump());
    return headless_test::run_lines(root_, lines, env);
  }
  // One host that dies of SIGKILL on its way.
  void killed_run(const json& line, const std::string& env) const {
    // The unnamed stream is closed at the end of this statement, so the line is on disk before the
    // shell opens the file as input.
    std::ofstream(root_ / "kill.jsonl") << line.dump() << "\n";
    const std::string cmd = "HOME=" + root_.string() + " XDG_DATA_HOME=" + (root_ / "data").string() +
                            " XDG_STATE_HOME=" + (root_ / "state").string() + " XDG_RUNTIME_DIR=" +
                            (root_ / "run").string() + " " + env + " " + ZUVO_BIN_DIR + "/zuvo_headless < " +
                            (root_ / "kill.jsonl").string() + " > /dev/null 2>> " + (root_ / "err.log").string();
    // HOME and the XDG folders point into the root, so the dying host works on the same models
    // folder the test inspects afterwards. A death by signal gives a nonzero status whether the
    // shell passes it on as 128 + 9 = 137 or was itself replaced by the host.
    int rc = std::system(cmd.c_str());
    EXPECT_NE(rc, 0) << "the host was to die at the step";
  }
  ScriptedPeer peer(pj script) const {
    return ScriptedPeer(script, "127.0.0.1", {certs_.cert.string(), certs_.key.string()});
  }
  // Both files, once a download, `times` downloads.
  static pj files(const std::string& framing, int times = 1) {
    // The model comes first and the tokenizer second, matching the order in which the host
    // requests them. With times = 9 the script holds 18 entries.
    pj out = pj::array();
    for (int i = 0; i < times; ++i) {
      out.push_back({{"body_size", kModel}, {"framing", framing}});
      out.push_back({{"body_size", kTokenizer}, {"framing", framing}});
    }
    return out;
  }
  fs::path models() const { return root_ / "state" / "quvant.desktop" / "models"; }
  std::vector<std::string> model_entries() const {
    std::vector<std::string> names;
    // With the error code form a models folder that does not exist yet gives an empty list and no
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(models(), ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to allow comparison with a fixed
    // list. By byte value ".staging" comes first, then "tag-...", then "tag.path", since '-' sorts
    // before '.'.
    std::sort(names.begin(), names.end());
    return names;
  }
  // An install is "tag-" plus 12 characters, 16 in all. The length check keeps out backups, whose
  // names carry an ".old-" suffix, and "tag.path" fails the prefix. Without an install the result
  // is empty.
  std::string install_folder() const {
    for (const auto& n : model_entries())
      if (n.starts_with("tag-") && n.size() == 16) return n;
    return "";
  }

  fs::path root_;
  providers_test::TestCertificates certs_;
};

TEST_F(ModelDownloadHost, EachFramingInstallsTheTagModelWithThrottledProgress) {
  // The root is kept between framings, so the second and third rounds download over the install of
  // the round before.
  for (const std::string framing : {"length", "chunked", "close"}) {
    SCOPED_TRACE(framing);
    auto p = peer(files(framing));
    auto out = run({download("d1"), call("local-inference|get_model_path", {{"role", "tag"}})}, env(p));
    auto a = headless_test::answers_of(out);
    ASSERT_EQ(a.size(), 2u) << headless_test::read_log(root_);
    const std::string folder = install_folder();
    ASSERT_EQ(folder.size(), 16u) << a[0].dump();
    const fs::path model = models() / folder / "model.gguf";
    EXPECT_EQ(a[0]["ok"], model.string());
    EXPECT_EQ(a[1]["ok"], model.string());
    EXPECT_EQ(fs::file_size(model), kModel);
    EXPECT_EQ(fs::file_size(models() / folder / "tokenizer.json"), kTokenizer);
    // An exact list, so a leftover backup or a second install folder fails as well.
    EXPECT_EQ(model_entries(), (std::vector<std::string>{".staging", folder, "tag.path"}));
    EXPECT_TRUE(fs::is_empty(models() / ".staging"));
    std::vector<json> progress;
    for (const auto& r : out)
      if (r.value("event", "") == "local-inference://model-download-progress") progress.push_back(r["payload"]);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_LT(progress.size(), 2000u) << "throttled, not one a write";
    // The count runs on across both files: the last event has the model's 353368064 bytes plus the
    // tokenizer's 2048.
    EXPECT_EQ(progress.back(), (json{{"downloadId", "d1"}, {"artifact", "tag"}, {"downloaded", kTotal}, {"total", kTotal}}));
    for (size_t i = 1; i < progress.size(); ++i)
      EXPECT_LE(progress[i - 1]["downloaded"].get<uint64_t>(), progress[i]["downloaded"].get<uint64_t>());
    // The 12 characters after "tag-" in the folder name are also the path segment in the request,
    // so the test needs no fixed value for them.
    EXPECT_TRUE(p.request(0).starts_with("GET /models/tag/" + folder.substr(4) + "/model.gguf HTTP/1.1\r\n"))
        << p.request(0);
    EXPECT_NE(p.request(0).find("Host: models.zuvo.test\r\n"), std::string::npos);
    EXPECT_NE(p.request(0).find("Accept: application/octet-stream\r\n"), std::string::npos);
    EXPECT_TRUE(p.request(1).starts_with("GET /models/tag/" + folder.substr(4) + "/tokenizer.json HTTP/1.1\r\n"));
  }
  // Removing the role takes the install folder with it.
  auto a = headless_test::run_calls(root_, {call("local-inference|remove_model", {{"role", "tag"}})});
  EXPECT_EQ(a[0], (json{{"ok", nullptr}}));
  EXPECT_EQ(install_folder(), "");
}

TEST_F(ModelDownloadHost, FailuresLeaveTheModelsFolderAsItWas) {
  // Entries are used up in request order. Downloads "a", "b" and "c" take one each and "d" takes
  // two. For "c" the body has two bytes but the header declares 1073741825, so too_large comes
  // from the declared length. For "d" the tokenizer is one byte over, 2049 instead of 2048, and
  // the install ends in DigestMismatch.
  auto p = peer(pj::array({{{"status", 404}, {"body", "gone"}},
                           {{"status", 302}, {"headers", {{"Location", "https://elsewhere.test/m"}}}},
                           {{"body_size", 2}, {"headers", {{"Content-Length", "1073741825"}}}, {"framing", "close"}},
                           {{"body_size", kModel}},
                           {{"body_size", kTokenizer + 1}}}));
  // After "d" nothing may reach the peer: "Tag" fails on its letter case, and "..", "a/b" and the
  // empty string are refused as ids. The count of five requests below confirms it.
  auto a = headless_test::answers_of(run({download("a"), download("b"), download("c"), download("d"), download("x", "Tag"),
                                          download("..", "tag"), download("a/b"), download(""),
                                          call("local-inference|cancel_model_download", {{"downloadId", "none"}}),
                                          call("local-inference|get_model_path", {{"role", "tag"}})},
                                         env(p)));
  ASSERT_EQ(a.size(), 10u) << headless_test::read_log(root_);
  EXPECT_EQ(a[0]["error"], (json{{"kind", "download"}, {"detail", {{"kind", "http_status"}, {"detail", 404}}}}));
  EXPECT_EQ(a[1]["error"], (json{{"kind", "download"}, {"detail", {{"kind", "http_status"}, {"detail", 302}}}}));
  EXPECT_EQ(a[2]["error"], (json{{"kind", "download"}, {"detail", {{"kind", "too_large"}}}}));
  EXPECT_EQ(a[3]["error"], (json{{"kind", "store"}, {"detail", "DigestMismatch"}}));
  EXPECT_EQ(a[4]["error"], (json{{"kind", "unknown_artifact"}}));
  for (int i : {5, 6, 7}) EXPECT_EQ(a[i]["error"], (json{{"kind", "store"}, {"detail", "InvalidRole"}})) << i;
  EXPECT_EQ(a[8], (json{{"ok", false}}));
  EXPECT_EQ(a[9], (json{{"ok", nullptr}}));
  EXPECT_EQ(p.request_count(), 5u) << "the redirect is not followed";
  // The staging folder itself may remain, but it has to be empty, and there is no marker and no
  // install.
  EXPECT_EQ(model_entries(), (std::vector<std::string>{".staging"}));
  EXPECT_TRUE(fs::is_empty(models() / ".staging"));
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("model_download_failed"), std::string::npos) << log;
}

TEST_F(ModelDownloadHost, CancelAndARepeatedId) {
  // The first download trickles; the second under the same id replaces its
  // flag, so cancelling reaches only the later one.
  auto p = peer(pj::array({{{"body_size", 300}, {"trickle_ms", 10}}}));
  providers_test::AsyncHeadless host(root_, env_list(p));
  json first = download("same"), second = download("same");
  // The number labels the call, and async_answer() takes the same number to pick out its answer
  // while both downloads are under way.
  first["async"] = 1;
  second["async"] = 2;
  host.post(first);
  // The request text is not used. The call stands between the two posts so that the first download
  // is already at the peer when the second takes over the id.
  p.request(0);
  host.post(second);
  p.request(1);
  EXPECT_EQ(host.send(call("local-inference|cancel_model_download", {{"downloadId", "same"}}))["ok"], true);
  // Fetched before the second cancel, so the later download has ended and its id is gone by the
  // time that cancel is sent.
  EXPECT_EQ(host.async_answer(2)["error"], (json{{"kind", "download"}, {"detail", {{"kind", "cancelled"}}}}));
  EXPECT_EQ(host.send(call("local-inference|cancel_model_download", {{"downloadId", "same"}}))["ok"], false)
      << "the end of either download removes the id";
  EXPECT_TRUE(host.async_answer(1).contains("error")) << "the first ran on, uncancelled, to a short file";
}

TEST_F(ModelDownloadHost, TorOnWithTheProxyNotReadyFailsClosed) {
  // The script would serve a complete download, so a host that went around Tor would succeed. The
  // network error and the count of zero requests together show that no direct connection was made.
  auto p = peer(files("length"));
  const std::string vault = vault_id_to_string(*new_uuid_v7());
  headless_test::add_vault(root_, vault, write_vault(Gen::ZUV5, "pw", smallest_kdf(), 1));
  auto a = headless_test::answers_of(run({call("vault-unlock|unlock", {{"vaultId", vault}, {"password", "pw"}}),
                                          call("sync|sync_set_tor_routing", {{"enabled", true}}), download("t")},
                                         env(p)));
  ASSERT_EQ(a.size(), 3u) << headless_test::read_log(root_);
  EXPECT_EQ(a[2]["error"], (json{{"kind", "download"}, {"detail", {{"kind", "network"}}}}));
  EXPECT_EQ(p.request_count(), 0u);
  const std::string log = headless_test::read_log(root_);
  EXPECT_NE(log.find("model_download_tor_fail_closed"), std::string::npos) << log;
}

TEST_F(ModelDownloadHost, AHostKilledAtEachInstallStepLeavesAWholeInstall) {
  // One first install, then a killed run and a repair for each of four steps: 1 + 4 * 2 = 9
  // downloads. Adding a step to the loop needs two more here.
  auto p = peer(files("length", 9));
  auto first = headless_test::answers_of(run({download("d")}, env(p)));
  ASSERT_TRUE(first[0].contains("ok")) << first[0].dump();
  const std::string folder = install_folder();
  const std::string marker = (models() / folder / "model.gguf").string();
  std::ofstream(models() / folder / "old.txt") << "first install";
  for (const std::string step : {"restored", "moved_aside", "moved_in", "backup_removed"}) {
    SCOPED_TRACE(step);
    // The leading space separates this assignment from those in env(p), since the whole string
    // becomes part of a shell command.
    killed_run(download("d"), env(p) + " ZUVO_TEST_INSTALL_KILL_AT=" + step);
    std::ifstream m(models() / "tag.path");
    // The marker is read to its end and compared byte for byte, so a cut-off path or an extra
    // newline fails.
    std::string recorded((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded, marker) << "never a torn marker";
    // The old install, the new one, or a backup the next install puts back.
    bool whole = fs::exists(models() / folder / "model.gguf");
    bool backup = false;
    for (const auto& n : model_entries()) backup = backup || n.starts_with(folder + ".old-");
    EXPECT_TRUE(whole || backup) << testing::PrintToString(model_entries());
    // This run has no kill step. It has to finish from whatever the dead host left and clear the
    // backups, which also gives the next step a complete install to start from.
    auto again = headless_test::answers_of(run({download("d")}, env(p)));
    ASSERT_TRUE(again[0].contains("ok")) << again[0].dump();
    EXPECT_EQ(fs::file_size(models() / folder / "model.gguf"), kModel);
    for (const auto& n : model_entries()) EXPECT_FALSE(n.starts_with(folder + ".old-")) << n;
  }
}

}  // namespace
}  // namespace zuvo::unlock_test
