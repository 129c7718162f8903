// The updater against a loopback HTTPS server whose certificate comes from a
// test authority, with releases signed by the minisign command.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "desktop/services/minisign.h"
#include "desktop/services/updater.h"
#include "desktop/services/updater_commands.h"
#include "tls_test_server.h"
#include "window_services_support.h"

namespace fs = std::filesystem;
using namespace zuvo::desktop;
using zuvo::ByteView;
using namespace zuvo::desktop::testing;

namespace {

// The version tests below place the running version at 2026.12.9 with a nightly suffix, so the
// third number, 10 against 9, already makes this one newer.
const std::string kNewer = "2026.12.10-nightly.t1.g0000001";

// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

std::string base64(std::string_view bytes) {
  // The length includes the closing NUL that libsodium writes, which is cut off again below: 3
  // bytes need 5 here and end as 4 characters.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A repeatable content: the bytes start 7, 138, 13, since 2 * 131 + 7 = 269 keeps its low 8 bits.
// Equal sizes give equal packages, so signatures and comparisons match.
std::string package_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

bool tools_present() {
  return std::system("command -v minisign >/dev/null && command -v openssl >/dev/null") == 0;
}

}  // namespace

// The certificates and signing keys are made once for the suite, while each test gets its own
// server, application and folders. Hit counts, events and settings therefore start fresh in each
// test.
class ServicesUpdater : public ::testing::Test {
 protected:
  // Makes two key pairs: `release`, which the updater is told to trust, and `other`, for
  // signatures by a stranger. `-W` leaves the secret keys without a password, so signing does not
  // stop to ask for one.
  static void SetUpTestSuite() {
    if (!tools_present()) return;
    keys_ = new TempFolder;
    ready_ = make_test_certificates(keys_->path) &&
             std::system(("cd " + keys_->path.string() +
                          " && minisign -G -W -f -p release.pub -s release.key >/dev/null 2>&1"
                          " && minisign -G -W -f -p other.pub -s other.key >/dev/null 2>&1")
                             .c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    // This must come first: without the tools keys_ is still null, and the next line would follow
    // it.
    if (!tools_present() || !ready_) GTEST_SKIP() << "minisign or openssl missing";
    server_ = std::make_unique<TlsTestServer>(keys_->path / "server.pem", keys_->path / "server.key");
    t_ = std::make_unique<TestApp>(tmp_.path);
    ASSERT_TRUE(t_->app);
    fs::create_directories(tmp_.path / "tmp");
    // Downloads go below TMPDIR. A folder of the test's own lets temp_is_empty() tell whether one
    // left something behind.
    setenv("TMPDIR", (tmp_.path / "tmp").c_str(), 1);
    // This is the application's own settings object: a test that changes it later affects the next
    // command without a new application.
    auto settings = t_->app->state<UpdaterSettings>();
    ASSERT_TRUE(settings);
    settings->release_base_url = server_->base() + "/releases/";
    // The setting is the Base64 of the whole .pub text, comment line included, in the same form as
    // the key in the configuration.
    settings->pubkey = base64(read_all(keys_->path / "release.pub"));
    settings->ca_file = keys_->path / "ca.pem";
  }
  // Runs after a skipped SetUp too, where server_ is still null and reset() does nothing.
  void TearDown() override {
    unsetenv("TMPDIR");
    server_.reset();
  }

  // The Base64 of a ".minisig" text made by the minisign command.
  std::string sign(const std::string& content, const std::string& trusted, bool legacy = false,
                   const std::string& key = "release") {
    // The counter gives each call a new file, so signing again does not overwrite an earlier
    // package or signature.
    fs::path file = tmp_.path / ("signed-" + std::to_string(signed_++));
    std::ofstream(file, std::ios::binary) << content;
    // `-l` asks for the older form, which signs the content itself instead of its hash. The
    // trusted comment stands in single quotes for the shell, so it may hold tabs and spaces but no
    // single quote.
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                      (keys_->path / (key + ".key")).string() + " -m " + file.string() + " -x " +
                      file.string() + ".minisig -t '" + trusted + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return base64(read_all(file.string() + ".minisig"));
  }

  void publish(const std::string& version, const std::string& signature,
               std::optional<std::string> notes = "Fixes and speed") {
    Json platform = Json::object();
    platform["url"] = server_->base() + "/pkg/zuvo.AppImage";
    platform["signature"] = signature;
    Json manifest = Json::object();
    manifest["version"] = version;
    // Without notes the key is still written, with the value null.
    manifest["notes"] = notes ? Json(*notes) : Json(nullptr);
    manifest["pub_date"] = "2026-12-19T00:00:00Z";
    // The entry is filed under the target of the machine running the test; another name would make
    // the updater find no package for it.
    manifest["platforms"] = Json{{*updater_target(), platform}};
    server_->set("/releases/latest-nightly.json", {200, manifest.dump()});
  }
  void serve_package(const std::string& body, TlsTestServer::Length length = TlsTestServer::Length::Exact) {
    server_->set("/pkg/zuvo.AppImage", {200, body, length});
  }

  // Runs a command through the application's dispatch, so the result is the value or error that a
  // caller of the plugin would get.
  CommandResult invoke(const std::string& cmd, Json args = Json::object()) {
    InvokeRequest r;
    r.identifier = "plugin:update|" + cmd;
    r.args = std::move(args);
    return t_->app->invoke(r);
  }
  // Returns the events in the order of delivery. They add up over several commands, so a test that
  // runs more than one clears `delivered` in between.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& d : t_->windows->delivered)
      if (d.window == "main" && d.name == "update:progress") out.push_back(Json::parse(d.payload));
    return out;
  }
  bool temp_is_empty() const { return fs::is_empty(tmp_.path / "tmp"); }
  // This platform has none: an installer that keeps the bytes it was handed
  // and answers `answer`.
  void give_installer(zuvo::Result<void, UpdaterError> answer = {}) {
    // The bytes are read during the call because the package file is removed once the install
    // ends. The lambda keeps `this`, so it must not be called after the fixture is gone.
    t_->app->state<UpdaterSettings>()->installer = [this, answer](const DownloadedPackage& package) {
      installed_ = read_all(package.file());
      return answer;
    };
  }

