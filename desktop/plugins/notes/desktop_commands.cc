/*
 * Exports notes from an unlocked vault to places the user picks, as Markdown or HTML, with or
 * without their attachments, and also flushes a note's snapshot. The first namespace holds the
 * jobs that check the destination, read, decode and write; the second holds the command handlers
 * that parse arguments, take the vault's read guard and run a job on a blocking worker. A handler
 * waits for its job and releases the guard only afterwards, so the vault stays held during the
 * work. Failures travel back as a kind plus an I/O class and become a JSON error object in the
 * handler.
 */
#include "desktop/plugins/notes/desktop_commands.h"

#include <chrono>
#include <system_error>
#include <unordered_set>

#include <sys/stat.h>

#include "core/destination_guard.h"
#include "core/paths.h"
#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/export/export_mtime.h"
#include "core/plugins/notes/ids.h"
#include "core/snapshot_store.h"
#include "core/task.h"
#include "core/vault_io.h"
#include "desktop/host/command_table.h"
#include "desktop/runtime/core_loop.h"
#include "desktop/runtime/handles.h"
#include "desktop/runtime/logging.h"
#include "format/embed_span.h"
#include "format/export_file.h"
#include "format/export_naming.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta.h"
#include "protocol/vault_meta_generation.h"
#include "protocol/wipe.h"

namespace zuvo::desktop::notes_export {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "zuvo_desktop_lib::plugins::notes::desktop_commands";
using NK = NoteExportErrorKind;
using AK = AttachmentsExportErrorKind;

// The enumerator's value is the index, so the table must keep the order of the enum's declaration.
// A kind inserted in the enum alone would shift the names after it, and one appended there would
// read past the end.
std::string_view name_of(NK k) {
  static constexpr std::string_view kNames[] = {"VaultNotUnlocked", "InvalidNoteId", "NoteNotFound",
                                                "CannotDecrypt",    "InvalidPlaintextEncoding", "InvalidDestination",
                                                "TargetAlreadyExists", "Io", "JoinFailure"};
  return kNames[static_cast<size_t>(k)];
}
// This table follows the same index rule as the one for single-file exports, but for its own enum;
// the two orders differ, so neither table can stand in for the other.
std::string_view name_of(AK k) {
  static constexpr std::string_view kNames[] = {
      "VaultNotUnlocked",   "InvalidNoteId",       "InvalidNoteFilename", "NoteNotFound",  "CannotDecrypt",
      "InvalidPlaintextEncoding", "InvalidVaultMeta", "InvalidDestination", "TargetAlreadyExists",
      "AttachmentMissing",  "AttachmentCorrupt",   "Io",                  "JoinFailure"};
  return kNames[static_cast<size_t>(k)];
}

// One template serves both error enums, since overload resolution picks the matching name_of.
template <typename Kind>
Json error_json(Kind kind, zuvo::IoFailureKind io) {
  Json j = Json::object();
  j["kind"] = name_of(kind);
  // The comparison is on the name because Kind may be either enum, and both have an entry called
  // "Io". Other kinds leave out the detail.
  if (name_of(kind) == "Io") j["detail"] = Json{{"io_error_kind", io_failure_kind_name(io)}};
  return j;
}

// Returning std::unexpected instead of a Result lets the same helper end functions with different
// value types. The I/O class matters only when the kind is Io.
std::unexpected<NoteExportError> nfail(NK k, zuvo::IoFailureKind io = zuvo::IoFailureKind::Other) {
  return std::unexpected(NoteExportError{k, io});
}
std::unexpected<AttachmentsExportError> afail(AK k, zuvo::IoFailureKind io = zuvo::IoFailureKind::Other) {
  return std::unexpected(AttachmentsExportError{k, io});
}

// These names go to the log alone. The caller gets InvalidDestination for each refusal, so the log
// is where the exact reason can be found.
std::string_view verdict_name(DestinationVerdict v) {
  switch (v) {
    case DestinationVerdict::NoParentDirectory: return "ParentNotADirectory";
    case DestinationVerdict::Undecidable: return "Unresolvable";
    case DestinationVerdict::InsideRoot: return "InsideRoot";
    case DestinationVerdict::OutsideRoots: return "Outside";
  }
  return "Unresolvable";
}

// The view borrows the characters without copying, so the string behind it must outlive the view
// and stay unchanged meanwhile.
ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }


// The steady clock is monotonic, so a change of the system time during an export cannot make the
// difference negative before the cast to unsigned.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The write-error classes of the single-file exports.
std::unexpected<NoteExportError> write_failure(const IoError& e, std::string_view message) {
  // A file that already exists gets its own kind, because the caller can answer it by asking for
  // overwrite; for anything else only the I/O class is passed on.
  const bool exists = e.kind == IoErrorKind::AlreadyExists;
  log_event(LogLevel::Error, kTarget, message,
            {{"stage", "atomic_write"}, {"error_kind", exists ? "TargetAlreadyExists" : "Io"}});
  if (exists) return nfail(NK::TargetAlreadyExists);
  return nfail(NK::Io, classify_io_error(e));
}

