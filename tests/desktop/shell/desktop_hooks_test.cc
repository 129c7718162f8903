// The desktop hooks and the save at exit on an assembled application with a
// real vault: the attachment reference rebuild after unlock, the lock of
// every vault with the desktop's clean-ups, and the workspace saved at exit.
#include <gtest/gtest.h>

#include <future>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/paths.h"
#include "core/plugins/attachments/ref_registry.h"
#include "core/session/state.h"
#include "core/snapshot_args.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_registry.h"
#include "desktop/shell/assemble.h"
#include "desktop/shell/core_runtime.h"
#include "desktop/shell/hooks/desktop_hooks.h"
#include "desktop/shell/run_events.h"
#include "protocol/vault_meta.h"

namespace fs = std::filesystem;

namespace zuvo::unlock_test {
namespace {

using desktop::App;
using desktop::Json;

// An id that counts as a reference is 64 characters long here; the first test shows that the
// shorter `short` is not picked up.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// The leading `!` matters: the same brackets without it form a plain link, which the rebuild does
// not count.
std::string embed(const std::string& id) { return "![[att:" + id + "]]"; }

// Each test gets a fresh vault on disk under its own temporary root. The application is built only
// at the first app() call, so a test can still prepare the folder before that.
class ShellDesktopHooks : public ::testing::Test {
 protected:
  // The template is a local array because mkdtemp writes the chosen name into it. The folders are
  // created before vault.meta, since a stream does not create missing directories, and the stream
  // closes at the end of this method, so the test body finds the file complete.
  void SetUp() override {
    char tmpl[] = "/tmp/zuvo-hooks-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    id_ = *new_uuid_v7();
    vault_ = app_data() / "vaults" / vault_id_to_string(id_);
    fs::create_directories(vault_);
    written_ = write_vault(Gen::ZUV5, "correct horse");
    std::ofstream f(vault_ / "vault.meta", std::ios::binary);
    f.write(reinterpret_cast<const char*>(written_.meta.data()), static_cast<std::streamsize>(written_.meta.size()));
  }
  void TearDown() override {
    // The application is destroyed while its folders still exist; only then is the tree removed.
    app_.reset();
    fs::remove_all(root_);
  }

  fs::path app_data() const { return root_ / "data"; }

  // Builds the application on the first call and gives the same one afterwards, so state, slots
  // and unlocked vaults carry over between the calls of one test.
  App& app() {
    if (!app_) {
      desktop::AppFolders folders;
      folders.app_data = app_data();
      auto a = desktop::assemble_app(std::make_unique<desktop::HeadlessWindowLayer>(), folders, {"zuvo_desktop"});
      EXPECT_TRUE(a) << a.error();
      app_ = std::move(*a);
      app_->manage(std::make_shared<attachments::AttachmentRefRegistry>());
    }
    return *app_;
  }

  // Takes "plugin|command" and puts "plugin:" before it. A refused call is recorded as a failure
  // but does not stop the test: the caller then gets a default Json.
  Json invoke(const std::string& cmd, Json args) {
    desktop::InvokeRequest req;
    req.identifier = "plugin:" + cmd;
    req.args = std::move(args);
    auto r = app().invoke(req);
    EXPECT_TRUE(r) << cmd << ": " << r.error().dump();
    return r ? *r : Json();
  }
  // The password has to be the one SetUp gave to write_vault.
  void unlock() { invoke("vault-unlock|unlock", {{"vaultId", vault_id_to_string(id_)}, {"password", "correct horse"}}); }
  // Returns the new note's id, which is also its key in the reference registry and the stem of its
  // file in the notes folder.
  std::string create(const std::string& text) { return invoke("notes|note_create", {{"plaintext", text}}).get<std::string>(); }

  std::map<std::string, std::set<std::string>> refs() {
    // As every reader: after the unlock's rebuild, which runs on after the
    // unlock has answered.
    auto reg = app().state<attachments::AttachmentRefRegistry>();
    // The lock is held until the copy for the return value has been made, so callers compare a
    // snapshot that no writer can change.
    auto lock = attachments::read_attachment_refs(*reg);
    return reg->refs;
  }
  VaultRuntimeState& state() { return *app().state<VaultRuntimeState>(); }

