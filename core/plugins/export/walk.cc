/*
 * Writes a vault's notes, and its snapshots if asked for, as plaintext into a staging folder and
 * then publishes that folder as the destination. vault_export checks the destination, clears
 * leftovers, creates the staging folder and runs one Walk, which collects used names, folder
 * paths, counts and the attachments to copy. On success the staging folder stays on disk, and the
 * outcome must go to export_attachment, which decrypts the listed attachments and renames the
 * folder. A failure in either step removes the staging folder, so the destination appears with the
 * whole tree or not at all. Both steps poll the sink for a cancel.
 */
#include "core/plugins/export/walk.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_map>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/destination_guard.h"
#include "core/log.h"
#include "core/plugins/attachments/blob.h"
#include "core/plugins/attachments/catalog.h"
#include "core/plugins/export/export_mtime.h"
#include "core/plugins/notes/frontmatter.h"
#include "core/plugins/notes/ids.h"
#include "core/plugins/notes/record.h"
#include "core/plugins/prefs/blob.h"
#include "core/snapshot_store.h"
#include "core/vault_io.h"
#include "format/embed_span.h"
#include "format/export_file.h"
#include "format/export_naming.h"
#include "protocol/prefs.h"
#include "protocol/utf8.h"
#include "protocol/vault_meta.h"
#include "protocol/wipe.h"

namespace zuvo::exporting {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "zuvo_format::export_walk";
constexpr std::string_view kUndecodableDir = "_undecodable";
constexpr std::string_view kFailedReport = "_FAILED.txt";
constexpr std::string_view kTrashDir = "_trash";
constexpr std::string_view kAttachmentsDir = "attachments";

using K = VaultExportErrorKind;

std::unexpected<VaultExportError> fail(K kind, IoFailureKind io = IoFailureKind::Other) {
  return std::unexpected(VaultExportError{kind, io});
}
std::unexpected<VaultExportError> fail_io(const IoError& e) { return fail(K::Io, classify_io_error(e)); }
std::unexpected<VaultExportError> fail_io(const std::error_code& ec) {
  return fail_io(io_error_from_errno(ec.value(), "export"));
}

void log_error(std::string_view message, std::string_view stage, K kind) {
  log_event(LogLevel::Error, kTarget,
            {{"message", message}, {"stage", stage}, {"error_kind", vault_export_error_name(kind)}});
}

ByteView bytes_of(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

bool missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Names of a folder's entries; a missing folder has none.
Result<std::vector<fs::directory_entry>, VaultExportError> list_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (missing(ec)) return out;
    return fail_io(ec);
  }
  // An increment that fails can leave the iterator at the end, which stops the loop with `ec`
  // still set. The check after the loop turns that into an error instead of a listing that is
  // silently too short.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail_io(ec);
    out.push_back(*it);
  }
  if (ec) return fail_io(ec);
  return out;
}

// symlink_status does not follow links, so a link to a file does not count.
bool is_plain_file(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::regular;
}

Result<void, VaultExportError> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail_io(ec);
  return {};
}

// "/"-separated names with the empty ones dropped.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  // Traced on "a//b/": "a" is kept, the empty name at 2 is dropped, "b" is kept, and the last
  // round starts at 5, the end of the text, finds no slash and breaks.
  while (at <= text.size()) {
    const size_t slash = text.find('/', at);
    const size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > at) out.emplace_back(text.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// The names below the scope; none when the path lies outside it.
std::optional<std::vector<std::string>> within_scope(std::vector<std::string> names,
                                                     const std::optional<std::vector<std::string>>& scope) {
  // With scope {"Work"}, the names {"Work", "2024"} become {"2024"} and {"Work"} becomes an empty
  // list, which means the export's root. With scope {"Work", "2024"}, {"Work"} is too short and
  // lies outside. Names are compared byte for byte.
  if (!scope) return names;
  if (names.size() < scope->size()) return std::nullopt;
  for (size_t i = 0; i < scope->size(); ++i)
    if (names[i] != (*scope)[i]) return std::nullopt;
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(scope->size()));
  return names;
}

// Two folder names that come out equal here share one directory; the name registries in Walk keep
// their files apart.
std::vector<std::string> folder_segments(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(fit_export_name(sanitize_export_file_name(n, "_"), ""));
  return out;
}

