// Keeps user-chosen export destinations out of protected folders (the
// application data and the vault roots). Only queries the file system.
// export_protected_roots lists the folders every export target stays out
// of; the host's form of it, from its own folders, is in desktop/host/app.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zuvo {

enum class DestinationVerdict : std::uint8_t {
  NoParentDirectory,  // the destination's folder does not exist or is no folder
  Undecidable,        // a path did not resolve, or a root is absent
  InsideRoot,
  OutsideRoots,
};

// Resolves the destination's parent and each root (links, "." and ".."),
// visiting the roots in order; a root that does not exist is skipped, an
// absent one ends the check as undecidable.
DestinationVerdict destination_in_vault_tree(const std::filesystem::path& destination,
                                             const std::vector<std::optional<std::filesystem::path>>& roots);

// The application's own folders every export destination (and a text-file
// import source) stays out of: the application folder as both kinds of
// application folder resolve it, then the state folder with the logs. An
// entry is absent when its folder could not be determined.
std::vector<std::optional<std::filesystem::path>> export_protected_roots(
    const std::optional<std::filesystem::path>& app_folder, const std::optional<std::filesystem::path>& state_folder);

// True only when the destination lies outside the one root.
bool check_export_destination(const std::filesystem::path& destination, const std::filesystem::path& root);

}  // namespace zuvo
