// The vault-artefact test.
#include "core/vault_artifacts.h"

#include <array>
#include <string_view>

#include "format/vault_io.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kArtifactFiles = {
    "vault.meta",  "vault.meta.tmp",    "vault.meta.incoming",  "vault.prefs",
    "vault.prefs.tmp", "vault.attachments", "vault.attachments.tmp"};
// The stores whose interrupted atomic writes leave a uniquely named temporary.
constexpr std::array<std::string_view, 3> kAtomicStores = {"vault.meta", "vault.prefs", "vault.attachments"};

bool has_zuv_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "zuv") == 0;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Lists `folder` when it is a folder (links followed); true at the first
// entry `hit` accepts.
template <typename Hit>
Result<bool, std::error_code> any_entry(const fs::path& folder, Hit hit) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    if (hit(*it)) return true;
  }
  if (ec) return std::unexpected(ec);
  return false;
}

}  // namespace

Result<bool, std::error_code> vault_artifacts_present(const fs::path& folder) {
  std::error_code ec;
  auto st = fs::status(folder, ec);
  if (ec || !fs::is_directory(st)) return false;
  for (std::string_view name : kArtifactFiles)
    if (is_regular(folder / name)) return true;
  // A temporary of an interrupted store write counts as that store: the
  // folder did hold a vault. Unreadable here means nothing found.
  bool temporary = false;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto target = atomic_tmp_target(name);
    if (!target) continue;
    for (std::string_view store : kAtomicStores)
      if (*target == store && is_regular(it->path())) temporary = true;
    if (temporary) return true;
  }
  auto by_extension = [](const fs::directory_entry& e) { return has_zuv_extension(e.path().filename().string()); };
  if (TRY(any_entry(folder / "notes", by_extension))) return true;
  if (TRY(any_entry(folder / "attachments", [](const fs::directory_entry& e) { return is_regular(e.path()); })))
    return true;
  return any_entry(folder / "snapshots", by_extension);
}

}  // namespace zuvo
