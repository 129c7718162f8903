// Tests of embed spans, the hooks registration and Tor routing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/hooks.h"
#include "core/tor_routing.h"
#include "format/embed_span.h"
#include "storage_test_util.h"

namespace zuvo {
namespace {

using test::put_file;
using test::run;
using test::TempDir;

// Both hashes are 64 lower-case hex digits, the form the span and key parsers accept. One repeats
// a single letter and the other has varied digits, so a test that uses both can tell which embed a
// span came from.
const std::string kHash(64, 'a');
const std::string kHash2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Offsets are byte positions in the searched text: start is the exclamation mark and end is one
// past the closing brackets.
TEST(StorageEmbedSpans, FindsEmbedsExactly) {
  const std::string single = "![[att:" + kHash + "]]";  // the spans view into it
  auto one = find_embed_spans(single);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start, 0u);
  // The marker takes 7 bytes, the hash 64 and the closing brackets 2, so the span ends at 7 + 64 +
  // 2 = 73.
  EXPECT_EQ(one[0].end, 73u);
  EXPECT_EQ(one[0].hash, kHash);
  EXPECT_TRUE(one[0].alias.empty());

  // The first bar ends the hash; a later bar or a line break belongs to the alias. The second
  // embed follows with no gap and has a bar with nothing after it, which still counts as an embed
  // and gives an empty alias.
  std::string text = "é ![[att:" + kHash2 + "|my | alias\nx]]![[att:" + kHash + "|]]";
  auto two = find_embed_spans(text);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].start, 3u);  // "é" is two bytes
  EXPECT_EQ(two[0].alias, "my | alias\nx");
  // The bar adds one byte to the fixed 73, so the length is 74 plus the alias. This alias has 12
  // bytes, which makes a span of 86.
  EXPECT_EQ(two[0].end - two[0].start, 74u + two[0].alias.size());
  EXPECT_EQ(two[1].start, two[0].end);
  EXPECT_TRUE(two[1].alias.empty());
  EXPECT_EQ(two[1].end, text.size());
}

TEST(StorageEmbedSpans, RejectsNearMisses) {
  std::string upper = kHash;
  upper[10] = 'A';
  // The cases cover an upper-case digit, 63 or 65 digits, a lone bracket inside the alias, a
  // missing or half-written close, a letter that is not hex, and a text that ends inside the
  // marker. A near miss yields no span at all, not a shortened one.
  const std::vector<std::string> none = {
      "![[att:" + upper + "]]",
      "![[att:" + kHash.substr(1) + "]]",
      "![[att:" + kHash + "a]]",
      "![[att:" + kHash + "|al]ias]]",
      "![[att:" + kHash + "|",
      "![[att:" + kHash + "]",
      "![[att:" + kHash,
      "![[att:" + kHash + "x]]",
      "![[att",
  };
  for (const auto& t : none) EXPECT_TRUE(find_embed_spans(t).empty()) << t;
  // A marker broken by a second marker is skipped; the second is found.
  std::string nested = "![[att:" + kHash.substr(0, 10) + "![[att:" + kHash2 + "]] tail";
  // The first marker has only 10 digits before the second begins, so the good span starts at 7 +
  // 10 = 17. The search has to resume inside the text it has just refused; skipping ahead by a
  // full embed length would lose the second marker.
  auto spans = find_embed_spans(nested);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, 17u);
  EXPECT_EQ(spans[0].hash, kHash2);
}