Result<void, NoteExportError> check_target(const fs::path& target, const ProtectedRoots& roots,
                                           std::string_view message) {
  const auto verdict = destination_in_vault_tree(target, roots);
  // Only a clear "outside" lets the export go on. A missing parent or an undecidable path is
  // refused just like a path inside a root.
  if (verdict == DestinationVerdict::OutsideRoots) return {};
  log_event(LogLevel::Error, kTarget, message, {{"stage", "dest_check"}, {"error_kind", verdict_name(verdict)}});
  return nfail(NK::InvalidDestination);
}

// ---------------------------------------------------------------- with attachments

struct PlannedAttachment {
  // The id as text has three uses: it is the key in the catalogue, the name of the blob file, and
  // the key under which the exported file name is stored for rewriting the text.
  std::string id_text;
  attachments::AttachmentId id{};
  std::string content_type;
  // This is the name before collisions are dealt with. The file on disk may get a numbered form of
  // it, so the text must be rewritten with the name write_attachment returns.
  std::string file_name;
};

// Carries out one export of a note together with its attachments. The object is meant for a single
// run(): text_, ids_ and written_ are filled along the way and later steps depend on them. Reading
// and checking come first, then the attachments are written, then the note.
class AttachmentsRun {
 public:
  explicit AttachmentsRun(AttachmentsJob& job)
      : job_(job), kind_(job.variant == AttachmentsVariant::Markdown ? "note_export_attachments"
                                                                    : "note_export_html_attachments") {}

  Result<uint32_t, AttachmentsExportError> run() {
    // TRY returns at the first error. Up to the attachment loop nothing has been written, so these
    // early returns need no rollback.
    TRY(check_destination());
    TRY(load_text());
    std::vector<PlannedAttachment> planned;
    // A note without attachments needs neither vault.meta nor the catalogue, so a problem with
    // those files cannot stop its export.
    if (!ids_.empty()) {
      auto catalog = TRY(load_catalog());
      // The whole list is checked before the first write. If the third of three attachments is
      // missing, the first two have not been written yet.
      for (const auto& id : ids_) planned.push_back(TRY(check_attachment(catalog, id)));
    }
    const fs::path note_path = job_.target_dir / job_.note_filename;
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as an existing target.
    // This test avoids writing attachments in vain; the write of the note gets the overwrite flag
    // again, as a file may appear in between.
    if (!job_.overwrite && ::lstat(note_path.c_str(), &st) == 0) {
      log(LogLevel::Debug, "target exists and overwrite consent is absent",
          {{"stage", "note_target_check"}, {"error_kind", "TargetAlreadyExists"}});
      return afail(AK::TargetAlreadyExists);
    }
    AttachmentNameMap names;
    // The note's own name is reserved from the start. Otherwise an attachment of the same name
    // could take it first, and the note would then collide with it or, with overwrite, replace it.
    std::unordered_set<std::string> used{job_.note_filename};
    for (const auto& p : planned) {
      auto written = write_attachment(p, used);
      if (!written) {
        rollback();
        return std::unexpected(written.error());
      }
      // The map holds the name really used, numbered or not, because the rewritten text must point
      // at the file that exists.
      names.emplace(p.id_text, *written);
    }
    // HTML refers to attachments through links and Markdown through embed spans, so each has its
    // own rewriter. The spans are computed again from the same text_, which has not changed since
    // load_text.
    std::string rewritten = job_.variant == AttachmentsVariant::Html
                                ? rewrite_attachment_links(text_.text(), names)
                                : rewrite_attachment_embeds(text_.text(), find_embed_spans(text_.text()), names);
    // The note is written last, so that once it appears, the files it refers to are already in
    // place.
    auto w = write_export_file(note_path, bytes_of(rewritten), job_.overwrite);
    if (!w) {
      // The rewritten copy is an ordinary string holding the note's text, so it is wiped by hand
      // on this path as well as on the successful one.
      wipe_string(rewritten);
      rollback();
      const bool exists = w.error().kind == IoErrorKind::AlreadyExists;
      log(LogLevel::Error, "write failed", {{"stage", "note_write"}, {"error_kind", exists ? "TargetAlreadyExists" : "Io"}});
      if (exists) return afail(AK::TargetAlreadyExists);
      return afail(AK::Io, classify_io_error(w.error()));
    }
    // The time is derived from the text, so this call must come before the string is wiped, and
    // after the write that puts the file there. HTML exports skip it.
    if (job_.variant == AttachmentsVariant::Markdown) exporting::apply_export_mtime(note_path, rewritten);
    wipe_string(rewritten);
    // The count covers attachment files only. A note with two attachments returns 2, and a note
    // without any returns 0.
    return static_cast<uint32_t>(written_.size());
  }

 private:
  void log(LogLevel level, std::string_view message, std::vector<LogField> fields) {
    // The field is added here so that lines logged through this method show which of the two
    // exports they belong to.
    fields.emplace_back("export_kind", kind_);
    log_event(level, kTarget, message, std::move(fields));
  }

