// Tests of the shell's assembly, assets, context, events and flags.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "desktop/clipper/install.h"
#include "core/platform.h"
#include "desktop/context/context.h"
#include "desktop/context/phf_build.h"
#include "desktop/context/siphash.h"
#include "desktop/runtime/files.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/auto_lock_task.h"
#include "desktop/shell/shell.h"

namespace fs = std::filesystem;
using namespace zuvo::desktop;

namespace {
// A folder of its own for a test, removed with all its content when the object leaves scope.
// mkdtemp writes the final name into its argument, so the template has to be a writable array and
// not a pointer to a literal.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/zuvo-shell-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};
}  // namespace

TEST(ShellNavigation, AllowRuleAndSchemeClasses) {
  struct Case {
    const char* url;
    bool allowed;
    const char* cls;
  } cases[] = {
      {"app://localhost/index.html", true, "app"},
      {"app://localhost:8080/", false, "app"},
      {"app://other/", false, "app"},
      {"https://app.localhost/any/path", true, "https"},
      {"http://app.localhost/", true, "http"},
      {"http://app.localhost:80/", true, "http"},
      {"http://app.localhost:8080/", false, "http"},
      {"https://app.localhost:80/", false, "https"},
      {"HTTPS://APP.LOCALHOST/x", true, "https"},
      {"https://attachment.localhost/a", true, "https"},
      {"https://x.attachment.localhost/a", false, "https"},
      {"attachment://anything:99/p", true, "attachment"},
      {"https://example.com/", false, "https"},
      {"ftp://example.com/", false, "other"},
      {"about:blank", false, "about"},
      {"javascript:alert(1)", false, "javascript"},
      {"zuvo://open", false, "zuvo"},
      {"file:///etc/passwd", false, "file"},
      {"data:text/html,x", false, "data"},
      {"blob:app://localhost/1", false, "blob"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_decision(c.url), c.allowed) << c.url;
    EXPECT_EQ(classify_navigation_scheme(c.url), c.cls) << c.url;
  }
}

TEST(ShellEvents, PayloadTexts) {
  EXPECT_EQ(json_text(event_payload_json(std::monostate{})), "null");
  EXPECT_EQ(json_text(event_payload_json(std::uint32_t{0})), "0");
  EXPECT_EQ(json_text(event_payload_json(std::uint32_t{4294967295u})), "4294967295");
  // The quote, backslash, line feed and byte 0x01 are escaped, while 0x7f and the two UTF-8 bytes
  // of an accented letter pass through unchanged.
  EXPECT_EQ(json_text(event_payload_json(std::string("\"\\\n\x01\x7f\xc3\xa9"))),
            "\"\\\"\\\\\\n\\u0001\x7f\xc3\xa9\"");
  EXPECT_EQ(json_text(event_payload_json(std::vector<std::string>{})), "[]");
  // The text is compared as a whole, so the order of the fields is part of what is checked.
  EXPECT_EQ(json_text(event_payload_json(ProgressPayload{3, 40, "notes"})),
            R"({"done":3,"total":40,"phase":"notes"})");
}

TEST(ShellEvents, SyncChangedRule) {
  // A missing payload becomes "none" here, which keeps it apart from a payload whose JSON text is
  // null.
  auto json = [](const std::optional<EventPayload>& p) {
    return p ? json_text(event_payload_json(*p)) : std::string("none");
  };
  EXPECT_EQ(json(sync_changed_payload(5, {}, 0)), "5");
  // A list that is not empty is sent in place of the number when the first argument is above zero.
  EXPECT_EQ(json(sync_changed_payload(2, {"a", "b"}, 0)), R"(["a","b"])");
  // With a first argument of 0 the list is not sent, even though it has an entry. A last argument
  // of 1 still yields a payload, the number 0, and with 0 in both places there is none at all.
  EXPECT_EQ(json(sync_changed_payload(0, {"a"}, 1)), "0");
  EXPECT_EQ(json(sync_changed_payload(0, {"a"}, 0)), "none");
  // The payload number has 32 bits, so 0x100000007 keeps its low half and is sent as 7.
  EXPECT_EQ(json(sync_changed_payload(0x100000007ull, {}, 0)), "7");
}

