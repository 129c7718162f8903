// The note commands of the "notes" plug-in that the desktop answers itself:
// one note written to a file of the user's choice (Markdown, HTML), a note
// with its attachments into a folder, and a forced version snapshot.
// Exports never write inside the application's own folders and replace an
// existing note file only when asked to. The shell dispatches these ahead of
// the core notes table (core/plugins/notes/commands.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/plugins/notes/record.h"
#include "core/session/ids.h"
#include "core/session/slots.h"
#include "desktop/host/app.h"
#include "format/vault_io.h"

namespace zuvo::desktop::notes_export {

enum class NoteExportErrorKind : uint8_t {
  VaultNotUnlocked,
  InvalidNoteId,
  NoteNotFound,
  CannotDecrypt,
  InvalidPlaintextEncoding,
  InvalidDestination,
  TargetAlreadyExists,
  Io,
  JoinFailure,
};
struct NoteExportError {
  NoteExportErrorKind kind = NoteExportErrorKind::Io;
  zuvo::IoFailureKind io = zuvo::IoFailureKind::Other;
};

enum class AttachmentsExportErrorKind : uint8_t {
  VaultNotUnlocked,
  InvalidNoteId,
  InvalidNoteFilename,
  NoteNotFound,
  CannotDecrypt,
  InvalidPlaintextEncoding,
  InvalidVaultMeta,
  InvalidDestination,
  TargetAlreadyExists,
  AttachmentMissing,
  AttachmentCorrupt,
  Io,
  JoinFailure,
};
struct AttachmentsExportError {
  AttachmentsExportErrorKind kind = AttachmentsExportErrorKind::Io;
  zuvo::IoFailureKind io = zuvo::IoFailureKind::Other;
};

using ProtectedRoots = std::vector<std::optional<std::filesystem::path>>;

// The blocking bodies of note_export_html and note_export_as_markdown.
Result<void, NoteExportError> note_export_html_job(const std::filesystem::path& target, const ProtectedRoots& roots,
                                                   SecretBytes html, bool overwrite);
Result<void, NoteExportError> note_export_markdown_job(const std::filesystem::path& target,
                                                       const ProtectedRoots& roots,
                                                       const std::filesystem::path& note_file, const notes::NoteId& note_id,
                                                       const Key32& items_key, const MetaVaultId& items_key_id,
                                                       bool overwrite);

// Markdown: the note's own text; Html: the given HTML with attachment:// links.
enum class AttachmentsVariant : uint8_t { Markdown, Html };
struct AttachmentsJob {
  std::filesystem::path target_dir;
  ProtectedRoots roots;
  std::filesystem::path vault_root;
  std::string note_filename;
  notes::NoteId note_id{};
  SecretBytes html;  // Html only
  Key32 items_key;
  MetaVaultId items_key_id{};
  KeyTier tier;
  AttachmentsVariant variant = AttachmentsVariant::Markdown;
  bool overwrite = false;
};
// The number of attachment files written; on failure none of them stays.
Result<uint32_t, AttachmentsExportError> export_note_with_attachments(AttachmentsJob job);

// True for a bare file name: not empty, ".", "..", no "/", "\" or control character.
bool is_bare_note_filename(std::string_view name);

}  // namespace zuvo::desktop::notes_export

namespace zuvo::desktop {
// Answers the commands above; nothing for any other.
std::optional<CommandResult> notes_export_command(CommandCall& call);
// The names of its commands (for the catalogue).
std::vector<std::string_view> notes_export_command_names();
}  // namespace zuvo::desktop
