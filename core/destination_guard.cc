// Refuses export destinations inside the program's own or the vaults' folders.
#include "core/destination_guard.h"

#include <system_error>

namespace zuvo {
namespace fs = std::filesystem;

namespace {

// Decides whether an export destination lies inside one of a list of protected folders.
// destination_in_vault_tree resolves the destination's parent and each root to canonical paths,
// then compares them component by component. The first root that contains the parent, or that
// cannot be judged, ends the search.
bool not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Whole components: /a/vault does not contain /a/vault2.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

DestinationVerdict destination_in_vault_tree(const fs::path& destination,
                                             const std::vector<std::optional<fs::path>>& roots) {
  // The parent is what gets judged, so the destination itself need not exist. A bare name such as
  // "out.zip" has an empty parent and is refused below.
  if (destination.empty() || destination == destination.root_path()) return DestinationVerdict::NoParentDirectory;
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return DestinationVerdict::NoParentDirectory;
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return DestinationVerdict::NoParentDirectory;
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return DestinationVerdict::Undecidable;
  for (const auto& root : roots) {
    // An unknown root could contain the destination, so it must not be skipped.
    if (!root) return DestinationVerdict::Undecidable;
    const fs::path canonical_root = fs::canonical(*root, ec);
    if (ec) {
      // A root that does not exist cannot hold the existing parent, so the search goes on. Other
      // errors leave the question open.
      if (not_found(ec)) continue;
      return DestinationVerdict::Undecidable;
    }
    if (starts_with_components(canonical_parent, canonical_root)) return DestinationVerdict::InsideRoot;
  }
  return DestinationVerdict::OutsideRoots;
}

std::vector<std::optional<fs::path>> export_protected_roots(const std::optional<fs::path>& app_folder,
                                                            const std::optional<fs::path>& state_folder) {
  return {app_folder, app_folder, state_folder};
}

bool check_export_destination(const fs::path& destination, const fs::path& root) {
  // Undecidable and NoParentDirectory also answer false, so only a proven outside location passes.
  return destination_in_vault_tree(destination, {root}) == DestinationVerdict::OutsideRoots;
}

}  // namespace zuvo