  fs::path root_;
  VaultId id_;
  fs::path vault_;
  // Kept beyond SetUp because the exit test reads the vault id from these bytes and later uses
  // them to restore a vault.meta it has damaged.
  WrittenVault written_;
  std::unique_ptr<App> app_;
};

TEST_F(ShellDesktopHooks, UnlockRebuildsReferencesAndLockEmptiesThem) {
  unlock();
  EXPECT_TRUE(refs().empty()) << "a vault without notes";
  // Repeats collapse: the embeds B, A, B, A, A end as the set {A, B}, and C, C below as {C}.
  const std::string twice = create("# One\n" + embed(kB) + embed(kA) + embed(kB) + " " + embed(kA) + embed(kA));
  const std::string other = create("# Two\n" + embed(kC) + embed(kC));
  // Neither form counts, so this note gets no entry at all, not an empty one. That is why two
  // entries are expected for three notes.
  create("# Three\nno embeds, only ![[att:short]] and [[att:" + kA + "]]");
  invoke("vault-unlock|lock", Json::object());
  EXPECT_TRUE(refs().empty()) << "the lock takes the registry's content out";
  // The notes are still on disk, so this second unlock has to read the references back from them.
  unlock();
  auto r = refs();
  // The size is asserted first because the lookups below use operator[], which would add an empty
  // set for a missing id.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[twice], (std::set<std::string>{kA, kB}));
  EXPECT_EQ(r[other], (std::set<std::string>{kC}));
}

TEST_F(ShellDesktopHooks, OneUnreadableRecordAppliesNothingAndAStaleEntryStays) {
  unlock();
  const std::string note = create("# N\n" + embed(kA));
  auto reg = app().state<attachments::AttachmentRefRegistry>();
  const std::string stale = "0190c3a4-0000-7000-8000-000000000000";
  // No note file has this id, so the entry can survive only if the rebuild leaves alone what it
  // did not scan.
  attachments::apply_note_attachment_refs(*reg, stale, {kC});
  // A record that does not open: the whole run is dropped.
  std::ofstream(vault_ / "notes" / (vault_id_to_string(*new_uuid_v7()) + ".zuv")) << "not a sealed record";
  desktop::run_to_end(desktop::rebuild_attachment_refs(app(), state()));
  // The readable note's {A} is absent too, so one bad record holds back the good ones. It also
  // shows that note_create by itself registers nothing; entries for new notes come from a rebuild.
  EXPECT_EQ(refs(), (std::map<std::string, std::set<std::string>>{{stale, {kC}}}));
  // Without it the run applies and only adds: the stale entry is kept.
  for (const auto& e : fs::directory_iterator(vault_ / "notes"))
    if (e.path().stem().string() != note) fs::remove(e.path());
  desktop::run_to_end(desktop::rebuild_attachment_refs(app(), state()));
  EXPECT_EQ(refs(), (std::map<std::string, std::set<std::string>>{{stale, {kC}}, {note, {kA}}}));
}

// Two cases in which there is nothing to scan: no unlocked vault, and an unlocked vault whose
// notes folder is gone. Neither may clear or add entries.
TEST_F(ShellDesktopHooks, RebuildWithoutNotesFolderOrUnlockedSlotChangesNothing) {
  auto reg = app().state<attachments::AttachmentRefRegistry>();
  desktop::run_to_end(desktop::rebuild_attachment_refs(app(), state()));  // nothing unlocked
  EXPECT_TRUE(refs().empty());
  unlock();
  fs::remove_all(vault_ / "notes");
  // Put in by hand so that a rebuild that wrongly emptied the registry would show: the count must
  // still be one afterwards.
  attachments::apply_note_attachment_refs(*reg, "n", {kA});
  desktop::run_to_end(desktop::rebuild_attachment_refs(app(), state()));
  EXPECT_EQ(refs().size(), 1u);
}

// Each call replaces the note's whole list and does not merge: {B, A, B} is stored as {A, B}, then
// {C} takes its place, and an empty list erases the key.
TEST(ShellAttachmentRefs, ApplyCollapsesDuplicatesAndAnEmptyListRemoves) {
  attachments::AttachmentRefRegistry reg;
  attachments::apply_note_attachment_refs(reg, "n", {kB, kA, kB});
  EXPECT_EQ(reg.refs["n"], (std::set<std::string>{kA, kB}));
  attachments::apply_note_attachment_refs(reg, "n", {kC});
  EXPECT_EQ(reg.refs["n"], (std::set<std::string>{kC}));
  attachments::apply_note_attachment_refs(reg, "n", {});
  // Uses contains because operator[] would itself create the entry that must be gone.
  EXPECT_FALSE(reg.refs.contains("n"));
}

// A rebuild under way, as the unlock leaves it: readers wait for its end,
// what the interface replaces meanwhile stays, and after a lock it applies
// nothing.
TEST(ShellAttachmentRefs, ARebuildUnderWayHoldsReadersAndYieldsToNewerReplacesAndLocks) {
  auto reg = std::make_shared<attachments::AttachmentRefRegistry>();
  // What the rebuild read from disk before the interface made its changes: one note left alone,
  // one edited since and one removed since.
  const std::vector<std::pair<std::string, std::vector<std::string>>> scanned = {
      {"kept", {kA}}, {"edited", {kA}}, {"removed", {kB}}};
  {
    // Readers are held for as long as this object lives. It sits in a unique_ptr so the test can
    // end it at a chosen point, before the scope closes.
    auto run = std::make_unique<attachments::AttachmentRefRebuild>(reg);
    std::atomic<bool> asking{false}, answered{false};
    std::map<std::string, std::set<std::string>> seen;
    // `seen` is written on this thread and read by the test only after join, so it needs no lock
    // of its own.
    std::thread reader([&] {
      asking = true;
      auto lock = attachments::read_attachment_refs(*reg);
      seen = reg->refs;
      answered = true;
    });
    while (!asking) std::this_thread::yield();
    // Replacing is not held up by the rebuild, or this thread would block here with the rebuild
    // still alive. Each call also marks its note as newer than the scan.
    attachments::apply_note_attachment_refs(*reg, "edited", {kC});
    attachments::apply_note_attachment_refs(*reg, "removed", {});
    EXPECT_FALSE(answered) << "a reader answered while the rebuild ran";
    // Of the three scanned notes only "kept" is applied; the other two were replaced meanwhile,
    // and the removal counts as a replacement.
    EXPECT_EQ(run->apply(scanned), 1u);
    // Must come before the join: the reader waits for the rebuild to end, so the other order would
    // never finish.
    run.reset();
    reader.join();
    EXPECT_EQ(seen, (std::map<std::string, std::set<std::string>>{{"kept", {kA}}, {"edited", {kC}}}));
  }
  {
    // The next rebuild starts with nothing held back.
    attachments::AttachmentRefRebuild run(reg);
    // All three apply now, so "edited" goes back to {A}: the marks left by the earlier
    // replacements do not outlast the rebuild they were made in.
    EXPECT_EQ(run.apply(scanned), 3u);
  }
  EXPECT_EQ(reg->refs.at("edited"), std::set<std::string>{kA});
  {
    attachments::AttachmentRefRebuild run(reg);
    // The rebuild is tied to the era in which it began. Once the number moves on, current() is
    // false and apply() writes nothing, so a locked vault's references cannot come back.
    reg->era.fetch_add(1);  // as the lock's clear
    EXPECT_FALSE(run.current());
    reg->refs.clear();
    EXPECT_EQ(run.apply(scanned), 0u);
    EXPECT_TRUE(reg->refs.empty());
  }
}

// The waiting reader is a coroutine here. If it blocked the loop's thread, the rebuild started
// below could not run to its end.
TEST_F(ShellDesktopHooks, AReaderOnTheLoopWaitsForTheRebuildWithoutHoldingTheLoop) {
  unlock();
  const std::string note = create("# N\n" + embed(kA));
  auto reg = app().state<attachments::AttachmentRefRegistry>();
  auto held = std::make_unique<attachments::AttachmentRefRebuild>(reg);
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    // The registry handle is a parameter and so lives in the coroutine's frame. `done` is only a
    // reference, valid because the thread is joined before `answered` goes out of scope.
    desktop::run_to_end([](std::shared_ptr<attachments::AttachmentRefRegistry> r,
                           std::atomic<bool>& done) -> asio::awaitable<void> {
      auto lock = co_await attachments::read_attachment_refs_async(r);
      done = true;
    }(reg, answered));
  });
  // The loop still serves a rebuild of its own while the reader waits.
  desktop::run_to_end(desktop::rebuild_attachment_refs(app(), state()));
  // The rebuild just run has ended, but the reader must still wait, because `held` is a second one
  // under way.
  EXPECT_FALSE(answered);
  held.reset();
  reader.join();
  EXPECT_TRUE(answered);
  // The entry comes from the rebuild that ran on the loop; `held` was ended without applying
  // anything.
  EXPECT_EQ(refs(), (std::map<std::string, std::set<std::string>>{{note, {kA}}}));
}