  Result<void, AttachmentsExportError> check_destination() {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined gives false and is refused,
    // instead of throwing out of the job.
    if (!fs::is_directory(job_.target_dir, ec)) {
      log(LogLevel::Error, "destination missing or not a directory",
          {{"stage", "dest_check"}, {"error_kind", "InvalidDestination"}});
      return afail(AK::InvalidDestination);
    }
    // The files land in the folder itself, so the folder is what must lie
    // outside the protected roots (asking about the folder as a destination
    // would only test its parent and let the roots themselves through).
    const auto verdict = destination_in_vault_tree(job_.target_dir / job_.note_filename, job_.roots);
    if (verdict != DestinationVerdict::OutsideRoots) {
      log(LogLevel::Error, "destination refused", {{"stage", "dest_check"}, {"error_kind", verdict_name(verdict)}});
      return afail(AK::InvalidDestination);
    }
    return {};
  }

  // Fills text_ and ids_ from one of two sources: HTML arrives ready-made with the job, while
  // Markdown is read from the vault and decoded here.
  Result<void, AttachmentsExportError> load_text() {
    if (job_.variant == AttachmentsVariant::Html) {
      // The HTML is moved out of the job, so from here on text_ is the one place to read it from.
      text_ = std::move(job_.html);
      ids_ = collect_html_attachment_ids(text_.text());
      return {};
    }
    const fs::path file = job_.vault_root / "notes" / (notes::note_id_text(job_.note_id) + ".zuv");
    auto record = fs_sync::read_file(file);
    if (!record) {
      // A missing file means the note does not exist, which the caller should hear as such; other
      // read errors keep their I/O class.
      const bool nf = record.error().kind == IoErrorKind::NotFound;
      log(LogLevel::Error, "note blob read failed", {{"stage", "read_blob"}, {"error_kind", nf ? "NoteNotFound" : "Io"}});
      if (nf) return afail(AK::NoteNotFound);
      return afail(AK::Io, classify_io_error(record.error()));
    }
    auto plain = notes::decode_note_text(*record, job_.note_id, job_.items_key.span(), job_.items_key_id.bytes);
    if (!plain) {
      log(LogLevel::Debug, "decode returned CannotDecrypt", {{"stage", "decode"}, {"outcome", "cannot_decrypt"}});
      return afail(AK::CannotDecrypt);
    }
    text_ = std::move(*plain);
    // The check stands before the search for embeds, so the scanning and rewriting that follow
    // work on valid UTF-8 only.
    if (!is_valid_utf8(text_.text())) {
      log(LogLevel::Error, "post-AEAD plaintext is not valid UTF-8",
          {{"stage", "utf8_check"}, {"error_kind", "InvalidPlaintextEncoding"}});
      return afail(AK::InvalidPlaintextEncoding);
    }
    // An attachment embedded several times is listed once, in order of first appearance. Embeds a,
    // b, a give the ids a, b, so a single file is written for a and both embeds can point at it.
    std::unordered_set<std::string> seen;
    for (const auto& span : find_embed_spans(text_.text()))
      if (seen.emplace(span.hash).second) ids_.emplace_back(span.hash);
    return {};
  }

  // The catalogue cannot be opened on its own: vault.meta comes first, since it supplies the vault
  // id and decides which key derivation applies.
  Result<attachments::AttachmentCatalog, AttachmentsExportError> load_catalog() {
    auto meta = fs_sync::read_file(job_.vault_root / "vault.meta");
    if (!meta) {
      const auto io = classify_io_error(meta.error());
      log(LogLevel::Error, "vault.meta read failed",
          {{"stage", "read_meta"}, {"error_kind", "Io"}, {"io_failure_kind", io_failure_kind_name(io)}});
      return afail(AK::Io, io);
    }
    auto parsed = parse_vault_meta(*meta);
    if (!parsed) {
      log(LogLevel::Error, "vault.meta parse failed", {{"stage", "read_meta"}, {"error_kind", "InvalidVaultMeta"}});
      return afail(AK::InvalidVaultMeta);
    }
    // This key is derived from the tier secret, not from the items key that opens notes and blobs.
    // That is why the job has to carry both.
    Key32 key = singleton_subkey(job_.tier, vault_meta_is_v2_family(*meta), subkey_label::kAttachmentCatalog);
    auto catalog = attachments::load_attachments_catalog(job_.vault_root / "vault.attachments", key.span(),
                                                         parsed->vault_id.span());
    if (!catalog) {
      const auto io = classify_io_error(catalog.error());
      log(LogLevel::Error, "catalog read failed",
          {{"stage", "read_catalog"}, {"error_kind", "Io"}, {"io_failure_kind", io_failure_kind_name(io)}});
      return afail(AK::Io, io);
    }
    return std::move(*catalog);
  }

