// The vault registry, vault id minting and the empty-folder sweep.
#include "core/vault_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/session/ids.h"

namespace zuvo {
namespace {

constexpr std::string_view kLogTarget = "zuvo_core::vault_registry";

struct UuidV7State {
  std::mutex mu;
  uint64_t last_ms = 0;
  uint16_t counter = 0;  // 12 bits in rand_a
};

UuidV7State& uuid_state() {
  static UuidV7State s;
  return s;
}

uint64_t unix_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Result<VaultId, ProtocolError> new_uuid_v7() {
  std::array<uint8_t, 10> rnd{};
  if (!secure_random(rnd)) return std::unexpected(ProtocolError::Csprng);
  uint64_t ms;
  uint16_t counter;
  {
    auto& s = uuid_state();
    std::lock_guard lock(s.mu);
    ms = unix_ms_now();
    if (ms > s.last_ms) {
      s.last_ms = ms;
      // Seed the counter in its lower half so it has room to grow.
      s.counter = static_cast<uint16_t>(((rnd[8] << 8) | rnd[9]) & 0x7FF);
    } else if (s.counter < 0xFFF) {
      ++s.counter;
    } else {
      ++s.last_ms;  // counter exhausted: borrow the next millisecond
      s.counter = 0;
    }
    ms = s.last_ms;
    counter = s.counter;
  }
  VaultId id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
  id.bytes[6] = static_cast<uint8_t>(0x70 | ((counter >> 8) & 0x0F));
  id.bytes[7] = static_cast<uint8_t>(counter & 0xFF);
  id.bytes[8] = static_cast<uint8_t>(0x80 | (rnd[0] & 0x3F));
  for (int i = 9; i < 16; ++i) id.bytes[i] = rnd[i - 8];
  return id;
}

Result<VaultId, ProtocolError> mint_vault_dir(const Path& base) { return mint_vault_dir(base, new_uuid_v7); }

Result<VaultId, ProtocolError> mint_vault_dir(const Path& base, Result<VaultId, ProtocolError> (*draw)()) {
  for (;;) {
    VaultId id = TRY(draw());
    const Path dir = base / kVaultsDirName / vault_id_to_string(id);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return id;
    const std::string name = vault_id_to_string(id);
    log_event(LogLevel::Warn, kLogTarget,
              {{"message", "minted VaultId collided with an existing vaults/<id>/ dir; re-minting"},
               {"stage", "vault_id_collision"},
               {"vault_id", name}});
  }
}

Path vault_registry_path(const Path& base) { return base / kVaultsDirName / kRegistryFileName; }

std::optional<std::vector<RegistryEntry>> parse_vault_registry(ByteView bytes) {
  nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || *version != 1) return std::nullopt;
  auto vaults = doc.find("vaults");
  if (vaults == doc.end() || !vaults->is_array()) return std::nullopt;
  std::vector<RegistryEntry> out;
  for (const auto& el : *vaults) {
    if (!el.is_object()) return std::nullopt;
    auto id = el.find("id");
    if (id == el.end() || !id->is_string()) return std::nullopt;
    auto parsed = parse_vault_folder_name(id->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    RegistryEntry entry{std::nullopt, *parsed};
    auto lu = el.find("last_unlock");
    if (lu != el.end() && lu->is_number_unsigned()) entry.last_unlock = lu->get<uint64_t>();
    if (lu != el.end() && lu->is_number_integer() && !lu->is_number_unsigned() && lu->get<int64_t>() >= 0) {
      entry.last_unlock = static_cast<uint64_t>(lu->get<int64_t>());
    }
    out.push_back(entry);
  }
  return out;
}

std::string encode_vault_registry(const std::vector<RegistryEntry>& entries) {
  nlohmann::json vaults = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json obj = nlohmann::json::object();
    obj["id"] = vault_id_to_string(e.id);
    obj["last_unlock"] = e.last_unlock ? nlohmann::json(*e.last_unlock) : nlohmann::json(nullptr);
    vaults.push_back(std::move(obj));
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["vaults"] = std::move(vaults);
  doc["version"] = 1;
  return doc.dump();
}

Result<void, IoError> save_vault_registry(const Path& base, const std::vector<RegistryEntry>& entries) {
  TRY_VOID(fs_sync::create_dir_all(base / kVaultsDirName));
  const std::string text = encode_vault_registry(entries);
  return fs_sync::write_in_place(vault_registry_path(base),
                                 ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<RegistryEntry> load_vault_registry(const Path& base, const std::vector<VaultId>& vaults_on_disk) {
  std::optional<std::vector<RegistryEntry>> registry;
  if (auto bytes = fs_sync::read_file(vault_registry_path(base))) registry = parse_vault_registry(*bytes);

  std::vector<RegistryEntry> result;
  result.reserve(vaults_on_disk.size());
  for (const VaultId& id : vaults_on_disk) {
    RegistryEntry entry{std::nullopt, id};
    if (registry) {
      for (const auto& r : *registry) {
        if (r.id == id) {
          entry.last_unlock = r.last_unlock;
          break;
        }
      }
    }
    result.push_back(entry);
  }
  if (!registry || *registry != result) (void)save_vault_registry(base, result);
  return result;
}

bool tree_has_file(const Path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return true;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    auto status = it->symlink_status(ec);
    if (ec) return true;
    if (std::filesystem::is_directory(status)) {
      if (tree_has_file(it->path())) return true;
    } else if (!(std::filesystem::is_regular_file(status) && is_atomic_tmp_name(it->path().filename().string()))) {
      return true;
    }
  }
  return ec ? true : false;
}

void remove_empty_tree(const Path& dir) {
  std::error_code ec;
  std::vector<Path> children;
  for (std::filesystem::directory_iterator it(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    children.push_back(it->path());
  }
  for (const Path& child : children) {
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      remove_empty_tree(child);
    } else if (S_ISREG(st.st_mode) && is_atomic_tmp_name(child.filename().string())) {
      ::unlink(child.c_str());
    }
  }
  // rmdir refuses a folder in which a file appeared meanwhile.
  ::rmdir(dir.c_str());
}

void sweep_vault_leftovers(const Path& base) {
  std::error_code ec;
  std::filesystem::directory_iterator it(base / kVaultsDirName, ec);
  if (ec) return;
  std::vector<Path> empty;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const Path p = it->path();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!parse_vault_folder_name(p.filename().string())) continue;
    if (!tree_has_file(p)) empty.push_back(p);
  }
  for (const Path& p : empty) {
    log_event(LogLevel::Info, kLogTarget,
              {{"message", "pruning a file-free vaults/<id>/ leftover"},
               {"stage", "vault_registry_sweep_empty_dir"},
               {"vault_id", p.filename().string()}});
    remove_empty_tree(p);
  }
}

std::vector<VaultDirEntry> list_vault_dirs(const std::filesystem::path& base) {
  std::vector<VaultDirEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(base / "vaults", ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    auto id = parse_vault_id(it->path().filename().string());
    if (!id) continue;
    bool artefacts = false;
    for (std::string_view a : kVaultArtifactFiles)
      if (std::filesystem::exists(it->path() / a, e2)) artefacts = true;
    for (std::string_view a : kVaultArtifactFolders)
      if (std::filesystem::exists(it->path() / a, e2)) artefacts = true;
    bool has_meta = artefacts && std::filesystem::is_regular_file(it->path() / "vault.meta", e2);
    out.push_back(VaultDirEntry{it->path(), *id, has_meta});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id.bytes < b.id.bytes; });
  return out;
}

}  // namespace zuvo