TEST_F(ShellDesktopHooks, LockAllRunsOnlyWhenAwaitedThenCleansUpInOrder) {
  std::vector<std::string> calls;
  // Each action appends its own name to `calls`, so the vector shows both which clean-ups ran and
  // in what order.
  auto record = [&](std::string name) { return [&calls, name] { calls.push_back(name); }; };
  using S = desktop::LockHookSlots;
  for (auto [member, name] : std::vector<std::pair<desktop::HookAction S::*, const char*>>{
           {&S::close_live_sessions, "live"}, {&S::clear_search_state, "search"},
           {&S::clear_spell_dictionary, "spell"}, {&S::discard_staged_workspace, "workspace"},
           {&S::close_pdf_export, "pdf"}, {&S::clear_agent_runs, "agent"},
           {&S::clear_vault_indices, "indices"}, {&S::stop_recordings, "recordings"}})
    desktop::set_hook_slot(app(), member, desktop::HookAction(record(name)));
  // This slot belongs to a different set than the eight above, yet its action has to run between
  // "agent" and "indices".
  desktop::set_hook_slot(app(), &desktop::WindowHookSlots::close_detached_windows,
                         desktop::HookAction(record("detached")));
  unlock();
  create("# N\n" + embed(kA));
  // Creating a note registers no references, so the vault is locked and unlocked once more to have
  // the rebuild fill the registry. Otherwise the later check for emptiness would prove nothing.
  invoke("vault-unlock|lock", Json::object());
  unlock();
  ASSERT_FALSE(refs().empty());
  // Caches a key so that the lock has one to drop.
  cache_device_signing_key(DeviceSigningSeed{});
  // The hooks in force (the desktop hooks inside the features' wrappers).
  auto hooks = app().state<desktop::UnlockHandles>()->hooks;
  // Forgets what the lock during preparation recorded.
  calls.clear();
  {
    // The coroutine object is destroyed at the closing brace without having been started, so none
    // of its body runs.
    auto never_awaited = desktop::lock_all_vaults(*hooks, state(), LockCause::VaultDeleted);
  }
  EXPECT_TRUE(state().slots.active_id()) << "a task dropped unawaited locks nothing";
  EXPECT_TRUE(calls.empty());
  desktop::run_to_end(desktop::lock_all_vaults(*hooks, state(), LockCause::VaultDeleted));
  EXPECT_FALSE(state().slots.active_id());
  EXPECT_FALSE(cached_device_signing_key());
  EXPECT_TRUE(refs().empty());
  // Only asks that something ran, because the hooks in force are wrapped; the exact order is
  // compared below on the desktop hooks alone.
  EXPECT_FALSE(calls.empty());
  // The desktop hooks alone: every clean-up in its order, also with nothing open.
  desktop::DesktopHooks base(app());
  calls.clear();
  desktop::run_to_end(desktop::lock_all_vaults(base, state(), LockCause::VaultDeleted));
  // Nothing is unlocked at this point, and still all nine clean-ups run, each once.
  EXPECT_EQ(calls, (std::vector<std::string>{"live", "search", "spell", "workspace", "pdf", "agent",
                                             "detached", "indices", "recordings"}));
}