  // Reads and opens one blob; the plaintext only while the caller needs it.
  Result<SecretBytes, AttachmentsExportError> open_blob(const PlannedAttachment& p) {
    auto blob = fs_sync::read_file(job_.vault_root / attachments::kAttachmentsDirName / p.id_text);
    if (!blob) {
      // A missing blob is reported as AttachmentMissing, the same kind as an id the catalogue
      // lacks; a blob that is there but unreadable stays an I/O error.
      const bool nf = blob.error().kind == IoErrorKind::NotFound;
      log(LogLevel::Error, "attachment blob read failed",
          {{"stage", "read_attachment_blob"}, {"error_kind", nf ? "AttachmentMissing" : "Io"}});
      if (nf) return afail(AK::AttachmentMissing);
      return afail(AK::Io, classify_io_error(blob.error()));
    }
    // The content type from the catalogue goes into the decoding with the id and the key, so it
    // must be handed over exactly as stored. A blob that does not decode is reported as
    // AttachmentCorrupt.
    auto plain = attachments::decode_attachment_blob(*blob, p.id, attachments::text_bytes(p.content_type),
                                                     job_.items_key.span(), job_.items_key_id.span());
    if (!plain) {
      log(LogLevel::Error, "attachment blob failed to decrypt",
          {{"stage", "decode_attachment"}, {"error_kind", "AttachmentCorrupt"}});
      return afail(AK::AttachmentCorrupt);
    }
    return std::move(*plain);
  }

  // Every blob is opened once before anything is written, then dropped:
  // the writes open them again one at a time.
  Result<PlannedAttachment, AttachmentsExportError> check_attachment(const attachments::AttachmentCatalog& catalog,
                                                                     const std::string& id_text) {
    auto entry = catalog.find(id_text);
    auto id = attachments::parse_attachment_id_hex(id_text);
    // Two cases share one answer: the catalogue has no such entry, or the text is not a
    // well-formed id. The test also guards the use of entry and *id below.
    if (entry == catalog.end() || !id) {
      log(LogLevel::Error, "referenced id absent from catalog",
          {{"stage", "catalog_lookup"}, {"error_kind", "AttachmentMissing"}});
      return afail(AK::AttachmentMissing);
    }
    // The stored name is joined to the target folder later, so it is sanitized first and then
    // shortened to fit. The extension is worked out from the sanitized name and passed along to
    // the fitting.
    const std::string safe = sanitize_export_file_name(entry->second.filename, "attachment");
    PlannedAttachment p{id_text, *id, entry->second.content_type, fit_export_name(safe, export_name_extension(safe))};
    if (auto opened = open_blob(p); !opened) return std::unexpected(opened.error());
    return p;
  }

  // Writes one attachment under the first free name and returns that name. The job's overwrite
  // flag is not consulted, as consent to replace the note does not extend to other files in the
  // folder.
  Result<std::string, AttachmentsExportError> write_attachment(const PlannedAttachment& p,
                                                               std::unordered_set<std::string>& used) {
    SecretBytes plain = TRY(open_blob(p));
    // The first try uses the plain name and later ones a numbered form. The cap is inclusive: if
    // it were 3, the loop would try n = 0, 1, 2 and 3, four names in all.
    for (uint32_t n = 0; n <= kExportNameSuffixCap; ++n) {
      std::string candidate = n == 0 ? p.file_name : numbered_fitting_name(p.file_name, n);
      // Names taken in this run are skipped without touching the disk. The test on disk alone
      // would not do, since the note's reserved name may have no file yet.
      if (used.contains(candidate)) continue;
      const fs::path path = job_.target_dir / candidate;
      // Passing false leaves a file of that name untouched, whoever put it there. AlreadyExists
      // then leads to the next number.
      auto w = write_export_file(path, plain.view(), false);
      if (w) {
        // The path is recorded only after a successful write, so a rollback cannot remove a file
        // that was there before the export.
        written_.push_back(path);
        used.insert(candidate);
        return candidate;
      }
      if (w.error().kind == IoErrorKind::AlreadyExists) continue;
      const auto io = classify_io_error(w.error());
      log(LogLevel::Error, "attachment write failed",
          {{"stage", "attachment_write"}, {"error_kind", "Io"}, {"io_failure_kind", io_failure_kind_name(io)}});
      // A full disk or a denied permission would most likely hit the next name too, so other
      // errors end the attempt at once.
      return afail(AK::Io, io);
    }
    // Reaching this point means that each candidate up to the cap was taken. It is returned as Io
    // with the default class, so only the log message tells it from a real write error.
    log(LogLevel::Error, "exceeded the suffix-dedup retry cap", {{"stage", "attachment_write"}, {"error_kind", "Io"}});
    return afail(AK::Io);
  }

  // Removes the attachments this run has written. The note is not in the list, because a failed
  // note write is itself what leads here. A file that cannot be removed is logged and the loop
  // goes on, and the caller still returns the error that caused the rollback.
  void rollback() {
    for (const auto& path : written_) {
      if (::unlink(path.c_str()) == 0) continue;
      log_event(LogLevel::Warn, kTarget, "note_export_attachments rollback unlink failed (best-effort)",
                {{"stage", "export_rollback"},
                 {"io_failure_kind", io_failure_kind_name(classify_io_error(io_error_from_errno(errno, "unlink")))}});
    }
    written_.clear();
  }

