// note_image_export (plug-in "notes"): a PNG or JPEG the interface rendered
// in memory, written atomically to the path it chose. No vault is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"
#include "format/vault_io.h"
#include "protocol/result.h"

namespace zuvo::desktop::note_image {

enum class NoteImageExportErrorKind { InvalidDestination, TargetAlreadyExists, InvalidImage, Io, JoinFailure };
struct NoteImageExportError {
  NoteImageExportErrorKind kind = NoteImageExportErrorKind::Io;
  zuvo::IoFailureKind io = zuvo::IoFailureKind::Other;  // with Io
  bool operator==(const NoteImageExportError&) const = default;
};
Json note_image_error_json(const NoteImageExportError& error);

// The PNG signature, or the JPEG start.
bool is_supported_image(std::span<const std::uint8_t> bytes);

// Destination, then image, then the write; `protected_roots` are folders
// the target must stay out of.
Result<void, NoteImageExportError> write_note_image(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> bytes, bool overwrite,
                                                    const std::vector<std::optional<std::filesystem::path>>& protected_roots);

// The command; nullopt for any other name.
std::optional<CommandResult> note_image_command(CommandCall& call);
// The names of its commands (for the catalogue).
std::vector<std::string_view> note_image_command_names();

}  // namespace zuvo::desktop::note_image
