// An unlocked vault folder for the chats and memory command tests: a parsable
// "vault.meta", an owner-held slot, storage that can fail chosen paths, a
// settable clock and counted change signals; the stores' keys to open what
// the commands wrote.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../support/faulty_io.h"
#include "../support/test_support.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "core/plugins/agent_memory/commands.h"
#include "core/plugins/chats/commands.h"
#include "core/plugins/prefs/blob.h"
#include "core/session/state.h"
#include "protocol/chats_catalog_blob.h"
#include "protocol/hex.h"
#include "protocol/kdf.h"
#include "protocol/subkey.h"
#include "protocol/vault_meta.h"

namespace zuvo::aistores_test {

namespace fs = std::filesystem;
using test_support::FaultyIo;
using test_support::run;

// Both folder lookups answer with the same base, so the commands look for the vault under the
// directory the test made. Events are dropped and the monotonic time stands still at 1.
class Clock final : public VaultPathProvider {
 public:
  explicit Clock(fs::path base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override { return base_; }
  std::optional<Path> account_dir() const override { return base_; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
  uint64_t now_unix_ms() const override { return now_ms.load(); }
  uint64_t monotonic_ms() const override { return 1; }
  // Public and atomic, so a test moves time by assigning to it. The starting value reappears
  // literally in the expected rows and JSON of the tests.
  std::atomic<uint64_t> now_ms{1'700'000'000'000};

 private:
  fs::path base_;
};

// Counts change signals, which lets a test tell a write that changed something from a call that
// left the stores alone.
class CountingHooks final : public NoopHooks {
 public:
  std::atomic<int> bumps{0};
  void bump_change_counter() override { ++bumps; }
};

// Bytes 0x40 up to 0x5F, the same on each call, so what one helper seals another can open, and the
// outside reader can be given the key as hex.
inline Key32 owner_key() {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < 32; ++i) b[i] = uint8_t(0x40 + i);
  return Key32(std::span<const uint8_t, 32>(b));
}

inline std::string bytes_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline ByteView view_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Owns a temporary folder and the command contexts over it. The helpers read and write files with
// plain streams, not through io, so failures injected there do not reach them.
class AiVault {
 public:
  // The process id keeps parallel test runs apart and the counter keeps several vaults in one
  // process apart. The flag chooses the format generation for the meta file, the keys and the
  // sealed stores.
  explicit AiVault(bool x5 = true)
      : base(fs::temp_directory_path() / ("aistores-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
        clock(base),
        hooks(std::make_shared<CountingHooks>()),
        chats{state, clock, io, hooks},
        memory{state, clock, io, hooks},
        x5_(x5) {
    // Process ids are reused, so a folder left by an earlier run could have this name.
    fs::remove_all(base);
    std::array<uint8_t, 16> idb = {0x01, 0x8f, 0x10, 0x20, 0x30, 0x01, 0x70, 0x11, 0x80, 1, 2, 3, 4, 5, 6, 7};
    id = VaultId::from(idb);
    // The folder carries the slot's id, while the records are sealed under the different vault_id
    // from the meta file. Mixing up the two makes a store unreadable.
    root = base / "vaults" / vault_id_to_string(id);
    fs::create_directories(root);
    VaultMeta m;
    for (size_t i = 0; i < 16; ++i) {
      m.vault_id.bytes[i] = uint8_t(0xC0 + i);
      m.items_key_id.bytes[i] = uint8_t(0x20 + i);
    }
    m.kdf = KdfParams{kKdfMinMemoryKib, 1, 1, 0x13};
    // Kept because the sealing and opening helpers below need it, and the reader test passes it
    // on.
    vault_id = m.vault_id.bytes;
    put(root / "vault.meta", bytes_text(x5 ? encode_vault_meta_v2(m) : encode_vault_meta_v1(m)));
    unlock();
  }
  ~AiVault() { fs::remove_all(base); }

  // Installs the slot directly, without a password or key derivation. It can be called again after
  // lock(), since the files on disk are untouched by either.
  void unlock() {
    UnlockedSlot s;
    s.items_key = owner_key();
    s.owner_key = owner_key();
    block_on(state.install_unlocked_slot(id, std::move(s)));
  }
  void lock() { block_on(state.slots.remove(id)); }

  static void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  }
  // A missing file reads as an empty string, so check existence separately where the difference
  // matters.
  static std::string get(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }

  // AI switched on or off in the vault's preferences.
  void set_ai(bool on) const {
    Prefs p;
    p.ai_enabled = on;
    // The exclusion list is stored together with the switch, so a changed list reaches the
    // commands only after another set_ai call.
    p.ai_excluded_folders = excluded;
    KeyTier tier{KeyTier::Kind::Owner, owner_key()};
    const Key32 k = singleton_subkey(tier, x5_, subkey_label::kPreferences);
    // The preferences blob takes an account hash, and here the vault id's bytes fill that place.
    AccountHash hash;
    hash.bytes = vault_id;
    put(root / "vault.prefs", bytes_text(*prefs::seal_prefs_blob(x5_, k.span(), hash, p)));
  }
  std::vector<std::string> excluded;

  Key32 key(SubkeyLabel label) const { return derive_subkey(x5_, owner_key().span(), label); }
  // The stored catalog, opened; none when there is no file.
  std::optional<chats::ChatsCatalog> catalog() const {
    if (!fs::exists(root / "vault.chats")) return std::nullopt;
    const std::string blob = get(root / "vault.chats");
    auto plain = decode_chats_catalog_blob(x5_, key(SubkeyLabel::ChatsCatalog).span(), vault_id, view_of(blob));
    // A file that does not open yields a catalog with the single row "unreadable", so a comparison
    // fails visibly instead of passing for a vault without a catalog.
    if (!plain) return chats::ChatsCatalog{{"unreadable", {}}};
    auto parsed = chats::parse_chats_catalog(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
  // Writes the catalog past the commands, so no limit is checked and no change signal is counted.
  // Tests use this to set up states directly.
  void store_catalog(const chats::ChatsCatalog& c) const {
    auto sealed = seal_chats_catalog(x5_, key(SubkeyLabel::ChatsCatalog).span(), vault_id,
                                     view_of(chats::serialize_chats_catalog(c)));
    put(root / "vault.chats", bytes_text(*sealed));
  }
  void store_conversation(const std::string& id_hex, std::string_view plain) const {
    // The id must be 32 lower-case hex digits, as the parsed value is used unchecked. It names the
    // file and also goes into the seal, so a blob moved to another name is a different case from
    // one stored here.
    auto id = parse_lower_hex_16(id_hex);
    auto sealed = chats::seal_conversation_blob(x5_, key(SubkeyLabel::Chats).span(), vault_id, *id, view_of(plain));
    put(root / "chats" / id_hex, bytes_text(*sealed));
  }

  fs::path base;
  VaultId id;
  fs::path root;
  std::array<uint8_t, 16> vault_id{};
  Clock clock;
  VaultRuntimeState state;
  std::shared_ptr<CountingHooks> hooks;
  FaultyIo io;
  // Members are initialised in declaration order, so state, hooks, io and clock must stay above
  // the two contexts built from them.
  chats::ChatsContext chats;
  agent_memory::MemoryCommandContext memory;

 private:
  bool x5_;
  // A function-local static gives the whole process one count, without a separate definition
  // outside the header.
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace zuvo::aistores_test