  // Null until the tools are found; deleting it in TearDownTestSuite is harmless even then.
  static TempFolder* keys_;
  static bool ready_;
  TempFolder tmp_;
  std::unique_ptr<TlsTestServer> server_;
  std::unique_ptr<TestApp> t_;
  int signed_ = 0;
  // Empty until the installer has run, which sets "not called" apart from "called with an empty
  // package".
  std::optional<std::string> installed_;
};

TempFolder* ServicesUpdater::keys_ = nullptr;
bool ServicesUpdater::ready_ = false;

// Checks this program's verifier against real output of the command, so an error shared by signer
// and verifier cannot hide.
TEST_F(ServicesUpdater, MinisignSignaturesOfTheCommandVerify) {
  auto key = parse_minisign_public_key(read_all(keys_->path / "release.pub"));
  ASSERT_TRUE(key);
  std::string content = "the release package\n";
  // A view into `content`, which must stay unchanged for as long as the view is used; the altered
  // text below is therefore a separate string.
  ByteView bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  for (bool legacy : {false, true}) {
    auto text = minisign_base64_decode(sign(content, "version:1.2.3\tfile:x", legacy));
    ASSERT_TRUE(text);
    auto sig = parse_minisign_signature(*text);
    ASSERT_TRUE(sig);
    // The command hashes first unless told otherwise, so just the legacy round expects false.
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "version:1.2.3\tfile:x");
    // The trusted comment is a list of name:value fields parted by tabs; the value ends at the tab
    // before "file".
    EXPECT_EQ(trusted_comment_field(sig->trusted_comment, "version"), "1.2.3");
    EXPECT_TRUE(minisign_verify(*key, *sig, bytes)) << legacy;
    std::string changed = content + "!";
    EXPECT_EQ(minisign_verify(*key, *sig, ByteView(reinterpret_cast<const std::uint8_t*>(changed.data()),
                                                   changed.size()))
                  .error(),
              MinisignError::BadSignature);
    // The signature over the content is still right here. The failure comes from the second
    // signature, which covers the trusted comment.
    auto forged = *sig;
    forged.trusted_comment = "version:9.9.9";
    EXPECT_EQ(minisign_verify(*key, forged, bytes).error(), MinisignError::BadSignature)
        << "the trusted comment is signed too";
    fs::path file = tmp_.path / "pkg";
    std::ofstream(file, std::ios::binary) << content;
    // Verifying from a file must agree with verifying the same bytes in memory.
    EXPECT_TRUE(minisign_verify_file(*key, *sig, file));
  }
  auto other = parse_minisign_signature(*minisign_base64_decode(sign(content, "t", false, "other")));
  ASSERT_TRUE(other);
  // The key id inside the signature differs, which is reported apart from a signature that does
  // not fit the content.
  EXPECT_EQ(minisign_verify(*key, *other, bytes).error(), MinisignError::KeyMismatch);
  // All four lines are there, so the layout passes and the decoding is what fails.
  EXPECT_EQ(parse_minisign_signature("untrusted comment: x\n!!!\ntrusted comment: y\nAAAA\n").error(),
            MinisignError::InvalidBase64);
  EXPECT_EQ(parse_minisign_signature("just text").error(), MinisignError::InvalidFormat);
  // This text has too few lines as well, so the answer shows that the encoding is checked before
  // the layout.
  EXPECT_EQ(parse_minisign_signature("untrusted comment: \xff\n").error(), MinisignError::NotUtf8);
}

