// A vault folder with a parsable "vault.meta" and an Unlocked slot, storage
// that can fail chosen operations, recording hooks and captured log events,
// for the preference reader and writer tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "../support/faulty_io.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugins/prefs/blob.h"
#include "core/plugins/prefs/pipeline.h"
#include "core/plugins/vault_unlock/state.h"
#include "core/snapshot_args.h"
#include "core/vault_io.h"
#include "protocol/kdf.h"
#include "protocol/vault_meta.h"
#include "core/task.h"
#include "../support/test_support.h"

namespace zuvo::prefs::test {

namespace fs = std::filesystem;

using test_support::LogCapture;
using test_support::run;

// Sets up a real folder in the temp directory and the write context around it: a settable clock,
// hooks that count, io that can fail and the unlock state. Keys, ids and account hashes are
// computed from a one-byte seed, so the fixture can seal or open a vault's file by itself and
// check a writer's result independently of the unlock state. Vaults are addressed by the index
// that add_vault returns; the constructor adds and unlocks vault 0, and a further one stays locked
// until unlock is called.
class Clock final : public VaultPathProvider {
 public:
  explicit Clock(fs::path base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override {
    if (no_base) return std::nullopt;
    return base_;
  }
  std::optional<Path> account_dir() const override { return base_; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
  uint64_t now_unix_ms() const override { return now_ms.load(); }
  uint64_t monotonic_ms() const override { return 1; }
  // Stamps in field clocks come from here, so tests can expect the exact value. It is atomic
  // because a test may set it while writer threads read it.
  std::atomic<uint64_t> now_ms{1'700'000'000'000};
  bool no_base = false;

 private:
  fs::path base_;
};

class CountingHooks final : public NoopHooks {
 public:
  std::atomic<int> bumps{0};
  void bump_change_counter() override { ++bumps; }
};


using test_support::FaultyIo;

// Bytes wrap at 256: seed 1 gives 7, 8, ... 38, and seed 101 starts at 707 mod 256 = 195. Since 7
// is odd, different seeds give different keys.
inline Key32 key_from(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < 32; ++i) b[i] = uint8_t(seed * 7 + i);
  return Key32(std::span<const uint8_t, 32>(b));
}

// The seed lands in byte 5 alone, so two vaults added with the same seed share one id and one
// folder.
inline VaultId vault_id_from(uint8_t seed) {
  std::array<uint8_t, 16> b = {0x01, 0x8f, 0x10, 0x20, 0x30, seed, 0x70, 0x11, 0x80, 1, 2, 3, 4, 5, 6, 7};
  return VaultId::from(b);
}

// "vault.meta" bytes of either layout with a known account hash.
inline Bytes meta_bytes(bool zuv5, uint8_t seed) {
  VaultMeta m;
  for (size_t i = 0; i < 16; ++i) {
    // Must stay in step with PrefsVault::hash, which recomputes these bytes. For seed 1 they run
    // from 0xC1 to 0xD0, and they are not the id that names the folder.
    m.vault_id.bytes[i] = uint8_t(0xC0 + seed + i);
    m.items_key_id.bytes[i] = uint8_t(0x20 + i);
  }
  m.kdf = KdfParams{kKdfMinMemoryKib, 1, 1, 0x13};
  return zuv5 ? encode_vault_meta_v2(m) : encode_vault_meta_v1(m);
}

// One vault under {base}/vaults/{id} with an Unlocked, owner-held slot.
class PrefsVault {
 public:
  explicit PrefsVault(bool zuv5 = true, uint8_t seed = 1)
      : base(fs::temp_directory_path() /
             ("prefs-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
        clock(base),
        hooks(std::make_shared<CountingHooks>()),
        ctx{state, hooks, io, clock} {
    // A folder left by an earlier process with the same pid would otherwise leak its files into
    // this test.
    fs::remove_all(base);
    add_vault(zuv5, seed);
    unlock(0);
  }
  ~PrefsVault() { fs::remove_all(base); }

  size_t add_vault(bool zuv5, uint8_t seed) {
    const VaultId id = vault_id_from(seed);
    const fs::path r = base / "vaults" / vault_id_to_string(id);
    fs::create_directories(r);
    const Bytes meta = meta_bytes(zuv5, seed);
    std::ofstream(r / "vault.meta", std::ios::binary).write(reinterpret_cast<const char*>(meta.data()),
                                                             std::streamsize(meta.size()));
    // These four vectors run in parallel and must grow together, since one index reads them all.
    ids.push_back(id);
    roots.push_back(r);
    seeds.push_back(seed);
    generations.push_back(zuv5);
    return ids.size() - 1;
  }

  void unlock(size_t i) {
    UnlockedSlot s;
    s.items_key = key_from(uint8_t(seeds[i] + 100));
    // The same key that subkey derives from; changing one without the other leaves stored() unable
    // to open what the writers saved.
    s.owner_key = key_from(seeds[i]);
    block_on(state.install_unlocked_slot(ids[i], std::move(s)));
  }
  void lock(size_t i = 0) { block_on(state.remove_slot(ids[i])); }

  fs::path root(size_t i = 0) const { return roots[i]; }
  fs::path prefs_file(size_t i = 0) const { return roots[i] / "vault.prefs"; }
  AccountHash hash(size_t i = 0) const {
    AccountHash h;
    for (size_t k = 0; k < 16; ++k) h.bytes[k] = uint8_t(0xC0 + seeds[i] + k);
    return h;
  }
  Key32 subkey(size_t i = 0) const {
    KeyTier tier{KeyTier::Kind::Owner, key_from(seeds[i])};
    return singleton_subkey(tier, generations[i], subkey_label::kPreferences);
  }

  // A missing file reads as empty bytes.
  Bytes file_bytes(size_t i = 0) const {
    std::ifstream f(prefs_file(i), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Goes straight to disk, past io, so its counters and planned faults are untouched.
  void put_bytes(const Bytes& b, size_t i = 0) const {
    std::ofstream(prefs_file(i), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  // Seals and stores a document as the vault's own.
  void store(const Prefs& p, size_t i = 0) const {
    Key32 k = subkey(i);
    put_bytes(*seal_prefs_blob(generations[i], k.span(), hash(i), p), i);
  }
  // Opens the stored document; none when it does not open.
  std::optional<Prefs> stored(size_t i = 0) const {
    if (!fs::exists(prefs_file(i))) return std::nullopt;
    Key32 k = subkey(i);
    auto r = open_prefs_blob(k.span(), hash(i), file_bytes(i));
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Members are initialized in declaration order: clock copies base, and ctx is built from the
  // four members between them, so ctx has to stay below those.
  fs::path base;
  Clock clock;
  VaultRuntimeState state;
  std::shared_ptr<CountingHooks> hooks;
  FaultyIo io;
  PrefsWriteContext ctx;
  std::vector<VaultId> ids;
  std::vector<fs::path> roots;
  std::vector<uint8_t> seeds;
  std::vector<bool> generations;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace zuvo::prefs::test