// The id in "vault.meta": an I/O error, none when it does not parse.
Result<std::optional<AccountHash>, IoError> read_export_vault_id(const fs::path& vault_root) {
  auto bytes = TRY(fs_sync::read_file(vault_root / "vault.meta"));
  auto meta = parse_vault_meta(bytes);
  if (!meta) return std::optional<AccountHash>{};
  return std::optional<AccountHash>(meta->vault_id);
}

Result<AccountHash, VaultExportError> vault_id_or_fail(const fs::path& vault_root) {
  auto id = read_export_vault_id(vault_root);
  if (!id) return fail_io(id.error());
  if (!*id) {
    log_error("vault_export vault.meta parse failed", "read_meta", K::InvalidVaultMeta);
    return fail(K::InvalidVaultMeta);
  }
  return **id;
}

// State of one run. It borrows the request, the staging path and the sink, so it must not outlive
// the vault_export call that builds it. That call fills the members by position, so their order
// matters.
struct Walk {
  const ExportRequest& rq;
  const fs::path& staging;
  const ExportProgressSink& sink;
  ExportOutcome out;
  // Relative paths of the folders made through join_export_path, "_trash" included; the size
  // becomes the folder count.
  std::unordered_set<std::string> folders;
  // File names already taken in each directory. Attachments use the entry for "attachments", which
  // is also the one a note folder of that name gets, so a note and an attachment placed there
  // cannot receive the same name.
  std::unordered_map<std::string, UsedNameKeys> registries;  // by folded relative path
  AttachmentNameMap attachment_names;
  std::optional<attachments::AttachmentCatalog> catalog;
  std::vector<std::string> undecodable_snapshots, undecodable_notes;

  // Loads once, at the first embed, so an export whose notes embed nothing does not need the
  // catalog. A missing file is handed to the decoder as no record; other read errors fail.
  Result<void, VaultExportError> load_catalog() {
    if (catalog) return {};
    const AccountHash vault_id = TRY(vault_id_or_fail(rq.vault_root));
    Key32 key = singleton_subkey(rq.tier, rq.v2_labels, subkey_label::kAttachmentCatalog);
    auto bytes = fs_sync::read_file(rq.vault_root / "vault.attachments");
    if (!bytes && bytes.error().kind != IoErrorKind::NotFound) return fail_io(bytes.error());
    std::optional<ByteView> record;
    if (bytes) record = ByteView(*bytes);
    catalog = attachments::try_decode_attachments_catalog(key.span(), vault_id.span(), record);
    return {};
  }

  Result<void, VaultExportError> register_attachments(const std::vector<EmbedSpan>& spans) {
    for (const auto& span : spans) {
      std::string id(span.hash);
      // A further reference to the same id keeps the name given at the first, so the attachment is
      // copied once.
      if (attachment_names.contains(id)) continue;
      TRY(load_catalog());
      auto it = catalog->find(id);
      if (it == catalog->end()) {
        log_error("vault_export referenced attachment id absent from catalog", "catalog_lookup", K::AttachmentMissing);
        return fail(K::AttachmentMissing);
      }
      const std::string safe = sanitize_export_file_name(it->second.filename, "attachment");
      auto& used = registries[fold_name_key(kAttachmentsDir)];
      auto unique = dedup(used, fit_export_name(safe, export_name_extension(safe)));
      if (!unique) return std::unexpected(unique.error());
      // Reserved at once; otherwise the next attachment with the same filename could be given the
      // same name.
      used.insert(fold_name_key(*unique));
      attachment_names.emplace(id, *unique);
      out.copies.push_back({std::move(id), std::move(*unique), it->second.content_type});
    }
    return {};
  }

  static Result<std::string, VaultExportError> dedup(const UsedNameKeys& used, std::string_view name) {
    auto unique = dedup_export_name(used, name);
    if (unique) return std::move(*unique);
    log_error("vault_export exceeded the suffix-dedup retry cap", "dedup", K::Io);
    return fail(K::Io);
  }

