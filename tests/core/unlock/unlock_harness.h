// Test harness for the vault session: a temporary application folder, a
// path provider over it, a recording Hooks and a storage wrapper that can
// fail chosen operations (as a full disk or a crash would leave them).
#pragma once

#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/faulty_io.h"
#include "core/support/unlock_roles.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/vault_unlock/commands.h"
#include "core/session/ids.h"
#include "core/vault_io.h"
#include "../support/test_support.h"

namespace zuvo::unlock_test {

namespace fs = std::filesystem;

using test_support::run;

// Both folder queries answer with the same base folder, and the clocks stand still until a test
// changes them, so time-dependent results are repeatable.
class TestPaths final : public VaultPathProvider {
 public:
  explicit TestPaths(fs::path base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override {
    // Clearing has_base imitates a host that cannot name its folders; account_dir follows the same
    // switch.
    if (!has_base) return std::nullopt;
    return base_;
  }
  std::optional<Path> account_dir() const override {
    if (!has_base) return std::nullopt;
    return base_;
  }
  void emit_event(std::string_view name, const nlohmann::json&) const override {
    // Events may be emitted from worker threads, so the list is changed under the lock. The
    // payload is dropped; only the name is kept.
    std::lock_guard l(mu_);
    events.emplace_back(name);
  }
  // Derived from the millisecond clock so the two cannot disagree: 1'700'000'000'000 ms gives
  // 1'700'000'000 s.
  uint64_t now_unix_secs() const override { return unix_ms / 1000; }
  uint64_t now_unix_ms() const override { return unix_ms; }
  std::optional<uint32_t> kdf_memory_ceiling_kib() const override { return ceiling_kib; }
  uint64_t monotonic_ms() const override { return mono.load(); }

  bool has_base = true;
  uint64_t unix_ms = 1'700'000'000'000;
  // Empty means that no memory ceiling is reported.
  std::optional<uint32_t> ceiling_kib;
  // Atomic, so a test can move the clock while another thread reads it.
  mutable std::atomic<uint64_t> mono{5000};
  mutable std::mutex mu_;
  // Guarded by mu_; take the lock before reading it while other threads may still emit.
  mutable std::vector<std::string> events;

 private:
  fs::path base_;
};

// Records every hook call by name, in order.
class RecordingHooks final : public Hooks {
 public:
  // Filled by note() without a lock, so hooks must not run on two threads at once.
  std::vector<std::string> calls;
  // Runs inside start_search_persist, after the name is recorded, and lets a test act in the
  // middle of a lock sequence. It may be left empty.
  std::function<void(VaultRuntimeState&)> on_persist;
  std::vector<std::pair<bool, std::string>> capture;

  // An asio::awaitable starts only when awaited, so a recorded name proves that the coroutine ran
  // and not merely that the hook was called.
  asio::awaitable<void> start_search_hydration(VaultRuntimeState&) override { note("start_search_hydration"); co_return; }
  asio::awaitable<void> start_dictionary_hydration(VaultRuntimeState&) override { note("start_dictionary_hydration"); co_return; }
  asio::awaitable<void> start_stray_blob_sweep(VaultRuntimeState&) override { note("start_stray_blob_sweep"); co_return; }
  asio::awaitable<void> start_reference_rebuild(VaultRuntimeState&) override { note("start_reference_rebuild"); co_return; }
  asio::awaitable<void> start_search_persist(VaultRuntimeState& s) override {
    note("start_search_persist");
    if (on_persist) on_persist(s);
    co_return;
  }
  // Leaves no entry in calls, so called() answers false for it, as it does for the hooks from
  // refresh_search_doc to vault_locked.
  asio::awaitable<void> start_search_sync(VaultRuntimeState&, std::string, std::string, std::string) override { co_return; }
  void clear_search_state() override { note("clear_search_state"); }
  void clear_spell_dictionary() override { note("clear_spell_dictionary"); }
  void clear_vault_indices() override { note("clear_vault_indices"); }
  void clear_attachment_refs() override { note("clear_attachment_refs"); }
  void stop_recordings() override { note("stop_recordings"); }
  void close_pdf_export() override { note("close_pdf_export"); }
  void clear_agent_runs() override { note("clear_agent_runs"); }
  void close_detached_windows() override { note("close_detached_windows"); }
  void close_live_sessions() override { note("close_live_sessions"); }
  void discard_staged_workspace() override { note("discard_staged_workspace"); }
  void apply_capture_protection(bool protect, std::string_view reason) override {
    note("apply_capture_protection");
    // The reason is copied into a string because the view may not outlive the call.
    capture.emplace_back(protect, std::string(reason));
  }
  void refresh_search_doc(std::string_view, std::string_view, std::string_view) override {}
  void remove_search_doc(std::string_view) override {}
  void bump_change_counter() override {}
  void emit_snapshot_write_failed(const nlohmann::json&) override {}
  void emit_notes_deleted(const nlohmann::json&) override {}
  void load_clipper_pairings(const std::vector<PairedExtension>&) override {}
  asio::awaitable<void> quiesce_backups(VaultRuntimeState&) override { co_return; }
  void invalidate_quick_unlock(const Path&) override {}
  bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs&) override { return false; }
  // Reports a skipped capture, so no snapshot is written to disk by this double.
  SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs&) override { return SnapshotSkipped{}; }
  Result<size_t, IoError> purge_snapshots(const Path&, std::string_view) override { return size_t{0}; }
  // Goes to locks instead of calls, keeping the cause of each lock in order.
  void vault_locked(const VaultRuntimeState&, LockCause cause) override { locks.push_back(cause); }
  std::vector<LockCause> locks;

  // Tells whether a hook ran at least once; compare calls itself to check order or repetition.
  bool called(std::string_view name) const {
    for (const auto& c : calls)
      if (c == name) return true;
    return false;
  }

 private:
  void note(std::string name) { calls.push_back(std::move(name)); }
};

using test_support::FaultyIo;

// Creates the parent folders and replaces any existing content. The stream closes before the
// function returns, so the file can be read back at once.
inline void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A missing file reads as an empty string, so check for existence separately where the difference
// matters.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary application folder with one vault folder in it.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a "/": one folder, never a nest
    // whose parent would outlive TearDown.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    std::string tmpl = (fs::temp_directory_path() / ("zuvo-unlock-" + name + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing X characters in place, so tmpl holds the real folder name from
    // here on. FAIL returns from SetUp, which keeps the steps below from running without a folder.
    if (!mkdtemp(tmpl.data())) FAIL() << "no temporary folder: " << tmpl;
    base = tmpl;
    fs::create_directories(base / "vaults");
    paths = std::make_unique<TestPaths>(base);
    hooks = std::make_shared<RecordingHooks>();
    // Points the staging cleanup at the temporary folder, matching what the path provider reports.
    state.staging.set_application_dir(base);
    vault_id = *parse_vault_id("018f3a2b-1c4d-7e5f-8a9b-0c1d2e3f4a5b");
    // The vault's folder is named after the text form of its id.
    root = base / "vaults" / fmt_vault_id(vault_id);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(base); }

  // Dereferences paths, so it can be called only after SetUp has created the provider.
  UnlockContext ctx() { return UnlockContext{state, hooks, *paths, io, services, {}}; }

  fs::path base, root;
  VaultId vault_id;
  VaultRuntimeState state;
  std::unique_ptr<TestPaths> paths;
  std::shared_ptr<RecordingHooks> hooks;
  FaultyIo io;
  std::shared_ptr<UnlockServices> services = core_unlock_services();
};

}  // namespace zuvo::unlock_test