TEST_F(ServicesUpdater, TheBuiltInKeyIsTheProjectsMinisignKey) {
  const std::string configured = t_->app->context().config.plugin_settings["updater"]["pubkey"];
  // 152 Base64 characters hold 112 to 114 bytes: a comment line of 56 with its newline, then 56
  // characters of key and perhaps a last newline.
  EXPECT_EQ(configured.size(), 152u);
  auto text = minisign_base64_decode(configured);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("untrusted comment: minisign public key 83AED6E11C6B4B25\n"));
  auto key = parse_minisign_public_key(*text);
  ASSERT_TRUE(key);
  // Key ids are written as a little-endian number.
  const std::uint8_t id[] = {0x25, 0x4B, 0x6B, 0x1C, 0xE1, 0xD6, 0xAE, 0x83};
  EXPECT_TRUE(std::equal(key->key_id.begin(), key->key_id.end(), id));
  // The signed comment has to name the version by default; a later test relies on that.
  EXPECT_TRUE(default_updater_settings(t_->app->context())->require_signed_version);
}

TEST_F(ServicesUpdater, ProgressStepsAndThrottle) {
  // The expected steps are a hundredth of the total, kept between 65536 and 4194304. For 6553700
  // that is 65537, for 100000000 it is 1000000, for 1000000000 the upper limit applies. An unknown
  // total gives 262144.
  struct Case {
    std::optional<std::uint64_t> total;
    std::uint64_t step;
  } cases[] = {{1000000, 65536}, {1000000000, 4194304}, {std::nullopt, 262144},
               {100000000, 1000000}, {0, 65536}, {6553600, 65536}, {6553700, 65537}};
  for (auto c : cases) EXPECT_EQ(update_progress_step(c.total), c.step) << c.total.value_or(0);

  // Feeds a download of `size` bytes to a new throttle in chunks of 16384 and returns the byte
  // counts at which it let an event through.
  auto run = [](std::uint64_t size, std::optional<std::uint64_t> total) {
    UpdateProgressThrottle throttle;
    std::vector<std::uint64_t> at;
    for (std::uint64_t sent = 0; sent < size;) {
      // The last chunk is what remains: 1000000 is 61 full chunks and 576 bytes.
      std::uint64_t n = std::min<std::uint64_t>(16384, size - sent);
      sent += n;
      if (auto e = throttle.on_chunk(n, total)) {
        EXPECT_EQ((*e)["phase"], "downloading");
        EXPECT_EQ((*e)["total"], total ? Json(*total) : Json(nullptr));
        at.push_back((*e)["downloaded"].get<std::uint64_t>());
      }
    }
    return at;
  };
  auto with_total = run(1000000, 1000000);
  ASSERT_FALSE(with_total.empty());
  EXPECT_EQ(with_total.back(), 1000000u) << "always an event at the announced total";
  // The last gap is left out of the comparison, because the event at the total comes whether or
  // not a full step has passed.
  for (std::size_t i = 1; i + 1 < with_total.size(); ++i) EXPECT_GE(with_total[i] - with_total[i - 1], 65536u);
  // A step of 65536 is four chunks, which gives 15 events up to 983040 and one more at 1000000.
  EXPECT_EQ(with_total.size(), 16u);
  // The step is now 16 chunks. The fourth event would be due at 1048576, beyond the end, and with
  // no total nothing marks the last chunk.
  auto without = run(1000000, std::nullopt);
  EXPECT_EQ(without, (std::vector<std::uint64_t>{262144, 524288, 786432})) << "none forced at the end";
  EXPECT_EQ(update_progress_downloading(5, std::nullopt).dump(),
            R"({"phase":"downloading","downloaded":5,"total":null})");
  EXPECT_EQ(update_progress_phase("verifying").dump(), R"({"phase":"verifying"})");
}