  Result<void, VaultExportError> snapshots() {
    auto entries = TRY(list_entries(rq.vault_root / "snapshots"));
    std::vector<std::string> names;
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      if (is_plain_file(e) && name.ends_with(".zuv")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const auto total = static_cast<uint32_t>(names.size());
    uint32_t done = 0;
    for (const auto& name : names) {
      TRY(sink.check_cancelled());
      auto bytes = fs_sync::read_file(rq.vault_root / "snapshots" / name);
      if (!bytes) return fail_io(bytes.error());
      ++done;
      // The note id is the part before "__"; with no "__" the whole name is tried. A name whose id
      // does not parse leaves `plain` empty and is handled like a record that does not decrypt.
      const size_t sep = name.find("__");
      auto note = parse_uuid_text(std::string_view(name).substr(0, sep));
      std::optional<SecretBytes> plain;
      if (note) plain = notes::decode_note_text(*bytes, *note, rq.items_key.span(), rq.items_key_id.bytes);
      if (plain) {
        TRY(make_dirs(staging / "snapshots"));
        if (auto w = write_export_file(staging / "snapshots" / name, plain->view(), false); !w) return fail_io(w.error());
        sink.report(done, total, "snapshots");
        ++out.counts.snapshots;
        continue;
      }
      if (!rq.preserve_undecodable) return fail(K::CannotDecrypt);
      TRY(keep_undecodable(name, std::move(*bytes)));
      undecodable_snapshots.push_back(name);
    }
    return {};
  }

  Result<void, VaultExportError> keep_undecodable(const std::string& name, Bytes raw) {
    TRY(make_dirs(staging / kUndecodableDir));
    if (auto w = write_file_owned(staging / kUndecodableDir / name, SecretBytes::adopt(std::move(raw))); !w)
      return fail_io(w.error());
    return {};
  }

  // Takes one note from record to file. Scope is tested before trash, so excluded_trashed counts
  // notes inside the scope. Notes that are skipped or set aside still report progress, which keeps
  // `done` in step with `total`.
  Result<void, VaultExportError> note(const notes::NoteId& id, uint32_t done, uint32_t total) {
    const std::string file = notes::note_id_text(id) + ".zuv";
    auto record = fs_sync::read_file(rq.vault_root / "notes" / file);
    if (!record) return fail_io(record.error());
    auto plain = notes::decode_note_text(*record, id, rq.items_key.span(), rq.items_key_id.bytes);
    if (!plain) {
      log_event(LogLevel::Debug, kTarget,
                {{"message", "vault_export note decode returned CannotDecrypt"}, {"stage", "decode"},
                 {"outcome", "cannot_decrypt"}});
      if (!rq.preserve_undecodable) return fail(K::CannotDecrypt);
      TRY(keep_undecodable(file, std::move(*record)));
      undecodable_notes.push_back(file);
      ++out.counts.failed;
      sink.report(done, total, "notes");
      return {};
    }
    const std::string_view text = plain->text();
    // Invalid UTF-8 in a decrypted note ends the export even when preserve_undecodable is set;
    // that option covers records that do not decrypt.
    if (!is_valid_utf8(text)) {
      log_error("vault_export post-AEAD plaintext is not valid UTF-8", "utf8_check", K::InvalidPlaintextEncoding);
      return fail(K::InvalidPlaintextEncoding);
    }
    const auto split = notes::split_frontmatter(text);
    std::vector<std::string> names;
    if (split.frontmatter)
      if (auto folder = notes::frontmatter_value(*split.frontmatter, "folder:")) names = split_names(*folder);
    // A note without a folder has no names: it lands in the root of an unscoped export and lies
    // outside a non-empty scope.
    auto relative = within_scope(std::move(names), rq.scope);
    if (!relative) {
      sink.report(done, total, "notes");
      return {};
    }
    // The "trashed:" value must parse as a timestamp; otherwise the note is exported as an
    // ordinary one.
    const bool trashed = split.frontmatter && parse_updated_timestamp(*split.frontmatter, "trashed:");
    if (trashed && !rq.include_trashed) {
      ++out.counts.excluded_trashed;
      sink.report(done, total, "notes");
      return {};
    }
    std::string name = "Untitled";
    if (split.frontmatter)
      if (auto title = notes::frontmatter_value(*split.frontmatter, "title:")) {
        const std::string_view t = trim_unicode_space(*title);
        if (!t.empty()) name = sanitize_export_file_name(t, "attachment");
      }
    const std::string file_name = fit_export_name(name + ".md", ".md");
    // Trashed notes lose their folders and share one directory, where the name registry keeps
    // equal titles apart.
    const std::string rel = trashed ? join_export_path(folders, {std::string(kTrashDir)})
                                    : join_export_path(folders, folder_segments(*relative));
    const fs::path dir = rel.empty() ? staging : staging / rel;
    TRY(make_dirs(dir));
    auto& used = registries[fold_name_key(rel)];
    const std::string unique = TRY(dedup(used, file_name));
    used.insert(fold_name_key(unique));

    const auto spans = find_embed_spans(text);
    // Comes before the rewrite, which needs a final name for each embed, and before the write, so
    // an id absent from the catalog stops the export before this note reaches the disk.
    TRY(register_attachments(spans));
    std::optional<ExportTimestamp> mtime;
    if (split.frontmatter) mtime = parse_updated_timestamp(*split.frontmatter, "updated:");
    std::string rewritten;
    if (!spans.empty()) rewritten = rewrite_attachment_embeds(text, spans, attachment_names);
    // Without embeds the decrypted bytes are written as they are and no second plaintext copy is
    // made.
    auto w = write_export_file(dir / unique, spans.empty() ? plain->view() : bytes_of(rewritten), false);
    // Wiped before the result is checked, so the failure path does not skip it.
    wipe_string(rewritten);
    if (!w) return fail_io(w.error());
    // Follows the write, since writing would change the modification time again.
    set_file_mtime(dir / unique, mtime);
    sink.report(done, total, "notes");
    if (trashed) ++out.counts.trashed;
    else ++out.counts.notes;
    return {};
  }

  Result<void, VaultExportError> run() {
    auto entries = TRY(list_entries(rq.vault_root / "notes"));
    std::vector<notes::NoteId> ids;
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      std::error_code ec;
      // 40 is the 36 characters of the id plus the 4 of ".zuv". Files with other names are passed
      // over without an error.
      if (name.size() != 40 || !name.ends_with(".zuv") || !e.is_regular_file(ec)) continue;
      if (auto id = notes::strict_parse_note_id(std::string_view(name).substr(0, 36))) ids.push_back(*id);
    }
    // Names are handed out in this order, so which of two notes with the same title and folder is
    // named first does not depend on the directory's own order.
    std::sort(ids.begin(), ids.end());

    for (const auto& e : TRY(list_entries(rq.vault_root / "snapshots"))) {
      if (is_plain_file(e) && e.path().extension() == ".zuv") ++out.counts.excluded_snapshots;
    }
    if (rq.include_snapshots) TRY(snapshots());

    const AccountHash vault_id = TRY(vault_id_or_fail(rq.vault_root));
    Prefs prefs;
    {
      Key32 key = singleton_subkey(rq.tier, rq.v2_labels, subkey_label::kPreferences);
      // Preferences that are missing or do not open are no error; the export then lacks the
      // folders they list.
      if (auto bytes = fs_sync::read_file(rq.vault_root / "vault.prefs"))
        if (auto opened = prefs::open_prefs_blob(key.span(), vault_id, *bytes)) prefs = std::move(*opened);
    }

    const auto total = static_cast<uint32_t>(ids.size());
    for (uint32_t i = 0; i < total; ++i) {
      TRY(sink.check_cancelled());
      TRY(note(ids[i], i + 1, total));
    }

    if (!undecodable_snapshots.empty() || !undecodable_notes.empty()) {
      std::string report =
          "The following notes and snapshots could not be decrypted and were preserved under _undecodable/:\n";
      for (const auto* list : {&undecodable_snapshots, &undecodable_notes})
        for (const auto& n : *list) report += n + "\n";
      if (auto w = write_file_owned(staging / kFailedReport, SecretBytes(std::string_view(report))); !w)
        return fail_io(w.error());
    }

    // Adds the folders listed in the preferences, so that ones without notes appear too. A path
    // equal to the scope is skipped: nothing remains of it, and the staging root already stands
    // for it.
    for (const auto& text : prefs.deliberate_folders) {
      auto relative = within_scope(split_names(text), rq.scope);
      if (!relative || relative->empty()) continue;
      TRY(make_dirs(staging / join_export_path(folders, folder_segments(*relative))));
    }
    // Read after the last join_export_path. Parents count: "Work/2024" and "Work/Home" give "Work"
    // plus those two, 3 folders.
    out.counts.folders = static_cast<uint32_t>(folders.size());
    return {};
  }
};