TEST_F(ShellDesktopHooks, TheSnapshotSlotsCaptureIntoTheVaultAndPurgeIt) {
  auto hooks = app().state<desktop::UnlockHandles>()->hooks;
  const std::string note = "0190a000-0000-7000-8000-000000000001";
  const Bytes record{'Z', 'U', '0', '1', 1};
  const uint64_t now = desktop::host_unix_ms(app());
  // The answer tells whether the capture failed, so false means that a first snapshot now exists.
  EXPECT_FALSE(hooks->snapshot_before_overwrite_failed(SnapshotCaptureArgs{vault_, note, record, now, false}));
  EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(
      hooks->snapshot_before_overwrite(SnapshotCaptureArgs{vault_, note, record, now + 1000, false})));
  // Same record and same time as the skipped call above; only the last argument differs, and it
  // makes the capture go through.
  EXPECT_TRUE(std::holds_alternative<SnapshotCaptured>(
      hooks->snapshot_before_overwrite(SnapshotCaptureArgs{vault_, note, record, now + 1000, true})));
  // The vault folder named here does not exist, so the capture cannot be written and the answer is
  // true.
  EXPECT_TRUE(hooks->snapshot_before_overwrite_failed(SnapshotCaptureArgs{vault_ / "gone", note, record, now, true}));
  // Two snapshots: the first capture and the one made with the last argument true. The skipped and
  // the failed call left none, and a second purge finds 0 without reporting an error.
  EXPECT_EQ(hooks->purge_snapshots(vault_, note).value(), 2u);
  EXPECT_EQ(hooks->purge_snapshots(vault_, note).value(), 0u);
}