TEST_F(ServicesUpdater, CheckComparesTheManifestWithTheRunningVersion) {
  // Created before the commands whose log lines are to be found.
  LogCapture log;
  // The signature is no real one: a check reads the manifest but does not verify the package, so
  // it makes no difference.
  publish(kNewer, "unused");
  auto first = invoke("update_check");
  auto second = invoke("update_check");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"kind":"available","version":")" + kNewer + R"(","notes":"Fixes and speed"})");
  EXPECT_EQ(*first, *second) << "nothing is kept between checks";
  EXPECT_TRUE(log.has("outcome=\"available\""));
  // A leading "v" is accepted in the manifest and dropped from the answer.
  publish("v" + kNewer, "unused", std::nullopt);
  EXPECT_EQ(invoke("update_check")->dump(), R"({"kind":"available","version":")" + kNewer + R"(","notes":null})");

  // The running version itself must not be offered, nor must the same nightly written with fewer
  // parts.
  for (std::string same_or_older : {std::string(kVersionText), std::string("2026.12.8"),
                                    std::string("2026.12.9-nightly.t2153"), std::string("2025.1.0")}) {
    publish(same_or_older, "unused");
    auto r = invoke("update_check");
    ASSERT_TRUE(r) << same_or_older;
    EXPECT_EQ(r->dump(), R"({"kind":"up_to_date"})") << same_or_older;
  }
  EXPECT_TRUE(log.has("outcome=\"up_to_date\""));
  // A release sorts after its pre-releases.
  for (std::string newer : {"2026.12.9", "2026.12.9-nightly.t2154"}) {
    publish(newer, "unused");
    EXPECT_EQ((*invoke("update_check"))["kind"], "available") << newer;
  }
}