// A key is the lower-case prefix, a 64-digit hash, a colon and a rest that must not be empty. The
// result is a variant, so the alternative is checked before it is read.
TEST(StorageEmbedSpans, AttachmentKeys) {
  const std::string one = "att:" + kHash + ":x";  // the views point into it
  auto key = parse_attachment_key(one);
  ASSERT_TRUE(std::holds_alternative<AttachmentKey>(key));
  EXPECT_EQ(std::get<AttachmentKey>(key).rest, "x");
  std::string with_colons = "att:" + kHash + ":p:1:2";
  auto c = parse_attachment_key(with_colons);
  ASSERT_TRUE(std::holds_alternative<AttachmentKey>(c));
  EXPECT_EQ(std::get<AttachmentKey>(c).hash, kHash);
  // Only the colon right after the hash separates; later colons stay in the rest.
  EXPECT_EQ(std::get<AttachmentKey>(c).rest, "p:1:2");
  std::string upper = kHash;
  upper[0] = 'A';
  for (const std::string& t : {"att:" + kHash + ":", "att:" + kHash.substr(1) + ":x", "att:" + kHash + "a:x",
                               "att:" + upper + ":x", "Att:" + kHash + ":x", " att:" + kHash + ":x",
                               "att:" + kHash, std::string("att"), std::string("")}) {
    auto r = parse_attachment_key(t);
    ASSERT_TRUE(std::holds_alternative<NotAKey>(r)) << t;
    // A refused text comes back unchanged in NotAKey, even when it is empty.
    EXPECT_EQ(std::get<NotAKey>(r).text, t);
  }
}

// ---- Tor routing ----

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Decoding accepts an object, with whitespace around it, whose enabled field is a real boolean or
// missing; missing means off. Other fields are ignored. A repeated enabled field is refused even
// when both values agree, and so are other JSON types, trailing text and a leading byte order
// mark.
TEST(StorageTorRouting, DecodeAndForms) {
  struct Case {
    std::string text;
    std::optional<bool> enabled;  // nullopt: decode error
  };
  const std::vector<Case> cases = {
      {"{}", false},
      {"  {\"enabled\": true}\n\t ", true},
      {"{\n  \"enabled\": false\n}", false},
      {R"({"enabled":false,"other":{"enabled":"x"},"list":[1,{"a":null}]})", false},
      {"", std::nullopt},
      {"plain text", std::nullopt},
      {R"({"enabled":"true"})", std::nullopt},
      {R"({"enabled":1})", std::nullopt},
      {R"({"enabled":null})", std::nullopt},
      {R"({"enabled":{}})", std::nullopt},
      {R"({"enabled":true} x)", std::nullopt},
      {R"({"enabled":true}{})", std::nullopt},
      {R"({"enabled":false,"enabled":false})", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_tor_routing(b(c.text));
    // This asks whether a result is expected, not whether routing is on: an optional that holds
    // false still takes this branch.
    if (c.enabled) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->enabled, *c.enabled) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  EXPECT_EQ(encode_tor_routing({true}), R"({"enabled":true})");
  EXPECT_EQ(encode_tor_routing({false}), R"({"enabled":false})");
  // The file form must decode to the value it was made from. The next check pins its layout: a
  // two-space indent and no newline at the end.
  EXPECT_EQ(*decode_tor_routing(b(encode_tor_routing_file({true}))), TorRoutingConfig{true});
  EXPECT_EQ(encode_tor_routing_file({false}), "{\n  \"enabled\": false\n}");
}

// Both calls go into one vector, so their order can be checked as well as their presence.
class RecordingSwitch : public TorRoutingSwitch {
 public:
  std::vector<std::string> calls;
  void set_routing_on() override { calls.push_back("flag"); }
  void start_supervisor() override { calls.push_back("start"); }
};

// Base and account folder share one optional path. Left unset, it stands for a provider that has
// no folder.
class AccountProvider : public VaultPathProvider {
 public:
  std::optional<Path> account;
  std::optional<Path> base_dir() const override { return account; }
  std::optional<Path> account_dir() const override { return account; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
};

// Routing stays off when the file is absent or decodes to off. A file that is there but cannot be
// decoded turns it on, so damage to a stored setting does not silently switch routing off.
TEST(StorageTorRouting, RestoreFailsSafe) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool on;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"empty object", "{}", false},
      {"false with more", R"({"enabled":false,"x":1})", false},
      {"true", R"({"enabled":true})", true},
      {"zero length", "", true},
      {"plain text", "hello", true},
      {"string true", R"({"enabled":"true"})", true},
      {"trailing text", R"({"enabled":false} junk)", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    AccountProvider p;
    p.account = dir / "account";
    // The absent case writes nothing, while the zero length case writes an empty file. The two
    // must stay distinct: absent means off, empty means on.
    if (c.file) put_file(dir / "account" / "tor-routing.json", *c.file);
    RecordingSwitch sw;
    EXPECT_EQ(run(restore_tor_routing(p, local_vault_io(), sw)), c.on) << c.name;
    // The flag must be set before the supervisor starts, and a result of off makes neither call.
    const std::vector<std::string> expected = c.on ? std::vector<std::string>{"flag", "start"} : std::vector<std::string>{};
    EXPECT_EQ(sw.calls, expected) << c.name;
    // Nothing in the absent case creates the account folder, so the restore must have made it. It
    // must not write a default settings file along with it.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "account")) << c.name;
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(dir / "account" / "tor-routing.json"));
    }
  }
}