TEST_F(ShellDesktopHooks, HooksWithEmptySlotsAnswerTheNeutralValues) {
  auto hooks = app().state<desktop::UnlockHandles>()->hooks;
  // Empties the three slots; the hooks object obtained before must notice this, so it looks the
  // slots up when it is called.
  desktop::set_hook_slot(app(), &desktop::NoteChangeHookSlots::snapshot_before_overwrite_failed, {});
  desktop::set_hook_slot(app(), &desktop::NoteChangeHookSlots::snapshot_before_overwrite, {});
  desktop::set_hook_slot(app(), &desktop::NoteChangeHookSlots::purge_snapshots, {});
  SnapshotCaptureArgs args;
  EXPECT_FALSE(hooks->snapshot_before_overwrite_failed(args));
  EXPECT_TRUE(std::holds_alternative<SnapshotSkipped>(hooks->snapshot_before_overwrite(args)));
  EXPECT_EQ(hooks->purge_snapshots(vault_, "x").value(), 0u);
  // This call and the two after it have no result to compare; they only have to return without
  // throwing.
  desktop::run_to_end(hooks->quiesce_backups(state()));
  hooks->refresh_search_doc("n", "t", "b");
  hooks->remove_search_doc("n");
  // The change counter, events and the quick-unlock credential.
  auto counter = std::make_shared<desktop::SyncChangeCounter>();
  // The counter is registered after the hooks were obtained, and the bump still has to reach it.
  app().manage(counter);
  hooks->bump_change_counter();
  EXPECT_EQ(counter->value.load(), 1u);
  hooks->emit_notes_deleted(nlohmann::json("n1"));
  // The cast holds because app() builds the application with a HeadlessWindowLayer.
  auto& layer = static_cast<desktop::HeadlessWindowLayer&>(app().windows());
  ASSERT_FALSE(layer.delivered.empty());
  EXPECT_EQ(layer.delivered.back().name, "notes://deleted");
  // The payload is serialised JSON, so a string arrives with its quotes.
  EXPECT_EQ(layer.delivered.back().payload, "\"n1\"");
  std::ofstream(vault_ / "vault.quickunlock") << "x";
  std::ofstream(vault_ / "vault.quickunlock.attempts") << "1";
  hooks->invalidate_quick_unlock(vault_);
  EXPECT_FALSE(fs::exists(vault_ / "vault.quickunlock"));
  EXPECT_FALSE(fs::exists(vault_ / "vault.quickunlock.attempts"));
}