TEST_F(ServicesUpdater, CheckFailuresHaveTheirClasses) {
  // A manifest that cannot be read is a verification failure, an HTTP error counts as unreachable,
  // and a manifest without a package for this target is `other`. That last one names a far newer
  // version, so being up to date cannot be the reason.
  struct Case {
    TlsTestServer::Route manifest;
    std::string error, kind;
  } cases[] = {
      {{200, "{not json"}, "verification", "Verification"},
      {{200, R"({"version":"12.x","platforms":{}})"}, "verification", "Verification"},
      {{200, R"({"version":"2030.1.1","platforms":{"other-arch":{"url":"https://x/","signature":"x"}}})"},
       "other", "Other"},
      {{404, "gone"}, "unreachable", "Unreachable"},
      {{500, "oops"}, "unreachable", "Unreachable"},
  };
  for (const auto& c : cases) {
    server_->set("/releases/latest-nightly.json", c.manifest);
    // A new capture for each case, so a line logged by an earlier one cannot satisfy the search.
    LogCapture log;
    auto r = invoke("update_check");
    // Asserted first because error() may be read only on a failed result.
    ASSERT_FALSE(r) << c.manifest.body;
    EXPECT_EQ(r.error(), c.error) << c.manifest.body;
    // The log carries the capitalised kind and the stage, while the caller gets just the
    // lower-case class.
    EXPECT_TRUE(log.has("stage=\"check\" kind=\"" + c.kind + "\"")) << log.text();
  }
}

// No installer is given in this test, unlike in the other install tests.
TEST_F(ServicesUpdater, WithoutAnInstallerTheInstallIsRefusedBeforeAnyRequest) {
  const std::string package = package_of(70000);
  // The release is complete and properly signed, so the refusal cannot come from the release.
  publish(kNewer, sign(package, "version:" + kNewer));
  serve_package(package);
  LogCapture log;
  // The second round would be refused as already in flight, with another error, if the first had
  // kept its claim.
  for (int i = 0; i < 2; ++i) {
    auto r = invoke("update_install");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unsupported") << "the claim is free again: " << i;
  }
  EXPECT_EQ(server_->hits("/releases/latest-nightly.json"), 0);
  EXPECT_EQ(server_->hits("/pkg/zuvo.AppImage"), 0);
  EXPECT_TRUE(progress().empty()) << "neither downloading nor installing";
  EXPECT_TRUE(log.has("stage=\"install\" kind=\"Unsupported\"")) << log.text();
  EXPECT_FALSE(log.has("update_install_started"));
  EXPECT_TRUE(temp_is_empty());
  // Also proves that the zero counts above mean something: the same counter moves to one as soon
  // as a request is made.
  ASSERT_TRUE(invoke("update_check")) << "the server was there all along";
  EXPECT_EQ(server_->hits("/releases/latest-nightly.json"), 1);
}

TEST_F(ServicesUpdater, InstallDownloadsVerifiesAndHandsThePackageOver) {
  const std::string package = package_of(1000000);
  // Both signature forms have to pass the whole way from the manifest to the installer.
  for (bool legacy : {false, true}) {
    // The fixture is shared by both rounds, so the traces of the first are cleared; otherwise the
    // second could pass on them.
    t_->windows->delivered.clear();
    t_->windows->quit_requested = false;
    installed_.reset();
    give_installer();
    publish(kNewer, sign(package, "version:" + kNewer, legacy));
    serve_package(package);
    LogCapture log;
    auto r = invoke("update_install");
    ASSERT_TRUE(r) << r.error() << log.text();
    EXPECT_EQ(*r, nullptr);
    // An empty optional does not equal the package, so this also proves that the installer ran.
    EXPECT_EQ(installed_, package);
    EXPECT_TRUE(t_->windows->quit_requested) << "the application restarts";
    // The end of the list is checked backwards, as the number of download events before it depends
    // on how the bytes arrive.
    auto events = progress();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 1].dump(), R"({"phase":"installing"})");
    EXPECT_EQ(events[events.size() - 2].dump(), R"({"phase":"verifying"})");
    const Json& last = events[events.size() - 3];
    EXPECT_EQ(last.dump(), R"({"phase":"downloading","downloaded":1000000,"total":1000000})");
    std::uint64_t previous = 0;
    // Leaves out the last three events: the one at the total, whose gap may be shorter than a
    // step, and the two phases. The first event is measured from zero.
    for (std::size_t i = 0; i + 3 < events.size(); ++i) {
      std::uint64_t at = events[i]["downloaded"];
      EXPECT_GE(at - previous, 65536u);
      previous = at;
    }
    EXPECT_TRUE(log.has("update_install_started"));
    EXPECT_TRUE(log.has("update_installed"));
    EXPECT_TRUE(log.has("bytes=1000000"));
    EXPECT_TRUE(log.has("update_restarting"));
    EXPECT_TRUE(temp_is_empty()) << "the package file is removed";
  }

  // An installer that cannot write its files.
  give_installer(std::unexpected(
      UpdaterError{UpdaterErrorKind::Io, "write", std::make_error_code(std::errc::no_space_on_device)}));
  // The release of the second round is still being served, so everything up to the installer
  // succeeds again.
  LogCapture log;
  auto r = invoke("update_install");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "other");
  // The installer's Io error is logged under the kind Install, and the caller sees `other`.
  EXPECT_TRUE(log.has("stage=\"replace_bundle\" kind=\"Install\"")) << log.text();
  EXPECT_TRUE(log.has("bytes=1000000"));
  EXPECT_FALSE(log.has("update_installed"));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ServicesUpdater, ABadSignatureIsAVerificationFailure) {
  give_installer();
  const std::string package = package_of(300000);
  // The signature is genuine and names the right version, but it was made for a longer content.
  publish(kNewer, sign(package + "tampered", "version:" + kNewer));
  serve_package(package);
  LogCapture log;
  auto r = invoke("update_install");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "verification");
  // The download has to finish before the signature can be checked, so its events are expected
  // too.
  auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().dump(), R"({"phase":"verifying"})") << "verifying was announced, installing never";
  EXPECT_TRUE(log.has("stage=\"verify\" kind=\"Verification\""));
  EXPECT_TRUE(log.has("bytes=300000"));
  EXPECT_TRUE(temp_is_empty());

  t_->windows->delivered.clear();
  // Content and version are right this time and just the key is wrong.
  publish(kNewer, sign(package, "version:" + kNewer, false, "other"));
  r = invoke("update_install");
  EXPECT_EQ(r.error(), "verification") << "signed by another key";
  // A signature that cannot be decoded falls in the same class as one that does not fit.
  publish(kNewer, "not//base64!");
  EXPECT_EQ(invoke("update_install").error(), "verification");
}