Result<void, VaultExportError> check_destination(const ExportRequest& rq) {
  struct stat st {};
  // lstat does not follow links, so a dangling link at the destination also counts as existing.
  if (::lstat(rq.destination.c_str(), &st) == 0) {
    log_error("vault_export destination already exists", "dest_check", K::DestinationAlreadyExists);
    return fail(K::DestinationAlreadyExists);
  }
  switch (destination_in_vault_tree(rq.destination, rq.protected_roots)) {
    case DestinationVerdict::InsideRoot:
      log_error("vault_export destination is inside the app data dir / a vault root", "dest_check",
                K::DestinationNotAllowed);
      return fail(K::DestinationNotAllowed);
    case DestinationVerdict::NoParentDirectory:
    case DestinationVerdict::Undecidable:
      log_error("vault_export destination parent missing or not a directory", "dest_check", K::InvalidDestination);
      return fail(K::InvalidDestination);
    case DestinationVerdict::OutsideRoots: break;
  }
  return {};
}

// A run killed before its move leaves "<name>.staging-<pid>" with plaintext
// in it; the next export of the same destination removes those of processes
// that are gone.
void remove_dead_stagings(const fs::path& destination) {
  const std::string prefix = destination.filename().string() + ".staging-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(destination.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    // One to nine digits may follow the prefix: at most 999999999, which fits a 32-bit pid_t, so
    // neither std::stol nor the cast can overflow.
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 sends nothing and just tests for the process. ESRCH means it is gone; with another
    // error, such as EPERM, it may still exist and its folder is left alone.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    remove_dir_tree_quiet(e.path());
  }
}

}  // namespace