TEST(ShellFlags, EnabledFlagReadRule) {
  // An empty want means that the text gives no usable answer, which is different from a clear
  // false. Extra keys and outer spaces are accepted. A value that is not a boolean, a repeated
  // key, a second document after the first and a flag nested in another object are not.
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {R"({"enabled":true})", true},
      {R"( {"enabled":false} )", false},
      {R"({"enabled":true,"note":"x"})", true},
      {R"({"enabled":"yes"})", std::nullopt},
      {R"({"enabled":true,"enabled":true})", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
      {R"({"enabled":true}{"enabled":false})", std::nullopt},
      {R"({"x":{"enabled":true}})", std::nullopt},
      {"[true]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_enabled_flag(c.text), c.want) << c.text;
}

TEST(ShellFlags, ClipperInstallFlag) {
  TempDir d;
  // A missing file reads as false, not as an error.
  EXPECT_FALSE(read_clipper_install_flag(d.path));
  std::ofstream(d.path / "clipper-install.json") << R"({"enabled":true,"browsers":[]})";
  EXPECT_TRUE(read_clipper_install_flag(d.path));
  // The first object alone would give true. The second one after it makes the whole text unusable,
  // and the flag falls back to false. The temporary stream closes at the end of this statement, so
  // the text is on disk before it is read.
  std::ofstream(d.path / "clipper-install.json", std::ios::trunc) << R"({"enabled":true} {})";
  EXPECT_FALSE(read_clipper_install_flag(d.path));
}

TEST(ShellStartup, CommandLineArguments) {
  TempDir d;
  std::ofstream(d.path / "note.md") << "x";
  std::ofstream(d.path / "-dash.md") << "x";
  std::string file = (d.path / "note.md").string();
  auto cwd = fs::current_path();
  // The working folder is changed so that the relative name "-dash.md" points to a file that
  // exists. It is then left out for its leading dash and not because it is missing.
  fs::current_path(d.path);
  std::vector<std::string> args = {"zuvo_desktop", "--flag", d.path.string(), file, "/nope/x",
                                   "-dash.md"};
  // Of the six arguments one remains: the program name, the flag, the folder, the missing path and
  // the dashed name are all dropped.
  EXPECT_EQ(plain_file_candidates(args), std::vector<std::filesystem::path>{file});
  // The old working folder is restored before the temporary one is deleted, so later tests do not
  // run in a folder that is gone.
  fs::current_path(cwd);
  EXPECT_TRUE(args_request_capture_override({"p", "--disable-screen-capture-protection"}));
  // The first argument is the program's own name and does not count, even when it spells the
  // switch.
  EXPECT_FALSE(args_request_capture_override({"--disable-screen-capture-protection"}));
  // A zuvo link among the arguments cancels the override, and its scheme is matched without regard
  // to case.
  EXPECT_FALSE(args_request_capture_override({"p", "--disable-screen-capture-protection", "ZUVO://x"}));
}

TEST(ShellStartup, TorGateInForceIsTheOneRegistered) {
  // Two separate gates are made so that comparing pointers tells which one is in force after both
  // installs.
  auto a = new_tor_routing_gate();
  bool first = zuvo::install_platform({.tor_gate = a}).tor_gate;
  auto b = new_tor_routing_gate();
  bool second = zuvo::install_platform({.tor_gate = b}).tor_gate;
  // A process may have installed one already (the headless runs are separate
  // processes, so here the first call installs).
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(installed_tor_routing_gate(), a) << "a second install leaves the gate that connections consult";
  // The gate was not touched after its creation, so these are the starting values: disabled,
  // stopped and port 0.
  EXPECT_FALSE(a->enabled);
  EXPECT_EQ(a->state, zuvo::net::TorSidecarState::Stopped);
  EXPECT_EQ(a->port, 0);
}

TEST(ShellStartup, LegacyVaultFolder) {
  TempDir d;
  EXPECT_EQ(migrate_legacy_vault_dir(d.path).outcome, LegacyMigrationOutcome::NoLegacyFolder);
  // An empty subfolder and a desktop.ini do not count as content, so this old folder is treated as
  // empty and removed.
  fs::create_directories(d.path / "vault" / "empty");
  std::ofstream(d.path / "vault" / "desktop.ini") << "x";
  fs::create_directories(d.path / "vaults" / ".migration-staging-1-0" / "x");
  fs::create_directories(d.path / "vaults" / ".migration-trash-1-1");
  // This name is only the beginning of the staging prefix. It has to survive the clean-up that
  // removes the two folders above, which guards against matching names too loosely.
  fs::create_directories(d.path / "vaults" / ".migration-stag");
  EXPECT_EQ(migrate_legacy_vault_dir(d.path).outcome, LegacyMigrationOutcome::RemovedEmptyLegacy);
  EXPECT_FALSE(fs::exists(d.path / "vault"));
  EXPECT_FALSE(fs::exists(d.path / "vaults" / ".migration-staging-1-0"));
  EXPECT_FALSE(fs::exists(d.path / "vaults" / ".migration-trash-1-1"));
  EXPECT_TRUE(fs::exists(d.path / "vaults" / ".migration-stag"));
  fs::create_directories(d.path / "vault");
  std::ofstream(d.path / "vault" / "readme.txt") << "x";
  // A file that is not recognised stops the migration, and the old folder stays as it was, file
  // included.
  EXPECT_EQ(migrate_legacy_vault_dir(d.path).outcome, LegacyMigrationOutcome::SkippedUnrecognizedLegacy);
  EXPECT_TRUE(fs::exists(d.path / "vault" / "readme.txt"));
  fs::remove(d.path / "vault" / "readme.txt");
  // The link points to a folder outside the old one. It counts as content by itself, whatever its
  // target holds, so a folder containing a link is not taken for empty.
  fs::create_directory_symlink(d.path / "vaults", d.path / "vault" / "link");
  EXPECT_EQ(tree_is_effectively_empty(d.path / "vault"), false) << "a link is content";
}

TEST(ShellServices, Sha256FileAndClock) {
  TempDir d;
  std::ofstream(d.path / "empty");
  auto digest = sha256_file(d.path / "empty");
  ASSERT_TRUE(digest);
  // The SHA-256 digest of empty input starts with 0xe3 and ends with 0x55. The casts are needed
  // because a plain char may be signed, and 0xe3 would then compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>((*digest)[0]), 0xe3);
  EXPECT_EQ(static_cast<unsigned char>((*digest)[31]), 0x55);
  // A folder is refused, and so is a symbolic link below, although the file it points to was
  // hashed successfully just before.
  EXPECT_FALSE(sha256_file(d.path));
  fs::create_symlink(d.path / "empty", d.path / "link");
  EXPECT_FALSE(sha256_file(d.path / "link"));
  std::string block(65536, 'a');
  std::ofstream(d.path / "block") << block;
  EXPECT_TRUE(sha256_file(d.path / "block"));
  // The bound is in milliseconds: a clock that answered in seconds would be about a thousand times
  // too small and fail here.
  EXPECT_GT(now_unix_ms(), 1700000000000ull);
  zuvo::AutoLockHold hold;
  ManualClock clock;
  auto_lock_hold(hold, clock, true);
  EXPECT_TRUE(hold.active(clock.monotonic_ms()));
  auto_lock_hold(hold, clock, false);
  // The second release has no hold left to match. It must do no harm, and the hold stays inactive.
  auto_lock_hold(hold, clock, false);
  EXPECT_FALSE(hold.active(clock.monotonic_ms()));
}

// The bounded read takes every piece a pipe delivers up to its bound, stops
// at the end, reports a failed read's errno, and closes the descriptor on
// every path.
TEST(ShellServices, BoundedReadCollectsPiecesAndAlwaysCloses) {
  // A closed descriptor makes fcntl fail with EBADF. The check has to come right after the read,
  // because the system may give the same number to the next file opened.
  const auto closed = [](int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; };
  // Each row gives the bytes written, the bound and the bytes expected. With a bound of 8, the ten
  // bytes "abcdefghij" come back as the first eight.
  for (const auto& [written, bound, expected] : std::vector<std::tuple<std::string, size_t, std::string>>{
           {"", 8, ""}, {"abc", 8, "abc"}, {"abcdefgh", 8, "abcdefgh"}, {"abcdefghij", 8, "abcdefgh"}}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The write end is closed before reading starts. Otherwise "abc" under a bound of 8 would
    // leave the reader waiting for five more bytes or an end that never comes.
    for (char c : written) ASSERT_EQ(::write(p[1], &c, 1), 1);  // one byte a write: many short reads
    ::close(p[1]);
    std::string out(bound, '\0');
    auto got = read_up_to_and_close(p[0], out.data(), out.size());
    ASSERT_TRUE(got) << written;
    EXPECT_EQ(out.substr(0, *got), expected);
    EXPECT_TRUE(closed(p[0]));
  }
  TempDir d;
  // Opening a folder for reading succeeds but read() on it fails with EISDIR, which gives a real
  // read error on a descriptor that is otherwise valid.
  const int dir = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  char byte;
  auto failed = read_up_to_and_close(dir, &byte, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EISDIR);
  EXPECT_TRUE(closed(dir));
}

TEST(ShellContext, ConfigurationConstants) {
  auto v = parse_semver("2026.12.9-nightly.t2153.g5f778dc");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2026u);
  EXPECT_EQ(v->minor, 12u);
  EXPECT_EQ(v->patch, 9u);
  // The pre-release is everything after the first dash, with its dots kept.
  EXPECT_EQ(v->pre_release, "nightly.t2153.g5f778dc");
  // In order: no patch number, a leading zero in the major number, an empty pre-release, an empty
  // part between two dots, letters for numbers, and a numeric pre-release part with a leading
  // zero.
  for (const char* bad : {"2026.12", "01.2.3", "1.2.3-", "1.2.3-a..b", "x.y.z", "1.2.3-01"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  // The exact length is pinned, so an edit of the policy that changes its length has to be made
  // here as well.
  EXPECT_EQ(kContentSecurityPolicy.size(), 507u);
  auto ctx = build_context_on_big_stack(embedded_assets());
  ASSERT_TRUE(ctx);
  const auto& w = (*ctx)->config.windows.at(0);
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.min_height, 600);
  // The main window is configured as hidden, so showing it is a separate step.
  EXPECT_FALSE(w.visible);
  EXPECT_EQ((*ctx)->package.description.size(), 59u);
  EXPECT_EQ((*ctx)->config.plugin_settings["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ((*ctx)->config.plugin_settings["updater"]["requireSignedVersion"], true);
}

TEST(ShellAssets, EmbeddedPagesAndFallbacks) {
  AssetProvider assets(embedded_assets());
  auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>Zuvo</title>"), std::string::npos);
  // Keys are matched with their case, so "/Index.html" is not the index page.
  EXPECT_FALSE(assets.get("/Index.html"));
  EXPECT_FALSE(assets.get("/assets/nothing-here.js"));
  EXPECT_TRUE(assets.get("/pdf-export.html"));
  // get answers only for keys that exist, but serve falls back to the index page, so an empty path
  // and a route without a file of its own both load the application.
  for (const char* path : {"", "index", "notes/some/route"}) {
    auto served = assets.serve(path, kContentSecurityPolicy);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    ASSERT_TRUE(served->csp);
    EXPECT_TRUE(served->csp->starts_with("default-src 'self';"));
  }
  auto js = assets.serve("assets/main.js", kContentSecurityPolicy);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->mime, "text/javascript");
  // The policy goes with pages only; a script is served without one.
  EXPECT_FALSE(js->csp);
  // Every script has its hash in the page policy.
  std::size_t scripts = 0;
  assets.iterate([&](std::string_view key, const std::string&) {
    if (key.ends_with(".js") || key.ends_with(".mjs")) ++scripts;
  });
  auto hashes = assets.hashes_for("/index.html");
  // Scripts are counted from the asset table itself, so adding one does not mean changing a number
  // here. It must bring its hash with it.
  EXPECT_EQ(hashes.size(), scripts);
  EXPECT_EQ(assets.hashes_for("/assets/main.js").size(), scripts);
  for (auto h : hashes) {
    // A SHA-256 source in a policy is 53 characters long: 7 for "sha256-", 44 for the base64 of 32
    // bytes, and 2 for the quotes around it.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_NE(assets.serve("", kContentSecurityPolicy)->csp->find(std::string(h)), std::string::npos);
  }
}

TEST(ShellAssets, PerfectHashPlacesEveryKeyOnce) {
  std::vector<std::string> keys;
  for (int i = 0; i < 700; ++i) keys.push_back("/assets/chunk-" + std::to_string(i) + ".js");
  // The 700 keys are spread over 128 groups, and each group has a pair of displacements that sends
  // its keys to free slots.
  auto layout = build_phf(keys, 128);
  ASSERT_TRUE(layout);
  std::vector<bool> seen(keys.size());
  for (std::size_t slot = 0; slot < layout->order.size(); ++slot) {
    // The order table maps a slot to a key index. Hashing that key again and applying the
    // displacements of its group must lead back to the same slot, as a lookup would do it.
    std::size_t k = layout->order[slot];
    auto h = phf_hashes(layout->hash_key, keys[k]);
    auto d = layout->displacements[h.g % 128];
    EXPECT_EQ(phf_slot(h, d.first, d.second, 700), slot);
    seen[k] = true;
  }
  // Each key was found in at least one slot, and its computed slot is a single number that had to
  // match, so no key sits in two places.
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
}

TEST(ShellAssets, BrotliDecodeRejectsBrokenStreams) {
  const unsigned char empty_stream[] = {0x3b};  // an empty meta-block stream
  auto e = brotli_decode(empty_stream, 1);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  const unsigned char junk[] = {0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decode(junk, 3));
  // No input at all is a failure, unlike the one-byte stream above, which decodes successfully to
  // an empty result.
  EXPECT_FALSE(brotli_decode(nullptr, 0)) << "a stream that ends early";
}

TEST(ShellAssembly, PluginsInTheFixedOrder) {
  TempDir d;
  // The runtime folder is pointed at the temporary one before assembly, so that this test does not
  // share it with a running session.
  setenv("XDG_RUNTIME_DIR", d.path.c_str(), 1);
  auto app = assemble_app(std::make_unique<HeadlessWindowLayer>(), AppFolders{}, {"zuvo_desktop"});
  ASSERT_TRUE(app) << app.error();
  const auto& plugins = (*app)->plugins();
  // This has to stop the test on a mismatch, as the lines below index up to 48. Positions are
  // fixed, so a plug-in inserted in the middle moves all those after it.
  ASSERT_EQ(plugins.size(), 49u);
  EXPECT_EQ(plugins[0].name, "single-instance");
  EXPECT_EQ(plugins[1].name, "navigation-policy");
  // This plug-in takes no commands and only has a say in navigation, so its dispatch is empty and
  // must not be called.
  EXPECT_FALSE(plugins[1].dispatch);
  EXPECT_TRUE(plugins[1].navigation);
  EXPECT_EQ(plugins[7].name, "updater");
  EXPECT_EQ(plugins[29].name, "attachments");
  EXPECT_EQ(plugins[46].name, "spell");
  EXPECT_EQ(plugins[48].name, "agent");
  EXPECT_TRUE((*app)->windows().has_window("main"));
  // Set-up steps ran: the two run-time capabilities are in the table.
  auto admitted = (*app)->context().access->check("plugin:local-inference|transcribe", "main", "main", {});
  EXPECT_TRUE(admitted);
  // Here the question goes through the assembled application and not directly to the rule, which
  // shows that the navigation hook is connected.
  EXPECT_FALSE((*app)->allow_navigation("main", "https://example.com/"));
  EXPECT_TRUE((*app)->allow_navigation("main", "app://localhost/index.html"));
  // A command of one plug-in under another plug-in's name is not taken.
  CommandCall call{**app, "notes", "sync_now", Json::object(), "main", {}};
  EXPECT_FALSE(plugins[24].dispatch(call));
  // The switch counts only after the program name and only as an exact argument: neither an added
  // "=1" nor different letter case matches.
  EXPECT_FALSE(has_native_messaging_switch({"--native-messaging-host"}));
  EXPECT_TRUE(has_native_messaging_switch({"p", "x", "--native-messaging-host"}));
  EXPECT_FALSE(has_native_messaging_switch({"p", "--native-messaging-host=1"}));
  EXPECT_FALSE(has_native_messaging_switch({"p", "--Native-Messaging-Host"}));
  unsetenv("XDG_RUNTIME_DIR");
}
