// A vault folder with a real "vault.meta" (v0.1 or later layout), an
// Unlocked slot with an owner-held key, recording hooks and the notes
// plug-in on the same session, for the attachment command tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/plugins/attachments/commands.h"
#include "tests/core/unlock/vault_writer.h"
#include "tests/core/notes/notes_fixture.h"
#include "core/task.h"

namespace zuvo::attachments::test {

namespace fs = std::filesystem;
using notes::test::FaultyIo;
using notes::test::RecHooks;
using notes::test::run;
using Json = nlohmann::ordered_json;

// The success value is not looked at, so a test that needs it must read the reply itself. An error
// without a "kind" member gives an empty string, which matches neither "ok" nor a named kind.
inline std::string kind_of(const AttachmentsReply& r) {
  return r ? std::string("ok") : r.error().value("kind", std::string());
}

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same to
// the caller.
inline Bytes read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes each byte as a number, so the byte 0x5a becomes 90 in the array.
inline Json bytes_json(const Bytes& b) {
  Json a = Json::array();
  for (uint8_t v : b) a.push_back(v);
  return a;
}

// Fixed clocks: 1,700,000,000 s since the epoch.
class AttPaths final : public VaultPathProvider {
 public:
  explicit AttPaths(fs::path base) : base_(std::move(base)) {}
  std::optional<Path> base_dir() const override { return base_; }
  std::optional<Path> account_dir() const override { return base_; }
  void emit_event(std::string_view, const nlohmann::json&) const override {}
  uint64_t now_unix_secs() const override { return 1'700'000'000; }
  uint64_t now_unix_ms() const override { return 1'700'000'000'000; }
  // This clock stands still: the time between two readings is always zero.
  uint64_t monotonic_ms() const override { return 1000; }

 private:
  fs::path base_;
};

// The constructor lays out the folder, writes the meta file and installs the unlocked slot, so a
// test can issue commands at once. Both contexts are built from the same state, hooks, io and
// paths, which lets a note and an attachment command act on one session.
class AttachmentVault {
 public:
  // `v5`: a "ZUV8" vault (later layouts, chats provable), else "ZUV1".
  explicit AttachmentVault(bool v5 = true, bool owner = true, std::optional<unlock_test::Gen> gen = std::nullopt)
      : base(fs::temp_directory_path() / ("att-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
        paths(base),
        hooks(std::make_shared<RecHooks>()),
        ctx{state, hooks, io, paths, {}, {}, {}, {}},
        notes_ctx{state, hooks, io, paths, {}, {}, {}, {}} {
    // The name holds the process id and a counter, so a folder left by an earlier process with the
    // same id may still be there.
    fs::remove_all(base);
    vid = notes::test::test_vault_id();
    root = base / "vaults" / vault_id_to_string(vid);
    fs::create_directories(root);
    // A given `gen` wins over `v5`, which then has no effect.
    written = unlock_test::write_vault(gen ? *gen : (v5 ? unlock_test::Gen::ZUV8 : unlock_test::Gen::ZUV1), "pw");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before any command reads it.
    std::ofstream(root / "vault.meta", std::ios::binary)
        .write(reinterpret_cast<const char*>(written.meta.data()), static_cast<std::streamsize>(written.meta.size()));
    unlock(owner);
  }
  ~AttachmentVault() { fs::remove_all(base); }

  // Key copies go into the slot, so `written` keeps its own and a test can lock and unlock
  // repeatedly. With `owner` false the slot gets a made-up group key of 0x77 bytes and no owner
  // key, but the same items key.
  void unlock(bool owner = true) {
    UnlockedSlot s;
    s.items_key = written.items_key.copy();
    s.meta_vault_id = written.items_key_id;
    if (owner) {
      s.owner_key = written.root_key.copy();
    } else {
      std::array<uint8_t, 32> g{};
      g.fill(0x77);
      s.group_key = Key32(std::span<const uint8_t, 32>(g));
    }
    block_on(state.install_unlocked_slot(vid, std::move(s)));
  }
  // Drops only the slot; the files stay as they are.
  void lock() { block_on(state.slots.remove(vid)); }

  AttachmentsReply call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    return run(invoke_attachments(ctx, command, args));
  }
  // `extra` carries further arguments of the command; a "source" member in it is replaced. Without
  // a name the "filename" member is left out altogether.
  AttachmentsReply import_bytes(const Bytes& b, std::optional<std::string> name = std::nullopt,
                                nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json src = {{"kind", "bytes"}, {"bytes", nlohmann::json(bytes_json(b))}};
    if (name) src["filename"] = *name;
    extra["source"] = src;
    return call("attachment_import", extra);
  }
  // A failed command gives an empty string.
  std::string note(const std::string& text) {
    auto r = run(notes::notes_commands().invoke(notes_ctx, "note_create", {{"plaintext", text}}));
    return r ? r->get<std::string>() : std::string();
  }
  Bytes catalog_bytes() const { return read_all(root / "vault.attachments"); }
  fs::path blob(const std::string& id) const { return root / "attachments" / id; }
  // Every regular file below the vault folder.
  std::vector<fs::path> files() const {
    // Directory iteration has no fixed order, so callers should not rely on positions.
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  // Members are initialised in declaration order: `base` must stay ahead of `paths`, and the five
  // members up to `io` ahead of the two contexts built from them.
  fs::path base;
  AttPaths paths;
  VaultRuntimeState state;
  std::shared_ptr<RecHooks> hooks;
  FaultyIo io;
  AttachmentsContext ctx;
  notes::NotesContext notes_ctx;
  VaultId vid;
  fs::path root;
  unlock_test::WrittenVault written;

 private:
  // One counter for the whole process, so two vaults alive at once get different folders.
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace zuvo::attachments::test