std::string_view vault_export_error_name(VaultExportErrorKind kind) {
  // Indexed by the enum's value: the names must stand in the order of VaultExportErrorKind, and a
  // new kind needs its name at the matching place, or the lookup returns a wrong name or reads
  // past the array.
  static constexpr std::string_view kNames[] = {
      "VaultNotUnlocked",       "AuthOperationInProgress",  "VaultNotFound",    "InvalidDestination",
      "DestinationNotAllowed",  "DestinationAlreadyExists", "CannotDecrypt",    "InvalidPlaintextEncoding",
      "InvalidVaultMeta",       "AttachmentMissing",        "AttachmentCorrupt", "Cancelled",
      "Io",                     "JoinFailure"};
  return kNames[static_cast<size_t>(kind)];
}

void ExportProgressSink::report(uint32_t done, uint32_t total, std::string_view phase) const {
  // Lets through the first, the last and the multiples of 25: with 60 items, 1, 25, 50 and 60.
  if (!sender_ || !(done == 1 || done == total || done % 25 == 0)) return;
  sender_(ExportProgress{done, total, phase});
}

Result<void, VaultExportError> ExportProgressSink::check_cancelled() const {
  // Relaxed order is enough because the flag guards no other data. A sink without a flag is never
  // cancelled.
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) return fail(K::Cancelled);
  return {};
}

void ExportProgressSink::reset() const {
  if (cancel_) cancel_->store(false, std::memory_order_relaxed);
}

std::optional<fs::path> export_staging_path(const fs::path& destination) {
  const fs::path name = destination.filename();
  const fs::path parent = destination.parent_path();
  // A path ending in "/" has an empty filename and a bare name has an empty parent; both are
  // refused.
  if (name.empty() || parent.empty() || !is_valid_utf8(name.string())) return std::nullopt;
  // A sibling of the destination, so the final rename stays in one directory: "/tmp/out" in
  // process 4242 gives "/tmp/out.staging-4242". remove_dead_stagings matches this pattern, so the
  // two must change together.
  return parent / (name.string() + ".staging-" + std::to_string(::getpid()));
}