  // This is a reference, and the HTML is moved out of it, so the job must outlive the run and
  // cannot be used for a second one.
  AttachmentsJob& job_;
  std::string kind_;
  SecretBytes text_;
  std::vector<std::string> ids_;
  // Serves both as the list for the rollback and as the count returned on success.
  std::vector<fs::path> written_;
};

}  // namespace

// Accepts a single path component, so that joining it to the chosen folder cannot lead elsewhere.
// "a.md" passes; "../a.md" and "sub/a.md" fail on the slash, and "." and ".." are ruled out by
// name.
bool is_bare_note_filename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The backslash is refused on every platform, though only some treat it as a separator. Going
    // through unsigned char keeps bytes from 0x80 up from comparing as negative, which would make
    // them look like control characters.
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // In UTF-8 the control characters U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F.
    // So C2 85 is refused, while C2 A0, the no-break space, passes. The index test keeps the
    // look-ahead within the name.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      return false;
  }
  return true;
}

// The text comes finished from the caller, so the job neither decodes nor checks it and sets no
// file time; it tests the destination and writes the bytes as they are.
Result<void, NoteExportError> note_export_html_job(const fs::path& target, const ProtectedRoots& roots,
                                                   SecretBytes html, bool overwrite) {
  TRY(check_target(target, roots, "note_export_html destination refused"));
  if (auto w = write_export_file(target, html.view(), overwrite); !w)
    return write_failure(w.error(), "note_export_html atomic_write failed");
  return {};
}

// Nothing is written until the note has been read, decoded and found to be valid UTF-8, so a
// damaged note leaves an existing target as it was.
Result<void, NoteExportError> note_export_markdown_job(const fs::path& target, const ProtectedRoots& roots,
                                                       const fs::path& note_file, const notes::NoteId& note_id,
                                                       const Key32& items_key, const MetaVaultId& items_key_id,
                                                       bool overwrite) {
  TRY(check_target(target, roots, "note_export destination refused"));
  // The optional is declared outside the block so that the encrypted record is freed at the
  // block's end, and only the decoded text is kept during the write.
  std::optional<SecretBytes> plain;
  {
    auto record = fs_sync::read_file(note_file);
    if (!record) {
      const bool nf = record.error().kind == IoErrorKind::NotFound;
      log_event(LogLevel::Error, kTarget, "note_export blob read failed",
                {{"stage", "read_blob"}, {"error_kind", nf ? "NoteNotFound" : "Io"}});
      if (nf) return nfail(NK::NoteNotFound);
      return nfail(NK::Io, classify_io_error(record.error()));
    }
    plain = notes::decode_note_text(*record, note_id, items_key.span(), items_key_id.bytes);
  }
  if (!plain) {
    log_event(LogLevel::Debug, kTarget, "note_export decode returned CannotDecrypt",
              {{"stage", "decode"}, {"outcome", "cannot_decrypt"}});
    return nfail(NK::CannotDecrypt);
  }
  if (!is_valid_utf8(plain->text())) {
    log_event(LogLevel::Error, kTarget,
              "note_export post-AEAD plaintext is not valid UTF-8 \xe2\x80\x94 structural corruption suspected",
              {{"stage", "utf8_check"}, {"error_kind", "InvalidPlaintextEncoding"}});
    return nfail(NK::InvalidPlaintextEncoding);
  }
  if (auto w = write_export_file(target, plain->view(), overwrite); !w)
    return write_failure(w.error(), "note_export atomic_write failed");
  // The write puts the file in place, so the time has to be set afterwards.
  exporting::apply_export_mtime(target, plain->text());
  return {};
}

// The parameter is taken by value and lives until the return, which keeps the reference held by
// AttachmentsRun valid for the whole run.
Result<uint32_t, AttachmentsExportError> export_note_with_attachments(AttachmentsJob job) {
  return AttachmentsRun(job).run();
}

}  // namespace zuvo::desktop::notes_export