TEST_F(ServicesUpdater, TheSignedVersionMustBeTheAnnouncedOne) {
  give_installer();
  const std::string package = package_of(70000);
  serve_package(package);
  // Both comments are signed with the release key over the right package, so the signature passes.
  // One names another version than the manifest, the other has no version field; both are refused.
  for (std::string comment : {std::string("version:2026.12.11-nightly.t9.g9"), std::string("timestamp:1 file:zuvo")}) {
    publish(kNewer, sign(package, comment));
    LogCapture log;
    auto r = invoke("update_install");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "other") << comment;
    EXPECT_TRUE(log.has("kind=\"Other\"")) << comment;
    EXPECT_TRUE(log.has("SignedVersionMismatch")) << comment;
  }
}

TEST_F(ServicesUpdater, AnUnreachableOrUntrustedHostIsUnreachable) {
  // Binding to port zero and closing again yields a port number on which a connection is refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);  // nothing listens there now
  auto settings = t_->app->state<UpdaterSettings>();
  const std::string good = settings->release_base_url;
  settings->release_base_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/releases/";
  // Without an installer the install would stop earlier with `unsupported` and not reach the
  // network.
  give_installer();
  LogCapture log;
  EXPECT_EQ(invoke("update_check").error(), "unreachable");
  EXPECT_EQ(invoke("update_install").error(), "unreachable");
  // Two, because an install begins with a check of its own and fails in that stage.
  EXPECT_EQ(log.count("stage=\"check\" kind=\"Unreachable\""), 2);

  // The test authority is trusted only when named: the system's store refuses it.
  settings->release_base_url = good;
  settings->ca_file.reset();
  // The manifest is in order and the server is running, so the certificate is what the client
  // objects to.
  publish(kNewer, "unused");
  EXPECT_EQ(invoke("update_check").error(), "unreachable");
}