std::string join_export_path(std::unordered_set<std::string>& folders, const std::vector<std::string>& names) {
  std::string path;
  for (const auto& n : names) {
    if (!path.empty()) path += "/";
    path += n;
    // {"Work", "2024"} adds "Work" and then "Work/2024"; an empty list adds nothing and returns an
    // empty path.
    folders.insert(path);
  }
  return path;
}

Result<ExportOutcome, VaultExportError> vault_export(const ExportRequest& rq, const ExportProgressSink& sink) {
  struct stat st {};
  if (::stat((rq.vault_root / "vault.meta").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(K::VaultNotFound);
  TRY(check_destination(rq));
  auto staging = export_staging_path(rq.destination);
  if (!staging) {
    log_error("vault_export destination has no usable final path component", "dest_check", K::InvalidDestination);
    return fail(K::InvalidDestination);
  }
  remove_dead_stagings(rq.destination);
  // Mode 0700 keeps other users out of the plaintext while the run lasts. mkdir also fails on an
  // existing folder, so a run does not write into one it did not create.
  if (::mkdir(staging->c_str(), 0700) != 0) return fail_io(io_error_from_errno(errno, "create staging folder"));
  Walk walk{rq, *staging, sink, {}, {}, {}, {}, {}, {}, {}};
  walk.out.staging = *staging;
  walk.out.destination = rq.destination;
  if (auto r = walk.run(); !r) {
    remove_dir_tree_quiet(*staging);
    return std::unexpected(r.error());
  }
  return std::move(walk.out);
}

Result<ExportSummary, VaultExportError> export_attachment(ExportOutcome outcome, const fs::path& vault_root,
                                                          const Key32& items_key, const MetaVaultId& items_key_id,
                                                          const ExportProgressSink& sink) {
  auto copy_all = [&]() -> Result<void, VaultExportError> {
    const fs::path dir = outcome.staging / kAttachmentsDir;
    if (!outcome.copies.empty()) TRY(make_dirs(dir));
    const auto total = static_cast<uint32_t>(outcome.copies.size());
    uint32_t done = 0;
    for (const auto& copy : outcome.copies) {
      TRY(sink.check_cancelled());
      // The id text comes from an embed in a note, so it must parse as an attachment id before it
      // is used as a file name in the path below.
      auto id = attachments::parse_attachment_id_hex(copy.id_text);
      if (!id) return fail(K::AttachmentMissing);
      auto blob = fs_sync::read_file(vault_root / kAttachmentsDir / copy.id_text);
      if (!blob) {
        if (blob.error().kind != IoErrorKind::NotFound) return fail_io(blob.error());
        log_error("vault_export attachment blob file is gone", "read_attachment_blob", K::AttachmentMissing);
        return fail(K::AttachmentMissing);
      }
      auto plain = attachments::decode_attachment_blob(*blob, *id, attachments::text_bytes(copy.content_type),
                                                       items_key.span(), items_key_id.span());
      if (!plain) {
        log_error("vault_export attachment blob failed to decrypt", "decode_attachment", K::AttachmentCorrupt);
        return fail(K::AttachmentCorrupt);
      }
      if (auto w = write_export_file(dir / copy.file_name, plain->view(), false); !w) return fail_io(w.error());
      sink.report(++done, total, "attachments");
    }
    // The last point at which a cancel counts; once the rename succeeds the export is done.
    TRY(sink.check_cancelled());
    (void)fsync_dir(outcome.staging);
    // check_destination ran before the whole walk; something created at the destination since then
    // makes this move fail instead of being replaced.
    if (auto moved = rename_no_replace(outcome.staging, outcome.destination); !moved) return fail_io(moved.error());
    return {};
  };
  if (auto r = copy_all(); !r) {
    remove_dir_tree_quiet(outcome.staging);
    return std::unexpected(r.error());
  }
  const ExportCounts& c = outcome.counts;
  // copies.size() is the number written, because one failed attachment ends the export.
  return ExportSummary{c.notes,  static_cast<uint32_t>(outcome.copies.size()), c.folders, c.excluded_trashed,
                       c.excluded_snapshots, c.failed, c.trashed, c.snapshots};
}

}  // namespace zuvo::exporting