namespace zuvo::desktop {
namespace {

using namespace notes_export;
using NK = NoteExportErrorKind;
using AK = AttachmentsExportErrorKind;
namespace fs = std::filesystem;
// Found before the constant of the same name that the using directive above makes visible, so the
// handlers use this one without ambiguity.
constexpr std::string_view kTarget = "zuvo_desktop_lib::plugins::notes::desktop_commands";

CommandResult note_error(NK kind, zuvo::IoFailureKind io = zuvo::IoFailureKind::Other) {
  return std::unexpected(error_json(kind, io));
}
CommandResult attachments_error(AK kind, zuvo::IoFailureKind io = zuvo::IoFailureKind::Other) {
  return std::unexpected(error_json(kind, io));
}

// Parses the id strictly and logs a failure; the caller only sees nullopt and answers with its own
// InvalidNoteId error.
std::optional<notes::NoteId> parse_id(std::string_view text, std::string_view message,
                                      std::vector<LogField> extra = {}) {
  auto id = notes::strict_parse_note_id(text);
  if (id) return *id;
  // The stage field carries the name of the parse error and is put in front of the caller's extra
  // fields.
  extra.insert(extra.begin(), LogField("stage", notes::note_id_parse_error_name(id.error())));
  log_event(LogLevel::Debug, kTarget, message, std::move(extra));
  return std::nullopt;
}

// The vault the command works on: the Unlocked one (with its read guard
// held), else none; its folder, or the default folder when none.
struct CommandVault {
  // Owns the read guard while it has a value. A handler must keep it until the job has ended and
  // then reset it.
  std::optional<ActiveVault> active;
  // Empty only when the app has no data folder. A locked vault still gets a root, so having a root
  // does not mean that notes can be read.
  std::optional<fs::path> root;
};
CommandVault command_vault(CommandCall& call, UnlockHandles& h) {
  CommandVault v{h.state->slots.active_vault(GuardHold::Keep), std::nullopt};
  if (const auto& base = call.app.folders().app_data)
    v.root = vault_root_in(*base, v.active ? std::optional<VaultId>(v.active->id) : std::nullopt);
  return v;
}

// The order of the tests decides which error wins: arguments, notes folder, note id, then the
// lock. A malformed id is thus reported as InvalidNoteId even while the vault is locked.
CommandResult export_markdown(CommandCall& call, UnlockHandles& h) {
  auto note_id = arg_string(call, "noteId");
  if (!note_id) return std::unexpected(note_id.error());
  auto target = arg_string(call, "targetPath");
  if (!target) return std::unexpected(target.error());
  auto overwrite = arg_bool(call, "overwrite");
  if (!overwrite) return std::unexpected(overwrite.error());
  CommandVault v = command_vault(call, h);
  // A missing root is turned into an I/O error here, so that it and a folder that cannot be
  // resolved share the one branch below.
  auto notes_dir = v.root ? resolve_notes_dir(*v.root)
                          : Result<Path, IoError>(std::unexpected(io_error(IoErrorKind::Other, kVaultRootResolutionFailed)));
  if (!notes_dir) {
    const auto io = classify_io_error(notes_dir.error());
    log_event(LogLevel::Error, kTarget, "note_export notes_dir resolution failed",
              {{"stage", "notes_dir"}, {"error_kind", "Io"}, {"io_failure_kind", io_failure_kind_name(io)}});
    return note_error(NK::Io, io);
  }
  ProtectedRoots roots = export_protected_roots(call.app);
  auto id = parse_id(*note_id, "note_export note_id strict-parse failed");
  if (!id) return note_error(NK::InvalidNoteId);
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "note_id_parse"}, {"outcome", "ok"}});
  if (!v.active) {
    log_event(LogLevel::Debug, kTarget, "note_export rejected: slot is not Unlocked",
              {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return note_error(NK::VaultNotUnlocked);
  }
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});
  const auto start = std::chrono::steady_clock::now();
  // The closure owns what it needs, including its own copy of the items key, so the worker does
  // not reach into the vault's slot.
  auto job = [target = fs::path(*target), roots = std::move(roots),
              file = *notes_dir / (notes::note_id_text(*id) + ".zuv"), id = *id,
              key = v.active->items_key.copy(), kid = v.active->meta_vault_id, overwrite = *overwrite] {
    return note_export_markdown_job(target, roots, file, id, key, kid, overwrite);
  };
  // Blocks until the worker is done. The result has two layers: the outer one tells whether the
  // job ended normally, the inner one what the export itself returned, so both must be tested
  // before success is reported.
  auto joined = run_to_end(run_blocking(std::move(job)));
  v.active.reset();  // the read guard is held until the job has ended
  if (!joined) {
    log_event(LogLevel::Error, kTarget, "note_export read+decode+write panicked or runtime shutdown",
              {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return note_error(NK::JoinFailure);
  }
  if (!*joined) return note_error(joined->error().kind, joined->error().io);
  log_event(LogLevel::Debug, kTarget, "note_export decrypt + verbatim atomic write succeeded",
            {{"stage", "export_write"}, {"duration_ms", elapsed_ms(start)}});
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "success"}, {"event", "note_exported"}});
  return Json(nullptr);
}

