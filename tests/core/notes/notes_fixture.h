// A vault on disk with an Unlocked slot, recording hooks and a storage
// wrapper that fails chosen writes, for the notes command tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/faulty_io.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/notes/commands.h"
#include "core/session/state.h"
#include "core/snapshot_args.h"
#include "core/vault_io.h"
#include "core/task.h"
#include "../support/test_support.h"

namespace zuvo::notes::test {

namespace fs = std::filesystem;

using test_support::run;

// Path provider with one folder as both base and account directory. Both clocks stand still, so
// time values taken from it are the same on every run.
class Paths final : public VaultPathProvider {
 public:
  explicit Paths(fs::path base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override { return base_; }
  std::optional<Path> account_dir() const override { return base_; }
  void emit_event(std::string_view name, const nlohmann::json& payload) const override {
    std::lock_guard l(mu);
    events.emplace_back(std::string(name), payload.dump());
  }
  uint64_t now_unix_ms() const override { return 1'700'000'000'000; }
  uint64_t monotonic_ms() const override { return 1000; }
  // emit_event is const, so the lock and the list it guards have to be mutable.
  mutable std::mutex mu;
  mutable std::vector<std::pair<std::string, std::string>> events;

 private:
  fs::path base_;
};

// Records what the commands ask of the hooks. The counters go up before a failure is reported, so
// a failed request is counted too.
class RecHooks final : public NoopHooks {
 public:
  std::vector<std::string> upserts, removes, deleted_events, snapshot_failed_events;
  int bumps = 0, snapshots = 0, syncs = 0;
  bool fail_snapshot = false;
  bool throw_in_snapshot = false;  // the job that asks fails with an exception

  // An awaitable's body runs only once it is awaited or spawned, so syncs counts syncs that really
  // started, not mere calls.
  asio::awaitable<void> start_search_sync(VaultRuntimeState&, std::string, std::string, std::string) override {
    ++syncs;
    co_return;
  }
  void refresh_search_doc(std::string_view id, std::string_view title, std::string_view text) override {
    // Joined as id|title|text, so a test can check all three with one string comparison.
    upserts.push_back(std::string(id) + "|" + std::string(title) + "|" + std::string(text));
  }
  void remove_search_doc(std::string_view id) override { removes.emplace_back(id); }
  void bump_change_counter() override { ++bumps; }
  void emit_snapshot_write_failed(const nlohmann::json& p) override { snapshot_failed_events.push_back(p.dump()); }
  void emit_notes_deleted(const nlohmann::json& p) override { deleted_events.push_back(p.dump()); }
  // Shares the snapshots counter with the function below. throw_in_snapshot acts only here and
  // wins over fail_snapshot, which acts on both.
  bool snapshot_before_overwrite_failed(const SnapshotCaptureArgs&) override {
    ++snapshots;
    if (throw_in_snapshot) throw std::runtime_error("snapshot hook gave way");
    return fail_snapshot;
  }
  SnapshotCaptureOutcome snapshot_before_overwrite(const SnapshotCaptureArgs&) override {
    ++snapshots;
    if (fail_snapshot) return SnapshotFailed{};
    return SnapshotSkipped{};
  }
};

using test_support::FaultyIo;

// A fixed id, so two fixtures on the same base folder resolve to the same vault folder.
inline VaultId test_vault_id() {
  std::array<uint8_t, 16> b = {0x01, 0x8f, 0x10, 0x20, 0x30, 0x40, 0x70, 0x11, 0x80, 1, 2, 3, 4, 5, 6, 7};
  return VaultId::from(b);
}

// One vault folder ("ZUV1" or "ZUV5" meta) with an Unlocked slot.
class NotesVault {
 public:
  // Process id plus counter keep the folders apart between test processes and between vaults of
  // one process.
  explicit NotesVault(bool nc05, std::string_view name = "notes-test")
      : NotesVault(fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter()++))) {
    // The delegated constructor has finished by now, so if a step below throws, the destructor
    // still runs and, with this flag set, removes the folder.
    owned_ = true;
    fs::remove_all(base);
    fs::create_directories(root);
    // The meta file is the four magic bytes and 60 zero bytes, 64 in all.
    std::string meta = nc05 ? "ZUV5" : "ZUV1";
    meta.append(60, '\0');
    std::ofstream(root / "vault.meta", std::ios::binary) << meta;
  }
  // Opens a vault folder another instance made; leaves it in place.
  explicit NotesVault(fs::path existing_base)
      : base(std::move(existing_base)),
        paths(base),
        hooks(std::make_shared<RecHooks>()),
        ctx{state, hooks, io, paths, {}, {}, {}, {}} {
    // The id comes first: both the root path and the slot installed by unlock() depend on it.
    vid = test_vault_id();
    root = base / "vaults" / vault_id_to_string(vid);
    unlock();
  }
  // Only the instance that made the folder removes it, so one opened on an existing base must be
  // done with its files before the owner goes.
  ~NotesVault() {
    if (owned_) fs::remove_all(base);
  }

  // Keys and key id are the same on each call, so records written before lock(), or by another
  // instance on this base, match the keys of the new slot.
  void unlock() {
    UnlockedSlot s;
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(0x30 + i);
    s.items_key = Key32(std::span<const uint8_t, 32>(k));
    std::array<uint8_t, 16> kid{};
    for (size_t i = 0; i < 16; ++i) kid[i] = static_cast<uint8_t>(0x90 + i);
    s.meta_vault_id = ItemsKeyId::from(kid);
    // An unlocked slot always holds its tier's key.
    std::array<uint8_t, 32> owner{};
    owner.fill(0x5a);
    s.owner_key = Key32(std::span<const uint8_t, 32>(owner));
    block_on(state.install_unlocked_slot(vid, std::move(s)));
  }
  // Drops the slot and its keys from the state; the files on disk stay, and unlock() can follow.
  void lock() { block_on(state.slots.remove(vid)); }

  NotesReply call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    return run(notes_commands().invoke(ctx, command, args));
  }
  fs::path notes() const { return root / "notes"; }
  // Sorted because directory iteration has no fixed order. The constructors do not create the
  // notes folder, so a missing one reads as an empty list.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(notes())) return out;
    for (auto& e : fs::directory_iterator(notes())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Raw record bytes as stored. A file that cannot be opened gives an empty result, not an error.
  Bytes file(const std::string& id) const {
    std::ifstream f(notes() / (id + ".zuv"), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // Members are initialised in this order: paths copies base, and ctx is built from state, hooks,
  // io and paths, so ctx has to stay below them.
  fs::path base;
  Paths paths;
  VaultRuntimeState state;
  std::shared_ptr<RecHooks> hooks;
  FaultyIo io;
  NotesContext ctx;
  VaultId vid;
  fs::path root;

 private:
  bool owned_ = false;
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace zuvo::notes::test