// ---- save at exit ----

struct SealSeen {
  std::array<std::uint8_t, 16> vault_id{};
  std::string descriptor;
  // Records only whether some byte of the key was non-zero; the key itself is not kept.
  bool key_set = false;
};

TEST_F(ShellDesktopHooks, ExitSavesAStagedWorkspaceOnlyForAnUnlockedVault) {
  // The slot functions hold these objects by shared_ptr because the application, and the slots
  // with it, is destroyed only in TearDown, after the test's locals are gone.
  auto seen = std::make_shared<SealSeen>();
  auto staged = std::make_shared<std::optional<std::string>>("{\"tabs\":[]}");
  auto staged_for = std::make_shared<std::optional<VaultId>>();
  auto slots = desktop::exit_persist_slots(app());
  {
    std::lock_guard lock(slots->mutex);
    // Taking is one-shot: the staged text is reset before it is returned, so a second save finds
    // nothing.
    slots->take_staged_workspace = [staged, staged_for]() -> std::optional<desktop::StagedDescriptor> {
      if (!*staged) return std::nullopt;
      std::string text = **staged;
      staged->reset();
      return desktop::StagedDescriptor{SecretBytes(std::string_view(text)), *staged_for};
    };
    slots->workspace_subkey_label = 5;
    // Stands in for the real sealing. It copies the id and the descriptor, and returns four fixed
    // bytes that are easy to recognise in the file.
    slots->seal_workspace_blob = [seen](const Key32& key, const std::array<std::uint8_t, 16>& id,
                                        ByteView descriptor) -> std::optional<Bytes> {
      seen->vault_id = id;
      seen->descriptor.assign(reinterpret_cast<const char*>(descriptor.data()), descriptor.size());
      seen->key_set = std::any_of(key.span().begin(), key.span().end(), [](uint8_t b) { return b != 0; });
      return Bytes{'Z', 'U', 'W', '1'};
    };
  }
  // Nothing unlocked: the descriptor is taken and lost, nothing written.
  EXPECT_EQ(desktop::persist_on_exit(app(), app().state<VaultRuntimeState>()), "slot_not_unlocked");
  // The descriptor is taken before the save looks for an unlocked vault, so it is used up even
  // though the save ends early.
  EXPECT_FALSE(*staged);
  EXPECT_EQ(desktop::persist_on_exit(app(), app().state<VaultRuntimeState>()), "nothing_staged");
  EXPECT_FALSE(fs::exists(vault_ / "vault.workspace"));
  // Staged for a vault that is not the unlocked one: nothing is written.
  unlock();
  *staged = "{\"tabs\":[0]}";
  *staged_for = *new_uuid_v7();
  EXPECT_EQ(desktop::persist_on_exit(app(), app().state<VaultRuntimeState>()), "slot_not_unlocked");
  EXPECT_FALSE(fs::exists(vault_ / "vault.workspace"));
  // Staged for the unlocked vault: sealed under a subkey for the vault id of vault.meta.
  *staged = "{\"tabs\":[1]}";
  *staged_for = id_;
  // Goes through the event and not persist_on_exit directly, to show that ExitRequested is what
  // triggers the save.
  desktop::on_run_event(app(), desktop::RunEvent::ExitRequested);
  std::ifstream f(vault_ / "vault.workspace", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(bytes, "ZUW1");
  EXPECT_EQ(seen->descriptor, "{\"tabs\":[1]}");
  EXPECT_TRUE(seen->key_set);
  auto meta = parse_vault_meta(written_.meta);
  ASSERT_TRUE(meta);
  EXPECT_EQ(seen->vault_id, meta->vault_id.bytes);
  // The exit event alone saves nothing.
  *staged = "{\"tabs\":[2]}";
  desktop::on_run_event(app(), desktop::RunEvent::Exit);
  EXPECT_TRUE(*staged);
  // vault.meta undecodable, then missing: the descriptor is lost, the old file stays.
  std::ofstream(vault_ / "vault.meta", std::ios::binary) << "ZUV5 but nothing more";
  EXPECT_EQ(desktop::persist_on_exit(app(), app().state<VaultRuntimeState>()), "invalid_vault_meta");
  EXPECT_FALSE(*staged);
  *staged = "{}";
  fs::remove(vault_ / "vault.meta");
  // A missing vault.meta gives a different answer from one that is present but does not decode.
  EXPECT_EQ(desktop::persist_on_exit(app(), app().state<VaultRuntimeState>()), "io");
  *staged = "{}";
  {
    // The same mutex as when the slots were filled: it guards every change to them.
    std::lock_guard lock(slots->mutex);
    slots->seal_workspace_blob = nullptr;
  }
  // The temporary stream is closed at the end of this statement, so the save below reads a
  // complete vault.meta again and gets as far as the empty seal slot.
  std::ofstream(vault_ / "vault.meta", std::ios::binary)
      .write(reinterpret_cast<const char*>(written_.meta.data()), static_cast<std::streamsize>(written_.meta.size()));
  EXPECT_EQ(desktop::persist_on_exit(app(), app().state<VaultRuntimeState>()), "encode_failed");
  std::ifstream again(vault_ / "vault.workspace", std::ios::binary);
  // None of the failed saves truncated or replaced the file from the one that succeeded.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "ZUW1");
}

TEST_F(ShellDesktopHooks, ExitSaveThatOutlivesItsLimitIsAbandoned) {
  unlock();
  auto released = std::make_shared<std::promise<void>>();
  auto sealed = std::make_shared<std::atomic<bool>>(false);
  auto slots = desktop::exit_persist_slots(app());
  {
    std::lock_guard lock(slots->mutex);
    // Always has a descriptor for the unlocked vault, so the save gets past the earlier checks and
    // reaches the workspace lock.
    slots->take_staged_workspace = [id = id_]() -> std::optional<desktop::StagedDescriptor> {
      return desktop::StagedDescriptor{SecretBytes(ByteView()), id};
    };
    // The workspace lock stays busy longer than the save may take; the
    // abandoned job lets it go once it has stopped.
    slots->lock_workspace = [released]() -> asio::awaitable<std::shared_ptr<void>> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await t.async_wait(asio::use_awaitable);
      // The deleter runs when the last holder drops the lock, which tells the test that the job
      // has let go. A promise can be set only once, so this slot serves a single save.
      co_return std::shared_ptr<void>(new int(0), [released](int* p) {
        delete p;
        released->set_value();
      });
    };
    slots->seal_workspace_blob = [sealed](const Key32&, const std::array<std::uint8_t, 16>&,
                                          ByteView) -> std::optional<Bytes> {
      sealed->store(true);
      return Bytes{'Z'};
    };
  }
  // The limit is 20 ms and the lock takes 300 ms, so the save gives up while the job is still
  // waiting.
  EXPECT_EQ(desktop::persist_on_exit(app(), app().state<VaultRuntimeState>(), std::chrono::milliseconds(20)),
            "timed_out");
  // Waits for the abandoned job to release the lock before looking at its effects. The 60 seconds
  // are only an upper bound; normally this takes about 300 ms.
  ASSERT_EQ(released->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The job did get the lock in the end, but after being abandoned it must neither seal nor write.
  EXPECT_FALSE(sealed->load());
  EXPECT_FALSE(fs::exists(vault_ / "vault.workspace"));
}

}  // namespace
}  // namespace zuvo::unlock_test