CommandResult export_html(CommandCall& call, UnlockHandles& h) {
  auto html = arg_string(call, "html");
  if (!html) return std::unexpected(html.error());
  SecretBytes text{std::string_view(*html)};
  // The plain string is wiped as soon as the secret copy exists. The argument checks below may
  // return early, and doing it later would leave the text behind in this variable.
  wipe_string(*html);
  auto target = arg_string(call, "targetPath");
  if (!target) return std::unexpected(target.error());
  auto overwrite = arg_bool(call, "overwrite");
  if (!overwrite) return std::unexpected(overwrite.error());
  ProtectedRoots roots = export_protected_roots(call.app);
  // No key is needed, as the HTML comes with the call, yet the export still requires an unlocked
  // vault, and the guard is held for the length of the write.
  auto active = h.state->slots.active_vault(GuardHold::Keep);
  if (!active) {
    log_event(LogLevel::Debug, kTarget, "note_export_html rejected: slot is not Unlocked",
              {{"stage", "slot_check"}, {"outcome", "vault_locked"}});
    return note_error(NK::VaultNotUnlocked);
  }
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});
  const auto start = std::chrono::steady_clock::now();
  // The lambda is mutable because it moves the captured text into the job; a const closure could
  // not give it away.
  auto job = [target = fs::path(*target), roots = std::move(roots), text = std::move(text),
              overwrite = *overwrite]() mutable { return note_export_html_job(target, roots, std::move(text), overwrite); };
  auto joined = run_to_end(run_blocking(std::move(job)));
  active.reset();
  if (!joined) {
    log_event(LogLevel::Error, kTarget, "note_export_html write panicked or runtime shutdown",
              {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}});
    return note_error(NK::JoinFailure);
  }
  if (!*joined) return note_error(joined->error().kind, joined->error().io);
  log_event(LogLevel::Debug, kTarget, "note_export_html verbatim atomic write succeeded",
            {{"stage", "export_write"}, {"duration_ms", elapsed_ms(start)}, {"event", "note_exported"}});
  return Json(nullptr);
}

// Both variants share this path. They differ in where the text comes from, in the "kind" label and
// in the success event; the vault, the id and the file name are checked the same way.
CommandResult export_with_attachments(CommandCall& call, UnlockHandles& h, AttachmentsVariant variant) {
  const std::string kind = variant == AttachmentsVariant::Markdown ? "note_export_attachments"
                                                                   : "note_export_html_attachments";
  auto note_id = arg_string(call, "noteId");
  if (!note_id) return std::unexpected(note_id.error());
  SecretBytes html;
  // Only the HTML variant takes text from the caller. For Markdown the html value stays empty and
  // the job reads the note from the vault.
  if (variant == AttachmentsVariant::Html) {
    auto h_text = arg_string(call, "html");
    if (!h_text) return std::unexpected(h_text.error());
    html = SecretBytes(std::string_view(*h_text));
    wipe_string(*h_text);
  }
  auto target_dir = arg_string(call, "targetDir");
  if (!target_dir) return std::unexpected(target_dir.error());
  auto note_filename = arg_string(call, "noteFilename");
  if (!note_filename) return std::unexpected(note_filename.error());
  auto overwrite = arg_bool(call, "overwrite");
  if (!overwrite) return std::unexpected(overwrite.error());

  CommandVault v = command_vault(call, h);
  // The root is needed even for HTML, because the attachments and their catalogue are read from
  // it.
  if (!v.root) {
    log_event(LogLevel::Error, kTarget, kind + " vault root resolution failed",
              {{"stage", "vault_root"}, {"error_kind", "Io"}, {"io_failure_kind", "Other"}});
    return attachments_error(AK::Io);
  }
  ProtectedRoots roots = export_protected_roots(call.app);
  auto id = parse_id(*note_id, "note_id strict-parse failed", {{"export_kind", kind}});
  if (!id) return attachments_error(AK::InvalidNoteId);
  // Must run before the job is built, since the job joins this name to the target folder without
  // testing it again.
  if (!is_bare_note_filename(*note_filename)) {
    log_event(LogLevel::Error, kTarget, "rejected a non-bare note filename",
              {{"stage", "note_filename_check"}, {"error_kind", "InvalidNoteFilename"}, {"export_kind", kind}});
    return attachments_error(AK::InvalidNoteFilename);
  }
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "note_id_parse"}, {"outcome", "ok"}});
  if (!v.active) {
    log_event(LogLevel::Debug, kTarget, "rejected: slot is not Unlocked",
              {{"stage", "slot_check"}, {"outcome", "vault_locked"}, {"export_kind", kind}});
    return attachments_error(AK::VaultNotUnlocked);
  }
  log_event(LogLevel::Debug, kTarget, "", {{"stage", "slot_check"}, {"outcome", "vault_unlocked"}});
  AttachmentsJob job_input;
  job_input.target_dir = *target_dir;
  job_input.roots = std::move(roots);
  job_input.vault_root = *v.root;
  job_input.note_filename = *note_filename;
  job_input.note_id = *id;
  job_input.html = std::move(html);
  // Both secrets are copied for the worker: the items key opens the note and the blobs, and the
  // tier below yields the key of the catalogue.
  job_input.items_key = v.active->items_key.copy();
  job_input.items_key_id = v.active->meta_vault_id;
  job_input.tier = v.active->tier.copy();
  job_input.variant = variant;
  job_input.overwrite = *overwrite;
  const auto start = std::chrono::steady_clock::now();
  // The input is moved through the closure into the job, which needs a mutable lambda and means
  // the closure can run only once.
  auto job = [input = std::move(job_input)]() mutable { return export_note_with_attachments(std::move(input)); };
  auto joined = run_to_end(run_blocking(std::move(job)));
  v.active.reset();
  if (!joined) {
    log_event(LogLevel::Error, kTarget, "worker panicked or runtime shutdown",
              {{"stage", "spawn_blocking_join"}, {"error_kind", "JoinFailure"}, {"export_kind", kind}});
    return attachments_error(AK::JoinFailure);
  }
  if (!*joined) return attachments_error(joined->error().kind, joined->error().io);
  log_event(LogLevel::Debug, kTarget, "",
            {{"stage", "success"},
             {"event", variant == AttachmentsVariant::Markdown ? "note_exported_with_attachments"
                                                               : "note_exported_html_with_attachments"},
             {"attachment_count", **joined},
             {"duration_ms", elapsed_ms(start)}});
  // The two stars unwrap the worker's layer and the export's own layer. What is left is the number
  // of attachments written, and it is the command's result.
  return Json(**joined);
}