TEST(StorageTorRouting, RestoreWithoutUsableAccountFolderLeavesRoutingOff) {
  // No folder holds no setting to restore; nothing is switched.
  RecordingSwitch none;
  AccountProvider no_folder;
  EXPECT_FALSE(run(restore_tor_routing(no_folder, local_vault_io(), none)));
  EXPECT_TRUE(none.calls.empty());

  TempDir dir;
  put_file(dir / "blocker", "a file where the folder should be");
  AccountProvider blocked;
  // The parent of this path is a regular file, so the folder can neither exist nor be created.
  blocked.account = dir / "blocker" / "account";
  RecordingSwitch sw;
  EXPECT_FALSE(run(restore_tor_routing(blocked, local_vault_io(), sw)));
  EXPECT_TRUE(sw.calls.empty());
}

// The stored setting says off, so a result of on can only come from the failed read and not from
// the content.
TEST(StorageTorRouting, UnreadableFileSwitchesOn) {
  TempDir dir;
  // The check runs as a different user, so the folders are opened to everyone and only the file
  // itself refuses to be read.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  put_file(dir / "account" / "tor-routing.json", R"({"enabled":false})");
  std::filesystem::permissions(dir / "account", std::filesystem::perms::all);
  std::filesystem::permissions(dir / "account" / "tor-routing.json", std::filesystem::perms::none);
  // Permission bits do not stop root, so the restore runs as an unprivileged user. The outcome
  // comes back as a number: 0 when routing is on and two calls were made, 1 otherwise, and
  // kChildSkip when the case cannot be run.
  int rc = test::as_unprivileged([&] {
    AccountProvider p;
    p.account = dir / "account";
    RecordingSwitch sw;
    bool on = run(restore_tor_routing(p, local_vault_io(), sw));
    return on && sw.calls.size() == 2 ? 0 : 1;
  });
  if (rc == test::kChildSkip) GTEST_SKIP() << "cannot run the case as an unprivileged user here (uid change refused, or fork under ThreadSanitizer)";
  EXPECT_EQ(rc, 0);
}

// ---- Hooks ----

class RecordingHooks : public Hooks {
 public:
  // The synchronous clean-ups that matter for locking append their names here in call order. The
  // coroutine hooks finish at once and leave no entry.
  std::vector<std::string> calls;
  asio::awaitable<void> start_search_hydration(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_reference_rebuild(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_search_persist(VaultRuntimeState&) override { co_return; }
  asio::awaitable<void> start_search_sync(VaultRuntimeState&, std::string, std::string, std::string) override {
    co_return;
  }
  void clear_search_state() override { calls.push_back("clear_search_state"); }
  void clear_spell_dictionary() override { calls.push_back("clear_spell_dictionary"); }
  void clear_vault_indices() override {
    // The suffix records whether the signing key was still cached at the time of the call, which
    // shows in the list when the key was dropped.
    calls.push_back(cached_device_signing_key() ? "clear_vault_indices(key)" : "clear_vault_indices");
  }
  void clear_attachment_refs() override { calls.push_back("clear_attachment_refs"); }
  void stop_recordings() override { calls.push_back("stop_recordings"); }
  void close_pdf_export() override { calls.push_back("close_pdf_export"); }
  void clear_agent_runs() override { calls.push_back("clear_agent_runs"); }
  void close_detached_windows() override {
    calls.push_back(cached_device_signing_key() ? "close_detached_windows(key)" : "close_detached_windows");
  }
  void close_live_sessions() override { calls.push_back("close_live_sessions"); }
  void discard_staged_workspace() override { calls.push_back("discard_staged_workspace"); }
  void apply_capture_protection(bool, std::string_view) override {}
  void refresh_search_doc(std::string_view, std::string_view, std::string_view) override {}
  void remove_search_doc(std::string_view) override {}
  void bump_change_counter() override {}
  void emit_snapshot_write_failed(const nlohmann::json&) override {}
  void emit_notes_deleted(const nlohmann::json&) override {}
  void load_clipper_pairings(const std::vector<PairedExtension>&) override {}
  asio::awaitable<void> quiesce_backups(VaultRuntimeState&) override { co_return; }
  void invalidate_quick_unlock(const Path&) override {}
  bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs&) override { return false; }
  SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs&) override { return SnapshotSkipped{}; }
  Result<size_t, IoError> purge_snapshots(const Path&, std::string_view) override { return size_t{0}; }
  void vault_locked(const VaultRuntimeState&, LockCause cause) override {
    calls.push_back(cause == LockCause::RekeyedElsewhere ? "vault_locked(rekeyed)" : "vault_locked");
  }
};