TEST_F(ServicesUpdater, TheDownloadIsBoundedAndStreamedToAPrivateFile) {
  auto settings = t_->app->state<UpdaterSettings>();
  // Half the size of the package served next.
  settings->max_package_bytes = 100000;
  give_installer();
  const std::string big = package_of(200000);
  publish(kNewer, sign(big, "version:" + kNewer));
  // With Exact the size is announced beforehand. With None it is not, so the limit has to be
  // applied to the bytes as they come in.
  for (auto length : {TlsTestServer::Length::Exact, TlsTestServer::Length::None}) {
    serve_package(big, length);
    t_->windows->delivered.clear();
    LogCapture log;
    auto r = invoke("update_install");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unreachable");
    EXPECT_TRUE(log.has("BodyTooLarge")) << log.text();
    EXPECT_TRUE(log.has("stage=\"download\""));
    // Events without a byte count read as zero here and pass.
    for (const auto& e : progress()) EXPECT_LE(e.value("downloaded", 0u), 100000u);
    EXPECT_TRUE(temp_is_empty());
  }
  // Back to the normal limit, so the next failure is due to the shortened body and not to the
  // size.
  settings->max_package_bytes = kMaxUpdatePackageBytes;
  const std::string small = package_of(5000);
  publish(kNewer, sign(small, "version:" + kNewer));
  serve_package(small, TlsTestServer::Length::Longer);
  EXPECT_EQ(invoke("update_install").error(), "unreachable") << "a body shorter than announced";

  // The bytes go to a 0600 file in a 0700 folder while they arrive.
  serve_package(small);
  // The updater is used directly because its download takes a callback, which allows a look at the
  // file while the bytes arrive.
  auto updater = build_updater(*t_->app);
  ASSERT_TRUE(updater);
  auto offered = updater->check();
  // Two layers: the check itself has to succeed, and it has to offer something, since an empty
  // offer means up to date.
  ASSERT_TRUE(offered && *offered);
  bool seen = false;
  auto package = updater->download(
      **offered,
      [&](std::uint64_t, std::optional<std::uint64_t>) {
        for (const auto& d : fs::directory_iterator(tmp_.path / "tmp")) {
          struct stat st{};
          ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
          // The mask removes the file type bits that st_mode also carries.
          EXPECT_EQ(st.st_mode & 0777, 0700u);
          ASSERT_EQ(::stat((d.path() / "package").c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 0777, 0600u);
          seen = true;
        }
      },
      {});
  ASSERT_TRUE(package) << updater_error_name(package.error().kind);
  // Without this the permission checks could pass by never having run.
  EXPECT_TRUE(seen);
  EXPECT_EQ(read_all(package->file()), small);
  // Noted now, because the next statement replaces the package; destroying it is what removes the
  // folder.
  fs::path folder = package->file().parent_path();
  package = std::unexpected(UpdaterError{UpdaterErrorKind::Network, {}, {}});
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ServicesUpdater, OneInstallAtATimeAndAnOfferThatWentAway) {
  give_installer();
  const std::string package = package_of(70000);
  publish(kNewer, sign(package, "version:" + kNewer));
  serve_package(package);
  {
    // Hold the first install inside its check.
    TlsTestServer::Route slow{200, ""};
    // Written out by hand because publish() cannot delay its route.
    Json m = Json::object();
    m["version"] = kNewer;
    m["platforms"] = Json{{*updater_target(),
                           {{"url", server_->base() + "/pkg/zuvo.AppImage"}, {"signature", sign(package, "version:" + kNewer)}}}};
    slow.body = m.dump();
    // Long enough for the second install to be tried while the first still waits for its manifest.
    slow.delay_ms = 700;
    server_->set("/releases/latest-nightly.json", slow);
  }
  LogCapture log;
  // Runs on a thread of its own, since invoke() returns only when the install has ended.
  auto first = std::async(std::launch::async, [&] { return invoke("update_install"); });
  // Waits up to 500 * 5 ms = 2.5 s for the request. The server counts it before its delay, so a
  // hit means that the first install has its claim and is waiting.
  for (int i = 0; i < 500 && server_->hits("/releases/latest-nightly.json") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = invoke("update_install");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "other");
  EXPECT_TRUE(log.has("update_install_refused"));
  // The refusal happens at the claim, before the second install sends anything.
  EXPECT_TRUE(log.has("reason=\"in_flight\" stage=\"claim\""));
  // Waits for the first install, which must not be disturbed by the refused one.
  auto r = first.get();
  EXPECT_TRUE(r) << "the first install went on";

  // An install checks again by itself, so a release that is no longer newer is noticed there and
  // reported as gone.
  publish("2025.1.0", "unused");
  LogCapture gone;
  EXPECT_EQ(invoke("update_install").error(), "other");
  EXPECT_TRUE(gone.has("update_offer_gone"));
  publish(kNewer, sign(package, "version:" + kNewer));
  EXPECT_TRUE(invoke("update_install")) << "the claim is free again";
}

// The preference falls back to true when its file does not exist or its content is unusable. A
// file that cannot be reached is an error instead.
TEST_F(ServicesUpdater, AutoCheckPreference) {
  fs::path file = tmp_.path / "data" / "update-prefs.json";
  EXPECT_EQ(*invoke("update_get_auto_check"), true) << "no file";
  ASSERT_EQ(*invoke("update_set_auto_check", {{"enabled", false}}), nullptr);
  // The exact text matters here: indented by two spaces and without a newline at the end.
  EXPECT_EQ(read_all(file), "{\n  \"auto_check\": false\n}");
  // Owner read and write and nothing else, that is 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*invoke("update_get_auto_check"), false);
  // In turn: no key, no JSON, the key given twice, and a value of the wrong type. The third one
  // says false both times and is still not believed.
  for (std::string text : {"{}", "not json", R"({"auto_check": false, "auto_check": false})",
                           R"({"auto_check": "no"})"}) {
    std::ofstream(file) << text;
    EXPECT_EQ(*invoke("update_get_auto_check"), true) << text;
  }
  // An unknown key beside the right one does no harm; the value false is used.
  std::ofstream(file) << R"({"auto_check": false, "other": 1})";
  EXPECT_EQ(*invoke("update_get_auto_check"), false);
  auto missing = invoke("update_set_auto_check", Json::object());
  ASSERT_FALSE(missing);
  // The error is a JSON string, which has to be taken out before it can be searched.
  EXPECT_NE(missing.error().get<std::string>().find("missing required key enabled"), std::string::npos);

  TempFolder blocked;
  // With a plain file in place of the folder, the preference can be neither read nor written.
  std::ofstream(blocked.path / "data") << "a file where the folder should be";
  // A second application is needed, because the blocking file has to be there before the
  // application starts.
  TestApp t(blocked.path);
  InvokeRequest get;
  get.identifier = "plugin:update|update_get_auto_check";
  InvokeRequest set;
  set.identifier = "plugin:update|update_set_auto_check";
  set.args = {{"enabled", true}};
  LogCapture log;
  EXPECT_EQ(t.app->invoke(get).error(), "other");
  EXPECT_EQ(t.app->invoke(set).error(), "other");
  EXPECT_EQ(log.count("stage=\"config\" kind=\"Other\""), 2);
}

TEST_F(ServicesUpdater, TheEndpointMustBeAnHttpsAddress) {
  auto settings = t_->app->state<UpdaterSettings>();
  LogCapture log;
  // Text that cannot be parsed as an address is a configuration error.
  settings->release_base_url = "not a url at all";
  EXPECT_EQ(invoke("update_check").error(), "other");
  EXPECT_TRUE(log.has("stage=\"config\" kind=\"Other\""));
  // A well-formed address with the wrong scheme has a class of its own. The server of this test
  // speaks TLS on another port, so the answer does not depend on it.
  settings->release_base_url = "http://127.0.0.1/releases/";
  EXPECT_EQ(invoke("update_check").error(), "unsupported");
  EXPECT_EQ(invoke("update_install").error(), "unsupported");
  EXPECT_TRUE(log.has("stage=\"config\" kind=\"Unsupported\""));
  // The channel name goes into the file name, which is looked up below release_base_url; publish()
  // serves its manifest under this very name.
  EXPECT_EQ(release_manifest_file("nightly"), "latest-nightly.json");
}
