// Staged deletion of import copies.
#include "core/session/staging.h"

#include <system_error>

#include "core/session/ids.h"

namespace zuvo {

void ImportStaging::set_application_dir(std::filesystem::path dir) {
  std::lock_guard l(mu_);
  app_dir_ = std::move(dir);
}

std::optional<std::filesystem::path> ImportStaging::application_dir() const {
  std::lock_guard l(mu_);
  return app_dir_;
}

void ImportStaging::discard(const std::string& folder) const {
  namespace fs = std::filesystem;
  // Takes a copy of the base under `mu_`, so the file system calls below run without the mutex;
  // with no base set nothing is removed.
  auto base = application_dir();
  if (!base || folder.empty()) return;
  std::error_code ec;
  fs::path target = fs::path(folder);
  if (!target.is_absolute()) return;
  // A staged copy is a real folder, never a link to somewhere else.
  if (fs::is_symlink(target, ec) || !fs::is_directory(target, ec)) return;
  // Resolves links and ".." in the parent folders too, so the checks below judge the real
  // location.
  fs::path canon = fs::canonical(target, ec);
  if (ec) return;
  fs::path base_canon = fs::weakly_canonical(*base, ec);
  if (ec) return;
  fs::path staging = canon.parent_path();
  if (staging.filename() != "import-staging") return;
  fs::path owner = staging.parent_path();
  // With base `/app`, accepted parents of `import-staging` are `/app`, `/app/vault` and
  // `/app/vaults/<id>`, where the last name must parse as a vault id.
  bool ours = owner == base_canon || owner == base_canon / "vault" ||
              (owner.parent_path() == base_canon / "vaults" && parse_vault_id(owner.filename().string()).has_value());
  if (!ours) return;
  fs::remove_all(canon, ec);
}

}  // namespace zuvo