// The flush builds its errors from plain strings instead of an enum. The detail appears only when
// an I/O class is passed.
Json flush_error(std::string_view kind, std::optional<zuvo::IoFailureKind> io = std::nullopt) {
  Json j = Json::object();
  j["kind"] = kind;
  if (io) j["detail"] = Json{{"io_error_kind", io_failure_kind_name(*io)}};
  return j;
}

// Writes a snapshot of one note. Unusable arguments, an unresolved folder or a locked vault fail
// the command, whereas a failed write is only announced through an event.
CommandResult snapshot_flush(CommandCall& call, UnlockHandles& h) {
  auto note_id = arg_string(call, "noteId");
  if (!note_id) return std::unexpected(note_id.error());
  const auto active_id = h.state->slots.active_id();
  const auto& base = call.app.folders().app_data;
  if (!base) return std::unexpected(flush_error("Io", zuvo::IoFailureKind::Other));
  auto notes_dir = resolve_notes_dir(vault_root_in(*base, active_id));
  if (!notes_dir) {
    const auto k = notes_dir.error().kind;
    // Both kinds mean that something other than a folder stands where the notes folder belongs, so
    // they get a kind of their own instead of a general I/O error.
    if (k == IoErrorKind::AlreadyExists || k == IoErrorKind::NotADirectory)
      return std::unexpected(flush_error("NotesDirNotADirectory"));
    return std::unexpected(flush_error("Io", classify_io_error(notes_dir.error())));
  }
  auto id = parse_id(*note_id, "note_snapshot_flush note_id strict-parse failed");
  if (!id) return std::unexpected(flush_error("InvalidNoteId"));
  // The guard is taken before the state is examined and is kept during the job. Any state other
  // than unlocked is refused.
  auto guard = h.state->slots.read_active();
  if (!std::holds_alternative<UnlockedSlot>(h.state->slots.lookup(guard)))
    return std::unexpected(flush_error("VaultNotUnlocked"));
  const std::string id_text = notes::note_id_text(*id);
  App& app = call.app;
  // The app is captured by reference, which holds because this function waits for the job before
  // it returns. The start time is read here, before the job is queued; the callback lets the job
  // ask for the current time again.
  auto job = [dir = *notes_dir, id_text, now = host_unix_ms(app), &app] {
    return flush_note_snapshot(dir, id_text, now, [&app] { return host_unix_ms(app); });
  };
  auto failed = run_to_end(run_blocking(std::move(job)));
  guard.release();
  // No value means that the job did not finish. A value is the job's own flag, where true stands
  // for a snapshot that could not be written.
  if (!failed) return std::unexpected(flush_error("JoinFailure"));
  // The event carries the id as the caller sent it, so the interface can match it to the note. The
  // command still answers null.
  if (*failed) app.emit("snapshot://write-failed", Json(*note_id));
  return Json(nullptr);
}

using Handler = CommandResult (*)(CommandCall&, UnlockHandles&);

// The desktop's commands of "notes", each with its handler.
constexpr CommandEntry<Handler> kCommands[] = {
    {"note_export_as_markdown", export_markdown},
    {"note_export_html", export_html},
    {"note_export_attachments",
     [](CommandCall& call, UnlockHandles& h) {
       // The lambda fixes the variant and so fits the two-argument Handler type. It captures
       // nothing, which is what lets it convert to a function pointer in a constexpr table.
       return export_with_attachments(call, h, AttachmentsVariant::Markdown);
     }},
    {"note_export_html_attachments",
     [](CommandCall& call, UnlockHandles& h) { return export_with_attachments(call, h, AttachmentsVariant::Html); }},
    {"note_snapshot_flush", snapshot_flush},
};

}  // namespace

// The names come from the table that is also used for dispatch, so a new entry is listed and
// callable at once.
std::vector<std::string_view> notes_export_command_names() { return command_names(kCommands); }

std::optional<CommandResult> notes_export_command(CommandCall& call) {
  return run_on_state<UnlockHandles>(kCommands, call, "state");
}

}  // namespace zuvo::desktop