// The two session steps are free functions with no object to record into, so they share this list.
// A test must clear it before it locks.
std::vector<std::string> g_lock_steps;
asio::awaitable<void> fake_teardown(VaultRuntimeState&) {
  g_lock_steps.push_back("teardown");
  co_return;
}
void fake_person_lock(VaultRuntimeState&) { g_lock_steps.push_back("person"); }

// A missing setting gives 300 seconds. A given one is clamped to 30 through 3600, so 31 passes
// unchanged, while 0 becomes 30 and does not mean that the timeout is off.
TEST(StorageHooks, AutoLockTimeoutRule) {
  EXPECT_EQ(Hooks::auto_lock_timeout_secs(std::nullopt), 300u);
  for (auto [in, out] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 30}, {1, 30}, {30, 30}, {31, 31}, {3600, 3600}, {3601, 3600}, {4294967295u, 3600}}) {
    EXPECT_EQ(Hooks::auto_lock_timeout_secs(in), out) << in;
  }
}

TEST(StorageHooks, LockRunsSessionStepsThenCleanUpsInOrderAndLastTellsItsCause) {
  RecordingHooks hooks;
  auto& state = *reinterpret_cast<VaultRuntimeState*>(&hooks);  // opaque here: the steps never touch it
  // Fills the cache so that the moment the key is dropped can be observed.
  cache_device_signing_key(DeviceSigningSeed{});
  install_lock_session_steps({fake_teardown, fake_person_lock});
  g_lock_steps.clear();
  run(hooks.on_lock(state, LockCause::RekeyedElsewhere));
  // The installed steps outlive this test, so they are replaced with empty ones before another
  // test locks.
  install_lock_session_steps({});
  EXPECT_EQ(g_lock_steps, (std::vector<std::string>{"teardown", "person"}));
  // Detached windows close while the key is still cached, and the indices are cleared after it is
  // gone, so the key is dropped between these two steps. The vault_locked call comes last, once
  // the other clean-ups are done.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{
                             "close_live_sessions", "clear_search_state", "clear_spell_dictionary",
                             "discard_staged_workspace", "close_pdf_export", "clear_agent_runs",
                             "close_detached_windows(key)", "clear_vault_indices", "clear_attachment_refs",
                             "stop_recordings", "vault_locked(rekeyed)"}));
  EXPECT_FALSE(cached_device_signing_key());
}

TEST(StorageHooks, NoopHooksAnswers) {
  NoopHooks noop;
  // The request type is opaque here; NoopHooks never looks inside it.
  alignas(std::max_align_t) unsigned char storage[256] = {};
  auto* args = reinterpret_cast<SnapshotCaptureArgs*>(storage);
  EXPECT_FALSE(noop.snapshot_before_overwrite_failed(*args));
  EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(noop.snapshot_before_overwrite(*args)));
  EXPECT_EQ(*noop.purge_snapshots("/v", "n"), 0u);
  cache_device_signing_key(DeviceSigningSeed{});
  // Releasing the desktop state drops the cached key even when the hooks themselves do nothing.
  noop.release_vault_desktop_state();
  EXPECT_FALSE(cached_device_signing_key());
  std::shared_ptr<Hooks> shared = std::make_shared<NoopHooks>();
  shared->bump_change_counter();
}

}  // namespace
}  // namespace zuvo
