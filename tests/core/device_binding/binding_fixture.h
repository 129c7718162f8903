// What the device-binding tests share: a temporary data folder with a
// shared ("ZUV8") or owner-held ("ZUV5") vault unlocked in a runtime state,
// a person session, a recording storage wrapper and a log capture.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/plugins/device_binding/claim.h"
#include "core/plugins/device_binding/store.h"
#include "core/session/state.h"
#include "core/support/test_support.h"
#include "core/unlock/vault_writer.h"
#include "core/vault_io.h"
#include "protocol/device_binding_blob.h"
#include "protocol/hex.h"

namespace zuvo::binding_test {

namespace fs = std::filesystem;
using namespace zuvo::device_binding;

using test_support::LogCapture;
using test_support::run;

struct TmpDir {
  fs::path path;
  TmpDir() {
    path = fs::temp_directory_path() /
           ("zuvo-binding-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TmpDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

class Paths final : public VaultPathProvider {
 public:
  Paths(fs::path base, fs::path account) : base_(std::move(base)), account_(std::move(account)) {}
  std::optional<Path> base_dir() const override { return base_; }
  std::optional<Path> account_dir() const override { return has_account ? std::optional<Path>(account_) : std::nullopt; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
  bool has_account = true;

 private:
  fs::path base_, account_;
};

// Local storage that records the paths it was asked about and can answer
// chosen candidate lists.
class RecordingIo final : public VaultIo {
 public:
  std::vector<std::string> ops;  // "read <file name>", "write <file name>", ...
  std::function<std::optional<std::vector<Bytes>>(const Path&)> candidates_for;

  bool touched(std::string_view file_name) const {
    for (const auto& op : ops)
      if (op.ends_with(" " + std::string(file_name))) return true;
    return false;
  }
  size_t count(std::string_view op) const {
    size_t n = 0;
    for (const auto& o : ops)
      if (o == op) ++n;
    return n;
  }

  asio::awaitable<IoResult<Bytes>> read(Path p) override {
    note("read", p);
    co_return co_await local_.read(p);
  }
  asio::awaitable<IoResult<Bytes>> read_prefix(Path p, size_t n) override {
    note("read_prefix", p);
    co_return co_await local_.read_prefix(p, n);
  }
  asio::awaitable<IoResult<void>> write(Path p, Bytes b, WriteOptions o) override {
    note("write", p);
    co_return co_await local_.write(p, std::move(b), o);
  }
  asio::awaitable<IoResult<std::vector<Bytes>>> candidates(Path p) override {
    note("candidates", p);
    if (candidates_for)
      if (auto listed = candidates_for(p)) co_return std::move(*listed);
    co_return co_await local_.candidates(p);
  }
  asio::awaitable<IoResult<void>> remove_file(Path p) override {
    note("remove_file", p);
    co_return co_await local_.remove_file(p);
  }
  asio::awaitable<IoResult<void>> remove_dir_all(Path p) override { co_return co_await local_.remove_dir_all(p); }
  asio::awaitable<IoResult<void>> create_dir_all(Path p) override { co_return co_await local_.create_dir_all(p); }
  asio::awaitable<IoResult<std::vector<DirEntryInfo>>> list_dir(Path p) override {
    note("list_dir", p);
    co_return co_await local_.list_dir(p);
  }
  asio::awaitable<IoResult<bool>> exists(Path p) override { co_return co_await local_.exists(p); }
  asio::awaitable<IoResult<bool>> is_dir(Path p) override { co_return co_await local_.is_dir(p); }
  asio::awaitable<IoResult<void>> rename(Path a, Path b) override { co_return co_await local_.rename(a, b); }

 private:
  void note(const char* op, const Path& p) {
    std::lock_guard l(mu_);
    ops.push_back(std::string(op) + " " + p.filename().string());
  }
  std::mutex mu_;
  LocalVaultIo local_;
};


inline PersonKeypair person(uint8_t seed) { return unlock_test::test_keypair(seed); }

inline DeviceId device_id_of(uint8_t b) {
  DeviceId id{};
  id.fill(b);
  return id;
}

inline DeviceSigningPublicKeys device_keys_of(uint8_t b) {
  DeviceSigningPublicKeys keys;
  keys.ed25519_public_key.fill(b);
  keys.ml_dsa_verifying_key.fill(uint8_t(b + 1));
  return keys;
}

inline DeviceKeyClaim claimed(uint8_t b) {
  auto keys = device_keys_of(b);
  device_binding::DevicePublicHalves halves;
  halves.ed25519_public_key = keys.ed25519_public_key;
  halves.ml_dsa_verifying_key = keys.ml_dsa_verifying_key;
  return DeviceKeyClaim{DeviceKeyClaim::Kind::Claimed, halves};
}
inline DeviceKeyClaim left_untouched() { return DeviceKeyClaim{DeviceKeyClaim::Kind::LeftUntouched, std::nullopt}; }
inline DeviceKeyClaim no_halves() { return DeviceKeyClaim{DeviceKeyClaim::Kind::NoHalves, std::nullopt}; }

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A vault folder under a temporary data folder, unlocked in `state`.
struct VaultFixture {
  TmpDir tmp;
  fs::path base = tmp.path / "data";
  fs::path account = tmp.path / "account";
  Paths paths{base, account};
  RecordingIo io;
  VaultRuntimeState state;
  VaultId id = unlock_test::vid(7);
  fs::path root = vault_root_for_id(base, id);
  Key32 group_key;
  AccountHash meta_id;
  uint64_t epoch = 0;

  // shared: a "ZUV8" record unlocked with its group key; else "ZUV5" owner-held.
  explicit VaultFixture(bool shared = true) {
    fs::create_directories(root);
    fs::create_directories(account);
    auto written = unlock_test::write_vault(shared ? unlock_test::Gen::ZUV8 : unlock_test::Gen::ZUV5, "pw");
    std::ofstream(root / "vault.meta", std::ios::binary)
        .write(reinterpret_cast<const char*>(written.meta.data()), std::streamsize(written.meta.size()));
    UnlockedSlot slot;
    slot.items_key = written.items_key.copy();
    if (shared) {
      group_key = written.group_key->copy();
      slot.group_key = group_key.copy();
      auto ext = parse_vault_meta_ext(written.meta);
      meta_id = ext->base.vault_id;
      epoch = ext->group_key_epoch;
    } else {
      slot.owner_key = written.root_key.copy();
    }
    run(state.install_unlocked_slot(id, std::move(slot)));
  }

  void hold_person(uint8_t seed) {
    PersonId pid{};
    pid.fill(seed);
    ASSERT_TRUE(state.person.install(state.person.generation(), std::nullopt, person(seed), pid,
                                             std::nullopt));
  }
  void record_sync_device_id(std::string_view hex) {
    write_file(root / "sync-state.json", "{\"device_id_hex\":\"" + std::string(hex) + "\"}");
  }

  DeviceBindingContext context() const { return device_binding_context(group_key.span(), meta_id, epoch); }
  fs::path bindings_path() const { return root / "vault.device-bindings"; }
  DeviceBindingMap stored_map() const {
    auto bytes = read_file(bindings_path());
    auto ctx = context();
    auto map = open_device_binding_blob(ctx.key.span(), ctx.vault_id, ctx.epoch, bytes);
    EXPECT_TRUE(map.has_value());
    return map ? *map : DeviceBindingMap{};
  }
  void store_map(const DeviceBindingMap& map) {
    auto ctx = context();
    auto sealed = seal_device_binding_blob(ctx.key.span(), ctx.vault_id, ctx.epoch, map);
    ASSERT_TRUE(sealed.has_value());
    std::ofstream(bindings_path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()), std::streamsize(sealed->size()));
  }
};

}  // namespace zuvo::binding_test
