// Vault folders with a parseable "vault.meta", Unlocked slots with real keys
// and sealed notes written by the notes commands, for the indices and search
// store tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "core/notes/notes_fixture.h"
#include "core/plugins/notes/commands.h"
#include "core/session/state.h"
#include "core/vault_io.h"
#include "protocol/kdf.h"
#include "protocol/vault_meta.h"
#include "core/task.h"

namespace zuvo::store_test {

namespace fs = std::filesystem;
using notes::test::run;

// Builds temporary vault folders and runs the notes commands on them. A TestVault is a plain
// description worked out from one seed byte; the slot keys follow from the same byte, so a second
// process that knows the seed can open the same vault. StoreVaults holds the folder, the runtime
// state and the notes context. A test makes a vault, unlocks it, and then creates and updates
// notes in the active one.
struct TestVault {
  VaultId id;
  fs::path root;
  AccountHash account;
  std::uint8_t seed = 0;
};

// Fills the key with consecutive bytes: 0x31 gives 0x31 to 0x50. Values past 0xFF wrap round.
inline Key32 key_with(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(b + i);
  return Key32(std::span<const std::uint8_t, 32>(k));
}

// A file that cannot be opened gives empty bytes, so a missing file and an empty one compare
// equal.
inline Bytes read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, ByteView b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class StoreVaults {
 public:
  // Name, process id and a running number keep instances apart, both within one process and
  // between test processes running side by side.
  explicit StoreVaults(std::string_view name = "store-test")
      : base(fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(counter()++))),
        paths(base),
        hooks(std::make_shared<notes::test::RecHooks>()),
        notes_ctx{state, hooks, io, paths, {}, {}, {}, {}} {
    // A folder left by an earlier process with the same id would mix its notes into this test.
    fs::remove_all(base);
    fs::create_directories(base);
  }
  // Reopens the folders another instance made (a child process).
  explicit StoreVaults(fs::path existing)
      : base(std::move(existing)),
        paths(base),
        hooks(std::make_shared<notes::test::RecHooks>()),
        notes_ctx{state, hooks, io, paths, {}, {}, {}, {}},
        owned_(false) {}
  ~StoreVaults() {
    if (owned_) fs::remove_all(base);
  }

  // A vault folder whose "vault.meta" is "ZUV5" (or "ZUV1" when !v2).
  TestVault make_vault(std::uint8_t seed, bool v2 = true) {
    TestVault v = describe(seed);
    fs::create_directories(v.root);
    VaultMeta m;
    // The meta carries the account hash here, while the folder is named after v.id.
    m.vault_id = v.account;
    m.kdf = KdfParams{kKdfMinMemoryKib, 1, 1, 0x13};
    for (std::size_t i = 0; i < 16; ++i) m.items_key_id.bytes[i] = static_cast<std::uint8_t>(0x40 + seed + i);
    const Bytes meta = v2 ? encode_vault_meta_v2(m) : encode_vault_meta_v1(m);
    write_bytes(v.root / "vault.meta", meta);
    return v;
  }
  // Computes the description and touches no file, so it also serves to name a vault that already
  // exists.
  TestVault describe(std::uint8_t seed) const {
    TestVault v;
    // The seed appears twice in the id, so different seeds give different folders.
    std::array<std::uint8_t, 16> b = {0x01, 0x8f, 0x10, 0x20, 0x30, seed, 0x70, 0x11, 0x80, 1, 2, 3, 4, 5, 6, seed};
    v.id = VaultId::from(b);
    v.root = base / "vaults" / vault_id_to_string(v.id);
    for (std::size_t i = 0; i < 16; ++i) v.account.bytes[i] = static_cast<std::uint8_t>(0xA0 + seed * 3 + i);
    v.seed = seed;
    return v;
  }

  void unlock(const TestVault& v) {
    UnlockedSlot s;
    // Both keys depend on the seed alone. Notes sealed by one instance can therefore be opened by
    // another after unlocking the same description.
    s.items_key = key_with(static_cast<std::uint8_t>(0x30 + v.seed));
    s.owner_key = key_with(static_cast<std::uint8_t>(0x60 + v.seed));
    std::array<std::uint8_t, 16> kid{};
    for (std::size_t i = 0; i < 16; ++i) kid[i] = static_cast<std::uint8_t>(0x90 + v.seed + i);
    s.meta_vault_id = ItemsKeyId::from(kid);
    block_on(state.install_unlocked_slot(v.id, std::move(s)));
  }
  void lock(const TestVault& v) { block_on(state.slots.remove(v.id)); }

  notes::NotesReply notes_call(std::string_view command, const nlohmann::json& args) {
    return run(notes::notes_commands().invoke(notes_ctx, command, args));
  }
  // Returns the new note's id, or an empty string when the command fails.
  std::string create_note(const std::string& text) {
    auto r = notes_call("note_create", {{"plaintext", text}});
    return r ? r->get<std::string>() : std::string();
  }
  bool update_note(const std::string& id, const std::string& text) {
    return notes_call("note_update", {{"noteId", id}, {"plaintext", text}}).has_value();
  }

  fs::path base;
  notes::test::Paths paths;
  VaultRuntimeState state;
  std::shared_ptr<notes::test::RecHooks> hooks;
  LocalVaultIo io;
  // Declared after the members it is built from, so they are ready when it is constructed.
  notes::NotesContext notes_ctx;

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  // False for a reopened folder, which the destructor then leaves to the instance that made it.
  bool owned_ = true;
};

}  // namespace zuvo::store_test
